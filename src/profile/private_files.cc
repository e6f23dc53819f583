/*
 * Reads profile files into a Config or Identity through a decoder callback, and writes them back
 * as indented JSON by atomic replacement; it also takes non-blocking named lock files. The typed
 * readJSON overloads wrap fromJson in a lambda and pass it to the generic readJSON, which reads a
 * size-bounded prefix and hands it to decodeJSON. The writers go from the typed privateJSON to the
 * generic one and then to privateText.
 */
#include "profile/private_files.h"

#include "platform/files.h"

namespace zarn::profile {

Status decodeJSON(std::string_view text, const std::function<Status(const json::Value&)>& decode) {
  Result<json::Value> value = json::parse(text);
  if (!value.ok()) {
    const json::ParseError* why = value.error().find<json::ParseError>();
    // Only a parse failure caused by trailing content gets its own message. Every other parse
    // failure, and any decoder failure, ends up as the same generic text, so the decoder's own
    // error detail is dropped.
    if (why != nullptr && why->failure == json::ParseFailure::kTrailing) {
      return Error("unexpected trailing configuration");
    }
    return Error("invalid configuration JSON");
  }
  if (!decode(*value).ok()) {
    return Error("invalid configuration JSON");
  }
  return {};
}

Status readJSON(const std::string& path, const std::function<Status(const json::Value&)>& decode) {
  ZARN_ASSIGN(std::string text, platform::readFilePrefix(path, kMaxProfileFileBytes));
  return decodeJSON(text, decode);
}

Status readJSON(const std::string& path, Config& config) {
  return readJSON(path, [&config](const json::Value& v) { return fromJson(v, config); });
}

Status readJSON(const std::string& path, Identity& identity) {
  return readJSON(path, [&identity](const json::Value& v) { return fromJson(v, identity); });
}

Status privateText(const std::string& path, std::string_view text) {
  return platform::writeFileAtomically(path, text);
}

Status privateJSON(const std::string& path, const json::Value& value) {
  return privateText(path, json::writeIndented(value));
}

Status privateJSON(const std::string& path, const Config& config) {
  return privateJSON(path, toJson(config));
}

Status privateJSON(const std::string& path, const Identity& identity) {
  return privateJSON(path, toJson(identity));
}

Result<std::optional<platform::FileLock>> tryProfileLock(std::string_view dir, std::string_view name) {
  return platform::tryLockFile(platform::joinPath(dir, name));
}

}  // namespace zarn::profile
