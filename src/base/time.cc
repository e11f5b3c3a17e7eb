#include "base/time.h"

#include <cstdio>
#include <ctime>

namespace zantrivola::base {

long LocalOffsetSeconds(std::time_t secs, const std::tm& local) {
#ifdef _WIN32
  // The local fields read as UTC, less the instant, are the zone's offset at that instant.
  std::tm fields = local;
  return static_cast<long>(_mkgmtime(&fields) - secs);
#else
  (void)secs;
  return local.tm_gmtoff;
#endif
}

std::string FormatRFC3339Local(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(buf, n);
  long off = LocalOffsetSeconds(secs, local);
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

}  // namespace zantrivola::base
