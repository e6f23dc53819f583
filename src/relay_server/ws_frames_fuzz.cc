// Fuzzes the relay's frame scanner with what a device may send: any input
// yields whole frames within the input and the message limit, then either
// stops for more bytes or refuses; the same bytes cut in two give the same
// frames; re-framing keeps FIN, opcode, length and payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "relay_server/ws_frames.h"

namespace {

using zarn::relay_server::ws::FrameScanner;

constexpr std::size_t kLimit = 65536;

struct Seen {
  std::uint8_t opcode;
  std::uint64_t size;
  bool fin;
  bool operator==(const Seen&) const = default;
};

// Scans `buf` as bytes arriving first up to `cut`, then in full.
std::vector<Seen> scan(std::vector<std::uint8_t>& buf, std::size_t cut, bool& refused) {
  FrameScanner scanner(kLimit);
  std::vector<Seen> seen;
  std::size_t pos = 0;
  std::size_t available = cut;
  refused = false;
  while (pos < buf.size()) {
    const auto step = scanner.next(buf.data() + pos, available - pos);
    if (step.kind == FrameScanner::Step::kError) {
      refused = true;
      break;
    }
    if (step.kind == FrameScanner::Step::kNeedMore) {
      if (available == buf.size()) {
        break;
      }
      available = buf.size();
      continue;
    }
    const auto& h = step.header;
    if (step.frameSize > available - pos || h.payloadSize > kLimit ||
        step.frameSize != h.headerSize + h.payloadSize) {
      std::abort();
    }
    // The rewritten frame starts with the unmasked header the relay would write.
    std::uint8_t* frame = buf.data() + pos;
    const std::size_t shift = zarn::relay_server::ws::reframeInPlace(frame, h);
    std::uint8_t want[zarn::relay_server::ws::kMaxOutHeaderBytes];
    const std::size_t wantSize =
        zarn::relay_server::ws::encodeFrameHeader(want, h.fin, h.opcode, h.payloadSize);
    if (shift + wantSize != h.headerSize || std::memcmp(frame + shift, want, wantSize) != 0) {
      std::abort();
    }
    seen.push_back({h.opcode, h.payloadSize, h.fin});
    pos += step.frameSize;
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  std::vector<std::uint8_t> whole(data, data + size);
  std::vector<std::uint8_t> split(data, data + size);
  bool wholeRefused = false;
  bool splitRefused = false;
  const auto a = scan(whole, size, wholeRefused);
  const auto b = scan(split, data[0] % size, splitRefused);
  if (!(a == b) || wholeRefused != splitRefused || whole != split) {
    std::abort();
  }
  return 0;
}
