// Enrollment with the relay: joining as an invited caller, registering as a
// provider (once or until the relay answers), restoring a caller's enrollment
// from its saved service certificate, and the retry rule for relay refusals.
// Functions block the calling thread for at most one bounded HTTP exchange per
// call (retry loops excepted); they work on the configuration they are given
// and are not synchronised with other writers of the same profile.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "pairing/connection_key.h"
#include "profile/config.h"

namespace zarn::pairing {

// The service certificate file a caller presents for a provider's service:
// "joined-<provider>-<service>.crt" in the profile directory.
std::string serviceCertificateFileName(std::string_view provider, std::string_view service);

// Enrolls this device as an invited caller of the key's provider and service,
// trusts the provider, saves the configuration, stores the key's grant in
// ssh-grant.txt and prints the "joined=" lines on `out`.
Status join(const Context& ctx, profile::Config& config, const ConnectionKey& key, std::ostream& out,
            WallTime now);
Status join(const Context& ctx, profile::Config& config, const ConnectionKey& key, std::ostream& out);

// Writes registration.json and registers the device and its services with the relay.
Status registerProvider(const Context& ctx, const profile::Config& config);

// `registerProvider` until it succeeds or fails for good: after a retryable
// refusal prints "<error>; retrying in <delay>" on `err` and waits 1, 2, 4, 8,
// 16, 30, 30, … seconds. Returns the context's error when it ends while waiting.
Status registerProviderUntilAvailable(const Context& ctx, const profile::Config& config, std::ostream& err);

// The same with the wait replaced, so tests observe the delays without
// sleeping: an error from `wait` ends the loop and is returned.
using RetryWaitForTest = std::function<Status(std::chrono::seconds delay)>;
Status registerProviderUntilAvailableForTest(const Context& ctx, const profile::Config& config,
                                             std::ostream& err, const RetryWaitForTest& wait);

// Re-sends the caller enrollment for (provider, service) from the saved
// service certificate, after checking that the provider, its authority and
// the certificate are still the ones it was issued for.
Status restoreCaller(const Context& ctx, const profile::Config& config, std::string_view provider,
                     std::string_view service);

// Sends the caller enrollment for (provider, service) with the service
// certificate `certificatePem`, which must carry this device's identity key.
Status registerCaller(const Context& ctx, const profile::Config& config, std::string_view provider,
                      std::string_view service, std::string_view certificatePem);

// Whether `error` is a relay refusal worth retrying (no answer, 429, 5xx).
bool retryableEnrollment(const Error& error);

}  // namespace zarn::pairing
