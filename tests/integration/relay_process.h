// The real zarn-relay run as a background process for tests: started on a
// loopback port with its own data directory, stopped with SIGTERM. Owned by
// one test; not thread-safe.
#pragma once

#include <sys/types.h>

#include <string>

namespace zarn::testing {

class RelayProcess {
 public:
  // Starts `zarn-relay serve --listen <listen> --data <dataDir>` and waits
  // (bounded) for its "listening=" line. Check `ok()` afterwards.
  RelayProcess(const std::string& listen, const std::string& dataDir);
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  bool ok() const { return !address_.empty(); }
  // "127.0.0.1:PORT" as the relay printed it.
  const std::string& address() const { return address_; }
  // The relay base URL devices use for this relay.
  std::string baseURL() const { return "http://" + address_ + "/zarn/device-tunnel"; }
  // Ends the process and waits for it.
  void stop();

 private:
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace zarn::testing
