/*
 * Implements the benchmark's blocking WebSocket client directly on TCP sockets. connectTcp opens a
 * socket with TCP_NODELAY and 30-second send and receive timeouts, and can bind a chosen source
 * address. RawWebSocket::open sends the HTTP upgrade, checks the 101 status line and
 * Sec-WebSocket-Accept, and leaves any bytes after the response head in the read buffer. send
 * builds one masked frame in out_ and writes all of it. read assembles a message from frames
 * through readExact, which drains the unread range [inPos_, inEnd_) before refilling it through
 * fill or reading straight from the socket.
 */
#include "relay_bench_client.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>

#include "base/encoding.h"
#include "base/random.h"

namespace zarn::bench {

namespace {

// The fixed GUID from the WebSocket standard, appended to the client key before hashing to form
// the expected accept value.
constexpr char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// The upgrade response head must fit in this many bytes; open enlarges the read buffer to at least
// this size during the handshake.
constexpr std::size_t kMaxResponseHeader = 8192;

// The Sec-WebSocket-Accept value a server must answer for `key`.
std::string expectedAccept(const std::string& key) {
  // Accept is base64 of SHA-1 over key + GUID; the SHA-1 digest is 20 bytes, so `length` comes
  // back as 20.
  const std::string input = key + kWebSocketGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr);
  return base64Encode(digest, length);
}

// send may write only part of the data, so the loop advances until every byte is out. EINTR is
// retried, and MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
Status sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error::fromErrno("send: ", errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return okStatus();
}

// Case-insensitive search for a header line "name: value" in an HTTP head.
std::string headerValue(std::string_view head, std::string_view name) {
  // Starts after the first CRLF, which skips the status line, and takes one line per pass. A name
  // matches only when the colon sits exactly at name.size(). Only leading spaces are trimmed. A
  // missing header yields an empty string, which then fails the accept comparison.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
    const std::size_t colon = line.find(':');
    if (colon == name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') {
        value.remove_prefix(1);
      }
      return std::string(value);
    }
    pos = end;
  }
  return {};
}

}  // namespace

// Closes any descriptor already held before taking the new one; the default of -1 only closes.
void Fd::reset(int fd) {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

Result<Fd> connectTcp(const Dial& dial) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    return Error::fromErrno("socket: ", errno);
  }
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A relay that stops answering fails the run instead of hanging it.
  const timeval limit{30, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (dial.sourceAddress != 0) {
    // The port is chosen at connect time, per destination, instead of at bind.
    ::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(dial.sourceAddress);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
      return Error::fromErrno("bind: ", errno);
    }
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&dial.relay), sizeof dial.relay) != 0) {
    return Error::fromErrno("connect: ", errno);
  }
  return fd;
}

RawWebSocket::RawWebSocket(Fd fd, std::size_t readBuffer) : fd_(std::move(fd)), in_(readBuffer) {
  // Mixes a random value into the xorshift state so that connections use different masking keys; a
  // zero state would stay zero forever.
  maskState_ ^= randomU64() | 1;
}

