#include "profile/loopback.h"

#include <gtest/gtest.h>

namespace zarn::profile {
namespace {

TEST(LoopbackTest, NormalisesOrRefuses) {
  const std::string kSplit = "address must be loopback-host:port";
  const std::string kNotLoopback = "only explicit loopback addresses are supported";
  const std::string kPort = "invalid TCP port";
  struct Case {
    std::string in;
    std::string out;  // normalised address, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"localhost:22", "127.0.0.1:22", true},
      {"localhost:ssh", "127.0.0.1:22", true},
      {"[::1]:22", "[::1]:22", true},
      {"[::1]:ssh", "[::1]:22", true},
      {"127.1.2.3:80", "127.1.2.3:80", true},
      {"127.0.0.1:0080", "127.0.0.1:80", true},
      {"127.0.0.1:65535", "127.0.0.1:65535", true},
      {"[::ffff:127.0.0.1]:22", "[::ffff:127.0.0.1]:22", true},
      {"[0:0:0:0:0:0:0:1]:22", "[0:0:0:0:0:0:0:1]:22", true},
      {"127.0.0.1", kSplit, false},
      {"[::1]", kSplit, false},
      {"::1:22", kSplit, false},
      {"[::1]x:22", kSplit, false},
      {"[::1]:22:1", kSplit, false},
      {"a]:22", kSplit, false},
      {"[127.0.0.1:22", kSplit, false},
      {"", kSplit, false},
      {"example:22", kNotLoopback, false},
      {"LOCALHOST:22", kNotLoopback, false},
      {"localhost.:22", kNotLoopback, false},
      {"10.0.0.1:22", kNotLoopback, false},
      {"0.0.0.0:22", kNotLoopback, false},
      {"[::]:22", kNotLoopback, false},
      {"[::ffff:10.0.0.1]:22", kNotLoopback, false},
      {"[::127.0.0.1]:22", kNotLoopback, false},
      {"[fe80::1%lo]:22", kNotLoopback, false},
      {"[::1%lo]:22", kNotLoopback, false},
      {"127.0.0.01:22", kNotLoopback, false},
      {"127.1:22", kNotLoopback, false},
      {":22", kNotLoopback, false},
      {"127.0.0.1:0", kPort, false},
      {"127.0.0.1:65536", kPort, false},
      {"127.0.0.1:99999999999999999999", kPort, false},
      {"127.0.0.1:", kPort, false},
      {"127.0.0.1:-1", kPort, false},
      {"127.0.0.1:+22", kPort, false},
      {"127.0.0.1:no-such-service", kPort, false},
      {"127.0.0.1:domain", "127.0.0.1:53", true},
      {std::string("127.0.0.1:ssh\0x", 15), kPort, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = loopback(c.in);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(r.error().message(), c.out);
    }
  }
}

}  // namespace
}  // namespace zarn::profile
