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

// Read-only data of the program's own, a megabyte of it: its pages are the file's bytes.
constexpr size_t kTableSize = 1 << 20;
alignas(4096) const unsigned char kTable[kTableSize] = {7, 1, 2, 3};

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

TEST(LibraryPagesTest, ReadOnlyPagesAreLetGoAndWhatTheLoaderAndProgramWroteStays) {
  // Bring every page of the table in.
  volatile unsigned sum = 0;
  for (size_t i = 0; i < kTableSize; i += 4096) sum = sum + kTable[i];
  const Mapping table = MappingOf(kTable);
  ASSERT_NE(table.start, 0u);
  ASSERT_GE(table.rss_kb, kTableSize / 1024);
  g_written = 42;

  const size_t let_go = ReleaseLibraryPages();

  // Other constants in the same mapping may come back as the test runs; the table does not.
  const size_t after = MappingOf(kTable).rss_kb;
  EXPECT_GE(let_go, kTableSize);
  EXPECT_GE(table.rss_kb - after, kTableSize / 1024 * 3 / 4)
      << "resident before " << table.rss_kb << " kB, after " << after << " kB";
  // Relocated read-only data, written data, the table's bytes and code all still hold.
  volatile size_t i = 1;
  EXPECT_STREQ(kWords[i], "second");
  EXPECT_EQ(g_written, 42);
  EXPECT_EQ(kTable[0] + kTable[3], 10);
  EXPECT_EQ(g_twice(21), 42);
  EXPECT_EQ(std::string(kWords[2]) + kWords[0], "thirdfirst");
}

}  // namespace
}  // namespace zantrivola::desktop
