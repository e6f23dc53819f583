// Loopback address checking: never crashes, and a normalised address is a
// fixed point of the check.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "profile/loopback.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  zarn::Result<std::string> normalised = zarn::profile::loopback(text);
  if (normalised.ok()) {
    zarn::Result<std::string> again = zarn::profile::loopback(*normalised);
    if (!again.ok() || *again != *normalised) {
      __builtin_trap();
    }
  }
  return 0;
}
