#include "desktop/library_pages.h"

#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zantrivola::desktop {
namespace {

struct Range {
  uintptr_t start;
  uintptr_t end;
};

bool Overlaps(const Range& a, const Range& b) { return a.start < b.end && b.start < a.end; }

// Parses a whole hexadecimal or decimal number; false for anything else.
bool ParseNumber(const std::string& text, int base, uintptr_t& out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, base);
  if (errno != 0 || end == text.c_str()) return false;
  out = static_cast<uintptr_t>(value);
  return true;
}

// Mappings that hold pages of the process's own: writable ones, and read-only ones with private
// copies in them (text relocations, a debugger's breakpoints). Their pages must stay. Nothing
// when the list cannot be read whole: then nothing is let go.
std::optional<std::vector<Range>> ChangedMappings() {
  std::vector<Range> out;
  std::ifstream smaps("/proc/self/smaps");
  if (!smaps) return std::nullopt;
  std::string line;
  Range current{};
  bool writable = false;
  while (std::getline(smaps, line)) {
    const size_t space = line.find(' ');
    const std::string first = line.substr(0, space);
    if (first.empty()) continue;
    if (first.back() != ':') {  // "start-end perms offset device inode path"
      const size_t dash = first.find('-');
      if (dash == std::string::npos || space == std::string::npos ||
          !ParseNumber(first.substr(0, dash), 16, current.start) ||
          !ParseNumber(first.substr(dash + 1), 16, current.end)) {
        return std::nullopt;
      }
      writable = line.size() > space + 2 && line[space + 2] == 'w';
      if (writable) out.push_back(current);
    } else if (!writable && first == "Anonymous:") {
      uintptr_t kb = 0;
      if (space == std::string::npos || !ParseNumber(line.substr(space), 10, kb)) {
        return std::nullopt;
      }
      if (kb != 0) out.push_back(current);
    }
  }
  if (smaps.bad()) return std::nullopt;
  return out;
}

struct Walk {
  uintptr_t page;
  uintptr_t vdso;
  std::vector<Range> keep;
  size_t bytes = 0;
};

bool HasTextRelocations(const dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the loader hands over addresses as integers.
    for (auto* d = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr);
         d->d_tag != DT_NULL; ++d) {
      if (d->d_tag == DT_TEXTREL) return true;
      if (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL) != 0) return true;
    }
  }
  return false;
}

int Visit(dl_phdr_info* info, size_t, void* data) {
  auto& walk = *static_cast<Walk*>(data);
  if (walk.vdso != 0 && reinterpret_cast<uintptr_t>(info->dlpi_phdr) >= walk.vdso &&
      reinterpret_cast<uintptr_t>(info->dlpi_phdr) < walk.vdso + walk.page) {
    return 0;  // the kernel's vDSO is not a file
  }
  if (HasTextRelocations(info)) return 0;
  Range relro{};
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_GNU_RELRO) {
      relro = {info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz};
    }
  }
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
    // Whole pages inside the segment's file bytes only: a page shared with a neighbour stays.
    const uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
    const Range r{(begin + walk.page - 1) & ~(walk.page - 1),
                  (begin + ph.p_filesz) & ~(walk.page - 1)};
    if (r.end <= r.start) continue;
    bool touched = Overlaps(r, relro);
    for (const Range& k : walk.keep) touched = touched || Overlaps(r, k);
    if (touched) continue;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the ranges are the loader's addresses.
    if (madvise(reinterpret_cast<void*>(r.start), r.end - r.start, MADV_DONTNEED) == 0) {
      walk.bytes += r.end - r.start;
    }
  }
  return 0;
}

}  // namespace

size_t ReleaseLibraryPages() {
  auto changed = ChangedMappings();
  if (!changed) return 0;
  Walk walk{static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)), getauxval(AT_SYSINFO_EHDR),
            std::move(*changed)};
  // The loader's lock is held during the walk: no object is loaded or unloaded meanwhile.
  dl_iterate_phdr(Visit, &walk);
  return walk.bytes;
}

}  // namespace zantrivola::desktop