Result<RawWebSocket> RawWebSocket::open(const Dial& dial, std::string_view path, std::string_view token,
                                        std::size_t readBuffer) {
  ZARN_ASSIGN(Fd fd, connectTcp(dial));
  const std::string key = base64Encode(randomBytes(16));
  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &dial.relay.sin_addr, host, sizeof host);
  std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + host + ":" +
                        std::to_string(ntohs(dial.relay.sin_port)) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                        "\r\nSec-WebSocket-Version: 13\r\nAuthorization: Bearer " + std::string(token) +
                        "\r\n\r\n";
  ZARN_TRY(sendAll(fd.get(), request.data(), request.size()));
  // During the handshake the buffer holds at least kMaxResponseHeader bytes; for example, a
  // readBuffer of 4096 becomes 8192.
  RawWebSocket ws(std::move(fd), std::max<std::size_t>(readBuffer, kMaxResponseHeader));
  // The response head; bytes after it (a first frame) stay in the buffer.
  for (;;) {
    const std::string_view got(ws.in_.data(), ws.inEnd_);
    const std::size_t end = got.find("\r\n\r\n");
    if (end != std::string_view::npos) {
      // The head keeps the CRLF that ends its last header line, so headerValue sees every line
      // terminated.
      const std::string_view head = got.substr(0, end + 2);
      // For a response such as "HTTP/1.1 401 Unauthorized", the error carries exactly that first
      // line.
      if (head.substr(0, 13) != "HTTP/1.1 101 ") {
        return Error("upgrade refused: " + std::string(head.substr(0, head.find("\r\n"))));
      }
      if (headerValue(head, "Sec-WebSocket-Accept") != expectedAccept(key)) {
        return Error("upgrade answered with a wrong Sec-WebSocket-Accept");
      }
      // Skips the blank line; anything in [inPos_, inEnd_) is the start of the first frame.
      ws.inPos_ = end + 4;
      break;
    }
    // A full buffer without a blank line means the head is too large to parse.
    if (ws.inEnd_ == ws.in_.size()) {
      return Error("upgrade response head too large");
    }
    const ssize_t n = ::recv(ws.fd_.get(), ws.in_.data() + ws.inEnd_, ws.in_.size() - ws.inEnd_, 0);
    if (n <= 0) {
      return n == 0 ? Error("connection closed during the upgrade") : Error::fromErrno("recv: ", errno);
    }
    ws.inEnd_ += static_cast<std::size_t>(n);
  }
  // Shrinks back to the requested size only when nothing is left unread, since resizing would cut
  // off buffered frame bytes.
  if (readBuffer < ws.in_.size() && ws.inPos_ == ws.inEnd_) {
    ws.in_.resize(readBuffer);
    ws.in_.shrink_to_fit();
  }
  return ws;
}

Status RawWebSocket::send(std::uint8_t opcode, const void* data, std::size_t size) {
  // 14 bytes is the largest header: 2 base bytes, 8 extended-length bytes and a 4-byte key. Only h
  // + size bytes are sent.
  out_.resize(14 + size);
  std::size_t h = 0;
  // FIN is always set, so every message goes out as a single frame.
  out_[h++] = static_cast<char>(0x80 | opcode);
  // The 0x80 bit marks the frame as masked. For example, 300 bytes is encoded as 126 followed by
  // 0x01 0x2C, and sizes above 65535 use 127 followed by eight big-endian bytes.
  if (size < 126) {
    out_[h++] = static_cast<char>(0x80 | size);
  } else if (size <= 0xffff) {
    out_[h++] = static_cast<char>(0x80 | 126);
    out_[h++] = static_cast<char>(size >> 8);
    out_[h++] = static_cast<char>(size & 0xff);
  } else {
    out_[h++] = static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      out_[h++] = static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xff);
    }
  }
  // xorshift64 for the masking key: clients must mask, the key need not be secret here.
  maskState_ ^= maskState_ << 13;
  maskState_ ^= maskState_ >> 7;
  maskState_ ^= maskState_ << 17;
  // The key is copied in host byte order and read back through keyBytes from the same memory, so
  // the masking matches the key bytes on the wire.
  const auto key32 = static_cast<std::uint32_t>(maskState_);
  std::memcpy(&out_[h], &key32, 4);
  h += 4;
  // Mask eight bytes at a time with the key repeated; the payload starts at h.
  const std::uint64_t key64 = (static_cast<std::uint64_t>(key32) << 32) | key32;
  const auto* src = static_cast<const char*>(data);
  char* dst = out_.data() + h;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, src + i, 8);
    word ^= key64;
    std::memcpy(dst + i, &word, 8);
  }
  const auto* keyBytes = reinterpret_cast<const unsigned char*>(&key32);
  for (; i < size; ++i) {
    dst[i] = static_cast<char>(static_cast<unsigned char>(src[i]) ^ keyBytes[i % 4]);
  }
  return sendAll(fd_.get(), out_.data(), h + size);
}

