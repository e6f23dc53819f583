/*
 * Runs zarn-relay as a child process for tests, either to completion with stdout and stderr
 * captured in temporary files, or serving in the background. Both paths use spawnRelay to fork and
 * exec the binary with stdin on /dev/null, and waitExit to poll for its end against a deadline.
 * RelayProcess takes its address from the first stdout line and sends stderr to a log file that it
 * rereads on demand.
 */
#include "relay_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace zarn::testing {

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// fork + exec of zarn-relay with stdout and stderr sent to the given descriptors.
pid_t spawnRelay(const std::vector<std::string>& args, int outFd, int errFd) {
  // argv is built before fork, so between fork and exec the child only calls open, dup2, execv and
  // _exit; cargv points into argv's strings and must not outlive them.
  std::vector<std::string> argv{relayBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) {
    cargv.push_back(a.data());
  }
  cargv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, 0);
    // dup2 gives descriptors 1 and 2 without the close-on-exec flag, so they survive execv while
    // the caller's O_CLOEXEC originals are closed by it.
    dup2(outFd, 1);
    dup2(errFd, 2);
    execv(cargv[0], cargv.data());
    // Reached only when execv fails; _exit skips the destructors and atexit handlers copied from
    // the parent, and waitExit then reports 127.
    _exit(127);
  }
  return pid;
}

// waitpid bounded by `limit`; -1 when the child did not end in time.
int waitExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      // A normal exit gives its status; death by a signal gives 128 plus the signal number, e.g.
      // 143 for SIGTERM (15).
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (r < 0 || std::chrono::steady_clock::now() > deadline) {
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling a child's exit, not a timed wait
  }
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zarn-relay-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string relayBinary() { return std::string(ZARN_BINARY_DIR) + "/src/exe/zarn-relay"; }

CommandResult runRelayCommand(const std::vector<std::string>& args) {
  TempDir dir;
  const std::string outPath = dir.file("out");
  const std::string errPath = dir.file("err");
  const int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = spawnRelay(args, outFd, errFd);
  close(outFd);
  close(errFd);
  CommandResult r;
  r.exitCode = waitExit(pid, std::chrono::seconds(60));
  if (r.exitCode == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  r.out = readFile(outPath);
  r.err = readFile(errPath);
  return r;
}

RelayProcess::RelayProcess(const std::string& listen, const std::string& dataDir,
                           std::vector<std::string> extraArgs) {
  std::vector<std::string> args{"serve", "--listen", listen, "--data", dataDir};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  // The log sits beside the data directory, so wiping the data keeps it.
  logFile_ = dataDir + ".log";
  // O_APPEND lets a relay restarted on the same data directory add to the earlier log instead of
  // truncating it.
  const int errFd = open(logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_ = spawnRelay(args, out[1], errFd);
  // With the parent's write end closed, read returns 0 once the relay exits or closes stdout,
  // which ends the wait early.
  close(out[1]);
  close(errFd);
  // Read the status line, bounded so a relay that fails to start cannot hang the test.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // Each poll waits at most 100 ms so the deadline is rechecked; timeouts and interrupted polls
    // simply retry.
    if (poll(&p, 1, 100) <= 0) {
      continue;
    }
    char buf[256];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  startupOutput_ = line;
  constexpr std::string_view kPrefix = "listening=";
  if (line.rfind(kPrefix, 0) == 0 && line.find('\n') != std::string::npos) {
    address_ = line.substr(kPrefix.size(), line.find('\n') - kPrefix.size());
  }
}

RelayProcess::~RelayProcess() { stop(); }

int RelayProcess::stop() {
  if (pid_ <= 0) {
    return -1;
  }
  kill(pid_, SIGTERM);
  int code = waitExit(pid_, std::chrono::seconds(20));
  if (code == -1) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  return code;
}

std::string RelayProcess::log() const { return readFile(logFile_); }

std::string RelayProcess::logOnceItHolds(const std::string& needle) const {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string text = log();
  // Rereads the whole log every 20 ms; after 10 s the last text is returned whether or not it
  // holds needle, leaving the check to the caller.
  while (text.find(needle) == std::string::npos && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    text = log();
  }
  return text;
}

}  // namespace zarn::testing
