// Feeds arbitrary relay messages to the Paired decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "relay/pairing_messages.h"

// Traps if text longer than kMaxPairedBytes is accepted; any other result is ignored, and crashes
// inside the decoder stop the run themselves.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto paired = zarn::relay::decodePaired(text);
  if (paired.ok() && text.size() > zarn::relay::kMaxPairedBytes) {
    __builtin_trap();
  }
  return 0;
}
