#include "base/random.h"

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(RandomTest, FillsEveryByteOfLargeAndSmallBuffers) {
  // A buffer beyond getrandom's single-call limit (32 MiB) exercises the
  // partial-read loop; zero bytes left at its end would show an early stop.
  Bytes big(33 * 1024 * 1024, 0);
  randomFill(big.data(), big.size());
  std::size_t zerosAtEnd = 0;
  for (std::size_t i = big.size() - 1024; i < big.size(); ++i) {
    zerosAtEnd += big[i] == 0 ? 1u : 0u;
  }
  EXPECT_LT(zerosAtEnd, 64u);  // about 4 expected from 1024 random bytes

  const Bytes a = randomBytes(32);
  const Bytes b = randomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_NE(randomU64(), randomU64());
  EXPECT_TRUE(randomBytes(0).empty());
}

}  // namespace
}  // namespace zarn
