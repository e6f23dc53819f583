/*
 * Parses and checks device WebSocket frame headers, unmasks payloads in place with a
 * word-at-a-time XOR, writes unmasked relay headers, and follows fragmented messages across
 * frames. FrameScanner::next calls parseFrameHeader with the message limit, then checks
 * continuation order and the message total, and changes its state and unmasks only once the whole
 * frame is buffered. reframeInPlace then turns that frame into an outgoing one by dropping the
 * four mask bytes, and closeCodeOf checks close payloads.
 */
#include "relay_server/ws_frames.h"

#include <cstring>

namespace zarn::relay_server::ws {

namespace {

// Opcodes 8 to 15 have bit 3 set; those are the control frames.
bool isControl(std::uint8_t opcode) { return (opcode & 0x8) != 0; }

// Known opcodes are 0 to 2 and 8 to 10.
bool isKnownOpcode(std::uint8_t opcode) { return opcode <= kBinary || (opcode >= kClose && opcode <= kPong); }

}  // namespace

std::uint16_t closeCodeFor(FrameError e) {
  // Every error but kTooLarge, kNone included, answers with 1002.
  return e == FrameError::kTooLarge ? kCloseTooBig : kCloseProtocolError;
}

ParsedHeader parseFrameHeader(const std::uint8_t* data, std::size_t size, std::size_t maxPayload) {
  ParsedHeader out;
  // Fewer than two bytes: kNeedMore with default fields.
  if (size < 2) {
    return out;
  }
  const auto fail = [&out](FrameError e) {
    out.kind = ParsedHeader::kError;
    out.error = e;
    return out;
  };
  FrameHeader& h = out.header;
  h.fin = (data[0] & 0x80) != 0;
  h.opcode = data[0] & 0x0f;
  h.masked = (data[1] & 0x80) != 0;
  if ((data[0] & 0x70) != 0) {
    return fail(FrameError::kReservedBits);
  }
  if (!isKnownOpcode(h.opcode)) {
    return fail(FrameError::kUnknownOpcode);
  }
  const std::uint8_t code = data[1] & 0x7f;
  if (isControl(h.opcode)) {
    if (!h.fin) {
      return fail(FrameError::kFragmentedControl);
    }
    // Checked on the 7-bit length code, so the extended forms 126 and 127 are also refused for
    // control frames.
    if (code > kMaxControlPayload) {
      return fail(FrameError::kControlTooLong);
    }
  }
  if (!h.masked) {
    return fail(FrameError::kUnmasked);
  }
  std::size_t pos = 2;
  if (code == 126) {
    if (size < 4) {
      return out;
    }
    h.payloadSize = (static_cast<std::uint64_t>(data[2]) << 8) | data[3];
    // A 16-bit length under 126 would fit the 7-bit form. Example: code 126 followed by 0x00 0x7D
    // (125) is kBadLength.
    if (h.payloadSize < 126) {
      return fail(FrameError::kBadLength);
    }
    pos = 4;
  } else if (code == 127) {
    if (size < 10) {
      return out;
    }
    std::uint64_t n = 0;
    for (std::size_t i = 2; i < 10; ++i) {
      n = (n << 8) | data[i];
    }
    // The 64-bit form must carry at least 65536, or the 16-bit form would do, and its top bit must
    // be clear.
    if (n < 65536 || (n >> 63) != 0) {
      return fail(FrameError::kBadLength);
    }
    h.payloadSize = n;
    pos = 10;
  } else {
    h.payloadSize = code;
  }
  // Checked before the mask bytes arrive, so an oversized frame fails as soon as its length is
  // readable.
  if (h.payloadSize > maxPayload) {
    return fail(FrameError::kTooLarge);
  }
  // The length is known but the mask is not yet buffered: kNeedMore, with headerSize still 0.
  if (size < pos + kMaskBytes) {
    return out;
  }
  std::memcpy(h.mask.data(), data + pos, kMaskBytes);
  h.headerSize = pos + kMaskBytes;
  out.kind = ParsedHeader::kHeader;
  return out;
}

void applyMask(std::uint8_t* data, std::size_t size, std::array<std::uint8_t, 4> mask, std::size_t offset) {
  // The key as it lines up with data[0], repeated over eight bytes.
  std::array<std::uint8_t, 8> rotated{};
  for (std::size_t i = 0; i < rotated.size(); ++i) {
    // Example: offset 1 and mask m0 m1 m2 m3 give m1 m2 m3 m0 m1 m2 m3 m0. The bytes are loaded in
    // memory order, so the XOR works on either byte order.
    rotated[i] = mask[(offset + i) % 4];
  }
  std::uint64_t key;
  std::memcpy(&key, rotated.data(), sizeof key);
  std::size_t i = 0;
  for (; i + 32 <= size; i += 32) {
    std::uint64_t w[4];
    // memcpy lets unaligned buffers be read as words.
    std::memcpy(w, data + i, sizeof w);
    w[0] ^= key;
    w[1] ^= key;
    w[2] ^= key;
    w[3] ^= key;
    std::memcpy(data + i, w, sizeof w);
  }
  for (; i + 8 <= size; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, data + i, sizeof w);
    w ^= key;
    std::memcpy(data + i, &w, sizeof w);
  }
  for (; i < size; ++i) {
    // i is a multiple of 8 when this loop starts, so i % 8 picks the same key byte the word loops
    // used.
    data[i] ^= rotated[i % 8];
  }
}

