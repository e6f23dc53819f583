// Fuzzes the relay's Hello decoder: any input either parses into a Hello that
// satisfies the decoder's own promises, or is refused with the fixed text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "profile/config.h"
#include "relay_server/hello.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto hello = zarn::relay_server::parseHello(text);
  if (!hello.ok()) {
    if (hello.error().message() != "invalid hello") {
      std::abort();
    }
    return 0;
  }
  using zarn::relay_server::TunnelRole;
  const bool dial = hello->role == TunnelRole::kDial;
  if (size > zarn::relay_server::kMaxHelloBytes || !zarn::profile::isDeviceName(hello->service) ||
      (dial && !zarn::profile::isDeviceName(hello->target)) || (!dial && !hello->target.empty())) {
    std::abort();
  }
  return 0;
}
