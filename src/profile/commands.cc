/*
 * Implements the check, trust and expose commands on a configuration that has already been loaded.
 * check only tests whether the local identity loads, then prints counts. trust and expose validate
 * all of their input before they touch the Config. Only then do they rewrite config.json through
 * privateJSON, so a refused call leaves the file as it was. Each command returns the first error
 * it finds.
 */
#include "profile/commands.h"

#include <algorithm>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "platform/files.h"
#include "profile/identity_files.h"
#include "profile/loopback.h"
#include "profile/private_files.h"

namespace zarn::profile {

namespace {

// Splits at every comma without trimming and keeps empty pieces: "a," gives {"a", ""}, "" gives
// {""} and "a, b" gives {"a", " b"}. On the last piece, comma is npos, so comma - start wraps to a
// huge count that substr clamps to the end of the text.
std::vector<std::string> splitAtCommas(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    pieces.emplace_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) {
      return pieces;
    }
    start = comma + 1;
  }
}

}  // namespace

Status check(const Config& config, std::ostream& out) {
  // Only whether loadIdentity succeeds matters here; its own error text is replaced by this fixed
  // message.
  if (!loadIdentity(config).ok()) {
    return Error("invalid local private identity");
  }
  out << "configuration OK device=" << config.id << " services=" << config.services.size()
      << " trustedPeers=" << config.peers.size() << "\n";
  return {};
}

Status trust(Config& config, std::string_view identityPath, std::string_view service) {
  Identity identity;
  ZARN_TRY(readJSON(std::string(identityPath), identity));
  // A name that `load` would refuse must not make the profile unloadable.
  if (!isDeviceName(identity.id)) {
    return Error("invalid peer name");
  }
  // The error from peerCert is returned unchanged. It covers a record that is not exactly one
  // certificate, and one whose certificate does not match identity.id.
  ZARN_TRY(peerCert(identity.id, identity.certificate));
  auto existing = config.peers.find(identity.id);
  // Trusting the same certificate again is accepted, so repeated calls can only add services.
  if (existing != config.peers.end() && existing->second.certificate != identity.certificate) {
    return Error("peer identity changed; remove old trust explicitly before replacing");
  }
  if (!service.empty() && !isDeviceName(service)) {
    return Error("invalid service");
  }
  // operator[] inserts a new peer when none exists. It runs only after every check has passed, so
  // a refused call never leaves a half-made entry.
  Peer& peer = config.peers[identity.id];
  peer.certificate = identity.certificate;
  // Each service is stored once: trusting with "ssh" twice keeps a single "ssh".
  if (!service.empty() &&
      std::find(peer.services.begin(), peer.services.end(), service) == peer.services.end()) {
    peer.services.emplace_back(service);
  }
  return privateJSON(config.path, config);
}

Status expose(Config& config, std::string_view target, std::string_view service, std::string_view allow) {
  ZARN_ASSIGN(std::string normalised, loopback(target));
  if (!isDeviceName(service)) {
    return Error("invalid service name");
  }
  // Every piece must be an existing peer key. An empty allow, a trailing comma or a space after a
  // comma fails unless a peer has exactly that name.
  std::vector<std::string> peers = splitAtCommas(allow);
  for (const std::string& name : peers) {
    if (config.peers.find(name) == config.peers.end()) {
      return Error("--allow must name trusted peers");
    }
  }
  // A whole new Service is assigned, so the pairingCa and pairingSeed of any previous record are
  // cleared.
  config.services[std::string(service)] = Service{std::move(normalised), std::move(peers), "", ""};
  return privateJSON(config.path, config);
}

}  // namespace zarn::profile
