// An exclusive lock on a file, owned by one object of this process.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace zantrivola::platform {

// Held until the object goes or the process ends (then the system lets go of it, whatever
// killed the process); no child process inherits it. Two objects conflict even within one
// process, so a second owner in the same process is refused like one in another.
class FileLock {
 public:
  // Takes the lock on `path` without waiting, creating the file (owner-only) when missing.
  // A null lock when someone else holds it; an error when the file cannot be opened.
  static base::Result<std::unique_ptr<FileLock>> TryAcquire(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  FileLock() = default;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace zantrivola::platform
