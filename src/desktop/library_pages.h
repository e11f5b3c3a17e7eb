// Read-only pages of the program's loaded code, let go while the program is hidden.
#pragma once

#include <cstddef>

namespace zantrivola::desktop {

// Unmaps the resident pages of every loaded object's read-only segments (code, constants, the
// symbol and relocation tables the loader read once), except pages the process has changed.
// Such pages are the file's own bytes: a later use maps them again from the page cache, so
// nothing changes for the program, but while it idles hidden they no longer count against it
// (without the web engine's processes they are mostly this process's alone). Returns the
// bytes of the ranges let go.
size_t ReleaseLibraryPages();

}  // namespace zantrivola::desktop
