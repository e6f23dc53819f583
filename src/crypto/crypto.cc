/*
 * Wraps OpenSSL for the device's keys and certificates: PEM reading and writing, P-256 and Ed25519
 * keys, parsing and inspecting X.509 certificates, and issuing self-signed or issuer-signed
 * certificates. Inside functions, native objects are held in unique_ptrs with a function deleter;
 * PublicKey, PrivateKey and Certificate hold them in shared_ptrs. Failures that become an Error go
 * through sslError, which reads and empties OpenSSL's per-thread queue, while predicates and
 * getters that return a plain value empty it with ClearErrorsOnExit or ERR_clear_error. Issuing
 * builds and signs the certificate, then re-parses its DER through Certificate::fromDer, so an
 * issued certificate passes the same checks as one read from outside.
 */
#include "crypto/crypto.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace zarn::crypto {
namespace {

// Adapts a free function such as BIO_free_all to unique_ptr's deleter interface. The function is a
// template argument, so the deleter holds no state.
template <auto F>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    F(p);
  }
};
// Owned<T, F> is a unique_ptr that calls F on release; for example, X509Ptr frees with X509_free.
template <class T, auto F>
using Owned = std::unique_ptr<T, Deleter<F>>;

using BioPtr = Owned<BIO, BIO_free_all>;
using BignumPtr = Owned<BIGNUM, BN_free>;
using MdCtxPtr = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using X509Ptr = Owned<X509, X509_free>;
using X509NamePtr = Owned<X509_NAME, X509_NAME_free>;
using X509ExtPtr = Owned<X509_EXTENSION, X509_EXTENSION_free>;
using GeneralNamesPtr = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;
using AsnIntegerPtr = Owned<ASN1_INTEGER, ASN1_INTEGER_free>;
using Pkcs8Ptr = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using ExtKeyUsagePtr = Owned<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>;

// OpenSSL reports failures on a per-thread queue; this is the one place where
// that queue becomes an Error. The queue is always emptied, so an old failure
// never leaks into the text of a later one.
Error sslError(std::string_view what) {
  std::string text(what);
  // The most recently queued failure supplies the reason text; with an empty queue, only `what` is
  // used.
  unsigned long code = ERR_peek_last_error();
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) {
      text += ": ";
      text += reason;
    } else {
      // ERR_error_string_n writes NUL-terminated text that fits in the buffer, terminator
      // included.
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      text += ": ";
      text += buf;
    }
  }
  ERR_clear_error();
  return Error(std::move(text));
}

// Predicates answer true or false; a false answer must not leave failures
// queued for the next caller on this thread.
struct ClearErrorsOnExit {
  ClearErrorsOnExit() = default;
  ClearErrorsOnExit(const ClearErrorsOnExit&) = delete;
  ClearErrorsOnExit& operator=(const ClearErrorsOnExit&) = delete;
  ~ClearErrorsOnExit() { ERR_clear_error(); }
};

// The shared_ptr takes over the caller's reference and frees it with EVP_PKEY_free when the last
// copy goes.
std::shared_ptr<EVP_PKEY> sharePkey(EVP_PKEY* key) { return {key, EVP_PKEY_free}; }

