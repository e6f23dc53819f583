// Relay base URL parsing and tunnel URL derivation: never crashes, and every
// accepted relay yields a tunnel URL that is itself a valid relay address with
// the same scheme and host.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "profile/relay_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  zarn::Result<zarn::profile::RelayUrl> base = zarn::profile::relayBaseURL(text);
  zarn::Result<std::string> tunnel = zarn::profile::relayURL(text);
  if (base.ok() != tunnel.ok()) {
    __builtin_trap();
  }
  if (tunnel.ok()) {
    zarn::Result<zarn::profile::RelayUrl> reparsed = zarn::profile::relayBaseURL(*tunnel);
    if (!reparsed.ok() || reparsed->scheme != base->scheme || reparsed->host != base->host) {
      __builtin_trap();
    }
  }
  return 0;
}
