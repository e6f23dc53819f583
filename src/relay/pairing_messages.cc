/*
 * Builds the Hello as compact JSON and checks a relay's Paired answer in order: size first, then
 * that it parses as a JSON object, then each of four known fields.
 */
#include "relay/pairing_messages.h"

#include "base/json.h"

namespace zarn::relay {

std::string encodeHello(const Hello& hello) {
  json::Value v = json::Value::object();
  v["role"] = hello.role;
  json::setUnlessEmpty(v, "target", hello.target);
  v["service"] = hello.service;
  return json::writeCompact(v);
}

Result<Paired> decodePaired(std::string_view text) {
  // Checked before parsing, so longer text is never parsed.
  if (text.size() > kMaxPairedBytes) {
    return Error("paired message too long");
  }
  auto parsed = json::parse(text);
  if (!parsed.ok()) {
    return Error("paired message is not JSON");
  }
  const json::Value& v = *parsed;
  if (!v.is_object()) {
    return Error("paired message is not a JSON object");
  }
  Paired paired;
  const std::pair<const char*, std::string*> fields[] = {{"state", &paired.state},
                                                         {"peer", &paired.peer},
                                                         {"service", &paired.service},
                                                         {"sessionId", &paired.sessionId}};
  // An absent or null field leaves its member empty. A value of any other non-string type refuses
  // the whole message; for example, {"state":1} fails.
  for (const auto& [key, out] : fields) {
    const auto it = v.find(key);
    if (it == v.end() || it->is_null()) {
      continue;
    }
    if (!it->is_string()) {
      return Error(std::string("paired message field ") + key + " is not a string");
    }
    *out = it->get<std::string>();
  }
  return paired;
}

}  // namespace zarn::relay
