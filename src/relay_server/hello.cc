#include "relay_server/hello.h"

#include "base/json.h"

namespace zarn::relay_server {

bool isDeviceName(std::string_view name) {
  if (name.empty() || name.size() > 48) {
    return false;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || c != '-')) {
      return false;
    }
  }
  return true;
}

Result<Hello> parseHello(std::string_view text) {
  const Error invalid("invalid hello");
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
    if (!isDeviceName(hello.target)) {
      return invalid;
    }
  } else {
    return invalid;
  }
  if (!isDeviceName(hello.service)) {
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
