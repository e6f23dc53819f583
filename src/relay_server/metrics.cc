/*
 * Keeps the relay's counters and renders them as Prometheus text. The four gauges are atomics read
 * without the lock, while the refusal and enrollment maps are guarded by mu_, so counting and
 * rendering them never overlap. std::less<> lets lookups take a string_view without building a
 * string first.
 */
#include "relay_server/metrics.h"

namespace zarn::relay_server {

namespace {

// A new key starts at 1 and an existing one is incremented, so the first call for a code already
// counts one.
void bump(std::map<std::string, std::uint64_t, std::less<>>& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) {
    m.emplace(std::string(key), 1);
  } else {
    ++it->second;
  }
}

// Label values are our own codes, but escape anyway so the text stays valid.
std::string labelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Writes the HELP and TYPE lines and one sample line; the type argument lets the same helper emit
// counters as well as gauges.
void gauge(std::string& out, const char* name, const char* help, const char* type, std::string_view value) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
  out += name;
  out += ' ';
  out += value;
  out += '\n';
}

}  // namespace

void RelayMetrics::countRefusal(std::string_view code) {
  std::lock_guard lock(mu_);
  bump(refusals_, code);
}

void RelayMetrics::countEnrollment(std::string_view outcome) {
  std::lock_guard lock(mu_);
  bump(enrollments_, outcome);
}

std::string RelayMetrics::render() const {
  std::string out;
  gauge(out, "zarn_relay_waiting_sockets", "Accept sockets waiting for a dialer.", "gauge",
        std::to_string(waitingSockets.load()));
  gauge(out, "zarn_relay_paired_sockets", "Sockets in a relayed session.", "gauge",
        std::to_string(pairedSockets.load()));
  gauge(out, "zarn_relay_sessions_total", "Sessions paired since start.", "counter",
        std::to_string(sessionsTotal.load()));
  gauge(out, "zarn_relay_relayed_bytes_total", "Payload bytes relayed, both directions.", "counter",
        std::to_string(bytesRelayed.load()));
  // The atomics above are read before the lock is taken, so the plain values and the labelled
  // counters are not one consistent snapshot.
  std::lock_guard lock(mu_);
  out += "# HELP zarn_relay_refusals_total Refused requests and sockets by code.\n";
  out += "# TYPE zarn_relay_refusals_total counter\n";
  // std::map iterates in key order, so labelled lines come out sorted by code.
  for (const auto& [code, n] : refusals_) {
    out += "zarn_relay_refusals_total{code=\"" + labelValue(code) + "\"} " + std::to_string(n) + "\n";
  }
  out += "# HELP zarn_relay_enrollment_calls_total Enrollment calls by outcome.\n";
  out += "# TYPE zarn_relay_enrollment_calls_total counter\n";
  for (const auto& [outcome, n] : enrollments_) {
    out += "zarn_relay_enrollment_calls_total{outcome=\"" + labelValue(outcome) + "\"} " + std::to_string(n) +
           "\n";
  }
  return out;
}

}  // namespace zarn::relay_server
