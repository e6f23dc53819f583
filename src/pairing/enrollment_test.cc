// The enrollment client against a scripted HTTP server on 127.0.0.1: exact
// request bodies and proofs, refusal mapping, redirects and the provider's
// retry loop. Exchanges with the real relay are in the integration tests.
#include "pairing/enrollment.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "pairing/enrollment_client.h"
#include "pairing/registration.h"
#include "pairing/share.h"
#include "profile/initialize.h"
#include "profile/profile_test_support.h"
#include "relay/relay_failure.h"

namespace zarn::pairing {
namespace {

using profile::testing::readFile;
using profile::testing::TempDir;

// One captured request: everything before the blank line, and exactly Content-Length bytes of
// body.
struct RecordedRequest {
  std::string head;  // request line and headers
  std::string body;
};

// A scripted stand-in for a relay's enrollment API: answers each connection
// with the next scripted raw response (the last one repeats) and records the
// requests. Owned by one test; its accept thread ends with it.
class FakeEnrollmentServer {
 public:
  // Binding with a zero port lets the kernel choose a free loopback port, which getsockname then
  // reads back.
  FakeEnrollmentServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    // Read after getsockname, so baseURL carries the port the kernel actually assigned.
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down the listener makes the accept blocked in serve fail, so the thread returns and
  // join does not hang.
  ~FakeEnrollmentServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  // Queues one answer: status line text, extra headers, body.
  void answer(const std::string& status, const std::string& body, const std::string& headers = "") {
    std::lock_guard<std::mutex> hold(mu_);
    // Connection: close plus an exact Content-Length lets the client read one complete answer and
    // end the exchange.
    script_.push_back("HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nContent-Type: application/json\r\nConnection: close\r\n" + headers + "\r\n" +
                      body);
  }

  // Returns a copy taken under the lock, because the accept thread may still be appending.
  std::vector<RecordedRequest> requests() {
    std::lock_guard<std::mutex> hold(mu_);
    return requests_;
  }

  // The trailing slash in "/base/" lets callers append "enroll" directly, and it also exercises
  // the slash trimming when this URL is used as a profile's relay.
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/base/"; }

 private:
  void serve() {
    while (true) {
      // Fails once the destructor shuts the listener down, which is the only way the loop ends.
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) {
        return;
      }
      // The request is read completely before any answer is sent, so the client never sees a reply
      // to a half-sent body.
      RecordedRequest request = readRequest(fd);
      std::string response;
      {
        std::lock_guard<std::mutex> hold(mu_);
        requests_.push_back(request);
        // The last scripted answer is never popped, so it repeats; with nothing scripted, the
        // response stays empty and the connection closes without a reply.
        if (!script_.empty()) {
          response = script_.front();
          if (script_.size() > 1) {
            script_.pop_front();
          }
        }
      }
      // send may write only part of the buffer, so this loops until all is sent; MSG_NOSIGNAL
      // turns a vanished client into an error instead of SIGPIPE.
      for (std::size_t sent = 0; sent < response.size();) {
        ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
          break;
        }
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  }

  static RecordedRequest readRequest(int fd) {
    std::string data;
    char buffer[4096];
    std::size_t headEnd = std::string::npos;
    std::size_t length = 0;
    while (true) {
      if (headEnd == std::string::npos) {
        // The header end is found only once; later passes just wait for the body to arrive.
        headEnd = data.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
          // Lowercasing keeps the length, so offsets found in the copy also hold for the original
          // data.
          std::string lower = data.substr(0, headEnd);
          for (char& c : lower) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          }
          std::size_t at = lower.find("content-length:");
          if (at != std::string::npos) {
            // Skips the 15 characters of "content-length:"; stoul ignores the leading space of a
            // value such as " 42".
            length = std::stoul(lower.substr(at + 15));
          }
        }
      }
      // Without a Content-Length header, length stays 0 and the body is recorded as empty.
      if (headEnd != std::string::npos && data.size() >= headEnd + 4 + length) {
        return RecordedRequest{data.substr(0, headEnd), data.substr(headEnd + 4, length)};
      }
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        // If the client closes early, everything received so far is recorded as the head with no
        // body.
        return RecordedRequest{data, ""};
      }
      data.append(buffer, static_cast<std::size_t>(n));
    }
  }

  int listener_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
  // Guards script_ and requests_, which the test thread and the accept thread both touch.
  std::mutex mu_;
  std::deque<std::string> script_;
  std::vector<RecordedRequest> requests_;
};

