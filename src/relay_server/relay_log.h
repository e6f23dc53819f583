// The relay's event log: one compact JSON object per line on a stream
// (standard error). Events carry identifiers and sizes only, never a token,
// key or grant. Owned by whoever runs the server; thread-safe.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace zarn::relay_server {

// One event, built in place: LogEvent("pair").device(id).sessionId(sid).
class LogEvent {
 public:
  // connect, pair, close, refusal, enrollment, listening, shutdown, error
  explicit LogEvent(std::string event) : event_(std::move(event)) {}
  LogEvent& device(std::string v) { return set(device_, std::move(v)); }
  LogEvent& peer(std::string v) { return set(peer_, std::move(v)); }
  LogEvent& role(std::string v) { return set(role_, std::move(v)); }
  LogEvent& service(std::string v) { return set(service_, std::move(v)); }
  LogEvent& code(std::string v) { return set(code_, std::move(v)); }  // refusal or outcome code
  LogEvent& sessionId(std::string v) { return set(sessionId_, std::move(v)); }
  LogEvent& detail(std::string v) {
    return set(detail_, std::move(v));
  }  // a short text of ours, never request data
  LogEvent& bytes(std::uint64_t v) {
    bytes_ = v;
    return *this;
  }

 private:
  friend class RelayLog;
  LogEvent& set(std::string& field, std::string v) {
    field = std::move(v);
    return *this;
  }
  std::string event_;
  std::string device_;
  std::string peer_;
  std::string role_;
  std::string service_;
  std::string code_;
  std::string sessionId_;
  std::string detail_;
  std::optional<std::uint64_t> bytes_;
};

class RelayLog {
 public:
  explicit RelayLog(std::FILE* out) : out_(out) {}
  // Empty fields are left out; `time` (RFC 3339, UTC) and `event` always appear.
  void write(const LogEvent& e);

 private:
  std::mutex mu_;
  std::FILE* out_;
};

}  // namespace zarn::relay_server
