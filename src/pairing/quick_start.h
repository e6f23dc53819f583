// Quick start: `host` on the computer that provides a service (SSH by
// default) and `connect` on the one that reaches it. Each keeps its device
// profile in a per-user directory unless told otherwise, creates it on first
// use, switches registration recovery on and then serves or forwards until
// the context ends. Runs on the calling thread; owns the profile for the call.
#pragma once

#include <chrono>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace zarn::pairing {

inline constexpr std::string_view kDefaultConfigPath = "config.json";
inline constexpr std::string_view kDefaultHostService = "ssh";
inline constexpr std::string_view kDefaultHostTarget = "127.0.0.1:22";
// Bounds the check that the service to share is running.
inline constexpr auto kLocalServiceProbeLimit = std::chrono::seconds(3);

inline constexpr std::string_view kReadyText =
    "Ready. Paste this connection key on the other computer (keep it private):\n";
inline constexpr std::string_view kSSHServiceRequiredText = "SSH_SERVICE_REQUIRED";
inline constexpr std::string_view kHostScopeFixedText = "HOST_SCOPE_FIXED";
inline constexpr std::string_view kHostSetupRequiredText =
    "HOST_SETUP_REQUIRED: use agent allow or install-host to authorize embedded SSH";
// Authorizing an account needs the SSH engine, access preparation and grant
// issuing, which this build does not contain yet.
inline constexpr std::string_view kEmbeddedSSHUnavailableText =
    "embedded SSH server is not available in this build";

// The seven values `host` and `connect` take from the command line, in order.
struct QuickStartOptions {
  std::string relay;
  std::string service;
  std::string target;
  std::string keyFile;
  std::string peer;
  std::string listen;
  std::string allowUser;
};

struct QuickStartRequest {
  std::string command;     // "host" or "connect"
  std::string configPath;  // the --config option
  std::string dir;         // the --dir option
  QuickStartOptions options;
};

// Where a quick start keeps its profile.
struct QuickStartProfile {
  // The profile directory, or empty when only a configuration path is known.
  std::string dir;
  std::string configPath;
};

// With no --dir and the default --config, "zarn-connect/provider" (host) or
// "zarn-connect/client" (connect) under the user's configuration directory;
// with --dir, that directory. A known directory holds config.json; otherwise
// the configuration path is --config unchanged.
Result<QuickStartProfile> quickStartProfile(std::string_view command, const std::string& configPath,
                                            const std::string& dir);

// Runs `host` or `connect` until `ctx` ends (success) or a step fails (its
// error). Prompts for a connection key on `err` and reads it from `in` when
// `connect` needs one and no key file was given.
Status quickStart(const Context& ctx, const QuickStartRequest& request, std::istream& in, std::ostream& out,
                  std::ostream& err);

}  // namespace zarn::pairing
