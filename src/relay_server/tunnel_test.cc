/*
 * Tests the tunnel bookkeeping without sockets: PairingRegistry's ordering (newest accept to a
 * dialer, oldest dialer to an arriving accept), claim-once removal and the waiting-accept count,
 * SlotCounter's per-key limits, and RateLimiter's burst, refill and pruning at explicit time
 * points.
 */
#include "relay_server/tunnel.h"

#include <gtest/gtest.h>

namespace zarn::relay_server {
namespace {

// The registry compares ends only by pointer; id only tells them apart in the test.
struct FakeEnd {
  int id;
};

TEST(PairingRegistryTest, DialerTakesNewestWaitingAcceptOnce) {
  PairingRegistry<FakeEnd> registry;
  const PairingKey key{"prov", "ssh"};
  auto a1 = std::make_shared<FakeEnd>(FakeEnd{1});
  auto a2 = std::make_shared<FakeEnd>(FakeEnd{2});
  EXPECT_EQ(registry.offerAccept(key, a1), nullptr);
  EXPECT_EQ(registry.offerAccept(key, a2), nullptr);
  EXPECT_EQ(registry.waitingAccepts(), 2u);
  EXPECT_EQ(registry.takeAccept({"prov", "web"}), nullptr);   // other service
  EXPECT_EQ(registry.takeAccept({"other", "ssh"}), nullptr);  // other provider
  // a2 was offered last, so a dialer gets it from the back of the queue.
  EXPECT_EQ(registry.takeAccept(key), a2);
  // takeAccept already took a2 out, so the count was lowered only once.
  EXPECT_FALSE(registry.removeAccept(key, a2.get()));  // claimed already
  EXPECT_TRUE(registry.removeAccept(key, a1.get()));
  EXPECT_EQ(registry.takeAccept(key), nullptr);
  // One take and one remove bring the count back from 2 to 0.
  EXPECT_EQ(registry.waitingAccepts(), 0u);
}

TEST(PairingRegistryTest, ArrivingAcceptGoesToOldestWaitingDialer) {
  PairingRegistry<FakeEnd> registry;
  const PairingKey key{"prov", "ssh"};
  auto d1 = std::make_shared<FakeEnd>(FakeEnd{1});
  auto d2 = std::make_shared<FakeEnd>(FakeEnd{2});
  auto d3 = std::make_shared<FakeEnd>(FakeEnd{3});
  registry.addDialer(key, d1);
  registry.addDialer(key, d2);
  registry.addDialer(key, d3);
  // Removing from the middle of the queue keeps d1 before d3.
  EXPECT_TRUE(registry.removeDialer(key, d2.get()));  // gave up waiting
  // The arriving accept goes straight to the dialer and is never stored.
  EXPECT_EQ(registry.offerAccept(key, std::make_shared<FakeEnd>(FakeEnd{10})), d1);
  EXPECT_EQ(registry.offerAccept(key, std::make_shared<FakeEnd>(FakeEnd{11})), d3);
  EXPECT_EQ(registry.waitingAccepts(), 0u);  // handed over, never stored
  // With no dialer left, accept 12 waits and is counted.
  EXPECT_EQ(registry.offerAccept(key, std::make_shared<FakeEnd>(FakeEnd{12})), nullptr);
  EXPECT_EQ(registry.waitingAccepts(), 1u);
}

TEST(SlotCounterTest, EnforcesLimitPerKey) {
  SlotCounter<std::string> slots;
  EXPECT_TRUE(slots.tryAcquire("a", 2));
  EXPECT_TRUE(slots.tryAcquire("a", 2));
  EXPECT_FALSE(slots.tryAcquire("a", 2));
  EXPECT_TRUE(slots.tryAcquire("b", 2));
  slots.release("a");
  EXPECT_EQ(slots.count("a"), 1u);
  EXPECT_TRUE(slots.tryAcquire("a", 2));
  // With limit 0 the entry that operator[] created is erased again, so no zero count is left in
  // the map.
  EXPECT_FALSE(slots.tryAcquire("c", 0));
  EXPECT_EQ(slots.count("c"), 0u);
}

TEST(RateLimiterTest, BurstThenRefillPerKey) {
  RateLimiter limiter(2.0, 3.0);
  // Fixed time points make the refill arithmetic exact.
  const auto t0 = RateLimiter::Clock::time_point() + std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(limiter.allow("dev", t0)) << i;
  }
  EXPECT_FALSE(limiter.allow("dev", t0));
  EXPECT_TRUE(limiter.allow("other", t0));                                 // buckets are per key
  // 0.5 s at 2 tokens per second gives back exactly one token.
  EXPECT_TRUE(limiter.allow("dev", t0 + std::chrono::milliseconds(500)));  // one token back
  EXPECT_FALSE(limiter.allow("dev", t0 + std::chrono::milliseconds(500)));
  // Refill stops at the burst size.
  const auto later = t0 + std::chrono::hours(1);
  // An hour would refill 7200 tokens, but the bucket stops at 3, so the fourth request is refused.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(limiter.allow("dev", later)) << i;
  }
  EXPECT_FALSE(limiter.allow("dev", later));
}

TEST(RateLimiterTest, DropsOnlyFullBucketsWhenOverKeyLimit) {
  // Trace: "a" ends at 0 tokens, "b" and "c" at 1 each. When "d" arrives, three keys exceed the
  // limit of 2, so pruning runs, but no bucket is full and none is dropped. Had "a" been dropped,
  // it would come back full and be allowed.
  RateLimiter limiter(1.0, 2.0, /*maxKeys=*/2);
  const auto t0 = RateLimiter::Clock::time_point() + std::chrono::hours(1);
  EXPECT_TRUE(limiter.allow("a", t0));
  EXPECT_TRUE(limiter.allow("a", t0));
  EXPECT_FALSE(limiter.allow("a", t0));
  EXPECT_TRUE(limiter.allow("b", t0));
  EXPECT_TRUE(limiter.allow("c", t0));
  EXPECT_TRUE(limiter.allow("d", t0));  // pruning runs; "a" is still empty and must stay so
  EXPECT_FALSE(limiter.allow("a", t0));
}

}  // namespace
}  // namespace zarn::relay_server
