/*
 * Turns one LogEvent into a single compact JSON line stamped with the current time, and writes it
 * under the mutex so lines from concurrent writers never interleave.
 */
#include "relay_server/relay_log.h"

#include "base/json.h"
#include "base/time.h"

namespace zarn::relay_server {

void RelayLog::write(const LogEvent& e) {
  json::Value v = json::Value::object();
  v["time"] = formatRfc3339Nano(std::chrono::time_point_cast<std::chrono::nanoseconds>(WallClock::now()));
  v["event"] = e.event_;
  const auto put = [&](const char* key, const std::string& value) {
    if (!value.empty()) {
      v[key] = value;
    }
  };
  put("role", e.role_);
  put("device", e.device_);
  put("peer", e.peer_);
  put("service", e.service_);
  put("code", e.code_);
  put("sessionId", e.sessionId_);
  // Unlike the text fields, bytes appears whenever it was set, even as zero.
  if (e.bytes_) {
    v["bytes"] = *e.bytes_;
  }
  put("detail", e.detail_);
  std::string line = json::writeCompact(v);
  line += '\n';
  // The line is built before locking, so the lock covers only the write and the flush.
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

}  // namespace zarn::relay_server
