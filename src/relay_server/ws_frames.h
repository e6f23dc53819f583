// WebSocket frames as the relay's tunnel sockets see them: frames from devices
// (always masked) are parsed and unmasked in place, and re-framed unmasked for
// the other device without copying their payload. Pure functions and a small
// per-socket scanner; no I/O. A FrameScanner belongs to one socket's reader
// and is not thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zarn::relay_server::ws {

inline constexpr std::uint8_t kContinuation = 0x0;
inline constexpr std::uint8_t kText = 0x1;
inline constexpr std::uint8_t kBinary = 0x2;
inline constexpr std::uint8_t kClose = 0x8;
inline constexpr std::uint8_t kPing = 0x9;
inline constexpr std::uint8_t kPong = 0xA;

// The longest header: two bytes, an eight-byte length and a four-byte mask.
inline constexpr std::size_t kMaxHeaderBytes = 14;
// The longest header the relay writes (its frames are never masked).
inline constexpr std::size_t kMaxOutHeaderBytes = 10;
inline constexpr std::size_t kMaxControlPayload = 125;

// Close codes the relay sends on frame errors.
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseTooBig = 1009;

enum class FrameError {
  kNone,
  kReservedBits,       // RSV1-3 set: no extension was negotiated
  kUnknownOpcode,      // opcodes 3-7 and 11-15
  kFragmentedControl,  // a control frame without FIN
  kControlTooLong,     // a control frame over 125 bytes
  kUnmasked,           // a frame from a device that is not masked
  kBadLength,          // a length not in its shortest form, or with the top bit set
  kTooLarge,           // a message over the message limit
  kBadContinuation,    // a continuation outside a message, or a new message inside one
};

// The close code that answers `e`.
std::uint16_t closeCodeFor(FrameError e);

struct FrameHeader {
  bool fin = false;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::array<std::uint8_t, 4> mask{};
  std::uint64_t payloadSize = 0;
  std::size_t headerSize = 0;  // bytes before the payload, mask included
};

struct ParsedHeader {
  enum Kind { kNeedMore, kHeader, kError };
  Kind kind = kNeedMore;
  FrameHeader header;
  FrameError error = FrameError::kNone;
};

// Parses the frame header at the start of `data`, checking what a single
// header can show: reserved bits, opcode, control frame rules, the mask a
// device must set, the shortest length form, and a payload of at most
// `maxPayload` bytes. kNeedMore when `size` bytes do not hold the header yet.
ParsedHeader parseFrameHeader(const std::uint8_t* data, std::size_t size, std::size_t maxPayload);

// XORs `size` bytes with `mask`, as if they started `offset` bytes into the
// payload, eight bytes at a time. Masking and unmasking are the same step.
void applyMask(std::uint8_t* data, std::size_t size, std::array<std::uint8_t, 4> mask,
               std::size_t offset = 0);

// Writes the unmasked header of a frame with `payloadSize` bytes to `out`
// (room for kMaxOutHeaderBytes); returns its length.
std::size_t encodeFrameHeader(std::uint8_t* out, bool fin, std::uint8_t opcode, std::uint64_t payloadSize);

// Walks the frames a device sends, one complete frame at a time, and adds the
// rules that span frames: continuations only inside a message, no new data
// message inside one, and at most `maxMessage` bytes per message.
class FrameScanner {
 public:
  struct Step {
    enum Kind { kNeedMore, kFrame, kError };
    Kind kind = kNeedMore;
    FrameHeader header;
    // kFrame: the whole frame's length; kNeedMore: the bytes the next frame
    // needs in all, or 0 while its header is incomplete.
    std::size_t frameSize = 0;
    // For data frames: the opcode of the message the frame belongs to (text
    // or binary, also for continuations).
    std::uint8_t messageOpcode = 0;
    FrameError error = FrameError::kNone;
  };

  explicit FrameScanner(std::size_t maxMessage) : maxMessage_(maxMessage) {}

  // The next frame at the start of `data`. On kFrame its payload, which
  // starts header.headerSize bytes in, has been unmasked in place. After
  // kError the stream cannot be resynchronised; stop scanning.
  Step next(std::uint8_t* data, std::size_t size);

  // Whether a data message has started and not yet ended.
  bool inMessage() const { return inMessage_; }

 private:
  std::size_t maxMessage_;
  bool inMessage_ = false;
  std::uint8_t messageOpcode_ = 0;
  std::uint64_t messageSize_ = 0;
};

// The close code a close frame's payload carries: 0 for an empty payload,
// -1 for one that breaks the rules (a single byte, or a code that may not be
// sent). The reason text after the code is not looked at.
int closeCodeOf(const std::uint8_t* payload, std::size_t size);

// Rewrites the complete, already unmasked frame at `frame` (as FrameScanner
// returned it) into an unmasked frame with the same FIN, opcode and payload,
// in place: the result ends where the input frame ended and starts
// kMaskBytes later. Returns the offset of the rewritten frame from `frame`.
inline constexpr std::size_t kMaskBytes = 4;
std::size_t reframeInPlace(std::uint8_t* frame, const FrameHeader& header);

}  // namespace zarn::relay_server::ws
