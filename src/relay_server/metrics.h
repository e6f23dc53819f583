// Counters and gauges of the relay, rendered as Prometheus text for /metrics.
// Owned by the server; every member is thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace zarn::relay_server {

class RelayMetrics {
 public:
  std::atomic<std::int64_t> waitingSockets{0};  // accept sockets waiting for a dialer
  std::atomic<std::int64_t> pairedSockets{0};   // sockets in a relayed session (two per session)
  std::atomic<std::uint64_t> sessionsTotal{0};  // pairings made since start
  std::atomic<std::uint64_t> bytesRelayed{0};   // payload bytes passed on, both directions

  void countRefusal(std::string_view code);
  void countEnrollment(std::string_view outcome);

  // The exposition text (version 0.0.4).
  std::string render() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t, std::less<>> refusals_;
  std::map<std::string, std::uint64_t, std::less<>> enrollments_;
};

}  // namespace zarn::relay_server