// Includes '=', so padding characters stay in the body that is handed to base64Decode.
bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimRightBlanks(std::string_view s) {
  // Trailing carriage returns are cut along with blanks, so CRLF files read like LF files.
  while (!s.empty() && (isBlank(s.back()) || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// One line of `text` starting at `pos`: its content without the line break,
// and the position after the break (text.size() when the text ends first).
struct Line {
  std::string_view content;
  std::size_t next = 0;
  bool terminated = false;
};
Line lineAt(std::string_view text, std::size_t pos) {
  std::size_t eol = text.find('\n', pos);
  if (eol == std::string_view::npos) {
    // For an unterminated last line, next is text.size() and terminated is false; decodeFirstPem
    // refuses such a BEGIN line.
    return {text.substr(pos), text.size(), false};
  }
  return {text.substr(pos, eol - pos), eol + 1, true};
}

bool validPemType(std::string_view type) {
  // A type must be non-empty printable ASCII, with no dashes (which would blur where the closing
  // "-----" starts) and no leading or trailing space.
  if (type.empty() || type.front() == ' ' || type.back() == ' ') {
    return false;
  }
  for (char c : type) {
    if (c < 0x20 || c > 0x7e || c == '-') {
      return false;
    }
  }
  return true;
}

KeyType keyTypeOf(EVP_PKEY* key) {
  if (key == nullptr) {
    return KeyType::kOther;
  }
  // Ed25519 is recognised by algorithm name. An EC key is accepted only on the P-256 curve, and
  // every other key, or a null one, is kOther.
  if (EVP_PKEY_is_a(key, "ED25519") == 1) {
    return KeyType::kEd25519;
  }
  if (EVP_PKEY_is_a(key, "EC") == 1) {
    ClearErrorsOnExit clear;
    char group[80];
    std::size_t len = 0;
    // If the group name cannot be read, the key is kOther.
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) {
      return KeyType::kOther;
    }
    // The group name may be a short name or a NIST name such as "P-256"; both lookups are tried
    // before comparing with P-256's NID.
    int nid = OBJ_sn2nid(group);
    if (nid == NID_undef) {
      nid = EC_curve_nist2nid(group);
    }
    return nid == NID_X9_62_prime256v1 ? KeyType::kP256 : KeyType::kOther;
  }
  return KeyType::kOther;
}

// The digest a signature with `key` uses: SHA-256 for ECDSA, none for Ed25519
// (it hashes internally and refuses a digest argument).
const EVP_MD* digestFor(EVP_PKEY* key) {
  return keyTypeOf(key) == KeyType::kEd25519 ? nullptr : EVP_sha256();
}

std::time_t toTimeT(WallTime t) {
  // Floors to whole seconds, so a time 0.9 s before the epoch becomes -1, not 0.
  return static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

WallTime fromAsn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  // A missing or unreadable time becomes the default WallTime, the epoch, rather than an error.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return WallTime{};
  }
  using namespace std::chrono;
  // tm_year counts years since 1900 and tm_mon runs 0 to 11, hence the +1900 and the +1.
  sys_days day = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                 std::chrono::day{static_cast<unsigned>(tm.tm_mday)};
  return WallTime{day + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec}};
}

// The same month and day one year later, at the same time of day (whole
// seconds). 29 February becomes 28 February rather than rolling into March, so
// the span never exceeds one calendar year.
WallTime addOneCalendarYear(WallTime t) {
  using namespace std::chrono;
  // The time is split into its day and the seconds since that day's midnight; the seconds are
  // added back to the new date unchanged.
  auto secs = floor<seconds>(t);
  auto dayStart = floor<days>(secs);
  year_month_day ymd{dayStart};
  year_month_day next{ymd.year() + years{1}, ymd.month(), ymd.day()};
  // Only 29 February has no counterpart in the next year. year_month_day_last then picks that
  // month's last day, the 28th.
  if (!next.ok()) {
    next = year_month_day_last{next.year(), month_day_last{next.month()}};
  }
  return WallTime{sys_days{next} + (secs - dayStart)};
}

Result<Bytes> pubkeyDer(EVP_PKEY* key) {
  // The first call, with a null output, only measures the length. The second writes into a buffer
  // of exactly that size and must report the same length.
  int len = i2d_PUBKEY(key, nullptr);
  if (len <= 0) {
    return sslError("encode public key");
  }
  Bytes der(static_cast<std::size_t>(len));
  unsigned char* p = der.data();
  if (i2d_PUBKEY(key, &p) != len) {
    return sslError("encode public key");
  }
  return der;
}

// Same measure-then-write pattern as pubkeyDer, but a failure gives empty bytes and a cleared
// queue, for callers that return plain values.
template <class T, class Encode>
Bytes encodeDer(const T* value, Encode encode) {
  int len = encode(value, nullptr);
  if (len <= 0) {
    ERR_clear_error();
    return {};
  }
  Bytes der(static_cast<std::size_t>(len));
  unsigned char* p = der.data();
  if (encode(value, &p) != len) {
    ERR_clear_error();
    return {};
  }
  return der;
}

