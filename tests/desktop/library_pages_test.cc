// Letting go of loaded code while hidden: the pages go, and everything the loader or the
// program wrote stays as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "desktop/library_pages.h"

namespace zantrivola::desktop {
namespace {

// Pointers the loader relocates at start-up and then makes read-only: advising them away would
// bring back the file's unrelocated bytes.
const char* const kWords[] = {"first", "second", "third"};
int g_written = 0;

// Read-only data of the program's own, six megabytes of it: its pages are the file's bytes.
constexpr size_t kTableSize = 6 << 20;
alignas(4096) const unsigned char kTable[kTableSize] = {7, 1, 2, 3};
// A read of other constants next to the table maps some of its pages back at once: the kernel
// maps a fault's neighbours from the page cache, up to a whole large folio of the file (at most
// 2 MiB; half a megabyte was seen under the sanitizers). Only the table's middle is watched.
constexpr size_t kEdge = 2 << 20;

int Twice(int x) { return 2 * x; }
int (*volatile g_twice)(int) = Twice;

// How many of the pages in [begin, end) are mapped into this process now (the present bit of
// /proc/self/pagemap), read with one pread so that reading touches none of them.
size_t PresentPages(const unsigned char* begin, const unsigned char* end) {
  const auto first = reinterpret_cast<uintptr_t>(begin) / 4096;
  const auto last = (reinterpret_cast<uintptr_t>(end) + 4095) / 4096;
  std::vector<uint64_t> entries(last - first);
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SIZE_MAX;
  const auto bytes = static_cast<ssize_t>(entries.size() * sizeof(uint64_t));
  const ssize_t got =
      ::pread(fd, entries.data(), static_cast<size_t>(bytes), static_cast<off_t>(first * 8));
  ::close(fd);
  if (got != bytes) return SIZE_MAX;
  return static_cast<size_t>(
      std::count_if(entries.begin(), entries.end(), [](uint64_t e) { return (e >> 63) != 0; }));
}

TEST(LibraryPagesTest, ReadOnlyPagesAreLetGoAndWhatTheLoaderAndProgramWroteStays) {
  // Bring every page of the table in.
  volatile unsigned sum = 0;
  for (size_t i = 0; i < kTableSize; i += 4096) sum = sum + kTable[i];
  const unsigned char* inside_begin = kTable + kEdge;
  const unsigned char* inside_end = kTable + kTableSize - kEdge;
  const size_t inside_pages = (kTableSize - 2 * kEdge) / 4096;
  ASSERT_EQ(PresentPages(inside_begin, inside_end), inside_pages);
  g_written = 42;

  const size_t let_go = ReleaseLibraryPages();

  EXPECT_GE(let_go, kTableSize);
  EXPECT_EQ(PresentPages(inside_begin, inside_end), 0u) << "of " << inside_pages << " pages";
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
