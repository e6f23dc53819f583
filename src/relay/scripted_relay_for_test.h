// A WebSocket server on 127.0.0.1 that plays a relay by a script, for tests
// of the device side: it can refuse upgrades, send any message, and close or
// drop the connection at any point, which the real relay never does on purpose.
//
// Each accepted connection runs the script on its own thread with blocking
// operations (each bounded by a 20-second socket time-out). The destructor
// stops accepting and joins every thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/websocket_client.h"

namespace zarn::relay::testing {

class ScriptedConnection {
 public:
  virtual ~ScriptedConnection() = default;
  // The upgrade request, read before the script runs.
  virtual std::string authorization() const = 0;
  virtual std::string requestTarget() const = 0;
  // Answers the upgrade with `status` and `body` instead of accepting it.
  virtual void refuse(unsigned status, std::string body) = 0;
  virtual void accept() = 0;
  // The next message, or nullopt when the socket failed or was closed.
  virtual std::optional<net::Message> read() = 0;
  virtual bool write(net::MessageKind kind, std::string_view data) = 0;
  // A closing handshake with `code`.
  virtual void close(unsigned code) = 0;
};

class ScriptedRelay {
 public:
  using Script = std::function<void(ScriptedConnection&)>;
  explicit ScriptedRelay(Script script);
  ~ScriptedRelay();
  ScriptedRelay(const ScriptedRelay&) = delete;
  ScriptedRelay& operator=(const ScriptedRelay&) = delete;

  // "http://127.0.0.1:PORT": a relay base URL for a device configuration.
  std::string baseUrl() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zarn::relay::testing
