// Strict parsing of arbitrary bytes must never crash, and whatever parses must
// survive every writer unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

namespace {

void checkRoundTrip(const zarn::json::Value& value, const std::string& text) {
  zarn::Result<zarn::json::Value> again = zarn::json::parse(text);
  if (!again.ok() || *again != value) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  zarn::Result<zarn::json::Value> value = zarn::json::parse(text);
  if (!value.ok()) {
    if (value.error().find<zarn::json::ParseError>() == nullptr) {
      std::abort();
    }
    return 0;
  }
  checkRoundTrip(*value, zarn::json::writeIndented(*value));
  checkRoundTrip(*value, zarn::json::writeCompact(*value));
  checkRoundTrip(*value, zarn::json::writeCompactUnescaped(*value));
  // Decoding into a record must fail cleanly, never crash, on any shape.
  std::string s;
  std::int64_t n = 0;
  std::vector<std::string> list;
  zarn::json::ObjectReader reader(*value);
  reader.field("s", s);
  reader.field("n", n);
  reader.field("list", list);
  (void)reader.finish();
  return 0;
}
