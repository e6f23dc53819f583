/*
 * Implements RateLimiter's token buckets: each key's bucket is refilled lazily from the time since
 * its last use, each allowed request spends one token, and once the map grows past its key limit,
 * buckets that are full again are dropped.
 */
#include "relay_server/tunnel.h"

#include <algorithm>

namespace zarn::relay_server {

RateLimiter::RateLimiter(double ratePerSecond, double burst, std::size_t maxKeys)
    : rate_(ratePerSecond), burst_(burst), maxKeys_(maxKeys) {}

// Example: rate 2, burst 3, tokens 0, 0.5 s elapsed gives 1 token. A clock step backwards adds
// nothing.
double RateLimiter::refilled(const Bucket& b, Clock::time_point now) const {
  const double elapsed = std::chrono::duration<double>(now - b.last).count();
  return std::min(burst_, b.tokens + std::max(0.0, elapsed) * rate_);
}

bool RateLimiter::allow(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (buckets_.size() > maxKeys_) {
    // Only a full bucket is dropped, because a new key would start full anyway; partly used
    // buckets stay even above the limit.
    std::erase_if(buckets_, [&](const auto& entry) { return refilled(entry.second, now) >= burst_; });
  }
  // A key seen for the first time starts with a full burst.
  auto [it, inserted] = buckets_.try_emplace(key, Bucket{burst_, now});
  Bucket& b = it->second;
  b.tokens = refilled(b, now);
  b.last = now;
  if (b.tokens < 1.0) {
    return false;
  }
  b.tokens -= 1.0;
  return true;
}

}  // namespace zarn::relay_server
