#include "relay_server/ws_frames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zarn::relay_server::ws {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kLimit = 65536;
constexpr std::array<std::uint8_t, 4> kMask{0x37, 0xfa, 0x21, 0x3d};

Bytes payloadOf(std::size_t size) {
  Bytes p(size);
  for (std::size_t i = 0; i < size; ++i) {
    p[i] = static_cast<std::uint8_t>(i * 131 + 7);
  }
  return p;
}

// A frame as a device sends it: the shortest length form, masked with kMask.
Bytes deviceFrame(bool fin, std::uint8_t opcode, const Bytes& payload) {
  Bytes f(kMaxOutHeaderBytes);
  f.resize(encodeFrameHeader(f.data(), fin, opcode, payload.size()));
  f[1] |= 0x80;
  f.insert(f.end(), kMask.begin(), kMask.end());
  const std::size_t at = f.size();
  f.insert(f.end(), payload.begin(), payload.end());
  applyMask(f.data() + at, payload.size(), kMask);
  return f;
}

// The same frame as the relay must send it on: unmasked.
Bytes relayFrame(bool fin, std::uint8_t opcode, const Bytes& payload) {
  Bytes f(kMaxOutHeaderBytes);
  f.resize(encodeFrameHeader(f.data(), fin, opcode, payload.size()));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

TEST(WsFramesTest, LengthFormsAtTheirBoundariesUnmaskAndReframe) {
  struct Case {
    std::size_t size;
    std::size_t headerSize;
  };
  for (const Case& c :
       {Case{0, 6}, Case{1, 6}, Case{125, 6}, Case{126, 8}, Case{65535, 8}, Case{65536, 14}}) {
    SCOPED_TRACE(c.size);
    const Bytes payload = payloadOf(c.size);
    Bytes frame = deviceFrame(true, kBinary, payload);
    ASSERT_EQ(frame.size(), c.headerSize + c.size);
    FrameScanner scanner(kLimit);
    const auto step = scanner.next(frame.data(), frame.size());
    ASSERT_EQ(step.kind, FrameScanner::Step::kFrame);
    EXPECT_EQ(step.frameSize, frame.size());
    EXPECT_EQ(step.header.headerSize, c.headerSize);
    EXPECT_EQ(step.messageOpcode, kBinary);
    EXPECT_TRUE(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(c.headerSize), frame.end()) == payload);
    const std::size_t shift = reframeInPlace(frame.data(), step.header);
    EXPECT_TRUE(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(shift), frame.end()) ==
                relayFrame(true, kBinary, payload));
    EXPECT_FALSE(scanner.inMessage());
  }
}