// A fixed-value extension from OpenSSL's configuration syntax. Only constant
// texts go through here; names from outside never do.
Status addConfExtension(X509* cert, int nid, const char* value) {
  // With no config database or context, the value text alone describes the extension, for example
  // "critical,CA:TRUE".
  X509ExtPtr ext(X509V3_EXT_conf_nid(nullptr, nullptr, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return sslError("add certificate extension");
  }
  return okStatus();
}

Status addDnsNames(X509* cert, const std::vector<std::string>& names) {
  // The list owns each entry once it is pushed. Before that, text and entry are freed by hand on
  // every failure path.
  GeneralNamesPtr list(sk_GENERAL_NAME_new_null());
  if (!list) {
    return sslError("add DNS names");
  }
  for (const std::string& name : names) {
    // ASN1_STRING_set takes an int length, so longer names are refused before the cast.
    if (name.size() > INT_MAX) {
      return Error("add DNS names: name too long");
    }
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (text == nullptr || ASN1_STRING_set(text, name.data(), static_cast<int>(name.size())) != 1) {
      ASN1_IA5STRING_free(text);
      return sslError("add DNS names");
    }
    GENERAL_NAME* entry = GENERAL_NAME_new();
    if (entry == nullptr) {
      ASN1_IA5STRING_free(text);
      return sslError("add DNS names");
    }
    // set0 hands text to entry, so from here on, freeing entry also frees text.
    GENERAL_NAME_set0_value(entry, GEN_DNS, text);
    // A failed push leaves entry unowned; freeing it releases text as well.
    if (sk_GENERAL_NAME_push(list.get(), entry) <= 0) {
      GENERAL_NAME_free(entry);
      return sslError("add DNS names");
    }
  }
  // add1 encodes the list into the extension; the list itself is still freed by GeneralNamesPtr.
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, list.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return sslError("add DNS names");
  }
  return okStatus();
}

Status addExtendedKeyUsage(X509* cert, const std::vector<ExtendedKeyUsage>& usages) {
  ExtKeyUsagePtr list(sk_ASN1_OBJECT_new_null());
  if (!list) {
    return sslError("add extended key usage");
  }
  for (ExtendedKeyUsage usage : usages) {
    // kClientAuth maps to the client-auth OID, and every other value to the server-auth OID.
    int nid = usage == ExtendedKeyUsage::kClientAuth ? NID_client_auth : NID_server_auth;
    ASN1_OBJECT* oid = OBJ_nid2obj(nid);
    if (oid == nullptr || sk_ASN1_OBJECT_push(list.get(), oid) <= 0) {
      return sslError("add extended key usage");
    }
  }
  if (X509_add1_ext_i2d(cert, NID_ext_key_usage, list.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return sslError("add extended key usage");
  }
  return okStatus();
}

}  // namespace

// ---------------------------------------------------------------------------
// PEM

// The first block whose BEGIN line starts a line of `text`; anything before it
// is ignored, as PEM readers customarily do. The block itself is strict: the
// END line must name the same type, the body holds only base64 (any line
// breaks and blanks), and encapsulated headers ("Proc-Type: …", used only by
// legacy encrypted keys) are refused.
std::optional<PemSplit> decodeFirstPem(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  constexpr std::string_view kDashes = "-----";

  std::size_t start = 0;
  // A block at the very start of the text is accepted. Otherwise the BEGIN marker must follow a
  // line break, so a marker in the middle of a line is not found.
  if (!text.starts_with(kBegin)) {
    std::size_t found = text.find(std::string("\n").append(kBegin));
    if (found == std::string_view::npos) {
      return std::nullopt;
    }
    start = found + 1;
  }
  Line begin = lineAt(text, start);
  std::string_view beginLine = trimRightBlanks(begin.content);
  // The BEGIN line must end with a line break and be long enough for both markers. "-----BEGIN
  // -----" passes this check with an empty type, which validPemType then refuses.
  if (!begin.terminated || !beginLine.ends_with(kDashes) ||
      beginLine.size() < kBegin.size() + kDashes.size()) {
    return std::nullopt;
  }
  // For "-----BEGIN CERTIFICATE-----" the type is "CERTIFICATE": the text between the 11-character
  // prefix and the final five dashes.
  std::string_view type = beginLine.substr(kBegin.size(), beginLine.size() - kBegin.size() - kDashes.size());
  if (!validPemType(type)) {
    return std::nullopt;
  }

  std::string body;
  std::size_t pos = begin.next;
  while (pos < text.size()) {
    Line line = lineAt(text, pos);
    // Only a line starting with "-----END " ends the block; every other line, blank ones included,
    // is a body line.
    if (line.content.starts_with(kEnd)) {
      std::string_view endLine = trimRightBlanks(line.content);
      // After trailing blanks are cut, the END line must be exactly "-----END " + type + "-----";
      // a different type or extra text refuses the whole block.
      if (endLine.size() != kEnd.size() + type.size() + kDashes.size() ||
          endLine.substr(kEnd.size(), type.size()) != type || !endLine.ends_with(kDashes)) {
        return std::nullopt;
      }
      // An empty body yields empty DER without calling base64Decode.
      std::optional<Bytes> der = body.empty() ? std::optional<Bytes>(Bytes{}) : base64Decode(body);
      if (!der) {
        return std::nullopt;
      }
      // The second part is the text after the END line's break, so a caller can go on reading
      // further blocks from it.
      return PemSplit{PemBlock{std::string(type), std::move(*der)}, text.substr(line.next)};
    }
    // Blanks and carriage returns inside body lines are skipped, so indented or CRLF bodies
    // decode.
    for (char c : line.content) {
      if (isBlank(c) || c == '\r') {
        continue;
      }
      if (!isBase64Char(c)) {
        return std::nullopt;  // headers (a colon), stray dashes or other text
      }
      body.push_back(c);
    }
    pos = line.next;
  }
  return std::nullopt;  // no END line
}

