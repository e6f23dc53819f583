#include "crypto/tls_context.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <utility>

namespace zarn::crypto {
namespace {

// AES-128-GCM first: with AES instructions it is the fastest suite for bulk
// data, and both ends of a session are ours.
constexpr char kCipherSuites[] = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

Error tlsError(std::string_view what) {
  std::string text(what);
  unsigned long code = ERR_peek_last_error();
  if (code != 0) {
    if (const char* reason = ERR_reason_error_string(code); reason != nullptr) {
      text += ": ";
      text += reason;
    }
  }
  ERR_clear_error();
  return Error(std::move(text));
}

// What one connection's verification hook needs and what it found. Owned by
// the SSL object through our ex-data slot and freed with it.
struct ConnectionState {
  std::shared_ptr<const TlsContext::Policy> policy;
  std::optional<TlsRefusal> refusal;
};

void freeConnectionState(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/,
                         void* /*argp*/) {
  delete static_cast<ConnectionState*>(ptr);
}

// Our own slot: Asio's TLS stream owns the SSL object's app-data slot.
int connectionStateIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeConnectionState);
  return index;
}

ConnectionState* stateOf(const SSL* ssl) {
  return static_cast<ConnectionState*>(SSL_get_ex_data(ssl, connectionStateIndex()));
}

int refuse(X509_STORE_CTX* store, ConnectionState& state, TlsRefusalKind kind) {
  state.refusal = TlsRefusal{kind, {}};
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// Runs once per handshake, on both sides, with the whole chain the other side
// presented; a refusal here ends the handshake with an alert before Finished.
int verifyPeerChain(X509_STORE_CTX* store, void* /*arg*/) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  ConnectionState* state = ssl != nullptr ? stateOf(ssl) : nullptr;
  if (state == nullptr) {
    // A connection that was never configured trusts nothing.
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  const TlsContext::Policy& policy = *state->policy;
  STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(store);
  const int count = presented != nullptr ? sk_X509_num(presented) : 0;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr || count == 0) {
    return refuse(store, *state,
                  policy.invited ? TlsRefusalKind::kInvalidInvitedLeaf : TlsRefusalKind::kPinMismatch);
  }

  // The standard verification: the chain to the single anchor, validity
  // times, purpose, and the host name set on the connection.
  if (X509_verify_cert(store) != 1) {
    const int code = X509_STORE_CTX_get_error(store);
    state->refusal = TlsRefusal{TlsRefusalKind::kChain, X509_verify_cert_error_string(code)};
    return 0;
  }

  if (policy.invited) {
    if (X509_check_ca(leaf) != 0) {
      return refuse(store, *state, TlsRefusalKind::kInvalidInvitedLeaf);
    }
  } else {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (count != 1 || X509_digest(leaf, EVP_sha256(), digest, &length) != 1 || length != policy.pin.size() ||
        std::memcmp(digest, policy.pin.data(), length) != 0) {
      return refuse(store, *state, TlsRefusalKind::kPinMismatch);
    }
  }
  // The host name was checked by X509_verify_cert above; checked again here
  // so that the rule holds even if the connection's parameters were changed.
  if (X509_check_host(leaf, policy.expectedPeer.data(), policy.expectedPeer.size(),
                      X509_CHECK_FLAG_NO_WILDCARDS, nullptr) != 1) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    state->refusal =
        TlsRefusal{TlsRefusalKind::kChain, X509_verify_cert_error_string(X509_V_ERR_HOSTNAME_MISMATCH)};
    return 0;
  }
  return 1;
}

