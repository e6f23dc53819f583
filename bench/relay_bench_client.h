// The benchmark's client side: a blocking WebSocket client over a plain
// loopback socket, light enough to hold tens of thousands of sockets in one
// process. It speaks real WebSocket (checked upgrade, masked frames, pings
// answered) but nothing the relay does not need: no TLS, no extensions, no
// fragmented sends.
//
// A RawWebSocket is owned by one thread at a time; one thread may send while
// another reads (the throughput test does), nothing else is shared.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zarn::bench {

// An open descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Where to connect, and from which loopback address (0: the system's choice),
// so that tens of thousands of sockets do not run out of ephemeral ports.
struct Dial {
  sockaddr_in relay{};
  std::uint32_t sourceAddress = 0;  // host byte order, e.g. 127.0.0.2
};

// A TCP connection to `dial.relay` with TCP_NODELAY set.
Result<Fd> connectTcp(const Dial& dial);

struct RawMessage {
  bool text = false;
  std::size_t size = 0;  // payload bytes (written into the caller's buffer)
};

class RawWebSocket {
 public:
  // Connects and upgrades `path` with "Authorization: Bearer <token>".
  // `readBuffer` sizes the receive buffer (payloads larger than what it holds
  // are read straight into the caller's buffer).
  static Result<RawWebSocket> open(const Dial& dial, std::string_view path, std::string_view token,
                                   std::size_t readBuffer = 4096);

  Status sendText(std::string_view text) { return send(0x1, text.data(), text.size()); }
  Status sendBinary(const void* data, std::size_t size) { return send(0x2, data, size); }
  // The next text or binary message into `out` (grown as needed). Pings are
  // answered; a close frame or end of stream is an error.
  Result<RawMessage> read(std::vector<char>& out);
  // Ends the connection at once (no closing handshake).
  void abort() { fd_.reset(); }
  int fd() const { return fd_.get(); }

 private:
  explicit RawWebSocket(Fd fd, std::size_t readBuffer);
  Status send(std::uint8_t opcode, const void* data, std::size_t size);
  Status readExact(void* dst, std::size_t n);
  Status fill();

  Fd fd_;
  std::vector<char> in_;  // received bytes not yet taken: [inPos_, inEnd_)
  std::size_t inPos_ = 0;
  std::size_t inEnd_ = 0;
  std::vector<char> out_;  // frame being sent: header and masked payload
  std::uint64_t maskState_ = 0x9e3779b97f4a7c15ULL;
};

}  // namespace zarn::bench
