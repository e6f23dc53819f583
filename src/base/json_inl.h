// Template definitions for base/json.h; include that header, not this one.
#pragma once

#include <algorithm>
#include <type_traits>

namespace zarn::json {

namespace detail {

// Marks std::map keyed by std::string with the default or a transparent comparator. Only these
// skip sorting, because they already iterate in ascending byte order. An unordered_map, or a map
// with any other comparator, takes the sorting branch.
template <class M>
struct IsStdMap : std::false_type {};
template <class V, class A>
struct IsStdMap<std::map<std::string, V, std::less<std::string>, A>> : std::true_type {};
template <class V, class A>
struct IsStdMap<std::map<std::string, V, std::less<>, A>> : std::true_type {};

// Appends without the map's linear duplicate search; callers pass unique keys.
inline void appendMember(Value& object, std::string key, Value value) {
  // Goes through the underlying vector, so no key lookup happens and each call costs constant
  // time.
  object.get_ref<Value::object_t&>().Container::emplace_back(std::move(key), std::move(value));
}

}  // namespace detail

template <class M, class Encode>
Value sortedMap(const M& map, Encode encode) {
  Value out = Value::object();
  if constexpr (detail::IsStdMap<M>::value) {
    // std::string's ordering is already unsigned byte order.
    for (const auto& [key, value] : map) {
      detail::appendMember(out, key, encode(value));
    }
  } else {
    // Sorts pointers to the entries, so keys and values are not copied. string_view comparison
    // behaves like memcmp, so "\xc3\xa9" (first byte 0xC3) sorts after "zeta".
    std::vector<const typename M::value_type*> entries;
    entries.reserve(map.size());
    for (const auto& entry : map) {
      entries.push_back(&entry);
    }
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
      return std::string_view(a->first) < std::string_view(b->first);
    });
    for (const auto* entry : entries) {
      detail::appendMember(out, std::string(entry->first), encode(entry->second));
    }
  }
  return out;
}

template <class M>
Value sortedMap(const M& map) {
  // Without an encoder, each value is converted by Value's own constructor.
  return sortedMap(map, [](const auto& v) { return Value(v); });
}

template <class T>
void setUnlessEmpty(Value& object, std::string_view key, const T& v) {
  if (!v.empty()) {
    // Works for any T with empty(); operator[] replaces an existing member of the same name
    // instead of adding a second one.
    object[std::string(key)] = v;
  }
}

template <class T, class Decode>
void ObjectReader::record(std::string_view key, T& out, Decode decode) {
  // A missing or null key leaves out as it was; a failing decode becomes the reader's first error,
  // if there is none yet.
  const Value* v = lookup(key);
  if (v == nullptr) {
    return;
  }
  Status s = decode(*v, out);
  if (!s.ok()) {
    failWith(std::move(s).error());
  }
}

template <class T, class Decode>
void ObjectReader::recordMap(std::string_view key, std::map<std::string, T>& out, Decode decode) {
  const Value* v = lookup(key);
  if (v == nullptr) {
    return;
  }
  if (!v->is_object()) {
    return typeError(key, "object", *v);
  }
  // Merges into out: entries not named in the JSON stay, and named ones are replaced. If decoding
  // stops partway, entries placed before the failure remain.
  for (const auto& [name, item] : v->items()) {
    // A null entry is the record's zero value, like a null field.
    T element{};
    if (!item.is_null()) {
      Status s = decode(item, element);
      if (!s.ok()) {
        return failWith(std::move(s).error());
      }
    }
    out.insert_or_assign(name, std::move(element));
  }
}

template <class T, class Decode>
void ObjectReader::recordList(std::string_view key, std::vector<T>& out, Decode decode) {
  const Value* v = lookup(key);
  if (v == nullptr) {
    return;
  }
  if (!v->is_array()) {
    return typeError(key, "array", *v);
  }
  // Builds into a local vector and assigns it only once every element has decoded, so a failure
  // leaves out unchanged, unlike recordMap.
  std::vector<T> elements;
  elements.reserve(v->size());
  for (const Value& item : *v) {
    T element{};
    if (!item.is_null()) {
      Status s = decode(item, element);
      if (!s.ok()) {
        return failWith(std::move(s).error());
      }
    }
    elements.push_back(std::move(element));
  }
  out = std::move(elements);
}

}  // namespace zarn::json