std::string encodePem(std::string_view type, const Bytes& der) {
  std::string b64 = base64Encode(der);
  std::string out;
  // Room for the base64, one break per 64-character line, the type twice and the fixed marker
  // text.
  out.reserve(b64.size() + b64.size() / 64 + 2 * type.size() + 40);
  out.append("-----BEGIN ").append(type).append("-----\n");
  // Lines are 64 characters and the last may be shorter; an empty der gives no body lines, only
  // BEGIN and END.
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64).push_back('\n');
  }
  out.append("-----END ").append(type).append("-----\n");
  return out;
}

// Accepts the six C whitespace characters; an empty string counts as whitespace only.
bool onlyWhiteSpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// PublicKey

KeyType PublicKey::type() const { return keyTypeOf(key_.get()); }

// Empty bytes stand for both a missing key and an encoding failure.
Bytes PublicKey::spkiDer() const {
  if (!key_) {
    return {};
  }
  Result<Bytes> der = pubkeyDer(key_.get());
  return der.ok() ? std::move(der).value() : Bytes{};
}

Bytes PublicKey::rawEd25519() const {
  if (type() != KeyType::kEd25519) {
    return {};
  }
  // An Ed25519 public key is 32 bytes; a different length reported by OpenSSL is refused.
  Bytes raw(32);
  std::size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &len) != 1 || len != raw.size()) {
    ERR_clear_error();
    return {};
  }
  return raw;
}

// A null key on either side gives false, so two missing keys are never equal.
bool PublicKey::equals(const PublicKey& other) const {
  ClearErrorsOnExit clear;
  if (!key_ || !other.key_) {
    return false;
  }
  return EVP_PKEY_eq(key_.get(), other.key_.get()) == 1;
}

bool PublicKey::verify(std::string_view message, const Bytes& signature) const {
  ClearErrorsOnExit clear;
  KeyType t = type();
  if (t == KeyType::kOther) {
    return false;
  }
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Any setup failure counts as a failed verification; the queued error is cleared on exit.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, digestFor(key_.get()), nullptr, key_.get()) != 1) {
    return false;
  }
  // Only a result of 1 is true; OpenSSL's 0 for a bad signature and its negative values for errors
  // both give false.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

Result<PublicKey> PublicKey::fromSpkiDer(const Bytes& der) {
  // The DER length is passed to OpenSSL as a long, so larger inputs are refused before the cast.
  if (der.size() > LONG_MAX) {
    return Error("parse public key: too long");
  }
  const unsigned char* p = der.data();
  // d2i_PUBKEY advances p past what it consumed; the trailing-data check compares p with the end.
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr) {
    return sslError("parse public key");
  }
  // Ownership is taken before the trailing-data check, so the key is freed on that error return
  // too.
  auto owned = sharePkey(key);
  if (p != der.data() + der.size()) {
    return Error("parse public key: trailing data");
  }
  return PublicKey(std::move(owned));
}

