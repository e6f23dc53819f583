// Registration recovery around tunnel sockets: when the relay refuses a socket
// with 401 because it forgot this device, re-register with the identity the
// profile already holds and dial once more.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "net/websocket_client.h"
#include "profile/config.h"
#include "relay/dial_relay.h"
#include "relay/relay_failure.h"

namespace zarn::pairing {

// The recovery lock of one in-memory configuration (`Config::recovery`); its
// presence switches recovery on. Shared by every task dialing with that
// configuration; thread-safe. Recoveries report on the stream given here.
class EnrollmentRecovery {
 public:
  explicit EnrollmentRecovery(std::ostream& err) : err_(err) {}

  // Serialises re-registrations: one task at a time, the others wait their turn.
  std::mutex& lock() { return lock_; }

  // Writes one whole line to the error stream; lines of concurrent tasks never mix.
  void report(std::string_view line);

 private:
  std::mutex lock_;
  std::mutex outputLock_;
  std::ostream& err_;
};

// Whether the refusal `error` of a tunnel socket should be recovered from:
// recovery is on, the relay answered 401 and the context is still live.
bool shouldRecover(const Context& ctx, const profile::Config& config, const Error& error);

// Re-registers under the recovery lock: as a provider for the role "accept",
// otherwise as the caller of (target, service) from its saved service
// certificate. The blocking exchanges run on a thread of their own, so the
// calling executor keeps serving other tasks. On success prints "relay
// registration restored with existing identity"; on failure returns
// "registration recovery failed: " and the cause, which stays recognisable.
net::Task<Status> recoverRegistration(Context ctx, profile::Config config, std::string role,
                                      std::string target, std::string service);

// Runs `dial` and, when the relay refused it with 401 and recovery is on,
// recovers the registration and dials exactly once more, returning that
// result whatever it is. `dial` returns a net::Task<Result<T>>.
// `config` must stay alive until the returned task completes.
template <class Dial>
auto dialWithRecovery(Context ctx, const profile::Config& config, std::string role, std::string target,
                      std::string service, Dial dial) -> decltype(dial()) {
  auto first = co_await dial();
  if (first.ok() || !shouldRecover(ctx, config, first.error())) {
    co_return first;
  }
  Status recovered =
      co_await recoverRegistration(ctx, config, std::move(role), std::move(target), std::move(service));
  if (!recovered.ok()) {
    co_return std::move(recovered).error();
  }
  co_return co_await dial();
}

// `dialRelay` with registration recovery (see dialWithRecovery); what serving
// and forwarding open their tunnel sockets with. `config` must stay alive
// until the returned task completes.
net::Task<Result<relay::PairedTunnel>> connect(const Context& ctx, const profile::Config& config,
                                               std::string role, std::string target, std::string service);

}  // namespace zarn::pairing