// Each case gives the relay URL and the expected enroll URL; the provider URL must always be that
// URL plus "/provider".
TEST(EnrollmentURLsTest, DerivedFromTheRelayBaseURL) {
  struct Case {
    std::string relay;
    std::string enroll;  // empty: refused
  };
  // These cases cover slash trimming, wss becoming https with its port kept, a bracketed IPv6
  // loopback, and plaintext to a non-loopback host being refused.
  const Case cases[] = {
      {"https://relay.example/zarn/device-tunnel", "https://relay.example/zarn/device-tunnel/enroll"},
      {"https://relay.example/base///", "https://relay.example/base/enroll"},
      {"wss://relay.example:8443", "https://relay.example:8443/enroll"},
      {"http://127.0.0.1:8080/x/", "http://127.0.0.1:8080/x/enroll"},
      {"ws://[::1]:9/", "http://[::1]:9/enroll"},
      {"http://relay.example/base", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relay);
    Result<EnrollmentURLs> urls = enrollmentURLs(c.relay);
    if (c.enroll.empty()) {
      ASSERT_FALSE(urls.ok());
      EXPECT_EQ(urls.error().message(), "relay requires HTTPS; plaintext is limited to loopback tests");
      continue;
    }
    ASSERT_TRUE(urls.ok()) << urls.error().message();
    EXPECT_EQ(urls->enroll, c.enroll);
    EXPECT_EQ(urls->provider, c.enroll + "/provider");
  }
}

// Checks the message, HTTP status, refusal code and retry classification for each non-success
// answer.
TEST(EnrollmentClientTest, RefusalsBecomeRelayFailures) {
  struct Case {
    std::string status;
    std::string body;
    std::string headers;
    int httpStatus;
    std::string code;
    std::string message;
    bool retryable;
  };
  // A code is taken only when "code" is a string in a JSON body; {"code":7} and "not json" both
  // give an empty code, and an extra field does not hurt.
  const Case cases[] = {
      {"503 Service Unavailable", "", "", 503, "",
       "relay service unavailable; wait for recovery (changing keys will not help) (HTTP 503)", true},
      {"403 Forbidden", "{\"code\":\"TUNNEL_ENROLLMENT_PROOF_INVALID\"}", "", 403,
       "TUNNEL_ENROLLMENT_PROOF_INVALID",
       "registration proof rejected; check certificate validity and system time (HTTP 403)", false},
      {"409 Conflict", "{\"code\":\"TUNNEL_DEVICE_EXISTS\",\"detail\":1}", "", 409, "TUNNEL_DEVICE_EXISTS",
       "existing registration conflicts with this identity; preserve the identity directory and check the "
       "relay (HTTP 409)",
       false},
      {"302 Found", "", "Location: http://127.0.0.1:1/elsewhere\r\n", 302, "",
       "relay request rejected (HTTP 302)", false},
      {"429 Too Many Requests", "{\"code\":7}", "", 429, "",
       "relay capacity or request limit reached; wait before retrying (HTTP 429)", true},
      {"400 Bad Request", "not json", "", 400, "", "relay request rejected (HTTP 400)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // A fresh server per case keeps each request count separate.
    FakeEnrollmentServer server;
    server.answer(c.status, c.body, c.headers);
    Result<std::string> answer = postEnrollment(Context::background(), server.baseURL() + "enroll",
                                                json::Value{{"provider", "dev-a"}, {"service", "ssh"}});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message(), c.message);
    const relay::RelayFailure* failure = answer.error().find<relay::RelayFailure>();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->status, c.httpStatus);
    EXPECT_EQ(failure->code, c.code);
    EXPECT_EQ(retryableEnrollment(answer.error()), c.retryable);
    // The 302 case carries a Location header, yet only one request reaches the server.
    EXPECT_EQ(server.requests().size(), 1u);  // a redirect is not followed
  }
}

TEST(EnrollmentClientTest, SendsCompactJsonAndReadsAnswersTolerantly) {
  FakeEnrollmentServer server;
  // An unknown field and the trailing " x" after the object must not stop decoding, which reads
  // only the first JSON value.
  server.answer("200 OK",
                "{\"caCertificate\":\"ca\",\"unknown\":[1],\"certificate\":\"cert\",\"expiresAt\":\"t\"} x");
  json::Value body = json::Value::object();
  body["provider"] = "dev-a";
  body["service"] = "ssh<&>";
  Result<std::string> answer = postEnrollment(Context::background(), server.baseURL() + "enroll", body);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  Result<PairingPublic> decoded = decodePairingPublic(*answer);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded->certificate, "cert");
  EXPECT_EQ(decoded->caCertificate, "ca");
  EXPECT_EQ(decoded->expiresAt, "t");

  std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].head.starts_with("POST /base/enroll HTTP/1.1\r\n")) << requests[0].head;
  EXPECT_NE(requests[0].head.find("Content-Type: application/json"), std::string::npos) << requests[0].head;
  EXPECT_EQ(requests[0].body, "{\"provider\":\"dev-a\",\"service\":\"ssh\\u003c\\u0026\\u003e\"}");

  // A non-object, a non-string id, truncated JSON and empty text must all be rejected.
  for (const char* bad : {"[]", "{\"id\":5}", "{", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeAnswerId(bad).ok());
  }
  // Fields other than id, even of an unexpected type, are ignored.
  Result<std::string> id = decodeAnswerId("{\"expiresAt\":5,\"id\":\"dev-a\"}");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "dev-a");
}

