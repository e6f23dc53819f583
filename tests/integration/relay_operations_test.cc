// The relay's HTTP side and command line, against the real zarn-relay
// process: health, metrics, routing, the enrollment wiring, TLS and the
// refusals of the command line.
#include <gtest/gtest.h>

#include <fstream>

#include "net/http_client.h"
#include "net/websocket_client.h"
#include "relay_harness.h"

namespace zarn::relay_test {
namespace {

using net::HttpRequest;
using net::HttpResponse;
using net::Task;

// Runs one HTTP request to completion; on a failure or a hang the test fails and a
// default-constructed response is returned.
HttpResponse fetch(HttpRequest request) {
  HttpResponse out;
  EXPECT_TRUE(runClient([&]() -> Task<void> {
    auto r = co_await net::httpRequest(request);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    if (r.ok()) {
      out = std::move(*r);
    }
  }));
  return out;
}

// A body implies JSON: the content type is set only when the body is not empty.
HttpRequest req(std::string method, std::string url, std::string body = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  if (!r.body.empty()) {
    r.contentType = "application/json";
  }
  return r;
}

TEST(RelayHttpTest, RoutesHealthMetricsAndEnrollment) {
  TempDir dir;
  RelayProcess relay("127.0.0.1:0", dir.file("data"));
  ASSERT_TRUE(relay.ok());
  // The default base path under which the enrollment and tunnel routes live.
  const std::string base = "/zarn/device-tunnel";
  struct Case {
    const char* name;
    HttpRequest request;
    unsigned status;
    std::string body;  // exact when not empty
  };
  const Case cases[] = {
      {"health", req("GET", relay.httpUrl("/healthz")), 200, "ok\n"},
      {"health by POST", req("POST", relay.httpUrl("/healthz"), "{}"), 405, ""},
      {"unknown path", req("GET", relay.httpUrl("/nothing")), 404, ""},
      {"enrollment by GET", req("GET", relay.httpUrl(base + "/enroll")), 405, ""},
      {"enrollment under another base", req("POST", relay.httpUrl("/other/enroll"), "{}"), 404, ""},
      {"lookup of an unknown provider",
       req("POST", relay.httpUrl(base + "/enroll"), R"({"provider":"nobody","service":"ssh"})"), 404,
       R"({"code":"TUNNEL_INVITATION_UNAVAILABLE"})"},
      {"malformed registration", req("POST", relay.httpUrl(base + "/enroll/provider"), "not json"), 400, ""},
      {"body over 64 KiB", req("POST", relay.httpUrl(base + "/enroll"), std::string(65537, ' ')), 413, ""},
      {"tunnel path without upgrade", req("GET", relay.httpUrl(base + "/connect/v2/session")), 426, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = fetch(c.request);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  HttpResponse metrics = fetch(req("GET", relay.httpUrl("/metrics")));
  EXPECT_EQ(metrics.status, 200u);
  // The counters follow from the cases above, so adding or removing an enrollment case changes
  // these expected values.
  for (const char* line : {"zarn_relay_waiting_sockets 0\n", "zarn_relay_paired_sockets 0\n",
                           "zarn_relay_enrollment_calls_total{outcome=\"refused\"} 2\n",
                           "zarn_relay_refusals_total{code=\"TUNNEL_INVITATION_UNAVAILABLE\"} 1\n"}) {
    EXPECT_NE(metrics.body.find(line), std::string::npos) << line << "\nin:\n" << metrics.body;
  }
  // The relay's log must contain an enrollment event.
  EXPECT_NE(relay.logOnceItHolds("\"event\":\"enrollment\"").find("\"event\":\"enrollment\""),
            std::string::npos);
}

TEST(RelayHttpTest, BasePathIsASetting) {
  TempDir dir;
  // The base path is given with a trailing slash, yet the routes below are expected at
  // /custom/enroll without a doubled slash.
  RelayProcess relay("127.0.0.1:0", dir.file("data"), {"--base-path", "/custom/"});
  ASSERT_TRUE(relay.ok());
  EXPECT_EQ(fetch(req("POST", relay.httpUrl("/custom/enroll"), R"({"provider":"x","service":"ssh"})")).status,
            404u);
  // An unknown path gives 404, so 405 here and 426 below show that the routes exist under /custom.
  EXPECT_EQ(fetch(req("GET", relay.httpUrl("/custom/enroll"))).status, 405u);
  EXPECT_EQ(fetch(req("GET", relay.httpUrl("/custom/connect/v2/session"))).status, 426u);
  // The default relay's tunnel path belongs to the default base only.
  EXPECT_EQ(fetch(req("GET", relay.httpUrl("/zarn/local-http-relay/connect/ssh/v2/session"))).status, 404u);
}

// A certificate for "localhost" from the openssl command, for the TLS listener.
bool makeCertificate(const TempDir& dir) {
  // An EC P-256 key without a passphrase (-nodes), valid for one day, with localhost as both the
  // CN and the subject alternative name; the command's output is discarded.
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "
      "/CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
      dir.file("key.pem") + " -out " + dir.file("cert.pem") + " >/dev/null 2>&1";
  // system returns 0 only when the command ran and succeeded; otherwise the test is skipped.
  return std::system(cmd.c_str()) == 0;
}

TEST(RelayHttpTest, ServesHttpsAndWssWithTheGivenCertificate) {
  TempDir dir;
  if (!makeCertificate(dir)) {
    GTEST_SKIP() << "openssl command not available";
  }
  const std::string data = dir.file("data");
  TestDevice provider = importDevice(data, dir.path(), "prov", {"ssh"}, {});
  RelayProcess relay("127.0.0.1:0", data,
                     {"--tls-cert", dir.file("cert.pem"), "--tls-key", dir.file("key.pem")});
  ASSERT_TRUE(relay.ok());
  const std::string port = relay.address().substr(relay.address().rfind(':') + 1);
  HttpRequest health = req("GET", "https://localhost:" + port + "/healthz");
  // Trusting the self-signed certificate as the CA lets verification succeed for the name
  // localhost.
  health.caFile = dir.file("cert.pem");
  EXPECT_EQ(fetch(health).status, 200u);
  ASSERT_TRUE(runClient([&]() -> Task<void> {
    net::WebSocketOptions options;
    options.authorization = "Bearer " + provider.token;
    options.caFile = dir.file("cert.pem");
    auto ws = co_await net::WebSocketClient::open(
        "wss://localhost:" + port + "/zarn/device-tunnel/connect/v2/session", options);
    EXPECT_TRUE(ws.ok()) << (ws.ok() ? "" : ws.error().message());
    if (ws.ok()) {
      EXPECT_TRUE(
          (co_await (*ws)->write(net::MessageKind::kText, R"({"role":"accept","service":"ssh"})")).ok());
      auto m = co_await (*ws)->read();
      EXPECT_TRUE(m.ok() && m->data == R"({"state":"waiting","peer":"","service":"ssh","sessionId":""})");
    }
    // The certificate names localhost, not the address: verification must refuse it.
    auto wrongName = co_await net::WebSocketClient::open(
        "wss://127.0.0.1:" + port + "/zarn/device-tunnel/connect/v2/session", options);
    EXPECT_FALSE(wrongName.ok());
    if (!wrongName.ok()) {
      const auto* failure = wrongName.error().find<net::WebSocketOpenFailure>();
      // A status of 0 shows that the open failed before any HTTP status came back.
      EXPECT_TRUE(failure != nullptr && failure->status == 0);
    }
  }));
}

TEST(RelayCliTest, RefusesBadInvocations) {
  TempDir dir;
  const std::string data = dir.file("data");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* err;
  };
  const Case cases[] = {
      {"no command", {}, "usage: zarn-relay"},
      {"unknown command", {"frobnicate"}, "unknown command frobnicate"},
      {"plain on a public address", {"serve", "--listen", "0.0.0.0:0", "--data", data}, "loopback"},
      {"listen not an address",
       {"serve", "--listen", "localhost:80", "--data", data},
       "invalid listen address"},
      {"serve without data", {"serve", "--listen", "127.0.0.1:0"}, "--data is required"},
      {"key without certificate",
       {"serve", "--listen", "127.0.0.1:0", "--data", data, "--tls-key", "k"},
       "--tls-cert and --tls-key"},
      {"bad duration",
       {"serve", "--listen", "127.0.0.1:0", "--data", data, "--dial-wait", "soon"},
       "invalid --dial-wait"},
      {"unknown flag",
       {"serve", "--listen", "127.0.0.1:0", "--data", data, "--fast", "1"},
       "unknown flag --fast"},
      {"revoke without device", {"revoke", "--data", data}, "give exactly one device ID"},
      {"revoke unknown data", {"revoke", "--data", data, "dev"}, "no relay data"},
      {"import missing file", {"import-registration", "--data", data, dir.file("none.json")}, "cannot read"},
      {"list without data", {"list"}, "--data is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = runRelayCommand(c.args);
    // Every refusal must exit with 1 and write nothing to standard output, and its error must
    // contain the case's text.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(RelayCliTest, ListShowsImportedDevicesWithoutTokens) {
  TempDir dir;
  const std::string data = dir.file("data");
  TestDevice d = importDevice(data, dir.path(), "prov", {"ssh"}, {});
  CommandResult r = runRelayCommand({"list", "--data", data});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\"prov\""), std::string::npos) << r.out;
  // The token must not appear anywhere in the listing; only its hash was imported.
  EXPECT_EQ(r.out.find(d.token), std::string::npos);
}

}  // namespace
}  // namespace zarn::relay_test
