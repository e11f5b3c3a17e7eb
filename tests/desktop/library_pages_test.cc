// Letting go of loaded code while hidden: the pages go, and everything the loader or the
// program wrote stays as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "desktop/library_pages.h"

namespace zantrivola::desktop {
namespace {

// Pointers the loader relocates at start-up and then makes read-only: advising them away would
// bring back the file's unrelocated bytes.
const char* const kWords[] = {"first", "second", "third"};
int g_written = 0;

int Twice(int x) { return 2 * x; }
int (*volatile g_twice)(int) = Twice;

struct Mapping {
  uintptr_t start = 0;
  uintptr_t end = 0;
  size_t rss_kb = 0;
};

// The mapping that holds `address`, as /proc/self/smaps reports it now.
Mapping MappingOf(const void* address) {
  const auto a = reinterpret_cast<uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  Mapping m;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (!first.empty() && first.back() != ':' && first.find('-') != std::string::npos) {
      const size_t dash = first.find('-');
      const uintptr_t s = std::stoull(first.substr(0, dash), nullptr, 16);
      const uintptr_t e = std::stoull(first.substr(dash + 1), nullptr, 16);
      inside = s <= a && a < e;
      if (inside) m = {s, e, 0};
    } else if (inside && first == "Rss:") {
      fields >> m.rss_kb;
      return m;
    }
  }
  return m;
}

TEST(LibraryPagesTest, CodeIsLetGoAndWhatTheLoaderAndProgramWroteStays) {
  // Bring every page of this program's code in.
  const Mapping code = MappingOf(reinterpret_cast<const void*>(&MappingOf));
  ASSERT_NE(code.start, 0u);
  volatile unsigned char sink = 0;
  for (uintptr_t p = code.start; p < code.end; p += 4096) {
    sink = sink ^ *reinterpret_cast<const unsigned char*>(p);
  }
  const size_t before = MappingOf(reinterpret_cast<const void*>(&MappingOf)).rss_kb;
  ASSERT_GE(before, (code.end - code.start) / 1024 / 2);
  g_written = 42;

  const size_t let_go = ReleaseLibraryPages();

  const size_t after = MappingOf(reinterpret_cast<const void*>(&MappingOf)).rss_kb;
  EXPECT_GE(let_go, code.end - code.start - 2 * 4096) << "this program's code was let go";
  EXPECT_LT(after, before / 4) << "resident before " << before << " kB, after " << after << " kB";
  // Relocated read-only data, written data and code all still work.
  volatile size_t i = 1;
  EXPECT_STREQ(kWords[i], "second");
  EXPECT_EQ(g_written, 42);
  EXPECT_EQ(g_twice(21), 42);
  EXPECT_EQ(std::string(kWords[2]) + kWords[0], "thirdfirst");
}

}  // namespace
}  // namespace zantrivola::desktop
