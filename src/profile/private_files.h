// Reading and writing profile files: strict JSON in, private atomic files out,
// and the per-profile lock. Stateless; safe to call from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "platform/file_lock.h"
#include "profile/config.h"

namespace zarn::profile {

// Profile files are read up to this size; anything beyond is never seen, so an
// oversized file fails as JSON cut short.
inline constexpr std::size_t kMaxProfileFileBytes = 1 << 20;

// Decodes one JSON value from `text` with `decode`: any syntax or decoding
// failure gives "invalid configuration JSON", anything but white space after
// the value "unexpected trailing configuration".
Status decodeJSON(std::string_view text, const std::function<Status(const json::Value&)>& decode);

// Reads the file at `path` (at most kMaxProfileFileBytes) and decodes it as
// `decodeJSON` does; open and read errors are returned unchanged.
Status readJSON(const std::string& path, const std::function<Status(const json::Value&)>& decode);
Status readJSON(const std::string& path, Config& config);
Status readJSON(const std::string& path, Identity& identity);

// Replaces the file at `path` atomically, owner-only (0600), flushed to disk.
Status privateText(const std::string& path, std::string_view text);
// The same with the value written indented by two spaces and a final line break.
Status privateJSON(const std::string& path, const json::Value& value);
Status privateJSON(const std::string& path, const Config& config);
Status privateJSON(const std::string& path, const Identity& identity);

// The lock file `name` in `dir`, created 0600 if missing, locked without
// waiting. nullopt when another holder (in this process or another) has it;
// releasing or destroying the returned lock gives it up. The file stays.
Result<std::optional<platform::FileLock>> tryProfileLock(std::string_view dir, std::string_view name);

}  // namespace zarn::profile
