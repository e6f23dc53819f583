// Feeds arbitrary text to the PEM splitter and, through it, to the certificate
// and private key parsers and every certificate accessor: peer certificates
// and pairing authorities arrive from other devices and from the relay.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto split = zarn::crypto::decodeFirstPem(text);
  if (!split) {
    return 0;
  }
  // The rest is a suffix of the input, never a view into a temporary.
  if (split->rest.data() < text.data() ||
      split->rest.data() + split->rest.size() != text.data() + text.size()) {
    __builtin_trap();
  }
  (void)zarn::crypto::onlyWhiteSpace(split->rest);
  if (auto cert = zarn::crypto::Certificate::fromDer(split->block.der); cert.ok()) {
    (void)cert->dnsNames();
    (void)cert->commonName();
    (void)cert->notBefore();
    (void)cert->notAfter();
    (void)cert->isCA();
    (void)cert->selfSigned();
    (void)cert->matchesHost("dev-1");
    (void)cert->publicKeySha256();
    (void)cert->publicKey().spkiDer();
    if (zarn::crypto::Certificate::fromPem(cert->pem()).value().der() != cert->der()) {
      __builtin_trap();
    }
  }
  (void)zarn::crypto::PrivateKey::fromPem(text);
  return 0;
}
