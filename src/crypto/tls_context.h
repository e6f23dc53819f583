// TLS 1.3 contexts of the end-to-end channel between two devices: the own
// certificate and key, the single trust anchor, the expected peer name and the
// check that runs once per handshake after the chain was verified (the pin and
// certificate count of a trusted peer, or the leaf rule of an invited caller).
//
// A TlsContext is an immutable value shared by copies; it may be used from any
// thread. The per-connection state it attaches to an SSL object belongs to
// that object and is freed with it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "crypto/crypto.h"

// Opaque OpenSSL types, so callers never include OpenSSL headers.
typedef struct ssl_ctx_st SSL_CTX;  // NOLINT(modernize-use-using)
typedef struct ssl_st SSL;          // NOLINT(modernize-use-using)

namespace zarn::crypto {

enum class TlsSide { kServer, kClient };

// Why our own check refused the other side's certificate during a handshake.
enum class TlsRefusalKind {
  kChain,               // the standard verification (anchor, validity, host name) failed
  kPinMismatch,         // a trusted peer did not present exactly its pinned certificate
  kInvalidInvitedLeaf,  // an invited caller presented no certificate or a CA certificate
};
struct TlsRefusal {
  TlsRefusalKind kind = TlsRefusalKind::kChain;
  std::string detail;  // OpenSSL's text of the verification error, for kChain
};

class TlsContext {
 public:
  // A session with a trusted peer: `peerCertificate` is the only anchor, the
  // other side must present exactly that certificate (SHA-256 of its DER) and
  // it must be valid for `peerId`. A server requires the client's certificate.
  static Result<TlsContext> pinned(TlsSide side, const Certificate& own, const PrivateKey& key,
                                   const Certificate& peerCertificate, std::string peerId);
  // A provider's server side for a caller invited through a pairing authority:
  // the client certificate must chain to `authority` alone, its first
  // certificate must not be a CA, and it must be valid for `callerId`.
  static Result<TlsContext> invited(const Certificate& own, const PrivateKey& key,
                                    const Certificate& authority, std::string callerId);

  TlsSide side() const { return policy_->side; }
  bool isInvited() const { return policy_->invited; }
  const std::string& expectedPeer() const { return policy_->expectedPeer; }

  // The shared OpenSSL context; connections are created from it.
  SSL_CTX* sslContext() const { return ctx_.get(); }

  // Prepares one connection created from sslContext(): its own store with the
  // single anchor, the expected host name (no wildcards), the verification
  // mode of its side, and the policy the verification hook reads. Call once,
  // before the handshake.
  Status configureConnection(SSL* ssl) const;

  // The refusal recorded by the verification hook during `ssl`'s handshake, if any.
  static std::optional<TlsRefusal> refusalOf(SSL* ssl);

  // Test-only: also send `extra` after the own certificate, so that tests can
  // present a chain of two certificates.
  Status addChainCertificateForTest(const Certificate& extra) const;

  // The certificate the other side presented (after a completed handshake).
  static std::optional<Certificate> peerCertificateOf(SSL* ssl);

  struct Policy {
    TlsSide side = TlsSide::kClient;
    bool invited = false;
    Certificate anchor;
    Bytes pin;  // SHA-256 of the anchor's DER; pinned sessions only
    std::string expectedPeer;
  };

 private:
  TlsContext(std::shared_ptr<SSL_CTX> ctx, std::shared_ptr<const Policy> policy)
      : ctx_(std::move(ctx)), policy_(std::move(policy)) {}

  std::shared_ptr<SSL_CTX> ctx_;
  std::shared_ptr<const Policy> policy_;
};

}  // namespace zarn::crypto
