#include "background_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace zarn::testing {

namespace {

constexpr auto kBound = std::chrono::seconds(60);  // bounds a hang, never a pause

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++n;
  }
  return n;
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::string& program, std::vector<std::string> args,
                                     bool privateRun) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    return;
  }
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    const int none = ::open("/dev/null", O_RDONLY);
    ::dup2(none, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    if (privateRun && ::geteuid() == 0 && ::access("/run/sshd", F_OK) != 0) {
      if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755");
      }
      ::mkdir("/run/sshd", 0755);
    }
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  readers_.emplace_back([this, fd = out[0]] { collect(fd, out_); });
  readers_.emplace_back([this, fd = err[0]] { collect(fd, err_); });
}

BackgroundProcess::~BackgroundProcess() { stop(SIGKILL); }

std::string BackgroundProcess::waitOut(const std::string& part, int times) {
  return waitFor(out_, part, times);
}
std::string BackgroundProcess::waitErr(const std::string& part, int times) {
  return waitFor(err_, part, times);
}

std::string BackgroundProcess::out() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string BackgroundProcess::err() {
  std::lock_guard lock(mu_);
  return err_;
}

int BackgroundProcess::stop() { return stop(SIGTERM); }

int BackgroundProcess::stop(int signal) {
  if (pid_ > 0) {
    ::kill(pid_, signal);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling a child's exit
    }
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
  }
  for (std::thread& reader : readers_) {
    reader.join();
  }
  readers_.clear();
  return exitStatus_;
}

void BackgroundProcess::collect(int fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    std::lock_guard lock(mu_);
    into.append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
}

std::string BackgroundProcess::waitFor(std::string& text, const std::string& part, int times) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, kBound, [&] { return count(text, part) >= times; });
  return text;
}

}  // namespace zarn::testing
