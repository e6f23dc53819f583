#include "base/json.h"

#include <limits>
#include <unordered_set>
#include <utility>

namespace zarn::json {

namespace {

// Deeper nesting than any record of ours is refused, so that the recursive
// writer and comparisons of the value can never exhaust the stack.
constexpr std::size_t kMaxDepth = 1000;

// Builds the value from parser events and refuses duplicate keys and
// excessive nesting. After a refusal or parser error `failure` says which
// ParseFailure applies.
class StrictBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool v) { return put(Value(v)); }
  bool number_integer(number_integer_t v) { return put(Value(v)); }  // NOLINT(readability-identifier-naming)
  bool number_unsigned(number_unsigned_t v) {
    return put(Value(v));
  }  // NOLINT(readability-identifier-naming)
  bool number_float(number_float_t v, const string_t&) { return put(Value(v)); }  // NOLINT
  bool string(string_t& v) { return put(Value(std::move(v))); }
  bool binary(binary_t&) { return false; }  // never produced by JSON text

  bool start_object(std::size_t) {  // NOLINT(readability-identifier-naming)
    if (!open(Value::object())) {
      return false;
    }
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) {
    if (!keys_.back().insert(k).second) {
      failure = ParseFailure::kSyntax;  // duplicate key
      return false;
    }
    pendingKey_ = std::move(k);
    return true;
  }
  bool end_object() {  // NOLINT(readability-identifier-naming)
    keys_.pop_back();
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Value::array()); }  // NOLINT(readability-identifier-naming)
  bool end_array() {                                              // NOLINT(readability-identifier-naming)
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {  // NOLINT
    // Anything after a complete top-level value is trailing data, even when
    // it is not a valid token ("1x", "{} ]").
    failure = rootPlaced_ && stack_.empty() ? ParseFailure::kTrailing : ParseFailure::kSyntax;
    return false;
  }

  Value root;
  ParseFailure failure = ParseFailure::kSyntax;

 private:
  // Places `v` in the open container (or as the root) and returns where it now lives.
  Value* place(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      rootPlaced_ = true;
      return &root;
    }
    Value& parent = *stack_.back();
    if (parent.is_array()) {
      auto& array = parent.get_ref<Value::array_t&>();
      array.push_back(std::move(v));
      return &array.back();
    }
    // Keys are already known to be unique here, so the member is appended
    // directly instead of through the map's linear key search.
    auto& object = parent.get_ref<Value::object_t&>();
    object.Container::emplace_back(std::move(pendingKey_), std::move(v));
    return &object.Container::back().second;
  }

  bool put(Value v) {
    place(std::move(v));
    return true;
  }

  bool open(Value container) {
    if (stack_.size() >= kMaxDepth) {
      failure = ParseFailure::kSyntax;
      return false;
    }
    Value* placed = place(std::move(container));
    stack_.push_back(placed);
    return true;
  }

  std::vector<Value*> stack_;
  std::vector<std::unordered_set<std::string>> keys_;
  std::string pendingKey_;
  bool rootPlaced_ = false;
};

Error parseError(ParseFailure failure) {
  return Error::withPayload(
      failure == ParseFailure::kTrailing ? "json: trailing data after top-level value" : "json: syntax error",
      ParseError{failure});
}

// Escapes the characters that are harmless in JSON but not in HTML or
// JavaScript. They can only occur inside strings of the writer's output, where
// the escape means the same character.
std::string escapeHtml(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Invalid UTF-8 in a string is written as U+FFFD instead of failing.
std::string dump(const Value& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

const char* typeName(const Value& v) {
  if (v.is_number_integer()) {
    return "integer";
  }
  return v.type_name();
}

}  // namespace

Result<Value> parse(std::string_view text) {
  // The parser would skip a byte order mark; JSON text does not have one.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return parseError(ParseFailure::kSyntax);
  }
  // The parser takes a NUL byte for the end of the input. None can occur in
  // JSON text, so what precedes the first one decides: a complete value there
  // is followed by trailing data.
  const std::size_t nul = text.find('\0');
  const bool hasNul = nul != std::string_view::npos;
  if (hasNul) {
    text = text.substr(0, nul);
  }
  StrictBuilder builder;
  bool ok = false;
  try {
    ok = Value::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, /*strict=*/true,
                          /*ignore_comments=*/false);
  } catch (const std::exception&) {
    return parseError(ParseFailure::kSyntax);
  }
  if (!ok) {
    return parseError(builder.failure);
  }
  if (hasNul) {
    return parseError(ParseFailure::kTrailing);
  }
  return std::move(builder.root);
}

