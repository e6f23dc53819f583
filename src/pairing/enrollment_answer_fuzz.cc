// Fuzzes the decoders of the relay's enrollment answers and refusal bodies:
// every input gives a record, an ID or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pairing/enrollment_answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)zarn::pairing::decodePairingPublic(body);
  (void)zarn::pairing::decodeAnswerId(body);
  (void)zarn::pairing::refusalCode(body);
  return 0;
}
