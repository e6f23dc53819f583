/*
 * Tests the Error value, the Result and Status wrappers and the ZARN_TRY and ZARN_ASSIGN macros.
 * Errors are built with withPayload, wrap, replaceText and fromErrno. The tests check that the
 * visible message builds up by prefixing, while typed payloads and system codes stay reachable
 * through every layer of causes. quarterOfPositive chains both macros, so a table of inputs can
 * show which step's error is the one returned.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zarn {
namespace {

// A payload type that exists only for these tests; find<RelayRefusal> locates it by its type, not
// by its text.
struct RelayRefusal {
  int status = 0;
};

TEST(ErrorTest, WrapKeepsCauseRecognisableThroughSeveralLayers) {
  const Error root = Error::withPayload("refused", RelayRefusal{401});
  // Each wrap prefixes the cause's message, so after two layers the text reads "registration
  // recovery failed: " + "enroll: " + "refused".
  const Error once = Error::wrap("enroll: ", root);
  const Error twice = Error::wrap("registration recovery failed: ", once);

  EXPECT_EQ(twice.message(), "registration recovery failed: enroll: refused");
  ASSERT_NE(twice.find<RelayRefusal>(), nullptr);
  EXPECT_EQ(twice.find<RelayRefusal>()->status, 401);
  EXPECT_FALSE(twice.isCancelled());
  ASSERT_TRUE(twice.cause().has_value());
  // cause() gives only the directly wrapped layer, here "once", not the innermost error.
  EXPECT_EQ(twice.cause()->message(), "enroll: refused");
  EXPECT_FALSE(root.cause().has_value());
}

TEST(ErrorTest, FindSearchesByTypeAlongTheChain) {
  const Error refusal = Error::withPayload("refused", RelayRefusal{500});
  // replaceText drops "c: refused" from the visible text, so the outer wrap yields "a: b", yet the
  // 500 payload three layers down is still found.
  const Error chain = Error::wrap("a: ", Error::replaceText("b", Error::wrap("c: ", refusal)));
  EXPECT_EQ(chain.message(), "a: b");
  ASSERT_TRUE(chain.is<RelayRefusal>());
  EXPECT_EQ(chain.find<RelayRefusal>()->status, 500);
  // A payload type that appears nowhere on the chain yields nullptr, not a failure.
  EXPECT_EQ(chain.find<Cancelled>(), nullptr);
  EXPECT_EQ(chain.find<SystemError>(), nullptr);
}

TEST(ErrorTest, ReplaceTextHidesCauseTextButKeepsIt) {
  const Error cancelled = Error::withPayload("context canceled", Cancelled{true});
  const Error replaced = Error::replaceText("HOST_SERVICE_UNAVAILABLE", cancelled);
  EXPECT_EQ(replaced.message(), "HOST_SERVICE_UNAVAILABLE");
  // isCancelled still sees the Cancelled payload beneath the replaced text.
  EXPECT_TRUE(replaced.isCancelled());
  EXPECT_TRUE(replaced.find<Cancelled>()->deadlineExceeded);
}

TEST(ErrorTest, FromErrnoUsesSystemTextAndCode) {
  const Error plain = Error::fromErrno(ENOENT);
  EXPECT_EQ(plain.message(), std::strerror(ENOENT));
  EXPECT_EQ(plain.systemCode(), ENOENT);

  const Error prefixed = Error::wrap("load: ", Error::fromErrno("open x: ", EACCES));
  EXPECT_EQ(prefixed.message(), std::string("load: open x: ") + std::strerror(EACCES));
  // The outer wrap has no code of its own, yet systemCode reports EACCES from the inner layer; an
  // Error without any errno payload reports 0.
  EXPECT_EQ(prefixed.systemCode(), EACCES);
  EXPECT_EQ(Error("no payload").systemCode(), 0);
}

TEST(ErrorTest, CopiesShareTheSameImmutableValue) {
  const Error a = Error::withPayload("a", RelayRefusal{1});
  const Error b = a;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(b.message(), "a");
  // Equal addresses show that the copy refers to the same payload object and does not hold a
  // duplicate.
  EXPECT_EQ(b.find<RelayRefusal>(), a.find<RelayRefusal>());
}

// Fails on odd input with a message naming the value; for example half(3) gives "odd: 3" and
// half(8) gives 4.
Result<int> half(int v) {
  if (v % 2 != 0) {
    return Error("odd: " + std::to_string(v));
  }
  return v / 2;
}

Status checkPositive(int v) {
  if (v <= 0) {
    return Error("not positive");
  }
  return okStatus();
}

Result<int> quarterOfPositive(int v) {
  // Each macro returns the first failing step's error at once. With input 6: checkPositive passes,
  // half(6) gives 3, and half(3) fails with "odd: 3". With input 8: 8, then 4, then 2.
  ZARN_TRY(checkPositive(v));
  ZARN_ASSIGN(int h, half(v));
  ZARN_ASSIGN(const int q, half(h));
  return q;
}

TEST(ErrorTest, ResultMacrosPropagateTheFirstError) {
  struct Case {
    int input;
    bool ok;
    int value;
    const char* message;
  };
  const Case cases[] = {
      {8, true, 2, ""},
      {-4, false, 0, "not positive"},
      {6, false, 0, "odd: 3"},
      {3, false, 0, "odd: 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const Result<int> r = quarterOfPositive(c.input);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.value);
    } else {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(ErrorTest, ResultHoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(7);
  ASSERT_TRUE(r);
  // value() on an rvalue Result moves the unique_ptr out, so Result works with move-only types.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 7);

  Status failed = Error("x");
  // A Status that holds an error converts to false.
  EXPECT_FALSE(failed);
  EXPECT_EQ(std::move(failed).error().message(), "x");
}

}  // namespace
}  // namespace zarn