// The shared SSL_CTX of one configuration.
Result<std::shared_ptr<SSL_CTX>> newContext(TlsSide side, const Certificate& own, const PrivateKey& key) {
  std::shared_ptr<SSL_CTX> ctx(
      SSL_CTX_new(side == TlsSide::kServer ? TLS_server_method() : TLS_client_method()), SSL_CTX_free);
  if (!ctx) {
    return tlsError("cannot create TLS context");
  }
  SSL_CTX* c = ctx.get();
  if (SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(c, kCipherSuites) != 1) {
    return tlsError("cannot configure TLS 1.3");
  }
  // Only the configured certificate is sent, never a chain built from a store.
  SSL_CTX_set_mode(c, SSL_MODE_NO_AUTO_CHAIN);
  // Every session is authenticated afresh: no tickets, no resumption.
  SSL_CTX_set_num_tickets(c, 0);
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  if (SSL_CTX_use_certificate(c, own.raw()) != 1 || SSL_CTX_use_PrivateKey(c, key.raw()) != 1 ||
      SSL_CTX_check_private_key(c) != 1) {
    return tlsError("cannot use device identity for TLS");
  }
  SSL_CTX_set_cert_verify_callback(c, verifyPeerChain, nullptr);
  // Verification without a configured connection fails (see verifyPeerChain).
  SSL_CTX_set_verify(
      c, side == TlsSide::kServer ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER,
      nullptr);
  return ctx;
}

}  // namespace

Result<TlsContext> TlsContext::pinned(TlsSide side, const Certificate& own, const PrivateKey& key,
                                      const Certificate& peerCertificate, std::string peerId) {
  ZARN_ASSIGN(std::shared_ptr<SSL_CTX> ctx, newContext(side, own, key));
  auto policy = std::make_shared<Policy>(Policy{
      .side = side,
      .invited = false,
      .anchor = peerCertificate,
      .pin = sha256(peerCertificate.der()),
      .expectedPeer = std::move(peerId),
  });
  return TlsContext(std::move(ctx), std::move(policy));
}

Result<TlsContext> TlsContext::invited(const Certificate& own, const PrivateKey& key,
                                       const Certificate& authority, std::string callerId) {
  ZARN_ASSIGN(std::shared_ptr<SSL_CTX> ctx, newContext(TlsSide::kServer, own, key));
  auto policy = std::make_shared<Policy>(Policy{
      .side = TlsSide::kServer,
      .invited = true,
      .anchor = authority,
      .pin = {},
      .expectedPeer = std::move(callerId),
  });
  return TlsContext(std::move(ctx), std::move(policy));
}

Status TlsContext::configureConnection(SSL* ssl) const {
  using StorePtr = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;
  StorePtr store(X509_STORE_new(), X509_STORE_free);
  if (!store || X509_STORE_add_cert(store.get(), policy_->anchor.raw()) != 1 ||
      SSL_set1_verify_cert_store(ssl, store.get()) != 1) {
    return tlsError("cannot set TLS trust anchor");
  }
  // The peer's ID is checked as a host name on both sides, the client's
  // certificate included.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_WILDCARDS);
  if (SSL_set1_host(ssl, policy_->expectedPeer.c_str()) != 1) {
    return tlsError("cannot set TLS peer name");
  }
  SSL_set_verify(
      ssl,
      policy_->side == TlsSide::kServer ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER,
      nullptr);
  // Keep the record buffers for the connection's life: releasing them after
  // every record costs an allocation per record on a busy tunnel.
  SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  if (ConnectionState* previous = stateOf(ssl); previous != nullptr) {  // a second call replaces the first
    SSL_set_ex_data(ssl, connectionStateIndex(), nullptr);
    delete previous;
  }
  auto* state = new ConnectionState{policy_, std::nullopt};
  if (SSL_set_ex_data(ssl, connectionStateIndex(), state) != 1) {
    delete state;
    return tlsError("cannot attach TLS peer policy");
  }
  return {};
}

std::optional<TlsRefusal> TlsContext::refusalOf(SSL* ssl) {
  const ConnectionState* state = stateOf(ssl);
  if (state == nullptr) {
    return std::nullopt;
  }
  return state->refusal;
}

Status TlsContext::addChainCertificateForTest(const Certificate& extra) const {
  if (SSL_CTX_add1_chain_cert(ctx_.get(), extra.raw()) != 1) {
    return tlsError("cannot add chain certificate");
  }
  return {};
}

std::optional<Certificate> TlsContext::peerCertificateOf(SSL* ssl) {
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) {
    return std::nullopt;
  }
  return Certificate(std::shared_ptr<X509>(cert, X509_free));
}

}  // namespace zarn::crypto
