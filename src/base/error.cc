#include "base/error.h"

#include <cstring>

namespace zarn {

namespace {
std::string errnoText(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return text;
}
}  // namespace

Error Error::fromErrno(int code) { return withPayload(errnoText(code), SystemError{code}); }

Error Error::fromErrno(std::string_view prefix, int code) {
  return withPayload(std::string(prefix) + errnoText(code), SystemError{code});
}

}  // namespace zarn
