// Strict JSON reading and byte-exact writing.
//
// Reading takes exactly one value followed by nothing but white space, and
// record decoders refuse keys they do not know. Writing keeps record keys in
// the order they were inserted (ordered_json) and map keys in ascending byte
// order (records build maps from std::map). Stateless free functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace zarn::json {

using Value = nlohmann::ordered_json;

// Why strict parsing failed; callers map these to their own fixed texts.
enum class ParseFailure { kSyntax, kTrailing };
struct ParseError {
  ParseFailure failure;
};

// One JSON value; only white space may follow it. Errors carry ParseError.
// Duplicate object keys are refused as a syntax failure.
Result<Value> parse(std::string_view text);

// Two-space indentation and a final line break; "<", ">", "&", U+2028 and
// U+2029 escaped as \u003c, \u003e, \u0026, \u2028, \u2029 (as every JSON file
// we write has always been).
std::string writeIndented(const Value& value);
// One line, no final line break, same escaping.
std::string writeCompact(const Value& value);
// One line, no final line break, nothing escaped beyond what JSON requires.
std::string writeCompactUnescaped(const Value& value);

// Decodes one JSON object into a record, key by key, and refuses what the
// record does not have. Missing keys and null values leave the target as it
// was (zero values), as a tolerant reader of our own files expects.
//
//   ObjectReader r(value);
//   r.field("id", config.id);
//   r.recordMap("peers", config.peers, decodePeer);  // decodePeer(const Value&, Peer&) -> Status
//   ZARN_TRY(r.finish());                // unknown key, wrong type -> error
class ObjectReader {
 public:
  // Keeps a reference to `value`, which must outlive the reader.
  explicit ObjectReader(const Value& value);
  explicit ObjectReader(Value&&) = delete;  // a temporary would dangle

  void field(std::string_view key, std::string& out);
  void field(std::string_view key, bool& out);
  void field(std::string_view key, std::int64_t& out);
  void field(std::string_view key, int& out);  // range-checked
  void field(std::string_view key, std::vector<std::string>& out);
  void field(std::string_view key, std::map<std::string, std::string>& out);
  // Any JSON value, copied as it is (for members whose shape varies).
  void field(std::string_view key, Value& out);
  // Nested records: `decode(const Value&, T&) -> Status` for one element.
  template <class T, class Decode>
  void record(std::string_view key, T& out, Decode decode);
  template <class T, class Decode>
  void recordMap(std::string_view key, std::map<std::string, T>& out, Decode decode);
  template <class T, class Decode>
  void recordList(std::string_view key, std::vector<T>& out, Decode decode);

  // Whether `key` was present and not null.
  bool has(std::string_view key) const;
  // The first failure: not an object, a wrong type, a nested failure, or an
  // unknown key ("json: unknown field \"k\""). Carries no ParseError: callers
  // give their own text.
  Status finish();

 private:
  const Value* lookup(std::string_view key);
  void fail(std::string message);
  void failWith(Error error);
  void typeError(std::string_view key, std::string_view expected, const Value& got);

  const Value& value_;
  std::vector<std::string> seen_;
  std::optional<Error> error_;
};

// Helpers for writers: omit-when-empty fields and sorted maps.
//
// An object with the map's entries in ascending byte order of their keys; the
// values must convert to Value.
template <class M>
Value sortedMap(const M& map);
// The same with each value written by `encode(const V&) -> Value` (records).
template <class M, class Encode>
Value sortedMap(const M& map, Encode encode);
// Adds `key` to `object` only when `v` is not empty (strings, vectors, maps).
template <class T>
void setUnlessEmpty(Value& object, std::string_view key, const T& v);

}  // namespace zarn::json

#include "base/json_inl.h"
