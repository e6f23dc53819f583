// A program run as a background child for process tests, its standard output
// and error collected while it runs. Owned by one test; the collected text is
// guarded by a mutex, so waiting and reading are safe from any thread.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarn::testing {

class BackgroundProcess {
 public:
  // Starts `program` (a path) with `args`, standard input from /dev/null.
  // `privateRun` gives a child that runs as root an empty /run of its own
  // holding /run/sshd, which sshd insists on while Debian creates it only at
  // boot; without the rights for a mount namespace the directory is created.
  BackgroundProcess(const std::string& program, std::vector<std::string> args, bool privateRun = false);
  // Kills a child that was not stopped, then reaps it.
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Waits (bounded) until the stream holds `part` at least `times` times; returns the stream.
  std::string waitOut(const std::string& part, int times = 1);
  std::string waitErr(const std::string& part, int times = 1);
  std::string out();
  std::string err();

  // Sends `signal` and reaps the child (killing it past the bound); its exit status, or -1.
  int stop(int signal);
  int stop();  // SIGTERM

 private:
  void collect(int fd, std::string& into);
  std::string waitFor(std::string& text, const std::string& part, int times);

  pid_t pid_ = -1;
  int exitStatus_ = -1;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  std::vector<std::thread> readers_;
};

}  // namespace zarn::testing