std::size_t encodeFrameHeader(std::uint8_t* out, bool fin, std::uint8_t opcode, std::uint64_t payloadSize) {
  out[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | (opcode & 0x0f));
  // Shortest length form. Example: 300 (0x012C) gives 126, 0x01, 0x2C and returns 4. The mask bit
  // is never set.
  if (payloadSize < 126) {
    out[1] = static_cast<std::uint8_t>(payloadSize);
    return 2;
  }
  if (payloadSize <= 0xffff) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(payloadSize >> 8);
    out[3] = static_cast<std::uint8_t>(payloadSize);
    return 4;
  }
  out[1] = 127;
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 + i] = static_cast<std::uint8_t>(payloadSize >> (56 - 8 * i));
  }
  return 10;
}

FrameScanner::Step FrameScanner::next(std::uint8_t* data, std::size_t size) {
  Step step;
  // No single frame may exceed the message limit either, which also bounds
  // what a caller must buffer to see a whole frame.
  const ParsedHeader parsed = parseFrameHeader(data, size, maxMessage_);
  if (parsed.kind == ParsedHeader::kError) {
    step.kind = Step::kError;
    step.error = parsed.error;
    return step;
  }
  if (parsed.kind == ParsedHeader::kNeedMore) {
    return step;
  }
  const FrameHeader& h = parsed.header;
  step.header = h;
  const std::size_t frameSize = h.headerSize + static_cast<std::size_t>(h.payloadSize);
  if (!isControl(h.opcode)) {
    const bool continuation = h.opcode == kContinuation;
    // A continuation is accepted only inside a message, and a new text or binary frame only
    // outside one.
    if (continuation != inMessage_) {
      step.kind = Step::kError;
      step.error = FrameError::kBadContinuation;
      return step;
    }
    // Example: limit 100, a first frame of 60 bytes without FIN, then a continuation of 50: the
    // total is 110, so kTooLarge.
    const std::uint64_t total = (continuation ? messageSize_ : 0) + h.payloadSize;
    if (total > maxMessage_) {
      step.kind = Step::kError;
      step.error = FrameError::kTooLarge;
      return step;
    }
    // No state is changed until the whole frame is buffered, so calling again with more bytes
    // parses the same frame without counting it twice.
    if (size < frameSize) {
      step.frameSize = frameSize;
      return step;
    }
    if (!continuation) {
      messageOpcode_ = h.opcode;
    }
    messageSize_ = total;
    inMessage_ = !h.fin;
    step.messageOpcode = messageOpcode_;
  } else if (size < frameSize) {
    step.frameSize = frameSize;
    return step;
  }
  // The caller must move past frameSize bytes before the next call; scanning the same bytes again
  // would XOR the payload back.
  applyMask(data + h.headerSize, static_cast<std::size_t>(h.payloadSize), h.mask);
  step.kind = Step::kFrame;
  step.frameSize = frameSize;
  return step;
}

int closeCodeOf(const std::uint8_t* payload, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  if (size == 1) {
    // One byte cannot hold the two-byte code.
    return -1;
  }
  const int code = (payload[0] << 8) | payload[1];
  // Example: 1005 and 1014 to 2999 give -1, as do codes under 1000; 3000 to 4999 are accepted.
  const bool defined = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013);
  return defined || (code >= 3000 && code <= 4999) ? code : -1;
}

std::size_t reframeInPlace(std::uint8_t* frame, const FrameHeader& header) {
  // Example: a 6-byte header (2 bytes plus mask) keeps 2 bytes, moved 4 forward so they end where
  // the payload starts.
  const std::size_t outHeader = header.headerSize - kMaskBytes;
  // memmove, since source and target overlap once the kept header is longer than 4 bytes.
  std::memmove(frame + kMaskBytes, frame, outHeader);
  // Clears the mask bit in the moved second byte; the length bits and the FIN and opcode byte stay
  // as they were.
  frame[kMaskBytes + 1] &= 0x7f;
  return kMaskBytes;
}

}  // namespace zarn::relay_server::ws
