#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zarn {

void randomFill(void* out, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(out);
  while (size > 0) {
    // Without GRND_NONBLOCK the call waits until the kernel's pool is
    // initialised, then may still return fewer bytes than asked (large
    // requests, signals): loop until full.
    const ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      std::fprintf(stderr, "fatal: getrandom failed: %s\n", std::strerror(errno));
      std::abort();
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

Bytes randomBytes(std::size_t size) {
  Bytes out(size);
  randomFill(out.data(), out.size());
  return out;
}

std::uint64_t randomU64() {
  std::uint64_t v = 0;
  randomFill(&v, sizeof v);
  return v;
}

}  // namespace zarn
