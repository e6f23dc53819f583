/*
 * Parses the JSON hello a tunnel socket sends first and encodes the relay's paired reply.
 * parseHello checks the size before parsing, refuses any key besides role, target and service and
 * any non-string value, then requires an empty target for accept and device names for the dial
 * target and for the service; every failure returns the same "invalid hello" error.
 */
#include "relay_server/hello.h"

#include "base/json.h"
#include "profile/config.h"

namespace zarn::relay_server {

Result<Hello> parseHello(std::string_view text) {
  const Error invalid("invalid hello");
  // The size is checked before json::parse, so oversized input is never parsed at all.
  if (text.size() > kMaxHelloBytes) {
    return invalid;
  }
  auto value = json::parse(text);
  if (!value.ok() || !value->is_object()) {
    return invalid;
  }
  for (const auto& [key, v] : value->items()) {
    if ((key != "role" && key != "target" && key != "service") || !v.is_string()) {
      return invalid;
    }
  }
  const auto text_of = [&](const char* key) -> std::string {
    auto it = value->find(key);
    // A missing key reads as an empty string: accept without target passes, while dial without
    // target fails the device-name check.
    return it == value->end() ? std::string() : it->get<std::string>();
  };
  Hello hello;
  const std::string role = text_of("role");
  hello.target = text_of("target");
  hello.service = text_of("service");
  if (role == "accept") {
    hello.role = TunnelRole::kAccept;
    if (!hello.target.empty()) {
      return invalid;
    }
  } else if (role == "dial") {
    hello.role = TunnelRole::kDial;
    if (!profile::isDeviceName(hello.target)) {
      return invalid;
    }
  } else {
    return invalid;
  }
  if (!profile::isDeviceName(hello.service)) {
    return invalid;
  }
  return hello;
}

std::string encodePaired(std::string_view state, std::string_view peer, std::string_view service,
                         std::string_view sessionId) {
  json::Value v = json::Value::object();
  v["state"] = state;
  v["peer"] = peer;
  v["service"] = service;
  v["sessionId"] = sessionId;
  return json::writeCompact(v);
}

}  // namespace zarn::relay_server
