/*
 * Encodes and decodes five-byte frame headers, and reads and writes whole frames. FrameReader
 * keeps one buffer sized for a header plus the largest payload. next fills it until a header is
 * present, checks that header, fills until the whole frame is present, then returns a view into
 * the buffer and moves start_ past the frame. writeFrame joins header and payload in one string so
 * that each frame is a single write call.
 */
#include "relay/frames.h"

#include <cstring>

namespace zarn::relay {

namespace asio = boost::asio;

namespace {
// 5 + 32,768 = 32,773 bytes, so any valid frame fits once its start is at the front.
constexpr std::size_t kReaderCapacity = kFrameHeaderSize + kMaxFramePayload;
}  // namespace

// Bytes 1 to 4 hold the length, most significant first. For example, 32,768 becomes 00 00 80 00.
void encodeFrameHeader(FrameKind kind, std::size_t length, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(kind);
  out[1] = static_cast<std::uint8_t>(length >> 24);
  out[2] = static_cast<std::uint8_t>(length >> 16);
  out[3] = static_cast<std::uint8_t>(length >> 8);
  out[4] = static_cast<std::uint8_t>(length);
}

Result<FrameHeader> decodeFrameHeader(const std::uint8_t* bytes) {
  const std::uint32_t length = (std::uint32_t{bytes[1]} << 24) | (std::uint32_t{bytes[2]} << 16) |
                               (std::uint32_t{bytes[3]} << 8) | std::uint32_t{bytes[4]};
  const std::uint8_t kind = bytes[0];
  if (length > kMaxFramePayload || kind == 0 || kind > 3 ||
      (kind == static_cast<std::uint8_t>(FrameKind::kEnd) && length != 0)) {
    return Error(std::string(kInvalidFrameText));
  }
  return FrameHeader{static_cast<FrameKind>(kind), length};
}

// The buffer is left uninitialised; only bytes between start_ and end_ are ever read.
FrameReader::FrameReader(ByteReader& source)
    : source_(source), buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kReaderCapacity)) {}

net::Task<Status> FrameReader::fill(std::size_t count) {
  // Compacts only when the room after start_ cannot hold `count`. For example, with start_ =
  // 32,000 and count = 1,005, only 773 bytes remain, so the unread bytes move to the front. Since
  // `count` never exceeds the capacity, the frame then fits.
  if (kReaderCapacity - start_ < count) {
    // The frame would run past the end: move its beginning to the front.
    std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // Each read asks for all free space up to capacity, so bytes beyond this frame stay buffered as
  // read-ahead for the next one.
  while (end_ - start_ < count) {
    Result<std::size_t> n =
        co_await source_.readSome(asio::buffer(buffer_.get() + end_, kReaderCapacity - end_));
    if (!n.ok()) {
      co_return std::move(n).error();
    }
    end_ += *n;
  }
  co_return okStatus();
}

net::Task<Result<FrameView>> FrameReader::next() {
  // An empty buffer is rewound at no cost, which makes later compaction less likely.
  if (start_ == end_) {
    start_ = end_ = 0;
  }
  if (Status s = co_await fill(kFrameHeaderSize); !s.ok()) {
    co_return std::move(s).error();
  }
  Result<FrameHeader> header = decodeFrameHeader(buffer_.get() + start_);
  if (!header.ok()) {
    co_return std::move(header).error();
  }
  const std::size_t size = kFrameHeaderSize + header->length;
  if (Status s = co_await fill(size); !s.ok()) {
    co_return std::move(s).error();
  }
  FrameView frame{header->kind,
                  std::string_view(reinterpret_cast<const char*>(buffer_.get() + start_ + kFrameHeaderSize),
                                   header->length)};
  // Advancing only here keeps the view's bytes in place until the next call.
  start_ += size;
  co_return frame;
}

net::Task<Status> writeFrame(ByteWriter& writer, FrameKind kind, std::string_view payload) {
  if (payload.size() > kMaxFramePayload) {
    co_return Error(std::string(kFrameTooLargeText));
  }
  std::string frame(kFrameHeaderSize + payload.size(), '\0');
  encodeFrameHeader(kind, payload.size(), reinterpret_cast<std::uint8_t*>(frame.data()));
  if (!payload.empty()) {
    std::memcpy(frame.data() + kFrameHeaderSize, payload.data(), payload.size());
  }
  co_return co_await writer.write(asio::buffer(frame));
}

net::Task<Result<Frame>> readFrame(FrameReader& reader) {
  Result<FrameView> view = co_await reader.next();
  if (!view.ok()) {
    co_return std::move(view).error();
  }
  co_return Frame{view->kind, std::string(view->payload)};
}

}  // namespace zarn::relay
