// Frames: the length-prefixed unit of every exchange inside the end-to-end TLS
// stream. One kind byte (1 data, 2 end of stream, 3 binding and control), a
// 4-byte big-endian payload length, then at most 32,768 payload bytes; an end
// frame is always empty.
//
// ByteReader and ByteWriter are what frames are read from and written to (the
// TLS channel, or memory in tests and fuzzers). A FrameReader buffers its
// source so that a frame costs one read of the source, not two, in the usual
// case. Nothing here is thread-safe; see each type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "base/error.h"
#include "net/websocket_client.h"

namespace zarn::relay {

inline constexpr std::size_t kFrameHeaderSize = 5;
inline constexpr std::size_t kMaxFramePayload = 32768;

inline constexpr std::string_view kFrameTooLargeText = "frame too large";
inline constexpr std::string_view kInvalidFrameText = "invalid encrypted frame";

enum class FrameKind : std::uint8_t {
  kData = 1,     // bytes of the forwarded connection, in order
  kEnd = 2,      // the sender will send no more data (one direction closed)
  kControl = 3,  // the service binding and the messages of special modes
};

struct FrameHeader {
  FrameKind kind = FrameKind::kData;
  std::uint32_t length = 0;
};

// Writes the five header bytes to `out`; `length` must not exceed kMaxFramePayload.
void encodeFrameHeader(FrameKind kind, std::size_t length, std::uint8_t* out);
// The header in `bytes` (five bytes), or kInvalidFrameText for a length above
// the limit, a kind 0 or above 3, or an end frame with a payload.
Result<FrameHeader> decodeFrameHeader(const std::uint8_t* bytes);

// A source of bytes. Used by one task at a time.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // At least one byte into `buffer` (non-empty), or an error; the end of the
  // stream is an error too.
  virtual net::Task<Result<std::size_t>> readSome(boost::asio::mutable_buffer buffer) = 0;
};

// A sink of bytes. Used by one task at a time; writers that share one
// serialise their calls themselves.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // All of `data`, handed over in a single call so that frames written by
  // serialised writers never interleave.
  virtual net::Task<Status> write(boost::asio::const_buffer data) = 0;
};

// A frame whose payload lives in its reader's buffer until the next read.
struct FrameView {
  FrameKind kind = FrameKind::kData;
  std::string_view payload;
};

// A frame that owns its payload.
struct Frame {
  FrameKind kind = FrameKind::kData;
  std::string payload;
};

// Reads frames from a ByteReader through one buffer that holds the largest
// frame, reading ahead as far as the source gives. Owned by the one task that
// reads; the source must outlive it.
class FrameReader {
 public:
  explicit FrameReader(ByteReader& source);

  // The next frame. A source failure (the end of the stream included), also in
  // the middle of a frame, is returned as it is; a malformed header gives
  // kInvalidFrameText. The payload stays valid until the next call.
  net::Task<Result<FrameView>> next();

 private:
  // Reads until at least `count` unread bytes are buffered.
  net::Task<Status> fill(std::size_t count);

  ByteReader& source_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t start_ = 0;  // first unread byte
  std::size_t end_ = 0;    // one past the last buffered byte
};

// One frame in a single write: kFrameTooLargeText (nothing written) for a
// payload above kMaxFramePayload, otherwise the writer's result.
net::Task<Status> writeFrame(ByteWriter& writer, FrameKind kind, std::string_view payload);

// The next frame with its own copy of the payload.
net::Task<Result<Frame>> readFrame(FrameReader& reader);

}  // namespace zarn::relay
