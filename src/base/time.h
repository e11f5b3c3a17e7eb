// Time formatting.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace zantrivola::base {

// RFC 3339 to the second with the local offset ("Z" when the offset is zero),
// e.g. "2026-12-15T11:55:21+08:00".
std::string FormatRFC3339Local(std::chrono::system_clock::time_point t);

// The local zone's offset from UTC at `secs`, in seconds east; `local` is `secs` as local time.
long LocalOffsetSeconds(std::time_t secs, const std::tm& local);

}  // namespace zantrivola::base
