// Fuzzes connection key parsing: any text must give a key or an error, and a
// parsed key must survive its own text form unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pairing/connection_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  zarn::Result<zarn::pairing::ConnectionKey> key = zarn::pairing::parseConnectionKey(text);
  if (!key.ok()) {
    return 0;
  }
  zarn::Result<zarn::pairing::ConnectionKey> again =
      zarn::pairing::parseConnectionKey(zarn::pairing::connectionKeyText(*key));
  if (!again.ok() || again->relay != key->relay || again->provider != key->provider ||
      again->service != key->service || again->fingerprint != key->fingerprint || again->seed != key->seed ||
      again->grant != key->grant) {
    std::abort();
  }
  return 0;
}