std::string writeIndented(const Value& value) { return escapeHtml(dump(value, 2)) + "\n"; }

std::string writeCompact(const Value& value) { return escapeHtml(dump(value, -1)); }

std::string writeCompactUnescaped(const Value& value) { return dump(value, -1); }

ObjectReader::ObjectReader(const Value& value) : value_(value) {
  // A null document decodes to nothing, as a null field does.
  if (!value_.is_object() && !value_.is_null()) {
    fail(std::string("json: cannot decode ") + typeName(value_) + " into a record");
  }
}

const Value* ObjectReader::lookup(std::string_view key) {
  seen_.emplace_back(key);
  if (error_.has_value() || !value_.is_object()) {
    return nullptr;
  }
  const auto it = value_.find(key);
  if (it == value_.end() || it->is_null()) {
    return nullptr;
  }
  return &*it;
}

void ObjectReader::fail(std::string message) {
  if (!error_.has_value()) {
    error_ = Error(std::move(message));
  }
}

void ObjectReader::failWith(Error error) {
  if (!error_.has_value()) {
    error_ = std::move(error);
  }
}

void ObjectReader::typeError(std::string_view key, std::string_view expected, const Value& got) {
  fail("json: field \"" + std::string(key) + "\": expected " + std::string(expected) + ", got " +
       typeName(got));
}

void ObjectReader::field(std::string_view key, std::string& out) {
  const Value* v = lookup(key);
  if (v == nullptr) {
    return;
  }
  if (!v->is_string()) {
    return typeError(key, "string", *v);
  }
  out = v->get_ref<const std::string&>();
}

void ObjectReader::field(std::string_view key, bool& out) {
  const Value* v = lookup(key);
  if (v == nullptr) {
    return;
  }
  if (!v->is_boolean()) {
    return typeError(key, "boolean", *v);
  }
  out = v->get<bool>();
}

void ObjectReader::field(std::string_view key, std::int64_t& out) {
  const Value* v = lookup(key);
  if (v == nullptr) {
    return;
  }
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail("json: field \"" + std::string(key) + "\": number out of range");
    }
    out = static_cast<std::int64_t>(u);
  } else if (v->is_number_integer()) {
    out = v->get<std::int64_t>();
  } else {
    // Includes numbers written with a fraction or exponent ("1.0", "1e2").
    typeError(key, "integer", *v);
  }
}

void ObjectReader::field(std::string_view key, int& out) {
  std::int64_t wide = out;
  const bool hadError = error_.has_value();
  field(key, wide);
  if (error_.has_value() && !hadError) {
    return;
  }
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return fail("json: field \"" + std::string(key) + "\": number out of range");
  }
  out = static_cast<int>(wide);
}

void ObjectReader::field(std::string_view key, std::vector<std::string>& out) {
  const Value* v = lookup(key);
  if (v == nullptr) {
    return;
  }
  if (!v->is_array()) {
    return typeError(key, "array of strings", *v);
  }
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const Value& item : *v) {
    if (item.is_null()) {
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.get_ref<const std::string&>());
    } else {
      return typeError(key, "array of strings", *v);
    }
  }
  out = std::move(items);
}

void ObjectReader::field(std::string_view key, std::map<std::string, std::string>& out) {
  const Value* v = lookup(key);
  if (v == nullptr) {
    return;
  }
  if (!v->is_object()) {
    return typeError(key, "object of strings", *v);
  }
  for (const auto& [name, item] : v->items()) {
    if (item.is_null()) {
      out[name].clear();
    } else if (item.is_string()) {
      out[name] = item.get_ref<const std::string&>();
    } else {
      return typeError(key, "object of strings", *v);
    }
  }
}

void ObjectReader::field(std::string_view key, Value& out) {
  const Value* v = lookup(key);
  if (v != nullptr) {
    out = *v;
  }
}

bool ObjectReader::has(std::string_view key) const {
  if (!value_.is_object()) {
    return false;
  }
  const auto it = value_.find(key);
  return it != value_.end() && !it->is_null();
}

Status ObjectReader::finish() {
  if (error_.has_value()) {
    return *error_;
  }
  if (value_.is_object()) {
    for (const auto& [key, item] : value_.items()) {
      bool known = false;
      for (const std::string& s : seen_) {
        if (s == key) {
          known = true;
          break;
        }
      }
      if (!known) {
        return Error("json: unknown field \"" + key + "\"");
      }
    }
  }
  return okStatus();
}

}  // namespace zarn::json