// ---------------------------------------------------------------------------
// PrivateKey

Result<PrivateKey> PrivateKey::generateP256() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) {
    return sslError("generate P-256 key");
  }
  return PrivateKey(sharePkey(key));
}

Result<PrivateKey> PrivateKey::ed25519FromSeed(const Bytes& seed) {
  // The seed is the 32-byte private key itself; other lengths are refused before OpenSSL sees
  // them.
  if (seed.size() != 32) {
    return Error("Ed25519 seed must be 32 bytes");
  }
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (key == nullptr) {
    return sslError("derive Ed25519 key");
  }
  return PrivateKey(sharePkey(key));
}

Result<PrivateKey> PrivateKey::fromPem(std::string_view pem) {
  std::optional<PemSplit> split = decodeFirstPem(pem);
  if (!split) {
    return Error("parse private key: no PEM block");
  }
  const Bytes& der = split->block.der;
  if (der.size() > LONG_MAX) {
    return Error("parse private key: too long");
  }
  const unsigned char* p = der.data();
  const unsigned char* end = der.data() + der.size();
  EVP_PKEY* key = nullptr;
  // "PRIVATE KEY" is PKCS#8 and may hold any algorithm, while "EC PRIVATE KEY" is the SEC 1 form
  // and only EC. Every other PEM type is refused.
  if (split->block.type == "PRIVATE KEY") {
    Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
    if (!info) {
      return sslError("parse private key");
    }
    // For PKCS#8, p was advanced by the wrapper parse, so the trailing-data check measures against
    // the wrapper's end.
    key = EVP_PKCS82PKEY(info.get());
  } else if (split->block.type == "EC PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size()));
  } else {
    return Error("parse private key: unsupported PEM type " + split->block.type);
  }
  if (key == nullptr) {
    return sslError("parse private key");
  }
  auto owned = sharePkey(key);
  // Bytes after the encoded key are refused; the key is already owned, so it is freed on this
  // return.
  if (p != end) {
    return Error("parse private key: trailing data");
  }
  return PrivateKey(std::move(owned));
}

KeyType PrivateKey::type() const { return keyTypeOf(key_.get()); }

PublicKey PrivateKey::publicKey() const {
  // A separate public-only object, so a PublicKey never carries the secret.
  Result<Bytes> der = pubkeyDer(key_.get());
  if (der.ok()) {
    Result<PublicKey> pub = PublicKey::fromSpkiDer(*der);
    if (pub.ok()) {
      return std::move(pub).value();
    }
  }
  // If encoding or re-parsing fails, the PublicKey shares the private key's own object.
  return PublicKey(key_);
}

Result<std::string> PrivateKey::toPkcs8Pem() const {
  // A memory BIO collects the PEM text; its buffer is freed along with the BIO.
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PKCS8PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return sslError("encode private key");
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  if (len <= 0 || data == nullptr) {
    return sslError("encode private key");
  }
  std::string pem(data, static_cast<std::size_t>(len));
  // The BIO's copy of the key text is wiped before the BIO frees it.
  OPENSSL_cleanse(data, static_cast<std::size_t>(len));
  return pem;
}

Result<Bytes> PrivateKey::sign(std::string_view message) const {
  // Only P-256 and Ed25519 keys sign; any other type is refused before a context is made.
  KeyType t = type();
  if (t == KeyType::kOther) {
    return Error("sign: unsupported key type");
  }
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, digestFor(key_.get()), nullptr, key_.get()) != 1) {
    return sslError("sign");
  }
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  std::size_t len = 0;
  // The first call, with a null buffer, gives the maximum signature length; the second signs into
  // a buffer of that size.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, data, message.size()) != 1) {
    return sslError("sign");
  }
  Bytes signature(len);
  if (EVP_DigestSign(ctx.get(), signature.data(), &len, data, message.size()) != 1) {
    return sslError("sign");
  }
  signature.resize(len);  // a DER ECDSA signature may be shorter than the maximum
  return signature;
}

// ---------------------------------------------------------------------------
// Certificate

