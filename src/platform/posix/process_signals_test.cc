#include "platform/process_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zarn::platform {
namespace {

using std::chrono::seconds;

bool blockedInThisThread(int signal) {
  sigset_t current;
  pthread_sigmask(SIG_SETMASK, nullptr, &current);
  return sigismember(&current, signal) == 1;
}

// Signals are sent to the process (kill), as a terminal or a service manager
// sends them; a signal aimed at one thread is not the process's stop request.
TEST(ProcessSignals, EitherSignalCancelsTheContext) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    ProcessSignals signals;
    EXPECT_FALSE(signals.context().cancelled());
    ASSERT_EQ(kill(getpid(), signal), 0);
    // The bound only guards against a hang; the watcher answers at once.
    ASSERT_TRUE(signals.context().waitFor(seconds(30)));
    ASSERT_TRUE(signals.context().err().has_value());
    EXPECT_TRUE(signals.context().err()->isCancelled());
    // A repeated request while shutting down must not end the process.
    ASSERT_EQ(kill(getpid(), signal), 0);
  }
  EXPECT_FALSE(blockedInThisThread(SIGTERM));
  EXPECT_FALSE(blockedInThisThread(SIGINT));
}

TEST(ProcessSignals, EndsCleanlyWithoutASignalAndRestoresTheMask) {
  {
    ProcessSignals signals;
    EXPECT_TRUE(blockedInThisThread(SIGTERM));
    EXPECT_TRUE(blockedInThisThread(SIGINT));
    EXPECT_FALSE(signals.context().cancelled());
  }
  EXPECT_FALSE(blockedInThisThread(SIGTERM));
  EXPECT_FALSE(blockedInThisThread(SIGINT));
}

TEST(ProcessSignals, ThreadsStartedAfterwardsInheritTheBlock) {
  ProcessSignals signals;
  bool blockedThere = false;
  std::thread([&] { blockedThere = blockedInThisThread(SIGTERM); }).join();
  EXPECT_TRUE(blockedThere);
}

}  // namespace
}  // namespace zarn::platform
