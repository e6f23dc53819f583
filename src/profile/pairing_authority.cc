#include "profile/pairing_authority.h"

#include <optional>
#include <utility>

#include "base/encoding.h"
#include "base/random.h"

namespace zarn::profile {
namespace {

constexpr std::size_t kSeedSize = 32;

}  // namespace

Result<crypto::Certificate> parseCA(std::string_view pem, WallTime now) {
  std::optional<crypto::PemSplit> split = crypto::decodeFirstPem(pem);
  if (!split || split->block.type != "CERTIFICATE" || !crypto::onlyWhiteSpace(split->rest)) {
    return Error("invalid pairing authority");
  }
  Result<crypto::Certificate> cert = crypto::Certificate::fromDer(split->block.der);
  if (!cert.ok() || !cert->isCA() || !cert->selfSigned() || now < cert->notBefore() ||
      now >= cert->notAfter()) {
    return Error("invalid or expired pairing authority");
  }
  return cert;
}

Result<PairingAuthority> pairingAuthority(std::string_view pairingCa, std::string_view pairingSeed,
                                          WallTime now) {
  std::optional<Bytes> seed = base64UrlDecode(pairingSeed);
  if (!seed || seed->size() != kSeedSize) {
    return Error("invalid connection key");
  }
  Result<crypto::PrivateKey> key = crypto::PrivateKey::ed25519FromSeed(*seed);
  if (!key.ok()) {
    return Error("invalid connection key");
  }
  ZARN_ASSIGN(crypto::Certificate cert, parseCA(pairingCa, now));
  crypto::PublicKey certKey = cert.publicKey();
  if (certKey.type() != crypto::KeyType::kEd25519 || !certKey.equals(key->publicKey())) {
    return Error("connection key does not match authority");
  }
  return PairingAuthority{std::move(cert), std::move(key).value()};
}

Result<NewPairingAuthority> createPairingAuthority(WallTime now, WallTime expiresAt) {
  Bytes seed = randomBytes(kSeedSize);
  ZARN_ASSIGN(crypto::PrivateKey key, crypto::PrivateKey::ed25519FromSeed(seed));
  ZARN_ASSIGN(crypto::Certificate cert, crypto::createPairingAuthorityCertificate(key, now, expiresAt));
  return NewPairingAuthority{cert.pem(), base64UrlEncode(seed)};
}

}  // namespace zarn::profile
