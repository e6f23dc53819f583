#include "platform/process_signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace zarn::platform {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Failing to set up the process context leaves the process unstoppable by
// signals in a way nobody would notice; treat it as a broken environment.
[[noreturn]] void fatal(const char* what) {
  const char* text = std::strerror(errno);
  (void)!write(STDERR_FILENO, what, std::strlen(what));
  (void)!write(STDERR_FILENO, ": ", 2);
  (void)!write(STDERR_FILENO, text, std::strlen(text));
  (void)!write(STDERR_FILENO, "\n", 1);
  std::abort();
}

// Reads every queued signal without blocking; true when at least one was read.
bool drainSignals(int signalFd) {
  bool any = false;
  signalfd_siginfo info;
  while (read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    any = true;
  }
  return any;
}

}  // namespace

// The signals arrive on a signalfd watched by one thread; an eventfd wakes that
// thread when the watch ends, so no signal handler is ever installed.
struct ProcessSignals::Impl {
  sigset_t previousMask{};
  int signalFd = -1;
  int stopFd = -1;
  std::thread watcher;

  void watch(const Context& context) const {
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        fatal("poll on the process signals");
      }
      if ((fds[1].revents & POLLIN) != 0) {
        return;
      }
      // Later signals only repeat the request; the context stays cancelled.
      if ((fds[0].revents & POLLIN) != 0 && drainSignals(signalFd)) {
        context.cancel();
      }
    }
  }
};

ProcessSignals::ProcessSignals() : context_(Context::background()), impl_(std::make_unique<Impl>()) {
  const sigset_t set = stopSignals();
  // Blocked before any other thread exists, so every thread inherits the mask
  // and the signals stay queued for the signalfd.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, &impl_->previousMask); rc != 0) {
    errno = rc;
    fatal("block the process signals");
  }
  impl_->signalFd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (impl_->signalFd < 0) {
    fatal("signalfd");
  }
  impl_->stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl_->stopFd < 0) {
    fatal("eventfd");
  }
  impl_->watcher = std::thread([impl = impl_.get(), context = context_] { impl->watch(context); });
}

ProcessSignals::~ProcessSignals() {
  const std::uint64_t one = 1;
  if (write(impl_->stopFd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
    fatal("wake the signal watcher");
  }
  impl_->watcher.join();
  // A signal that arrived after the watcher stopped asks for what is already
  // happening; consume it so that restoring the mask cannot kill the process
  // on its way out.
  if (drainSignals(impl_->signalFd)) {
    context_.cancel();
  }
  close(impl_->signalFd);
  close(impl_->stopFd);
  pthread_sigmask(SIG_SETMASK, &impl_->previousMask, nullptr);
}

}  // namespace zarn::platform
