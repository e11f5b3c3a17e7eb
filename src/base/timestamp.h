// A point in time with its zone offset, and its RFC 3339 text: the one formatter of the
// session file's time and the status records' start time.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace zantrivola::base {

// Seconds and nanoseconds since 1970-01-01 UTC plus the offset it was written in. The default
// value is the zero point in time, 0001-01-01T00:00:00Z.
struct Timestamp {
  int64_t unixSeconds = -62135596800;
  int32_t nanos = 0;
  int32_t offsetSeconds = 0;

  // Now, in the local zone.
  static Timestamp Now();
  // `t` in the local zone.
  static Timestamp Local(std::chrono::system_clock::time_point t);
  // RFC 3339 with up to nine fractional digits (trailing zeros dropped) and the offset,
  // "Z" for UTC: "2026-12-15T11:55:21.123+08:00".
  std::string RFC3339() const;
  // Parses the form above (any number of fractional digits); nullopt when malformed.
  static std::optional<Timestamp> ParseRFC3339(std::string_view s);

  bool operator==(const Timestamp&) const = default;
};

// RFC 3339 to the second with the local offset ("Z" when the offset is zero),
// e.g. "2026-12-15T11:55:21+08:00".
std::string FormatRFC3339Local(std::chrono::system_clock::time_point t);

// The local zone's offset from UTC at `secs`, in seconds east; `local` is `secs` as local time.
long LocalOffsetSeconds(std::time_t secs, const std::tm& local);

}  // namespace zantrivola::base
