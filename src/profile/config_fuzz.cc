// Strict decoding and validation of config.json content, as `load` applies
// them after reading the file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "profile/config.h"
#include "profile/private_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  zarn::profile::Config config;
  zarn::Status decoded =
      zarn::profile::decodeJSON(text, [&config](const zarn::json::Value& v) { return fromJson(v, config); });
  if (!decoded.ok()) {
    return 0;
  }
  // A fixed clock keeps runs reproducible.
  const zarn::WallTime now{std::chrono::seconds(1767225600)};  // 2026-01-01T00:00:00Z
  if (zarn::profile::validateConfig(config, now).ok()) {
    // What was accepted must survive a write and a re-read unchanged.
    std::string written = zarn::json::writeIndented(toJson(config));
    zarn::profile::Config again;
    zarn::Status reread = zarn::profile::decodeJSON(
        written, [&again](const zarn::json::Value& v) { return fromJson(v, again); });
    if (!reread.ok() || zarn::json::writeIndented(toJson(again)) != written) {
      __builtin_trap();
    }
  }
  return 0;
}