Result<Certificate> Certificate::fromDer(const Bytes& der) {
  if (der.size() > LONG_MAX) {
    return Error("parse certificate: too long");
  }
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    return sslError("parse certificate");
  }
  // Bytes after the certificate are refused rather than ignored.
  if (p != der.data() + der.size()) {
    return Error("parse certificate: trailing data");
  }
  // Computing the extension cache now also makes later const reads safe from
  // several threads; malformed or duplicated extensions are refused here.
  if ((X509_get_extension_flags(cert.get()) & EXFLAG_INVALID) != 0) {
    return sslError("parse certificate: invalid extensions");
  }
  // A certificate whose key OpenSSL cannot decode is refused here, so a parsed Certificate always
  // has a readable key.
  if (X509_get0_pubkey(cert.get()) == nullptr) {
    return sslError("parse certificate: unsupported public key");
  }
  // Ownership moves from the unique_ptr into a shared_ptr that all copies of the Certificate
  // share.
  return Certificate(std::shared_ptr<X509>(cert.release(), X509_free));
}

Result<Certificate> Certificate::fromPem(std::string_view pem) {
  std::optional<PemSplit> split = decodeFirstPem(pem);
  // Only the first PEM block is read, and its type must be CERTIFICATE.
  if (!split || split->block.type != "CERTIFICATE") {
    return Error("parse certificate: no PEM certificate");
  }
  return fromDer(split->block.der);
}

// Gives empty bytes if encoding fails; pem() and sha256Fingerprint then work on that empty input.
Bytes Certificate::der() const { return encodeDer(cert_.get(), i2d_X509); }

std::string Certificate::pem() const { return encodePem("CERTIFICATE", der()); }

PublicKey Certificate::publicKey() const {
  EVP_PKEY* key = X509_get0_pubkey(cert_.get());
  // The certificate keeps its own reference; up_ref gives the PublicKey a separate one to release.
  if (key == nullptr || EVP_PKEY_up_ref(key) != 1) {
    ERR_clear_error();
    return PublicKey(nullptr);
  }
  return PublicKey(sharePkey(key));
}

std::vector<std::string> Certificate::dnsNames() const {
  std::vector<std::string> out;
  // X509_get_ext_d2i returns a newly decoded list that is owned here. A missing extension and a
  // decode failure both give null and an empty result.
  GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert_.get(), NID_subject_alt_name, nullptr, nullptr)));
  ERR_clear_error();
  if (!names) {
    return out;
  }
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    // Other kinds of name, such as IP addresses or email addresses, are skipped.
    if (name->type != GEN_DNS) {
      continue;
    }
    const ASN1_IA5STRING* dns = name->d.dNSName;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                     static_cast<std::size_t>(ASN1_STRING_length(dns)));
  }
  return out;
}

std::string Certificate::commonName() const {
  ClearErrorsOnExit clear;
  const X509_NAME* subject = X509_get_subject_name(cert_.get());
  // Searching from -1 finds the first common name in the subject; any later ones are ignored.
  int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) {
    return {};
  }
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  // Converts any ASN.1 string type to UTF-8 in a new buffer, which is freed with OPENSSL_free once
  // copied.
  int len = ASN1_STRING_to_UTF8(&utf8, value);
  if (len < 0) {
    return {};
  }
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

// An unreadable time comes back as the epoch, as fromAsn1Time does.
WallTime Certificate::notBefore() const { return fromAsn1Time(X509_get0_notBefore(cert_.get())); }

WallTime Certificate::notAfter() const { return fromAsn1Time(X509_get0_notAfter(cert_.get())); }

// Only the basic constraints extension makes a CA here; OpenSSL's wider notion
// (version 1 roots, key usage alone) is deliberately not used.
bool Certificate::isCA() const {
  ClearErrorsOnExit clear;
  return (X509_get_extension_flags(cert_.get()) & EXFLAG_CA) != 0;
}

bool Certificate::selfSigned() const {
  ClearErrorsOnExit clear;
  EVP_PKEY* key = X509_get0_pubkey(cert_.get());
  // The signature is checked against the certificate's own key; subject and issuer names are not
  // compared.
  return key != nullptr && X509_verify(cert_.get(), key) == 1;
}

