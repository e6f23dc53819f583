// Reads frames from arbitrary bytes until the first error. The first input
// byte sets how many bytes each read of the source hands out, so frames are
// split at every kind of boundary.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "relay/frames.h"

namespace {

namespace asio = boost::asio;
using zarn::relay::ByteReader;

class MemoryReader final : public ByteReader {
 public:
  MemoryReader(const std::uint8_t* data, std::size_t size, std::size_t chunk)
      : data_(data), size_(size), chunk_(chunk) {}
  zarn::net::Task<zarn::Result<std::size_t>> readSome(asio::mutable_buffer buffer) override {
    if (offset_ == size_) {
      co_return zarn::Error("end of stream");
    }
    std::size_t n = std::min({buffer.size(), chunk_, size_ - offset_});
    std::memcpy(buffer.data(), data_ + offset_, n);
    offset_ += n;
    co_return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t chunk_;
  std::size_t offset_ = 0;
};

zarn::net::Task<void> readAll(MemoryReader& source) {
  zarn::relay::FrameReader reader(source);
  for (;;) {
    zarn::Result<zarn::relay::FrameView> frame = co_await reader.next();
    if (!frame.ok()) {
      co_return;
    }
    if (frame->payload.size() > zarn::relay::kMaxFramePayload ||
        (frame->kind == zarn::relay::FrameKind::kEnd && !frame->payload.empty())) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::size_t chunk = std::size_t{data[0]} * 257 + 1;
  MemoryReader source(data + 1, size - 1, chunk);
  asio::io_context io;
  asio::co_spawn(io, readAll(source), asio::detached);
  io.run();
  return 0;
}
