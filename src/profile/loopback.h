// Checking and normalising the loopback addresses that services forward to and
// that listeners bind. Pure apart from the system's service database; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn::profile {

// "host:port" with a loopback IP literal (127.0.0.0/8, ::1 or an IPv4-mapped
// 127.0.0.0/8 address; "localhost" exactly becomes "127.0.0.1") and a decimal
// port or TCP service name in 1..65535, normalised to "host:port" with the
// port in decimal and an IPv6 host in brackets.
Result<std::string> loopback(std::string_view address);

// Whether `host` is an IPv4 or IPv6 literal (no zone) that is a loopback address.
bool isLoopbackLiteral(std::string_view host);

}  // namespace zarn::profile