TEST(EnrollmentClientTest, NoAnswerIsStatusZero) {
  int port = 0;
  {
    // Destroying the server closes its listener, so a later connection to this port finds nothing
    // listening.
    FakeEnrollmentServer closed;  // the port is free again once it is gone
    port = std::stoi(closed.baseURL().substr(17));
  }
  // A refused connection gives no answer, which must map to status 0 and be retryable.
  Result<std::string> answer = postEnrollment(
      Context::background(), "http://127.0.0.1:" + std::to_string(port) + "/enroll", json::Value::object());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(), "relay unreachable; check network and HTTPS connectivity (HTTP 0)");
  ASSERT_NE(answer.error().find<relay::RelayFailure>(), nullptr);
  EXPECT_TRUE(retryableEnrollment(answer.error()));
}

// A provider profile whose relay is the scripted server, sharing "ssh".
class ProviderRegistrationTest : public ::testing::Test {
 protected:
  // Creates a fresh provider identity whose relay is the scripted server, then loads the config
  // that initialize wrote.
  void SetUp() override {
    std::ostringstream out;
    ASSERT_TRUE(profile::initialize("dev-provider", dir_.path(), server_.baseURL(), out).ok());
    Result<profile::Config> loaded = profile::load(dir_.file("config.json"));
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    config_ = std::move(*loaded);
  }

  FakeEnrollmentServer server_;
  TempDir dir_;
  profile::Config config_;
};

TEST_F(ProviderRegistrationTest, SendsTheSignedRegistrationRecord) {
  std::ostringstream out;
  // Sharing "ssh" first gives the service a pairing authority, so the registration carries one
  // pairing entry.
  ASSERT_TRUE(share(config_, "ssh", "", out).ok());
  server_.answer("201 Created", "{\"id\":\"dev-provider\",\"expiresAt\":\"x\"}");
  Status registered = registerProvider(Context::background(), config_);
  ASSERT_TRUE(registered.ok()) << registered.error().message();

  std::vector<RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].head.starts_with("POST /base/enroll/provider HTTP/1.1\r\n"));
  Result<json::Value> body = json::parse(requests[0].body);
  ASSERT_TRUE(body.ok());
  // Re-encoding the parsed body in its own key order gives the same bytes,
  // so the order below is the order on the wire.
  EXPECT_EQ(json::writeCompact(*body), requests[0].body);
  // The expected order below is the one that appears on the wire: top-level keys in sorted order,
  // registration fields in a fixed order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : body->items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"certificate", "registration", "signature", "version"}));
  const json::Value& registration = (*body)["registration"];
  keys.clear();
  for (const auto& [key, value] : registration.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "tokenSha256", "expiresAt", "services", "allow", "pairing"}));
  EXPECT_EQ(registration["allow"], json::Value::array());
  ASSERT_EQ(registration["pairing"].size(), 1u);
  keys.clear();
  for (const auto& [key, value] : registration["pairing"][0].items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"service", "caCertificate", "certificate"}));

  const std::string certificateFile = readFile(dir_.file("identity.crt"));
  EXPECT_EQ((*body)["certificate"], certificateFile);
  ASSERT_TRUE((*body)["version"].is_number_integer());
  // Rebuilds the signed proof: tag, version, id, token hash, expiry, certificate, services, and
  // one [service, pairing CA, certificate] triple per shared service.
  json::Value proof = json::Value::array(
      {"zarn-connect-provider-v1", (*body)["version"], "dev-provider", registration["tokenSha256"],
       registration["expiresAt"], certificateFile, json::Value::array({"ssh"}),
       json::Value::array(
           {json::Value::array({"ssh", config_.services.at("ssh").pairingCa, certificateFile})})});
  std::optional<Bytes> signature = base64Decode((*body)["signature"].get<std::string>());
  ASSERT_TRUE(signature);
  Result<crypto::Certificate> certificate = crypto::Certificate::fromPem(certificateFile);
  ASSERT_TRUE(certificate.ok());
  // The signature must verify over the compact encoding of that array with the public key of the
  // certificate that was sent.
  EXPECT_TRUE(certificate->publicKey().verify(json::writeCompact(proof), *signature));
}

