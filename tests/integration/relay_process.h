// The real zarn-relay for process tests: `serve` as a background child on a
// loopback port with its own data directory and event log, and the operator
// commands run to completion. Owned by one test; not thread-safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zarn::testing {

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct CommandResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

std::string relayBinary();

// Runs zarn-relay with `args` to completion (bounded at 60 s) and collects its output.
CommandResult runRelayCommand(const std::vector<std::string>& args);

// `zarn-relay serve --listen <listen> --data <dataDir> <extraArgs>` as a child
// process; the constructor waits (bounded) for its "listening=" line, so check
// `ok()` afterwards. The event log (standard error) goes to `<dataDir>.log`,
// beside the data directory, so wiping the data keeps it. The destructor stops
// the relay (SIGTERM, then SIGKILL).
class RelayProcess {
 public:
  RelayProcess(const std::string& listen, const std::string& dataDir,
               std::vector<std::string> extraArgs = {});
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }  // "127.0.0.1:40123"
  std::string httpUrl(const std::string& path) const { return "http://" + address_ + path; }
  std::string wsUrl(const std::string& path) const { return "ws://" + address_ + path; }
  // The relay base URL devices use for this relay.
  std::string baseURL() const { return httpUrl("/zarn/device-tunnel"); }
  // SIGTERM and wait; the exit status (-1 when it had to be killed).
  int stop();
  // Everything the relay wrote on standard error so far (its event log).
  std::string log() const;
  // The log once it holds `needle`, polled for at most 10 s: the relay writes
  // an event after the sockets it concerns have already closed.
  std::string logOnceItHolds(const std::string& needle) const;

 private:
  pid_t pid_ = -1;
  std::string address_;
  std::string logFile_;
  std::string startupOutput_;
};

}  // namespace zarn::testing
