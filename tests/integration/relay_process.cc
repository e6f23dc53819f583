#include "relay_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace zarn::testing {

namespace {

constexpr int kStartBoundMs = 30000;  // bounds a hang of a relay that never starts

}  // namespace

RelayProcess::RelayProcess(const std::string& listen, const std::string& dataDir) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return;
  }
  const std::string program = ZARN_BINARY_DIR "/src/exe/zarn-relay";
  std::vector<std::string> args = {program, "serve", "--listen", listen, "--data", dataDir};
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, STDERR_FILENO);
    std::vector<char*> argv;
    for (std::string& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartBoundMs);
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) {
      break;
    }
    char buffer[256];
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    std::size_t at = text.find("listening=");
    std::size_t end = at == std::string::npos ? at : text.find('\n', at);
    if (end != std::string::npos) {
      address_ = text.substr(at + 10, end - at - 10);
      break;
    }
  }
  ::close(out[0]);
}

RelayProcess::~RelayProcess() { stop(); }

void RelayProcess::stop() {
  if (pid_ <= 0) {
    return;
  }
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace zarn::testing
