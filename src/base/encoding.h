// Byte-text encodings: base64 (standard padded, URL-safe unpadded) and hex.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn {

using Bytes = std::vector<std::uint8_t>;

std::string base64Encode(const void* data, std::size_t size);  // standard alphabet, '=' padding
inline std::string base64Encode(const Bytes& b) { return base64Encode(b.data(), b.size()); }
std::string base64UrlEncode(const void* data, std::size_t size);  // URL-safe, no padding
inline std::string base64UrlEncode(const Bytes& b) { return base64UrlEncode(b.data(), b.size()); }
// Strict: the exact alphabet, canonical padding (standard) or none (URL); no white space.
std::optional<Bytes> base64Decode(std::string_view text);
std::optional<Bytes> base64UrlDecode(std::string_view text);

std::string hexEncode(const void* data, std::size_t size);  // lower case
inline std::string hexEncode(const Bytes& b) { return hexEncode(b.data(), b.size()); }
// Either case accepted; odd length or a non-hex digit gives nullopt.
std::optional<Bytes> hexDecode(std::string_view text);

}  // namespace zarn
