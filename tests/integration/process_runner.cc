/*
 * Starts a program in a child process with its three standard streams on pipes, feeds it input and
 * collects both outputs, all within one deadline. runProcess creates the pipes, forks and execs,
 * then closes the parent's copies of the child's ends so that end-of-file can be seen. pump then
 * moves data until both output pipes are closed, and awaitExit waits on a pidfd for the child to
 * end. If either of them fails, the child is killed, and it is reaped with waitpid in every case.
 * Pipe owns the descriptors and closes any that are still open when it leaves scope.
 */
#include "process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace zarn::testing {

namespace {

// A pipe whose ends close themselves.
struct Pipe {
  // -1 marks an end that is not open or is already closed; closeRead and closeWrite test it, so
  // closing twice does nothing.
  int read = -1;
  int write = -1;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  Status open() {
    int fds[2];
    // O_CLOEXEC keeps these descriptors from surviving execv in the child; the copies made by dup2
    // onto 0, 1 and 2 do not have the flag, so only those stay open.
    if (pipe2(fds, O_CLOEXEC) != 0) {
      return Error::fromErrno("pipe: ", errno);
    }
    read = fds[0];
    write = fds[1];
    return okStatus();
  }
  void closeRead() {
    if (read >= 0) {
      close(read);
      read = -1;
    }
  }
  void closeWrite() {
    if (write >= 0) {
      close(write);
      write = -1;
    }
  }
};

using Clock = std::chrono::steady_clock;

// Copies the child's output and feeds its input until both outputs end.
Status pump(Pipe& in, Pipe& out, Pipe& err, const std::string& input, ProcessOutcome& outcome,
            Clock::time_point deadline) {
  std::size_t written = 0;
  // With no input, stdin is closed at once so the child reads end-of-file instead of waiting for
  // bytes.
  if (input.empty()) {
    in.closeWrite();
  }
  while (out.read >= 0 || err.read >= 0) {
    // A closed end holds -1, which poll skips and reports with revents 0, so the array keeps its
    // shape as the pipes close one by one.
    pollfd fds[3] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}, {in.write, POLLOUT, 0}};
    // The time left is computed again on each pass, so every wait shares the single deadline; at
    // zero or below, the call fails before polling.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return Error("process did not finish in time");
    }
    if (poll(fds, 3, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error::fromErrno("poll: ", errno);
    }
    Pipe* sources[2] = {&out, &err};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    for (int i = 0; i < 2; ++i) {
      // POLLHUP without data still leads to a read, which returns 0 and closes that source; this
      // is how the loop comes to an end.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      char buf[4096];
      const ssize_t n = ::read(sources[i]->read, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        sources[i]->closeRead();
      }
    }
    // Writes may be partial: if a pipe takes 10 bytes of a 100-byte input, written becomes 10 and
    // the other 90 go on later passes. A failed write, such as EPIPE (returned because SIGPIPE is
    // ignored), or the last byte closes stdin.
    if ((fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = ::write(in.write, input.data() + written, input.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      }
      if (n < 0 || written == input.size()) {
        in.closeWrite();
      }
    }
  }
  return okStatus();
}

// Waits, up to the deadline, for a child whose output has already ended.
Status awaitExit(pid_t pid, Clock::time_point deadline) {
  // Called through syscall: this C library's header lacks C linkage for C++.
  const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidFd < 0) {
    return Error::fromErrno("pidfd_open: ", errno);
  }
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd fd = {pidFd, POLLIN, 0};
    // With no time left, poll is skipped and ready stays 0, which is reported as a timeout; a
    // pidfd becomes readable once the process has exited.
    const int ready = left.count() > 0 ? poll(&fd, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    // Success, timeout and a poll error other than EINTR all end the loop here, after the pidfd is
    // closed.
    close(pidFd);
    return ready > 0 ? okStatus() : Error("process did not exit in time");
  }
}

}  // namespace

Result<ProcessOutcome> runProcess(const ProcessSpec& spec) {
  // A child that stops reading its input must fail the write, not end the test.
  signal(SIGPIPE, SIG_IGN);
  // One deadline covers both pumping the streams and waiting for the exit.
  const Clock::time_point deadline = Clock::now() + spec.timeout;
  Pipe in, out, err;
  ZARN_TRY(in.open());
  ZARN_TRY(out.open());
  ZARN_TRY(err.open());

  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const std::string& arg : spec.args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  // Null tells the child to keep the parent's working directory.
  const char* workingDir = spec.workingDir.empty() ? nullptr : spec.workingDir.c_str();
  sigset_t none;
  sigemptyset(&none);

  const pid_t pid = fork();
  if (pid < 0) {
    return Error::fromErrno("fork: ", errno);
  }
  if (pid == 0) {
    // The child inherits the parent's signal mask across fork and execv; clearing it lets the
    // program start with no blocked signals.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dup2(in.read, STDIN_FILENO) < 0 || dup2(out.write, STDOUT_FILENO) < 0 ||
        dup2(err.write, STDERR_FILENO) < 0 || (workingDir != nullptr && chdir(workingDir) != 0)) {
      // Exit codes 126 and 127 tell a setup failure apart from a failed execv in the status the
      // caller sees.
      _exit(126);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent must drop the child's ends: while out.write or err.write stayed open here, reads
  // would never see end-of-file and pump would run until the deadline.
  in.closeRead();
  out.closeWrite();
  err.closeWrite();

  ProcessOutcome outcome;
  Status pumped = pump(in, out, err, spec.input, outcome, deadline);
  if (pumped.ok()) {
    pumped = awaitExit(pid, deadline);
  }
  if (!pumped.ok()) {
    // Killing the child on any failure makes sure the blocking waitpid below returns.
    kill(pid, SIGKILL);
  }
  int status = 0;
  // waitpid runs even after a failure, so no zombie is left behind; only then is the pump or wait
  // error returned.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return Error::fromErrno("waitpid: ", errno);
    }
  }
  ZARN_TRY(pumped);
  // A normal exit sets exitStatus; a fatal signal leaves exitStatus at -1 and sets signal instead.
  if (WIFEXITED(status)) {
    outcome.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  }
  return outcome;
}

}  // namespace zarn::testing