bool Certificate::issuedBy(const Certificate& issuer) const {
  ClearErrorsOnExit clear;
  EVP_PKEY* key = X509_get0_pubkey(issuer.cert_.get());
  // Both the name link and the signature must match; validity periods and CA flags are not checked
  // here.
  return key != nullptr &&
         X509_NAME_cmp(X509_get_issuer_name(cert_.get()), X509_get_subject_name(issuer.cert_.get())) == 0 &&
         X509_verify(cert_.get(), key) == 1;
}

bool Certificate::matchesHost(std::string_view name) const {
  ClearErrorsOnExit clear;
  if (name.empty()) {
    return false;  // X509_check_host would take a zero length as "use strlen"
  }
  std::string host(name);  // NUL-terminated; an embedded NUL makes the check fail
  // With no wildcards and no fallback to the subject's common name, only a DNS entry of the
  // subject alternative names can match.
  return X509_check_host(cert_.get(), host.c_str(), host.size(),
                         X509_CHECK_FLAG_NO_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr) == 1;
}

// Hex of SHA-256 over the whole certificate DER.
std::string Certificate::sha256Fingerprint() const { return hexEncode(sha256(der())); }

// The SubjectPublicKeyInfo exactly as written in the certificate, not a
// re-encoding of the parsed key.
std::string Certificate::publicKeySha256() const {
  Bytes spki = encodeDer(X509_get_X509_PUBKEY(cert_.get()), i2d_X509_PUBKEY);
  return hexEncode(sha256(spki));
}

// ---------------------------------------------------------------------------
// Issuing

Result<Certificate> issueCertificate(const CertificateSpec& spec, const PublicKey& subjectKey,
                                     const PrivateKey& issuerKey, const Certificate* issuer) {
  // Every input is checked before anything is built: a common name, supported key types, and a
  // validity that ends after it starts.
  if (spec.commonName.empty()) {
    return Error("issue certificate: empty common name");
  }
  if (subjectKey.type() == KeyType::kOther || issuerKey.type() == KeyType::kOther) {
    return Error("issue certificate: unsupported key type");
  }
  if (spec.notAfter <= spec.notBefore) {
    return Error("issue certificate: validity ends before it starts");
  }
  if (issuer != nullptr) {
    // With an issuer, issuerKey must be that issuer's key. Without one the certificate is
    // self-signed, so the subject key must be the signer's public key.
    ZARN_TRY(checkKeyPair(*issuer, issuerKey));
  } else if (!subjectKey.equals(issuerKey.publicKey())) {
    return Error("issue certificate: a self-signed certificate must be signed by its own key");
  }

  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return sslError("issue certificate");
  }

  BignumPtr serial(BN_new());
  // A random 128-bit serial. BN_RAND_TOP_ANY lets the top bit be zero, so the encoded number can
  // be shorter.
  if (!serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
    return sslError("issue certificate: serial number");
  }
  AsnIntegerPtr serialInt(BN_to_ASN1_INTEGER(serial.get(), nullptr));
  if (!serialInt || X509_set_serialNumber(cert.get(), serialInt.get()) != 1) {
    return sslError("issue certificate: serial number");
  }

  X509NamePtr subject(X509_NAME_new());
  // The common name is added as UTF-8; more than INT_MAX bytes is refused before the cast.
  if (!subject || spec.commonName.size() > INT_MAX ||
      X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(spec.commonName.data()),
                                 static_cast<int>(spec.commonName.size()), -1, 0) != 1) {
    return sslError("issue certificate: subject");
  }
  if (X509_set_subject_name(cert.get(), subject.get()) != 1 ||
      X509_set_issuer_name(cert.get(),
                           issuer != nullptr ? X509_get_subject_name(issuer->raw()) : subject.get()) != 1) {
    return sslError("issue certificate: names");
  }

  // Both bounds are floored to whole seconds by toTimeT.
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), toTimeT(spec.notBefore)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), toTimeT(spec.notAfter)) == nullptr) {
    return sslError("issue certificate: validity");
  }
  if (X509_set_pubkey(cert.get(), subjectKey.raw()) != 1) {
    return sslError("issue certificate: public key");
  }

  if (spec.basicConstraints) {
    std::string value = spec.isCA ? "critical,CA:TRUE" : "critical,CA:FALSE";
    // A path length is written only for a CA and must not be negative; for example, 0 gives
    // "critical,CA:TRUE,pathlen:0".
    if (spec.isCA && spec.maxPathLength) {
      if (*spec.maxPathLength < 0) {
        return Error("issue certificate: negative path length");
      }
      value += ",pathlen:" + std::to_string(*spec.maxPathLength);
    }
    ZARN_TRY(addConfExtension(cert.get(), NID_basic_constraints, value.c_str()));
  }
  // Key usage is always added and critical; keyCertSign is included only when the spec allows
  // signing certificates.
  ZARN_TRY(addConfExtension(
      cert.get(), NID_key_usage,
      spec.certificateSigning ? "critical,digitalSignature,keyCertSign" : "critical,digitalSignature"));
  if (!spec.extendedKeyUsage.empty()) {
    ZARN_TRY(addExtendedKeyUsage(cert.get(), spec.extendedKeyUsage));
  }
  if (!spec.dnsNames.empty()) {
    ZARN_TRY(addDnsNames(cert.get(), spec.dnsNames));
  }

  // The issuer's key, not the subject's, decides the digest: SHA-256 for P-256, none for Ed25519.
  if (X509_sign(cert.get(), issuerKey.raw(), digestFor(issuerKey.raw())) <= 0) {
    return sslError("sign certificate");
  }
  // A round trip through DER gives the same object a peer would parse.
  Bytes der = encodeDer(cert.get(), i2d_X509);
  if (der.empty()) {
    return Error("issue certificate: encoding failed");
  }
  return Certificate::fromDer(der);
}

