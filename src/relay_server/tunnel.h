// Bookkeeping of the tunnel endpoint, free of any socket type: the pairing
// registry of waiting accept sockets and waiting dialers, per-key socket
// counts and token-bucket request rates. Each class is thread-safe (one mutex
// each), so the server may run its I/O on several threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

namespace zarn::relay_server {

// Where a dial meets an accept: the provider's device ID and the service.
struct PairingKey {
  std::string provider;
  std::string service;
  friend bool operator<(const PairingKey& a, const PairingKey& b) {
    return std::tie(a.provider, a.service) < std::tie(b.provider, b.service);
  }
};

// Waiting accept sockets and dialers waiting for one, by PairingKey. `End` is
// the server's socket type; the registry only holds references to it. A
// socket is in the registry at most once, and taking it out is what claims
// it, so no socket is ever paired twice.
template <class End>
class PairingRegistry {
 public:
  using Ptr = std::shared_ptr<End>;

  // An accept socket is ready. Returns the oldest dialer waiting for it (both
  // now leave the registry and are the caller's to pair), or stores the socket
  // as waiting and returns null.
  Ptr offerAccept(const PairingKey& key, Ptr accept) {
    std::lock_guard lock(mu_);
    auto it = dialers_.find(key);
    if (it != dialers_.end() && !it->second.empty()) {
      Ptr dialer = std::move(it->second.front());
      it->second.pop_front();
      if (it->second.empty()) {
        dialers_.erase(it);
      }
      return dialer;
    }
    accepts_[key].push_back(std::move(accept));
    ++waitingAccepts_;
    return nullptr;
  }

  // Claims a waiting accept socket for a dialer: the newest, which is the
  // likeliest to be alive (a restarted provider leaves stale ones behind
  // until pings drop them). Null when none waits.
  Ptr takeAccept(const PairingKey& key) {
    std::lock_guard lock(mu_);
    auto it = accepts_.find(key);
    if (it == accepts_.end() || it->second.empty()) {
      return nullptr;
    }
    Ptr accept = std::move(it->second.back());
    it->second.pop_back();
    if (it->second.empty()) {
      accepts_.erase(it);
    }
    --waitingAccepts_;
    return accept;
  }

  void addDialer(const PairingKey& key, Ptr dialer) {
    std::lock_guard lock(mu_);
    dialers_[key].push_back(std::move(dialer));
  }

  // Removes a socket that leaves while still waiting; false when it was
  // already claimed (or never there).
  bool removeAccept(const PairingKey& key, const End* accept) { return remove(accepts_, key, accept, true); }
  bool removeDialer(const PairingKey& key, const End* dialer) { return remove(dialers_, key, dialer, false); }

  std::size_t waitingAccepts() const {
    std::lock_guard lock(mu_);
    return waitingAccepts_;
  }

 private:
  using Queues = std::map<PairingKey, std::deque<Ptr>>;

  bool remove(Queues& queues, const PairingKey& key, const End* end, bool countsAccepts) {
    std::lock_guard lock(mu_);
    auto it = queues.find(key);
    if (it == queues.end()) {
      return false;
    }
    auto& q = it->second;
    for (auto e = q.begin(); e != q.end(); ++e) {
      if (e->get() == end) {
        q.erase(e);
        if (q.empty()) {
          queues.erase(it);
        }
        if (countsAccepts) {
          --waitingAccepts_;
        }
        return true;
      }
    }
    return false;
  }

  mutable std::mutex mu_;
  Queues accepts_;
  Queues dialers_;
  std::size_t waitingAccepts_ = 0;
};

// Counts held slots per key (sockets per device, accept sockets per provider
// and service) against a limit.
template <class Key>
class SlotCounter {
 public:
  bool tryAcquire(const Key& key, std::size_t limit) {
    std::lock_guard lock(mu_);
    auto& n = counts_[key];
    if (n >= limit) {
      if (n == 0) {
        counts_.erase(key);
      }
      return false;
    }
    ++n;
    return true;
  }
  void release(const Key& key) {
    std::lock_guard lock(mu_);
    auto it = counts_.find(key);
    if (it != counts_.end() && --it->second == 0) {
      counts_.erase(it);
    }
  }
  std::size_t count(const Key& key) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(key);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<Key, std::size_t> counts_;
};

// Token buckets by key: `burst` requests at once, refilled at `ratePerSecond`.
// Memory stays bounded: once more than `maxKeys` keys are tracked, buckets
// that have refilled completely (indistinguishable from new ones) are dropped.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  RateLimiter(double ratePerSecond, double burst, std::size_t maxKeys = 100000);
  // Takes one token for `key` when one is available.
  bool allow(const std::string& key, Clock::time_point now);

 private:
  struct Bucket {
    double tokens;
    Clock::time_point last;
  };
  double refilled(const Bucket& b, Clock::time_point now) const;

  std::mutex mu_;
  double rate_;
  double burst_;
  std::size_t maxKeys_;
  std::map<std::string, Bucket> buckets_;
};

}  // namespace zarn::relay_server
