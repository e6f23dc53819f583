/*
 * Exercises Context from outside: cancellation reaching only descendants, deadlines taken as the
 * earliest of a chain, expiry without polling, onCancel callbacks that run exactly once and never
 * after unregistering, and the blocking waits. Every cancelled state is checked through
 * expectCanceled, which compares both the message and the Cancelled payload's deadlineExceeded
 * flag. Cross-thread hand-offs use promises bounded by kHangBound rather than sleeps.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace zarn {
namespace {

using namespace std::chrono_literals;

// Bounds waits that only a fault would make long; never a sleep.
constexpr auto kHangBound = 60s;

// A failed ASSERT here returns only from this helper, not from the calling test; the message must
// be the exact text that deadlineExceeded selects.
void expectCanceled(const Context& c, bool deadlineExceeded) {
  ASSERT_TRUE(c.cancelled());
  const std::optional<Error> e = c.err();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message(), deadlineExceeded ? "context deadline exceeded" : "context canceled");
  ASSERT_TRUE(e->isCancelled());
  EXPECT_EQ(e->find<Cancelled>()->deadlineExceeded, deadlineExceeded);
}

TEST(ContextTest, CancelFlowsDownOnly) {
  const Context root = Context::background();
  const Context parent = root.child();
  const Context sibling = root.child();
  const Context kid = parent.child();
  const Context grandkid = kid.child();

  EXPECT_FALSE(root.err().has_value());
  // Cancelling a middle node must reach its descendants but leave its parent and siblings live.
  kid.cancel();
  expectCanceled(kid, false);
  expectCanceled(grandkid, false);
  EXPECT_FALSE(parent.cancelled());

  parent.cancel();
  parent.cancel();  // idempotent
  expectCanceled(parent, false);
  EXPECT_FALSE(root.cancelled());
  EXPECT_FALSE(sibling.cancelled());

  root.cancel();
  expectCanceled(sibling, false);
  // A child of a cancelled context starts cancelled, with the parent's cause.
  expectCanceled(root.child(), false);
  // Even a fresh 1h timeout under a cancelled parent reports plain cancellation (false), because
  // the parent's cause applies before any deadline passes.
  expectCanceled(root.withTimeout(1h), false);
}

TEST(ContextTest, ParentCancelReachesDescendantsAfterIntermediateHandlesAreDropped) {
  const Context root = Context::background();
  std::optional<Context> leaf;
  {
    // No handle to either intermediate context survives this block, yet the root's cancel must
    // still reach leaf.
    const Context middle = root.child().child();
    leaf = middle.child();
  }
  root.cancel();
  expectCanceled(*leaf, false);
}

TEST(ContextTest, DeadlineIsTheEarliestOfTheChain) {
  const Context root = Context::background();
  EXPECT_FALSE(root.deadline().has_value());
  EXPECT_FALSE(root.child().deadline().has_value());

  const Clock::time_point soon = Clock::now() + 1h;
  const Context parent = root.withDeadline(soon);
  EXPECT_EQ(parent.deadline(), soon);
  EXPECT_EQ(parent.child().deadline(), soon);
  // A later deadline cannot extend the parent's: soon + 1h still reports soon, while soon - 1min
  // replaces it.
  EXPECT_EQ(parent.withDeadline(soon + 1h).deadline(), soon);
  EXPECT_EQ(parent.withDeadline(soon - 1min).deadline(), soon - 1min);
  // Adding the maximal duration to now must not produce a deadline already in the past; the
  // context stays live and keeps the parent's deadline.
  EXPECT_FALSE(parent.withTimeout(Clock::duration::max()).cancelled());
  EXPECT_EQ(parent.withTimeout(Clock::duration::max()).deadline(), soon);
}

TEST(ContextTest, PassedDeadlineCancelsWithoutPolling) {
  const Context root = Context::background();
  // A deadline already passed cancels at creation with deadlineExceeded set, before any timer
  // runs.
  const Context expired = root.withDeadline(Clock::now() - 1s);
  expectCanceled(expired, true);

  const Context timed = root.withTimeout(1ms);
  const Context below = timed.child();
  std::promise<void> fired;
  // Registered on a child, so the expiry of timed must travel down to reach it.
  const CancelRegistration reg = below.onCancel([&] { fired.set_value(); });
  ASSERT_EQ(fired.get_future().wait_for(kHangBound), std::future_status::ready);
  expectCanceled(timed, true);
  expectCanceled(below, true);
  EXPECT_FALSE(root.cancelled());
  EXPECT_TRUE(below.wait().find<Cancelled>()->deadlineExceeded);

  // The registration alone keeps a context alive until its deadline.
  std::promise<void> firedUnheld;
  // The temporary Context dies at the end of this statement; only the registration remains, and
  // its callback must still fire.
  const CancelRegistration unheld = root.withTimeout(1ms).onCancel([&] { firedUnheld.set_value(); });
  ASSERT_EQ(firedUnheld.get_future().wait_for(kHangBound), std::future_status::ready);
}

TEST(ContextTest, ExplicitCancelBeforeDeadlineKeepsCanceled) {
  const Context c = Context::background().withTimeout(1h);
  // Cancelled before its 1h deadline, so the reason must be plain cancellation, not deadline
  // exceeded.
  c.cancel();
  expectCanceled(c, false);
}

TEST(ContextTest, CallbackRunsOnceOnTheCancellingThread) {
  const Context c = Context::background().child();
  std::atomic<int> runs{0};
  std::thread::id ranOn;
  const CancelRegistration reg = c.onCancel([&] {
    ranOn = std::this_thread::get_id();
    ++runs;
  });
  EXPECT_EQ(runs, 0);
  std::vector<std::thread> cancellers;
  for (int i = 0; i < 4; ++i) {
    // Four threads race to cancel; runs must end at 1, so only one of them runs the callback.
    cancellers.emplace_back([c] { c.cancel(); });
  }
  for (auto& t : cancellers) {
    t.join();
  }
  // A further cancel from the main thread must not run it again, so ranOn still names a worker
  // thread.
  c.cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST(ContextTest, CallbackOnCancelledContextRunsAtOnceOnCaller) {
  const Context c = Context::background();
  c.cancel();
  int runs = 0;
  std::thread::id ranOn;
  // Already cancelled, so onCancel runs the callback before returning, on this thread.
  CancelRegistration reg = c.onCancel([&] {
    ++runs;
    ranOn = std::this_thread::get_id();
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  reg.reset();
  EXPECT_EQ(runs, 1);
}

TEST(ContextTest, UnregisteredCallbackNeverRuns) {
  const Context c = Context::background();
  int destroyed = 0, reset = 0, kept = 0;
  {
    const CancelRegistration r = c.onCancel([&] { ++destroyed; });
  }
  CancelRegistration byReset = c.onCancel([&] { ++reset; });
  byReset.reset();
  CancelRegistration moved = c.onCancel([&] { ++kept; });
  CancelRegistration target = std::move(moved);
  // Resetting the moved-from handle must leave target's callback registered, so kept still reaches
  // 1.
  moved.reset();  // the moved-from handle owns nothing
  c.cancel();
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(reset, 0);
  EXPECT_EQ(kept, 1);

  // Move-assigning over a live registration unregisters the old callback.
  const Context d = Context::background();
  int first = 0, second = 0;
  CancelRegistration r = d.onCancel([&] { ++first; });
  // The assignment unregisters the first callback before the cancel, so first stays 0.
  r = d.onCancel([&] { ++second; });
  d.cancel();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(ContextTest, RegistrationDestroyedInsideItsOwnCallback) {
  const Context c = Context::background();
  auto reg = std::make_unique<CancelRegistration>();
  int runs = 0;
  *reg = c.onCancel([&] {
    ++runs;
    // Destroys the registration from inside its own callback; destruction must return here instead
    // of waiting for the callback it is part of, or the cancel would deadlock.
    reg.reset();  // must not wait for itself
  });
  c.cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(reg, nullptr);
}

TEST(ContextTest, RegistrationDestructionWaitsForRunningCallback) {
  const Context c = Context::background();
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<bool> finished{false};
  CancelRegistration reg = c.onCancel([&] {
    started.set_value();
    release.get_future().wait();
    finished = true;
  });
  std::thread canceller([c] { c.cancel(); });
  ASSERT_EQ(started.get_future().wait_for(kHangBound), std::future_status::ready);

  // Reading finished only after reset returns, so true proves reset waited for the callback to
  // complete.
  auto resetDone = std::async(std::launch::async, [&] {
    reg.reset();
    return finished.load();
  });
  // While the callback is blocked, reset must still be waiting.
  EXPECT_EQ(resetDone.wait_for(20ms), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(resetDone.get());
  // Joined last: cancel runs the callback on that thread, so it returns only after release.
  canceller.join();
}

TEST(ContextTest, WaitForReturnsEarlyOnCancelFromAnotherThread) {
  const Context c = Context::background().child();
  // Nothing cancels c, so waitFor returns false once 1ms passes; a negative timeout must also
  // return false rather than block.
  EXPECT_FALSE(c.waitFor(1ms));
  EXPECT_FALSE(c.waitFor(-1s));

  // The waiter's own limit is longer than the test's bound, so a missed
  // wake-up shows as a failure here rather than as a late success.
  auto waiter = std::async(std::launch::async, [c] { return c.waitFor(2 * kHangBound); });
  auto waiterForever = std::async(std::launch::async, [c] { return c.wait(); });
  // The cancel may land before or after the waiters start blocking; both must still return the
  // cancelled result.
  std::thread canceller([c] { c.cancel(); });
  ASSERT_EQ(waiter.wait_for(kHangBound), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  ASSERT_EQ(waiterForever.wait_for(kHangBound), std::future_status::ready);
  EXPECT_EQ(waiterForever.get().message(), "context canceled");
  canceller.join();
  EXPECT_TRUE(c.waitFor(0s));
}

TEST(ContextTest, ConcurrentChildrenRegistrationsAndCancel) {
  // Exercises the hand-overs between creating, registering, unregistering
  // and cancelling from several threads (meant to run under TSan too).
  constexpr int kWorkers = 4;
  constexpr int kPerWorker = 50;
  for (int round = 0; round < 20; ++round) {
    const Context root = Context::background();
    std::vector<std::atomic<int>> runs(kWorkers * kPerWorker);
    std::vector<std::vector<CancelRegistration>> kept(kWorkers);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        for (int i = 0; i < kPerWorker; ++i) {
          // Only the root's cancel (or an immediate expiry on creation) ends these.
          const Context kid = (i % 2 == 0) ? root.child() : root.withTimeout(i % 3 == 0 ? 0s : 1h);
          // Each (w, i) pair owns one counter: w = 2, i = 7 uses slot 2*50+7 = 107.
          std::atomic<int>& slot = runs[static_cast<std::size_t>(w * kPerWorker + i)];
          CancelRegistration reg = kid.onCancel([&slot] { ++slot; });
          // Registrations with (i + w) % 3 == 0, e.g. w = 1, i = 2, are destroyed at the end of
          // this iteration, possibly during the cancel.
          if ((i + w) % 3 != 0) {
            kept[static_cast<std::size_t>(w)].push_back(std::move(reg));
          }
        }
      });
    }
    // Started while workers still create contexts, so kids made after the cancel start cancelled
    // and run their callback at once inside onCancel.
    std::thread canceller([root] { root.cancel(); });
    canceller.join();
    for (auto& t : workers) {
      t.join();
    }
    // A kept registration outlives the cancel, so its callback ran exactly once, whether from the
    // root's cancel, a 0s expiry or at registration.
    for (int w = 0; w < kWorkers; ++w) {
      for (int i = 0; i < kPerWorker; ++i) {
        const int n = runs[static_cast<std::size_t>(w * kPerWorker + i)].load();
        if ((i + w) % 3 != 0) {
          EXPECT_EQ(n, 1) << w << "/" << i;  // registered until after the cancel
        } else {
          EXPECT_LE(n, 1) << w << "/" << i;  // unregistered: at most the run that won the race
        }
      }
    }
  }
}

}  // namespace
}  // namespace zarn