Result<IdentityMaterial> createIdentity(std::string_view deviceId, WallTime now) {
  ZARN_ASSIGN(PrivateKey key, PrivateKey::generateP256());
  CertificateSpec spec;
  spec.commonName = std::string(deviceId);
  spec.dnsNames = {std::string(deviceId)};
  // Validity starts five minutes before now, so a peer whose clock runs slightly behind still
  // accepts it, and ends one calendar year after now.
  spec.notBefore = now - std::chrono::minutes(5);
  spec.notAfter = addOneCalendarYear(now);
  // The identity is its own CA and may sign certificates; it also carries both the client-auth and
  // server-auth usages.
  spec.isCA = true;
  spec.certificateSigning = true;
  spec.extendedKeyUsage = {ExtendedKeyUsage::kClientAuth, ExtendedKeyUsage::kServerAuth};
  ZARN_ASSIGN(Certificate cert, issueCertificate(spec, key.publicKey(), key, nullptr));
  return IdentityMaterial{std::move(cert), std::move(key)};
}

Result<Certificate> createPairingAuthorityCertificate(const PrivateKey& ed25519Key, WallTime now,
                                                      WallTime notAfter) {
  if (ed25519Key.type() != KeyType::kEd25519) {
    return Error("pairing authority key must be Ed25519");
  }
  CertificateSpec spec;
  // No DNS names and no extended key usage. pathlen 0 lets it sign end certificates but no further
  // CAs.
  spec.commonName = "zarn-connect invitation";
  spec.notBefore = now - std::chrono::minutes(5);
  spec.notAfter = notAfter;
  spec.isCA = true;
  spec.maxPathLength = 0;
  spec.certificateSigning = true;
  return issueCertificate(spec, ed25519Key.publicKey(), ed25519Key, nullptr);
}

Status checkKeyPair(const Certificate& cert, const PrivateKey& key) {
  ClearErrorsOnExit clear;
  EVP_PKEY* certKey = X509_get0_pubkey(cert.raw());
  // Compares the certificate's public key with the private key; a null on either side is a
  // mismatch.
  if (certKey == nullptr || key.raw() == nullptr || EVP_PKEY_eq(certKey, key.raw()) != 1) {
    return Error("certificate and private key do not match");
  }
  return okStatus();
}

Bytes sha256(std::string_view data) {
  Bytes out(32);
  unsigned int len = 0;
  // The digest must come back as 32 bytes; any other outcome aborts the process.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    // Only an allocation failure inside OpenSSL gets here; no caller could go on.
    ERR_print_errors_fp(stderr);
    std::abort();
  }
  return out;
}

Bytes sha256(const Bytes& data) {
  // Views the bytes as characters without copying and hashes them the same way.
  return sha256(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace zarn::crypto
