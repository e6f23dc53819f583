// Feeds arbitrary bodies to the enrollment API against a real store in a
// temporary directory. The first byte picks the call ('p': provider
// registration, anything else: lookup or caller enrollment); the rest is the body.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "relay_server/enrollment.h"
#include "relay_server/store.h"

namespace {

std::string& dataDir() {
  static std::string dir;
  return dir;
}

void removeDataDir() {
  std::error_code ec;
  std::filesystem::remove_all(dataDir(), ec);
}

zarn::relay_server::Store& store() {
  static std::unique_ptr<zarn::relay_server::Store> s = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "zarn-enrollment-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      abort();
    }
    dataDir() = pattern;
    atexit(removeDataDir);
    auto opened = zarn::relay_server::Store::open(pattern + "/data");
    if (!opened.ok()) {
      abort();
    }
    return std::move(opened).value();
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  auto call = data[0] == 'p' ? zarn::relay_server::EnrollmentCall::kProviderRegistration
                             : zarn::relay_server::EnrollmentCall::kLookupOrCallerEnrollment;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  zarn::relay_server::EnrollmentLimits limits;
  limits.maxDevices = 64;
  zarn::relay_server::EnrollmentAnswer answer = zarn::relay_server::handleEnrollment(
      store(), call, body, zarn::WallTime(zarn::WallClock::now()), limits);
  // Every answer is a status the devices understand and a JSON object body.
  if (answer.status < 200 || answer.status > 599 || answer.body.empty() || answer.body.front() != '{') {
    abort();
  }
  return 0;
}
