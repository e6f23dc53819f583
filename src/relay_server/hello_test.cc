/*
 * Tests the hello parser against a table of accepted and refused texts, and checks the exact
 * compact text of the paired reply.
 */
#include "relay_server/hello.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace zarn::relay_server {
namespace {

TEST(HelloTest, ParsesOnlyStrictHellos) {
  struct Case {
    const char* text;
    bool ok;
    TunnelRole role = TunnelRole::kAccept;
    const char* target = "";
    const char* service = "";
  };
  // Device names of 48 characters pass and 49 fail; maxNames and tooLong sit on either side of
  // that limit.
  const std::string longName(49, 'a');
  const std::string fortyEight(48, 'b');
  // A valid 33-byte hello padded with 1024 spaces gives 1057 bytes: still valid JSON, but over
  // kMaxHelloBytes of 1024.
  const std::string big = R"({"role":"accept","service":"ssh"})" + std::string(1024, ' ');
  const std::string maxNames = R"({"role":"dial","target":")" + fortyEight + R"(","service":"s"})";
  const std::string tooLong = R"({"role":"dial","target":")" + longName + R"(","service":"s"})";
  // The fourth accepted case shows that key order and whitespace around the object do not matter.
  const Case cases[] = {
      {R"({"role":"accept","service":"ssh"})", true, TunnelRole::kAccept, "", "ssh"},
      {R"({"role":"accept","target":"","service":"ssh"})", true, TunnelRole::kAccept, "", "ssh"},
      {R"({"role":"dial","target":"prov-1","service":"ssh"})", true, TunnelRole::kDial, "prov-1", "ssh"},
      {R"( {"service":"web","target":"p","role":"dial"} )", true, TunnelRole::kDial, "p", "web"},
      {maxNames.c_str(), true, TunnelRole::kDial, fortyEight.c_str(), "s"},
      // Refused:
      {R"({"role":"dial","service":"ssh"})", false},                    // dial without target
      {R"({"role":"accept","target":"p","service":"ssh"})", false},     // accept naming a target
      {R"({"role":"listen","service":"ssh"})", false},                  // unknown role
      {R"({"role":"accept"})", false},                                  // no service
      {R"({"role":"accept","service":"SSH"})", false},                  // not a device name
      {R"({"role":"dial","target":"-p","service":"ssh"})", false},      // leading hyphen
      {R"({"role":"dial","target":"p_1","service":"ssh"})", false},     // underscore
      {tooLong.c_str(), false},                                         // 49 characters
      {R"({"role":"accept","service":"ssh","extra":"x"})", false},      // unknown key
      {R"({"role":"accept","service":"ssh","service":"web"})", false},  // repeated key
      {R"({"role":"accept","service":7})", false},                      // wrong type
      {R"({"role":null,"service":"ssh"})", false},                      // null
      {R"({"role":"accept","service":"ssh"} x)", false},                // trailing data
      {R"(["accept","ssh"])", false},                                   // not an object
      {R"({"role":"accept","service":"ssh")", false},                   // truncated
      {"", false},
      {big.c_str(), false},  // over the size limit even though valid JSON
  };
  // SCOPED_TRACE tags any failure with the case text; ASSERT_EQ on ok stops the case, so the value
  // or error is never read from the wrong state.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto hello = parseHello(c.text);
    ASSERT_EQ(hello.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(hello.error().message(), "invalid hello");
      continue;
    }
    EXPECT_EQ(hello->role, c.role);
    EXPECT_EQ(hello->target, c.target);
    EXPECT_EQ(hello->service, c.service);
  }
}

// Empty peer and sessionId are still written as empty strings rather than left out.
TEST(HelloTest, PairedIsCompactWithKeysInOrder) {
  EXPECT_EQ(encodePaired("waiting", "", "ssh", ""),
            R"({"state":"waiting","peer":"","service":"ssh","sessionId":""})");
  EXPECT_EQ(encodePaired("paired", "prov", "ssh", "ab12"),
            R"({"state":"paired","peer":"prov","service":"ssh","sessionId":"ab12"})");
}

}  // namespace
}  // namespace zarn::relay_server
