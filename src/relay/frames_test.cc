/*
 * Tests frames against an in-memory reader and writer. runTask drives one coroutine to completion
 * on its own io_context. readAll collects frames until the first error; because MemoryReader
 * reports the end of its data as "end of stream", well-formed input ends with that text. The tests
 * cover single-write output and the size limit, header checks, and reassembly across different
 * read sizes.
 */
#include "relay/frames.h"

#include <cstring>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "net/tls_stream.h"

namespace zarn::relay {
namespace {

namespace asio = boost::asio;

// Hands out `data` at most `chunk` bytes per read, then the end of the stream.
class MemoryReader final : public ByteReader {
 public:
  // `chunk` caps each read, so the same bytes can reach the reader split in different ways.
  MemoryReader(std::string data, std::size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  net::Task<Result<std::size_t>> readSome(asio::mutable_buffer buffer) override {
    if (offset_ == data_.size()) {
      co_return Error::withPayload("end of stream", net::EndOfStream{});
    }
    // The smallest of buffer room, chunk and what is left. For example, chunk 7 with 3 bytes left
    // gives 3.
    const std::size_t n = std::min({buffer.size(), chunk_, data_.size() - offset_});
    std::memcpy(buffer.data(), data_.data() + offset_, n);
    offset_ += n;
    co_return n;
  }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t offset_ = 0;
};

class MemoryWriter final : public ByteWriter {
 public:
  net::Task<Status> write(asio::const_buffer data) override {
    ++writes;
    written.append(static_cast<const char*>(data.data()), data.size());
    co_return okStatus();
  }
  std::string written;
  int writes = 0;
};

// The completion handler fills `result`; io.run returns once the coroutine has finished, and only
// then is `result` read.
template <class T>
T runTask(net::Task<T> task) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    EXPECT_FALSE(e);
    result.emplace(std::move(value));
  });
  io.run();
  return *std::move(result);
}

// Builds the header bytes independently of encodeFrameHeader, so the expected bytes in a test are
// not produced by the code under test.
std::string header(std::uint8_t kind, std::uint32_t length) {
  std::string h(kFrameHeaderSize, '\0');
  h[0] = static_cast<char>(kind);
  h[1] = static_cast<char>(length >> 24);
  h[2] = static_cast<char>(length >> 16);
  h[3] = static_cast<char>(length >> 8);
  h[4] = static_cast<char>(length);
  return h;
}

// All frames until the first error, and that error's text.
struct ReadAll {
  std::vector<Frame> frames;
  std::string error;
};
ReadAll readAll(std::string bytes, std::size_t chunk) {
  // The lambda takes its arguments by value, so the data lives in the coroutine frame for as long
  // as the coroutine runs.
  return runTask([](std::string data, std::size_t size) -> net::Task<ReadAll> {
    MemoryReader source(std::move(data), size);
    FrameReader reader(source);
    ReadAll all;
    for (;;) {
      Result<Frame> frame = co_await readFrame(reader);
      if (!frame.ok()) {
        all.error = frame.error().message();
        co_return all;
      }
      all.frames.push_back(std::move(frame).value());
    }
  }(std::move(bytes), chunk));
}

TEST(FramesTest, WriterSendsHeaderAndPayloadInOneWrite) {
  const std::string largest(kMaxFramePayload, 'x');
  struct Case {
    FrameKind kind;
    std::string payload;
    std::string error;  // "" when written
  };
  // A payload of exactly the limit is written; one byte more is refused with no write at all.
  const Case cases[] = {
      {FrameKind::kData, largest, ""},
      {FrameKind::kData, largest + "y", std::string(kFrameTooLargeText)},
      {FrameKind::kControl, "ssh\nssh-access-v1", ""},
      {FrameKind::kEnd, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.size());
    MemoryWriter writer;
    Status s = runTask(writeFrame(writer, c.kind, c.payload));
    if (!c.error.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.error);
      EXPECT_EQ(writer.writes, 0);
      continue;
    }
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(writer.writes, 1);
    EXPECT_EQ(
        writer.written,
        header(static_cast<std::uint8_t>(c.kind), static_cast<std::uint32_t>(c.payload.size())) + c.payload);
  }
}

TEST(FramesTest, ReaderAcceptsOnlyWellFormedHeaders) {
  const std::string invalid(kInvalidFrameText);
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t frames;  // read before the error
    std::string error;
  };
  // With a read size of 1<<20 the whole input arrives in one read. A cut-short payload or header
  // returns the source's end-of-stream error as it is, without a frame.
  const Case cases[] = {
      {"largest payload", header(1, 32768) + std::string(32768, 'a'), 1, "end of stream"},
      {"length above the limit", header(1, 32769) + std::string(32769, 'a'), 0, invalid},
      {"end frame with a payload", header(2, 1) + "x", 0, invalid},
      {"empty end frame", header(2, 0), 1, "end of stream"},
      {"kind 0", header(0, 1) + "x", 0, invalid},
      {"kind 4", header(4, 1) + "x", 0, invalid},
      {"kind 255", header(255, 0), 0, invalid},
      {"control frame", header(3, 3) + "ssh", 1, "end of stream"},
      {"empty data frame", header(1, 0), 1, "end of stream"},
      {"payload cut short", header(1, 10) + "abcd", 0, "end of stream"},
      {"header cut short", header(1, 10).substr(0, 3), 0, "end of stream"},
      {"valid frame, then a bad one", header(1, 2) + "ok" + header(9, 0), 1, invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadAll all = readAll(c.bytes, 1 << 20);
    EXPECT_EQ(all.frames.size(), c.frames);
    EXPECT_EQ(all.error, c.error);
  }
  // One byte per read makes the reader assemble the header over five reads.
  ReadAll end = readAll(header(2, 0), 1);
  ASSERT_EQ(end.frames.size(), 1u);
  EXPECT_EQ(end.frames[0].kind, FrameKind::kEnd);
  EXPECT_EQ(end.frames[0].payload, "");
}

// Frames come out the same however the source splits the bytes, including
// frames that straddle the end of the reader's buffer.
TEST(FramesTest, ReaderReassemblesAcrossAnySplit) {
  std::string bytes;
  std::vector<std::string> payloads;
  for (std::size_t i = 0; i < 40; ++i) {
    // Sizes are (i·7919) mod 32,769. For example, i=0 gives 0 (an empty frame), i=1 gives 7,919,
    // and i=5 gives 39,595 − 32,769 = 6,826. Many frames straddle the buffer's end and force
    // compaction. The first byte is set to i so that equal sizes still differ.
    std::string payload((i * 7919) % (kMaxFramePayload + 1), static_cast<char>('a' + i % 26));
    if (!payload.empty()) {
      payload[0] = static_cast<char>(i);
    }
    bytes += header(1, static_cast<std::uint32_t>(payload.size())) + payload;
    payloads.push_back(std::move(payload));
  }
  bytes += header(1, kMaxFramePayload) + std::string(kMaxFramePayload, 'z');
  payloads.emplace_back(kMaxFramePayload, 'z');
  // A read size of 1<<20 exceeds the buffer, so those reads are limited by the buffer's free
  // space.
  for (std::size_t chunk :
       {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{16384}, std::size_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    ReadAll all = readAll(bytes, chunk);
    EXPECT_EQ(all.error, "end of stream");
    ASSERT_EQ(all.frames.size(), payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      EXPECT_EQ(all.frames[i].kind, FrameKind::kData);
      EXPECT_EQ(all.frames[i].payload, payloads[i]) << i;
    }
  }
}

}  // namespace
}  // namespace zarn::relay
