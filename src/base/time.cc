#include "base/time.h"

#include <cstdint>
#include <cstdio>
#include <limits>

namespace zarn {

namespace {

using std::chrono::days;
using std::chrono::duration_cast;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// "YYYY-MM-DDTHH:MM:SS" of `t` in UTC, and the nanoseconds within the second.
std::string formatUntilSeconds(WallTime t, std::int64_t& nanos) {
  const auto secs = floor<seconds>(t);
  nanos = (t - secs).count();
  const auto day = floor<days>(secs);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss<seconds> hms{secs - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

// Reads exactly `text.size()` decimal digits; -1 if any is not a digit.
int digits(std::string_view text) {
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return -1;
    }
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::string formatRfc3339(WallTime t) {
  std::int64_t nanos = 0;
  return formatUntilSeconds(t, nanos) + "Z";
}

std::string formatRfc3339Nano(WallTime t) {
  std::int64_t nanos = 0;
  std::string out = formatUntilSeconds(t, nanos);
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string_view f(frac);
    while (f.back() == '0') {
      f.remove_suffix(1);
    }
    out += f;
  }
  return out + "Z";
}

// The layout is fixed: "YYYY-MM-DDTHH:MM:SS", an optional "." with 1 to 9
// digits, then "Z" or "+HH:MM"/"-HH:MM". Upper-case "T" and "Z" only, no
// leap second (60), offsets below 24 hours: the same set of texts the common
// strict RFC 3339 readers of other devices accept, minus fractions longer than
// nanoseconds, which would silently lose precision.
std::optional<WallTime> parseRfc3339(std::string_view s) {
  if (s.size() < 20) {
    return std::nullopt;
  }
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const int year = digits(s.substr(0, 4));
  const int month = digits(s.substr(5, 2));
  const int day = digits(s.substr(8, 2));
  const int hour = digits(s.substr(11, 2));
  const int minute = digits(s.substr(14, 2));
  const int second = digits(s.substr(17, 2));
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) {  // day beyond the month's length, 29 February of a common year
    return std::nullopt;
  }
  s.remove_prefix(19);

  std::int64_t nanos = 0;
  if (!s.empty() && s[0] == '.') {
    std::size_t n = 1;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      ++n;
    }
    const std::size_t count = n - 1;
    if (count == 0 || count > 9) {
      return std::nullopt;
    }
    nanos = digits(s.substr(1, count));
    for (std::size_t i = count; i < 9; ++i) {
      nanos *= 10;
    }
    s.remove_prefix(n);
  }

  std::int64_t offsetSeconds = 0;
  if (s == "Z") {
    offsetSeconds = 0;
  } else if (s.size() == 6 && (s[0] == '+' || s[0] == '-') && s[3] == ':') {
    const int oh = digits(s.substr(1, 2));
    const int om = digits(s.substr(4, 2));
    if (oh < 0 || oh > 23 || om < 0 || om > 59) {
      return std::nullopt;
    }
    offsetSeconds = (oh * 60 + om) * 60;
    if (s[0] == '-') {
      offsetSeconds = -offsetSeconds;
    }
  } else {
    return std::nullopt;
  }

  const std::int64_t dayCount = sys_days{ymd}.time_since_epoch().count();
  const std::int64_t secs = dayCount * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
  // WallTime counts nanoseconds in 64 bits (years 1677 to 2262).
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (secs > (kMax - nanos) / kNanosPerSecond || secs < kMin / kNanosPerSecond) {
    return std::nullopt;
  }
  return WallTime{nanoseconds{secs * kNanosPerSecond + nanos}};
}

std::string formatSeconds(std::chrono::nanoseconds d) {
  // Integer division truncates toward zero: 1.9s prints 1s, -1.9s prints -1s.
  return std::to_string(duration_cast<seconds>(d).count()) + "s";
}

}  // namespace zarn