// No share happens here, so there are no services; the relay answers with a different id than
// "dev-provider".
TEST_F(ProviderRegistrationTest, WithoutAuthoritiesPairingIsNullAndTheIdIsChecked) {
  server_.answer("200 OK", "{\"id\":\"dev-other\"}");
  Status registered = registerProvider(Context::background(), config_);
  ASSERT_FALSE(registered.ok());
  EXPECT_EQ(registered.error().message(), "unexpected registration response");
  std::vector<RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  Result<json::Value> body = json::parse(requests[0].body);
  ASSERT_TRUE(body.ok());
  // With no pairing authorities, pairing is sent as null rather than as an empty array.
  EXPECT_TRUE((*body)["registration"]["pairing"].is_null());
  EXPECT_EQ((*body)["registration"]["services"], json::Value::array());
}

TEST_F(ProviderRegistrationTest, RetriesOnlyRetryableRefusalsWithGrowingDelays) {
  // Seven 503 refusals, then a success, so the loop must retry exactly seven times.
  for (int i = 0; i < 7; ++i) {
    server_.answer("503 Service Unavailable", "");
  }
  server_.answer("200 OK", "{\"id\":\"dev-provider\"}");
  std::ostringstream err;
  std::vector<long> delays;
  Status registered = registerProviderUntilAvailableForTest(
      Context::background(), config_, err, [&delays](std::chrono::seconds delay) -> Status {
        delays.push_back(static_cast<long>(delay.count()));
        return {};
      });
  ASSERT_TRUE(registered.ok()) << registered.error().message();
  // Delays double from 1s and are capped at 30s: 16 would become 32, so the sixth and seventh
  // waits are both 30.
  EXPECT_EQ(delays, (std::vector<long>{1, 2, 4, 8, 16, 30, 30}));
  std::string expected;
  for (const char* delay : {"1s", "2s", "4s", "8s", "16s", "30s", "30s"}) {
    expected += std::string(
                    "relay service unavailable; wait for recovery (changing keys will not help) "
                    "(HTTP 503); retrying in ") +
                delay + "\n";
  }
  EXPECT_EQ(err.str(), expected);
  // Seven refused requests plus the final successful one.
  EXPECT_EQ(server_.requests().size(), 8u);
}

TEST_F(ProviderRegistrationTest, StopsAtOnceOnRefusalsThatAreNotTransient) {
  struct Case {
    std::string status;
    std::string body;
    std::string message;
  };
  // A 403 with an empty body gets the generic message, unlike the 403 with a code in the earlier
  // refusal test.
  const Case cases[] = {
      {"403 Forbidden", "", "relay request rejected (HTTP 403)"},
      {"409 Conflict", "{\"code\":\"TUNNEL_DEVICE_EXISTS\"}",
       "existing registration conflicts with this identity; preserve the identity directory and check the "
       "relay (HTTP 409)"},
      {"302 Found", "", "relay request rejected (HTTP 302)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeEnrollmentServer server;
    // Each case points the profile at its own fresh server.
    config_.relay = server.baseURL();
    // The Location header is added to every case but matters only for the 302.
    server.answer(c.status, c.body, "Location: /elsewhere\r\n");
    std::ostringstream err;
    int waits = 0;
    Status registered = registerProviderUntilAvailableForTest(Context::background(), config_, err,
                                                              [&waits](std::chrono::seconds) -> Status {
                                                                ++waits;
                                                                return {};
                                                              });
    ASSERT_FALSE(registered.ok());
    EXPECT_EQ(registered.error().message(), c.message);
    // A refusal that is not retryable must end the loop with no wait, no log line and a single
    // request.
    EXPECT_EQ(waits, 0);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(ProviderRegistrationTest, AnEndedContextEndsTheWait) {
  server_.answer("503 Service Unavailable", "");
  // The deadline ends the first one-second wait (or, on a slow machine, the exchange).
  Context ctx = Context::background().withTimeout(std::chrono::milliseconds(300));
  std::ostringstream err;
  Status registered = registerProviderUntilAvailable(ctx, config_, err);
  ASSERT_FALSE(registered.ok());
  EXPECT_TRUE(registered.error().isCancelled()) << registered.error().message();
}

}  // namespace
}  // namespace zarn::pairing
