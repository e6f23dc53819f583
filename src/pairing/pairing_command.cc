/*
 * Runs share or join against a profile, creating it on first use. For join, the connection key is
 * read first because its relay becomes the relay of a new identity. With --dir set, the config is
 * dir/config.json. A missing config there is initialized, with the default relay when none is
 * known, and without --dir a missing config is an error. The loaded profile is then handed to join
 * or share.
 */
#include "pairing/pairing_command.h"

#include <optional>

#include "pairing/connection_key.h"
#include "pairing/enrollment.h"
#include "pairing/share.h"
#include "platform/files.h"
#include "profile/config.h"
#include "profile/initialize.h"
#include "profile/relay_url.h"

namespace zarn::pairing {

Status pairingCommand(const Context& ctx, const PairingRequest& request, std::istream& in, std::ostream& out,
                      std::ostream& err) {
  const bool joining = request.command == "join";
  std::string relay = request.relay;
  std::optional<ConnectionKey> key;
  if (joining) {
    ZARN_ASSIGN(key, readConnectionKey(request.keyFile, in, err));
    relay = key->relay;
  }

  const std::string configPath =
      request.dir.empty() ? request.configPath : platform::joinPath(request.dir, "config.json");
  ZARN_ASSIGN(platform::PathState state, platform::lstatPath(configPath));
  if (state == platform::PathState::kMissing) {
    if (request.dir.empty()) {
      return Error("first use requires --dir for the private device identity");
    }
    ZARN_TRY(
        profile::initialize("", request.dir, relay.empty() ? profile::defaultRelayBaseURL() : relay, out));
  }
  ZARN_ASSIGN(profile::Config config, profile::load(configPath));
  if (joining) {
    return join(ctx, config, *key, out);
  }
  return share(config, request.service, request.target, out);
}

}  // namespace zarn::pairing