Status RawWebSocket::fill() {
  // Moves unread bytes to the front, or resets both indices when none are left, so the whole rest
  // of the buffer is free for recv. It returns after the first successful recv, however few bytes
  // that brings.
  if (inPos_ == inEnd_) {
    inPos_ = inEnd_ = 0;
  } else if (inPos_ > 0) {
    std::memmove(in_.data(), in_.data() + inPos_, inEnd_ - inPos_);
    inEnd_ -= inPos_;
    inPos_ = 0;
  }
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), in_.data() + inEnd_, in_.size() - inEnd_, 0);
    if (n > 0) {
      inEnd_ += static_cast<std::size_t>(n);
      return okStatus();
    }
    if (n == 0) {
      return Error("connection closed by the relay");
    }
    if (errno != EINTR) {
      return Error::fromErrno("recv: ", errno);
    }
  }
}

Status RawWebSocket::readExact(void* dst, std::size_t n) {
  auto* out = static_cast<char*>(dst);
  const std::size_t buffered = std::min(n, inEnd_ - inPos_);
  std::memcpy(out, in_.data() + inPos_, buffered);
  inPos_ += buffered;
  out += buffered;
  n -= buffered;
  // Large remainders go straight to the destination; small ones through the buffer.
  while (n >= in_.size()) {
    const ssize_t got = ::recv(fd_.get(), out, n, 0);
    if (got > 0) {
      out += got;
      n -= static_cast<std::size_t>(got);
    } else if (got == 0) {
      return Error("connection closed by the relay");
    } else if (errno != EINTR) {
      return Error::fromErrno("recv: ", errno);
    }
  }
  while (n > 0) {
    if (inPos_ == inEnd_) {
      // fill may bring in more than is needed; the surplus stays buffered for the next frame.
      ZARN_TRY(fill());
    }
    const std::size_t take = std::min(n, inEnd_ - inPos_);
    std::memcpy(out, in_.data() + inPos_, take);
    inPos_ += take;
    out += take;
    n -= take;
  }
  return okStatus();
}

Result<RawMessage> RawWebSocket::read(std::vector<char>& out) {
  RawMessage message;
  bool first = true;
  for (;;) {
    unsigned char head[2];
    ZARN_TRY(readExact(head, 2));
    const bool fin = (head[0] & 0x80) != 0;
    const unsigned opcode = head[0] & 0x0f;
    // Frames from the server must be unmasked.
    if ((head[1] & 0x80) != 0) {
      return Error("masked frame from the server");
    }
    // The 7-bit length uses 126 to mean a 16-bit big-endian length follows and 127 for a 64-bit
    // one; ext bytes 0x01 0x00 give 256.
    std::uint64_t length = head[1] & 0x7f;
    if (length == 126) {
      unsigned char ext[2];
      ZARN_TRY(readExact(ext, 2));
      length = (static_cast<std::uint64_t>(ext[0]) << 8) | ext[1];
    } else if (length == 127) {
      unsigned char ext[8];
      ZARN_TRY(readExact(ext, 8));
      length = 0;
      for (unsigned char b : ext) {
        length = (length << 8) | b;
      }
    }
    // The cap is 16777216 bytes per frame, not per message, so a fragmented message can grow past
    // it.
    if (length > (1u << 24)) {
      return Error("frame too large");
    }
    const auto size = static_cast<std::size_t>(length);
    // The control payload is read in full so that the stream stays aligned on frame boundaries. A
    // close frame becomes an error, a ping gets a pong with the same payload, and any other
    // control frame is dropped.
    if (opcode >= 0x8) {  // control frame: never part of a message
      std::vector<char> payload(size);
      ZARN_TRY(readExact(payload.data(), size));
      if (opcode == 0x8) {
        return Error("closed by the relay");
      }
      if (opcode == 0x9) {
        ZARN_TRY(send(0xA, payload.data(), payload.size()));
      }
      continue;
    }
    if (first) {
      // The first data frame must be text or binary; any other opcode is rejected.
      if (opcode != 0x1 && opcode != 0x2) {
        return Error("unexpected continuation frame");
      }
      message.text = opcode == 0x1;
      first = false;
    } else if (opcode != 0x0) {
      return Error("new message inside a fragmented one");
    }
    // out only grows and is never shrunk. For example, fragments of 100 and 50 bytes leave
    // message.size at 150, and bytes beyond that are stale.
    if (out.size() < message.size + size) {
      out.resize(message.size + size);
    }
    ZARN_TRY(readExact(out.data() + message.size, size));
    message.size += size;
    if (fin) {
      return message;
    }
  }
}

}  // namespace zarn::bench
