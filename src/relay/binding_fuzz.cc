// The provider's decision on a received service binding: whatever the
// payload, only the exact service, or "ssh" with the access mode where modes
// are allowed, is accepted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "relay/tls_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const bool modesAllowed = (data[0] & 1) != 0;
  const std::string_view service = (data[0] & 2) != 0 ? "ssh" : "web";
  const std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
  zarn::Result<std::string> mode = zarn::relay::acceptBinding(service, payload, modesAllowed);
  if (mode.ok()) {
    const bool plain = mode->empty() && payload == service;
    const bool access = *mode == zarn::relay::kSSHAccessMode && modesAllowed && service == "ssh" &&
                        payload == "ssh\nssh-access-v1";
    if (!plain && !access) {
      __builtin_trap();
    }
  }
  return 0;
}
