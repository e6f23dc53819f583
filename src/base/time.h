// Wall-clock times in RFC 3339 and durations written as whole seconds ("1s").
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zarn {

using WallClock = std::chrono::system_clock;
using WallTime = std::chrono::time_point<WallClock, std::chrono::nanoseconds>;

// UTC with a "Z" suffix and no fraction: "2026-12-15T05:26:27Z".
std::string formatRfc3339(WallTime t);
// UTC with fractional seconds trimmed of trailing zeros (as RFC 3339 "nano" form).
std::string formatRfc3339Nano(WallTime t);
// Accepts "Z" or a numeric offset and an optional fraction; the calendar and
// clock fields are range-checked. nullopt on any deviation.
std::optional<WallTime> parseRfc3339(std::string_view text);

// Whole seconds with the unit letter s: 1s, 30s; a negative duration keeps its sign.
std::string formatSeconds(std::chrono::nanoseconds d);

}  // namespace zarn
