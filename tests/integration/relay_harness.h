// Test support for the relay's process tests: a temporary directory, the
// zarn-relay binary run as a child process (serving, or one operator command),
// devices imported from hand-written registration files, and a runner for
// client coroutines bounded in time. Used by one test thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace zarn::relay_test {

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

// `zarn-relay serve` as a child process; the constructor waits for its
// "listening=" line. The destructor stops it (SIGTERM, then SIGKILL).
class RelayProcess {
 public:
  RelayProcess(const std::string& dataDir, std::vector<std::string> extraArgs = {});
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  bool started() const { return !address_.empty(); }
  const std::string& address() const { return address_; }  // "127.0.0.1:40123"
  std::string httpUrl(const std::string& path) const { return "http://" + address_ + path; }
  std::string wsUrl(const std::string& path) const { return "ws://" + address_ + path; }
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

// A device known to the relay through an imported registration.
struct TestDevice {
  std::string id;
  std::string token;
};

// Writes a registration.json for `id` (services it provides, (peer, service)
// pairs it may dial) into `dir` and imports it into `dataDir`. The token is random.
TestDevice importDevice(const std::string& dataDir, const std::string& dir, const std::string& id,
                        const std::vector<std::string>& services,
                        const std::vector<std::pair<std::string, std::string>>& allow);

// Runs `task` on a fresh io_context on this thread, bounded by `limit`;
// false when the bound was hit (a hang, reported as a failure by callers).
bool runClient(std::function<boost::asio::awaitable<void>()> task,
               std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace zarn::relay_test
