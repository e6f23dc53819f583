#include "relay/serve.h"

#include <atomic>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay/scripted_relay_for_test.h"

namespace zarn::relay {
namespace {

using testing::ScriptedConnection;
using testing::ScriptedRelay;

constexpr char kReconnecting[] = "; reconnecting in ";

// Collects serve's error lines and ends the context once `stopAfter`
// reconnect lines have arrived. Written on serve's own thread only.
class ErrorLines : public std::streambuf {
 public:
  ErrorLines(Context ctx, int stopAfter) : ctx_(std::move(ctx)), stopAfter_(stopAfter) {}
  const std::vector<std::string>& lines() const { return lines_; }

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) {
      return traits_type::not_eof(c);
    }
    if (c != '\n') {
      current_ += static_cast<char>(c);
      return c;
    }
    lines_.push_back(current_);
    if (current_.find(kReconnecting) != std::string::npos && ++reconnects_ == stopAfter_) {
      ctx_.cancel();
    }
    current_.clear();
    return c;
  }

 private:
  Context ctx_;
  int stopAfter_;
  int reconnects_ = 0;
  std::string current_;
  std::vector<std::string> lines_;
};

profile::Config providerConfig(const std::string& relay) {
  profile::Config config;
  config.id = "provider-a";
  config.relay = relay;
  config.token = "tok-1";
  profile::Service web;
  web.target = "127.0.0.1:9";
  web.allow = {"friend"};
  config.services["web"] = web;
  return config;
}

TEST(ServeTest, NeedsAService) {
  profile::Config config = providerConfig("http://127.0.0.1:1");
  config.services.clear();
  std::ostringstream out, err;
  Status served = serve(Context::background(), config, out, err);
  ASSERT_FALSE(served.ok());
  EXPECT_EQ(served.error().message(), kNoServicesText);
  EXPECT_EQ(out.str(), "");
}

// Sockets 1-5 are refused, socket 6 is paired with a caller that is neither
// allowed nor invited, the rest are refused again: the delays double to a
// cap of 8 s and start over after the pairing, and the stranger is turned
// away before any handshake.
TEST(ServeTest, ReconnectDelaysDoubleToTheCapAndRestartAfterAPairing) {
  std::atomic<int> sockets = 0;
  ScriptedRelay relay([&](ScriptedConnection& conn) {
    if (++sockets != 6) {
      conn.refuse(503, "");
      return;
    }
    conn.accept();
    conn.read();  // Hello
    conn.write(net::MessageKind::kText,
               R"({"state":"paired","peer":"stranger","service":"web","sessionId":"s-1"})");
    while (conn.read()) {
    }
  });
  const Context ctx = Context::background().withTimeout(std::chrono::seconds(60));
  ErrorLines lines(ctx, 8);
  std::ostream err(&lines);
  std::ostringstream out;
  ServeSettings settings;
  settings.reconnectSecondForTest = std::chrono::milliseconds(1);

  Status served = serve(ctx, providerConfig(relay.baseUrl()), out, err, settings);
  ASSERT_TRUE(served.ok()) << served.error().message();
  EXPECT_EQ(out.str(), "serving device=provider-a services=1\n");

  std::vector<std::string> delays;
  int denied = 0;
  for (const std::string& line : lines.lines()) {
    if (line == kPeerDeniedText) {
      ++denied;
      continue;
    }
    const std::size_t at = line.find(kReconnecting);
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_GT(at, 0u) << "the relay's refusal comes first: " << line;
    delays.push_back(line.substr(at + sizeof(kReconnecting) - 1));
  }
  EXPECT_EQ(denied, 1);
  EXPECT_EQ(delays, (std::vector<std::string>{"1s", "2s", "4s", "8s", "8s", "1s", "2s", "4s"}));
}

}  // namespace
}  // namespace zarn::relay
