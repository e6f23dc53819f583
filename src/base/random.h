// Cryptographically secure random bytes (the kernel's getrandom), thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/encoding.h"

namespace zarn {

// Fills `out` completely; aborts the process if the kernel cannot supply
// randomness, since no caller could continue safely without it.
void randomFill(void* out, std::size_t size);
Bytes randomBytes(std::size_t size);
std::uint64_t randomU64();

}  // namespace zarn
