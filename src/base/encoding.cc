/*
 * Converts bytes to and from standard padded base64, unpadded URL-safe base64 and lower-case hex.
 * Both base64 encoders share encode, differing only in alphabet and padding; both decoders end in
 * decodeUnpadded, whose tables are built at compile time from the encoder's own alphabets.
 * Decoding rejects rather than repairs: a stray character, bad length or non-zero spare bit gives
 * nullopt.
 */
#include "base/encoding.h"

#include <array>

namespace zarn {

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kHexDigits[] = "0123456789abcdef";

// Maps every byte to its 6-bit value in `alphabet`, or -1.
constexpr std::array<int, 256> decodeTable(const char* alphabet) {
  // Every entry starts at -1, so any byte outside the 64 symbols, including '=' and white space,
  // is rejected.
  std::array<int, 256> table{};
  for (int& v : table) {
    v = -1;
  }
  for (int i = 0; i < 64; ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = i;
  }
  return table;
}

constexpr std::array<int, 256> kStdTable = decodeTable(kStdAlphabet);
constexpr std::array<int, 256> kUrlTable = decodeTable(kUrlAlphabet);

std::string encode(const void* data, std::size_t size, const char* alphabet, bool pad) {
  const auto* in = static_cast<const std::uint8_t*>(data);
  std::string out;
  // Exact padded length, an upper bound when padding is skipped: 4 bytes reserve (4+2)/3*4 = 8.
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = size - i;
  // One leftover byte fills 8 of 12 bits, giving two symbols whose last four bits are zero; two
  // bytes give three symbols ending in two zero bits.
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{in[i]} << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) {
      out += "==";
    }
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) {
      out += '=';
    }
  }
  return out;
}

// Decodes unpadded base64 text. The final partial group must be 2 or 3
// characters whose unused low bits are zero, so every byte string has exactly
// one accepted text.
std::optional<Bytes> decodeUnpadded(std::string_view text, const std::array<int, 256>& table) {
  // A leftover single symbol carries 6 bits, too few for a byte; leftovers of 2 or 3 symbols yield
  // 1 or 2 bytes.
  if (text.size() % 4 == 1) {
    return std::nullopt;
  }
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) {
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Per four symbols bits cycles 0, 6, 4, 2, 0; a byte is emitted once 8 bits are buffered, and
    // the mask keeps only the unconsumed low bits.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Full groups leave acc at 0; a 2-symbol tail leaves 4 spare bits and a 3-symbol tail 2, which
  // must be zero.
  if (acc != 0) {  // non-zero padding bits: not the canonical encoding
    return std::nullopt;
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

std::string base64Encode(const void* data, std::size_t size) {
  return encode(data, size, kStdAlphabet, true);
}

std::string base64UrlEncode(const void* data, std::size_t size) {
  return encode(data, size, kUrlAlphabet, false);
}

std::optional<Bytes> base64Decode(std::string_view text) {
  // Padded text comes in whole groups of four, so "Zg===" fails on its length of 5.
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::size_t padding = 0;
  // At most two '=' are stripped: "Zg==" becomes "Zg", one byte; empty text decodes to no bytes.
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  // Any other '=' (a third one, or one inside the text) fails the alphabet check.
  return decodeUnpadded(text.substr(0, text.size() - padding), kStdTable);
}

std::optional<Bytes> base64UrlDecode(std::string_view text) { return decodeUnpadded(text, kUrlTable); }

std::string hexEncode(const void* data, std::size_t size) {
  const auto* in = static_cast<const std::uint8_t*>(data);
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High nibble first, so byte 0xab gives "ab".
    out += kHexDigits[in[i] >> 4];
    out += kHexDigits[in[i] & 15];
  }
  return out;
}

std::optional<Bytes> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexValue(text[i]);
    const int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

}  // namespace zarn
