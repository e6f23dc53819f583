/*
 * Drives the one-step host and connect flows on top of the pairing commands. quickStartProfile
 * picks the profile location, defaulting to a per-role folder under the user's configuration
 * directory, and quickStart dispatches on the command. The host path settles the account and
 * engine rules, checks that the local target accepts TCP, shares the service, registers with the
 * relay until it is available, prints the connection key and serves. The connect path joins when
 * needed, picks a lone peer and service, and forwards. Both attach an enrollment recovery that
 * writes to err.
 */
#include "pairing/quick_start.h"

#include <cerrno>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "host/host_authorization.h"
#include "net/client_connect.h"
#include "net/url.h"
#include "pairing/connection_key.h"
#include "pairing/enrollment.h"
#include "pairing/pairing_command.h"
#include "pairing/recovery.h"
#include "platform/files.h"
#include "platform/user_dirs.h"
#include "profile/config.h"
#include "profile/loopback.h"
#include "profile/private_files.h"
#include "relay/forward.h"
#include "relay/serve.h"

namespace zarn::pairing {

namespace {

namespace asio = boost::asio;

// Quick start's own folder under the user's configuration directory.
constexpr std::string_view kAppDirName = "zarn-connect";

// Where files that belong next to the configuration live: the profile
// directory when known, else the directory of the configuration path.
std::string filesDir(const QuickStartProfile& location) {
  if (!location.dir.empty()) {
    return location.dir;
  }
  // If the path cannot be made absolute, its directory is taken from the path as given.
  Result<std::string> absolute = platform::absolutePath(location.configPath);
  return platform::directoryOf(absolute.ok() ? *absolute : location.configPath);
}

// Whether something accepts TCP connections at `target` ("host:port" as
// `loopback` normalises it) within the probe limit; the connection is closed at once.
Status probeLocalService(const Context& ctx, const std::string& target) {
  net::Endpoint endpoint;
  // Splitting at the last colon handles IPv6: "[::1]:22" gives host "[::1]", which the brackets
  // check reduces to "::1", and port "22".
  const std::size_t colon = target.rfind(':');
  endpoint.host = target.substr(0, colon);
  if (endpoint.host.starts_with('[') && endpoint.host.ends_with(']')) {
    endpoint.host = endpoint.host.substr(1, endpoint.host.size() - 2);
  }
  endpoint.port = target.substr(colon + 1);

  asio::io_context io;
  std::optional<Result<asio::ip::tcp::socket>> connected;
  // One deadline covers resolution and connect together; the caller's context can still end the
  // run earlier.
  const auto deadline = Clock::now() + kLocalServiceProbeLimit;
  asio::co_spawn(
      io,
      [&endpoint, &connected, deadline]() -> asio::awaitable<void> {
        connected.emplace(co_await net::connectTcp(endpoint, deadline));
      },
      asio::detached);
  {
    CancelRegistration stop = ctx.onCancel([&io] { io.stop(); });
    io.run();
  }
  // A successful connection is closed straight away; only its success matters.
  if (connected && connected->ok()) {
    boost::system::error_code ignored;
    connected->value().close(ignored);
    return okStatus();
  }
  // Cancellation is reported as the context's own error rather than as a missing service.
  if (std::optional<Error> cancelled = ctx.err()) {
    return *cancelled;
  }
  return Error("local service " + target + " is not running; start the SSH server or specify --target");
}

PairingRequest pairingRequest(std::string command, const QuickStartProfile& location, std::string keyFile) {
  PairingRequest request;
  request.command = std::move(command);
  request.configPath = location.configPath;
  request.dir = location.dir;
  request.keyFile = std::move(keyFile);
  return request;
}

// The account to authorize and whether the host's SSH engine is the embedded
// one, settled before anything is written. Every path that would authorize
// an account or load the embedded engine ends in kEmbeddedSSHUnavailableText.
Status checkHostAccount(const QuickStartRequest& request, const std::string& dir, const std::string& service,
                        std::string& target) {
  std::string account = request.options.allowUser;
  // A saved account is consulted only when no user is given and the service is the default one;
  // its address then also replaces the target.
  if (account.empty() && service == kDefaultHostService) {
    Result<host::HostAuthorization> saved = host::savedHostAccount(dir);
    if (saved.ok()) {
      account = saved->user;
      ZARN_ASSIGN(target, profile::loopback(saved->address));
    } else if (saved.error().systemCode() != ENOENT) {
      return std::move(saved).error();
    }
  }

  Result<host::HostAuthorization> authorization = host::readHostAuthorization(dir);
  // Every branch with an account ends in an error: the service must be the default, a host
  // authorization must exist, an embedded engine's user and loopback address must match, and
  // otherwise the embedded engine is unavailable.
  if (!account.empty()) {
    if (service != kDefaultHostService) {
      return Error(std::string(kSSHServiceRequiredText));
    }
    if (!authorization.ok()) {
      return Error(std::string(kHostSetupRequiredText));
    }
    if (authorization->engine == host::kEmbeddedEngine) {
      Result<std::string> address = profile::loopback(authorization->address);
      if (authorization->user != account || !address.ok() || *address != target) {
        return Error(std::string(kHostScopeFixedText));
      }
    }
    return Error(std::string(kEmbeddedSSHUnavailableText));
  }
  // Without an account, an existing embedded-engine authorization is still refused.
  if (authorization.ok() && authorization->engine == host::kEmbeddedEngine) {
    return Error(std::string(kEmbeddedSSHUnavailableText));
  }
  return okStatus();
}

Status runHost(const Context& ctx, const QuickStartRequest& request, const QuickStartProfile& location,
               std::istream& in, std::ostream& out, std::ostream& err) {
  const std::string service =
      request.options.service.empty() ? std::string(kDefaultHostService) : request.options.service;
  ZARN_ASSIGN(std::string target, profile::loopback(request.options.target.empty() ? kDefaultHostTarget
                                                                                   : request.options.target));
  // All account checks and the local probe come before share, so a refusal leaves nothing written.
  ZARN_TRY(checkHostAccount(request, filesDir(location), service, target));
  ZARN_TRY(probeLocalService(ctx, target));

  PairingRequest share = pairingRequest("share", location, "");
  share.relay = request.options.relay;
  share.service = service;
  share.target = target;
  ZARN_TRY(pairingCommand(ctx, share, in, out, err));

  // Reloaded because share may have changed the profile on disk.
  ZARN_ASSIGN(profile::Config config, profile::load(location.configPath));
  // Blocks, retrying, until the relay accepts the registration or a refusal that is not retryable
  // ends it.
  ZARN_TRY(registerProviderUntilAvailable(ctx, config, err));

  const std::string keyPath = profile::localPath(config, connectionKeyFileName(service));
  // Reads the connection key that share wrote for this service, bounded by the profile file size
  // limit.
  ZARN_ASSIGN(const std::string key, platform::readFilePrefix(keyPath, profile::kMaxProfileFileBytes));
  out << kReadyText << key;
  out.flush();

  // Set only on the in-memory config that is handed to serve.
  config.recovery = std::make_shared<EnrollmentRecovery>(err);
  return relay::serve(ctx, config, out, err);
}

Status runConnect(const Context& ctx, const QuickStartRequest& request, const QuickStartProfile& location,
                  std::istream& in, std::ostream& out, std::ostream& err) {
  const std::string& keyFile = request.options.keyFile;
  Result<platform::PathState> state = platform::lstatPath(location.configPath);
  // A failed lstat is fatal only without a key file; with a key file, join runs regardless.
  if (!state.ok() && keyFile.empty()) {
    return std::move(state).error();
  }
  // A given key file always triggers a join, even into an existing profile.
  if (!keyFile.empty() || *state == platform::PathState::kMissing) {
    ZARN_TRY(pairingCommand(ctx, pairingRequest("join", location, keyFile), in, out, err));
  }

  ZARN_ASSIGN(profile::Config config, profile::load(location.configPath));
  // A profile without peers needs a join; clearing dir makes pairingCommand use the config path
  // and stops it from creating a new identity.
  if (config.peers.empty()) {
    PairingRequest join = pairingRequest("join", location, keyFile);
    join.dir.clear();
    ZARN_TRY(pairingCommand(ctx, join, in, out, err));
    ZARN_ASSIGN(config, profile::load(location.configPath));
  }

  std::string peer = request.options.peer;
  // A lone peer is chosen automatically; with several peers and none named, peer stays empty.
  if (peer.empty() && config.peers.size() == 1) {
    peer = config.peers.begin()->first;
  }
  std::string service = request.options.service;
  // Likewise the chosen peer's only service is used when no service is named.
  if (auto chosen = config.peers.find(peer);
      service.empty() && chosen != config.peers.end() && chosen->second.services.size() == 1) {
    service = chosen->second.services.front();
  }

  config.recovery = std::make_shared<EnrollmentRecovery>(err);
  return relay::forward(ctx, config, peer, service, request.options.listen, out, err);
}

}  // namespace

Result<QuickStartProfile> quickStartProfile(std::string_view command, const std::string& configPath,
                                            const std::string& dir) {
  QuickStartProfile location{dir, configPath};
  // Only the default config path with no dir is redirected: "host" uses zarn-connect/provider
  // under the user config directory, and every other command uses zarn-connect/client.
  if (dir.empty() && configPath == kDefaultConfigPath) {
    ZARN_ASSIGN(const std::string base, platform::userConfigDir());
    location.dir =
        platform::joinPath(platform::joinPath(base, kAppDirName), command == "host" ? "provider" : "client");
  }
  // Whenever a dir is known, the config path is always dir/config.json, overriding any given path.
  if (!location.dir.empty()) {
    location.configPath = platform::joinPath(location.dir, "config.json");
  }
  return location;
}

Status quickStart(const Context& ctx, const QuickStartRequest& request, std::istream& in, std::ostream& out,
                  std::ostream& err) {
  ZARN_ASSIGN(const QuickStartProfile location,
              quickStartProfile(request.command, request.configPath, request.dir));
  // Any command other than "host" takes the connect path.
  if (request.command == "host") {
    return runHost(ctx, request, location, in, out, err);
  }
  return runConnect(ctx, request, location, in, out, err);
}

}  // namespace zarn::pairing
