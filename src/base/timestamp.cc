/*
 * Converts between system clock instants, a Timestamp of Unix seconds, nanoseconds and zone
 * offset, and RFC 3339 text. Local takes the zone offset from the C library; RFC3339 and
 * ParseRFC3339 then do their own calendar arithmetic with day counts and floor division, so
 * instants before 1970 and negative offsets work. FormatRFC3339Local is Local followed by RFC3339
 * with the fraction dropped.
 */
#include "base/timestamp.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace zantrivola::base {

long LocalOffsetSeconds(std::time_t secs, const std::tm& local) {
#ifdef _WIN32
  // The local fields read as UTC, less the instant, are the zone's offset at that instant.
  std::tm fields = local;
  // Example: local fields 08:00 for the instant 00:00 UTC read back as 28800 seconds later, giving
  // +28800.
  return static_cast<long>(_mkgmtime(&fields) - secs);
#else
  (void)secs;
  return local.tm_gmtoff;
#endif
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Shifting January and February into the previous year starts the year in March, so a leap day
  // falls last. Example: 1970-01-01 gives era 4, yoe 369, doy 306, and 0 days.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Rounds toward negative infinity: floorDiv(-1, 86400) is -1 where plain division gives 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads exactly n ASCII digits at pos; false when s is too short or a byte is not a digit.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Timestamp Timestamp::Now() { return Local(std::chrono::system_clock::now()); }

Timestamp Timestamp::Local(std::chrono::system_clock::time_point at) {
  // Floor division keeps nanos in [0, 1e9): an instant 1.5 s before the epoch becomes unixSeconds
  // -2 and nanos 500000000.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  Timestamp t;
  t.unixSeconds = floorDiv(ns, 1000000000);
  t.nanos = static_cast<int32_t>(ns - t.unixSeconds * 1000000000);
  std::time_t secs = static_cast<std::time_t>(t.unixSeconds);
  std::tm local{};
  localtime_r(&secs, &local);
  t.offsetSeconds = static_cast<int32_t>(base::LocalOffsetSeconds(secs, local));
  return t;
}

std::string Timestamp::RFC3339() const {
  // Wall-clock seconds split into days and seconds of day: unixSeconds 0 with offset 28800 gives
  // day 0, 28800 s, so 1970-01-01T08:00:00+08:00.
  int64_t local = unixSeconds + offsetSeconds;
  int64_t days = floorDiv(local, 86400);
  int64_t secOfDay = local - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char buf[64];
  int len = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld",
                          static_cast<long long>(y), m, d, static_cast<long long>(secOfDay / 3600),
                          static_cast<long long>(secOfDay / 60 % 60),
                          static_cast<long long>(secOfDay % 60));
  // Each form fits buf; snprintf's count spares a strlen.
  std::string out(buf, len > 0 ? static_cast<size_t>(len) : 0);
  // nanos 123000000 prints ".123000000" and trailing zeros are cut to ".123"; a nonzero digit
  // always remains.
  if (nanos != 0) {
    len = std::snprintf(buf, sizeof buf, ".%09d", nanos);
    std::string frac(buf, len > 0 ? static_cast<size_t>(len) : 0);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (offsetSeconds == 0) {
    out += "Z";
  } else {
    // Offset seconds beyond a whole minute are dropped; -19800 prints "-05:30".
    int off = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    len = std::snprintf(buf, sizeof buf, "%c%02d:%02d", offsetSeconds < 0 ? '-' : '+', off / 3600,
                        off / 60 % 60);
    out.append(buf, len > 0 ? static_cast<size_t>(len) : 0);
  }
  return out;
}

std::optional<Timestamp> Timestamp::ParseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The first 19 bytes must be exactly YYYY-MM-DDTHH:MM:SS; a lowercase t and second 60 are
  // refused.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  size_t i = 19;
  int32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // The first fractional digit weighs 1e8; digits past the ninth are read but add nothing, so
    // ".1234567891" gives 123456789.
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (scale > 0) nanos += static_cast<int32_t>((s[i] - '0') * scale);
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int32_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The sign applies to hours and minutes together: "-05:30" gives -19800.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  Timestamp t;
  // Wall time less the offset gives UTC; the offset is kept so RFC3339 writes the same wall time
  // back.
  t.unixSeconds =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

std::string FormatRFC3339Local(std::chrono::system_clock::time_point t) {
  Timestamp at = Timestamp::Local(t);
  // Clearing nanos makes the text whole seconds.
  at.nanos = 0;
  return at.RFC3339();
}

}  // namespace zantrivola::base