TEST(WsFramesTest, RefusesBadHeaders) {
  const auto withByte = [](Bytes f, std::size_t at, std::uint8_t value) {
    f[at] = value;
    return f;
  };
  const Bytes small = deviceFrame(true, kBinary, payloadOf(10));
  // A 16-bit length form holding 100, and a 64-bit form holding 1000 and one with its top bit set.
  const Bytes short16{0x82, 0xfe, 0x00, 100, 1, 2, 3, 4};
  const Bytes short64{0x82, 0xff, 0, 0, 0, 0, 0, 0, 0x03, 0xe8, 1, 2, 3, 4};
  const Bytes top64{0x82, 0xff, 0x80, 0, 0, 0, 0, 1, 0, 0, 1, 2, 3, 4};
  const Bytes over{0x82, 0xff, 0, 0, 0, 0, 0, 1, 0, 1, 1, 2, 3, 4};  // 65537
  struct Case {
    const char* name;
    Bytes frame;
    FrameError error;
  };
  const std::vector<Case> cases{
      {"unmasked", withByte(small, 1, 10), FrameError::kUnmasked},
      {"rsv1", withByte(small, 0, 0xc2), FrameError::kReservedBits},
      {"rsv3", withByte(small, 0, 0x92), FrameError::kReservedBits},
      {"opcode 3", withByte(small, 0, 0x83), FrameError::kUnknownOpcode},
      {"opcode 11", withByte(small, 0, 0x8b), FrameError::kUnknownOpcode},
      {"ping without fin", withByte(small, 0, 0x09), FrameError::kFragmentedControl},
      {"ping of 126", deviceFrame(true, kPing, payloadOf(126)), FrameError::kControlTooLong},
      {"short 16-bit form", short16, FrameError::kBadLength},
      {"short 64-bit form", short64, FrameError::kBadLength},
      {"top bit set", top64, FrameError::kBadLength},
      {"over the limit", over, FrameError::kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes frame = c.frame;
    FrameScanner scanner(kLimit);
    const auto step = scanner.next(frame.data(), frame.size());
    ASSERT_EQ(step.kind, FrameScanner::Step::kError);
    EXPECT_EQ(step.error, c.error);
  }
  EXPECT_EQ(closeCodeFor(FrameError::kTooLarge), 1009);
  EXPECT_EQ(closeCodeFor(FrameError::kUnmasked), 1002);
}

TEST(WsFramesTest, FragmentedMessagesWithControlFramesBetween) {
  struct Case {
    const char* name;
    std::vector<Bytes> frames;
    // Per frame: the opcode of the message it belongs to (0 for control), or
    // the error the last frame ends with.
    std::vector<std::uint8_t> messageOpcodes;
    FrameError error;
  };
  const Bytes part = payloadOf(30000);
  const std::vector<Case> cases{
      {"binary in three parts around a ping and a pong",
       {deviceFrame(false, kBinary, part), deviceFrame(true, kPing, payloadOf(5)),
        deviceFrame(false, kContinuation, part), deviceFrame(true, kPong, {}),
        deviceFrame(true, kContinuation, payloadOf(5536))},
       {kBinary, 0, kBinary, 0, kBinary},
       FrameError::kNone},
      {"text then binary",
       {deviceFrame(true, kText, part), deviceFrame(true, kBinary, part)},
       {kText, kBinary},
       FrameError::kNone},
      {"continuation first", {deviceFrame(true, kContinuation, part)}, {}, FrameError::kBadContinuation},
      {"new message inside one",
       {deviceFrame(false, kBinary, part), deviceFrame(true, kBinary, part)},
       {kBinary},
       FrameError::kBadContinuation},
      {"parts over the limit",
       {deviceFrame(false, kBinary, part), deviceFrame(false, kContinuation, part),
        deviceFrame(true, kContinuation, payloadOf(5537))},
       {kBinary, kBinary},
       FrameError::kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameScanner scanner(kLimit);
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      Bytes frame = c.frames[i];
      const auto step = scanner.next(frame.data(), frame.size());
      if (i < c.messageOpcodes.size()) {
        ASSERT_EQ(step.kind, FrameScanner::Step::kFrame) << "frame " << i;
        if (c.messageOpcodes[i] != 0) {
          EXPECT_EQ(step.messageOpcode, c.messageOpcodes[i]) << "frame " << i;
        }
      } else {
        ASSERT_EQ(step.kind, FrameScanner::Step::kError) << "frame " << i;
        EXPECT_EQ(step.error, c.error);
      }
    }
    if (c.error == FrameError::kNone) {
      EXPECT_FALSE(scanner.inMessage());
    }
  }
}

// Frames cut at every byte: the scanner asks for more until a frame is whole,
// names the full size once the header is known, and yields the same payloads.
TEST(WsFramesTest, FramesSplitAcrossReads) {
  const Bytes stream =
      concat({deviceFrame(false, kBinary, payloadOf(300)), deviceFrame(true, kPing, payloadOf(3)),
              deviceFrame(true, kContinuation, payloadOf(70)), deviceFrame(true, kBinary, payloadOf(0)),
              deviceFrame(true, kClose, {0x03, 0xe8})});
  const std::vector<std::pair<std::uint8_t, std::size_t>> want{
      {kBinary, 300}, {kPing, 3}, {kContinuation, 70}, {kBinary, 0}, {kClose, 2}};
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    Bytes buf = stream;
    FrameScanner scanner(kLimit);
    std::size_t pos = 0;
    std::size_t available = cut;
    std::vector<std::pair<std::uint8_t, std::size_t>> got;
    while (pos < stream.size()) {
      const auto step = scanner.next(buf.data() + pos, available - pos);
      ASSERT_NE(step.kind, FrameScanner::Step::kError);
      if (step.kind == FrameScanner::Step::kNeedMore) {
        ASSERT_LT(available, stream.size());
        if (step.frameSize != 0) {
          EXPECT_GT(step.frameSize, available - pos);
        }
        available = stream.size();  // the rest arrives
        continue;
      }
      got.emplace_back(step.header.opcode, static_cast<std::size_t>(step.header.payloadSize));
      const std::size_t expectedSize = static_cast<std::size_t>(step.header.payloadSize);
      const Bytes payload(buf.begin() + static_cast<std::ptrdiff_t>(pos + step.header.headerSize),
                          buf.begin() + static_cast<std::ptrdiff_t>(pos + step.frameSize));
      EXPECT_TRUE(payload == (step.header.opcode == kClose ? Bytes{0x03, 0xe8} : payloadOf(expectedSize)));
      pos += step.frameSize;
    }
    EXPECT_EQ(got, want);
  }
}

TEST(WsFramesTest, MaskMatchesBytewiseAtAnyOffsetAndLength) {
  for (std::size_t size : {0u, 1u, 7u, 8u, 9u, 31u, 32u, 33u, 65u, 1000u}) {
    for (std::size_t offset = 0; offset < 4; ++offset) {
      SCOPED_TRACE(std::to_string(size) + " bytes at offset " + std::to_string(offset));
      Bytes data = payloadOf(size);
      Bytes want = data;
      for (std::size_t i = 0; i < size; ++i) {
        want[i] ^= kMask[(offset + i) % 4];
      }
      applyMask(data.data(), size, kMask, offset);
      EXPECT_TRUE(data == want);
    }
  }
}

TEST(WsFramesTest, CloseCodes) {
  struct Case {
    Bytes payload;
    int code;
  };
  for (const auto& c : {Case{{}, 0}, Case{{0x03}, -1}, Case{{0x03, 0xe8}, 1000},
                        Case{{0x03, 0xf1, 'x'}, 1009}, Case{{0x03, 0xed}, -1}, Case{{0x03, 0xee}, -1},
                        Case{{0x0b, 0xb8}, 3000}, Case{{0x13, 0x88}, -1}, Case{{0x03, 0xe7}, -1}}) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(closeCodeOf(c.payload.data(), c.payload.size()), c.code);
  }
}

}  // namespace
}  // namespace zarn::relay_server::ws
