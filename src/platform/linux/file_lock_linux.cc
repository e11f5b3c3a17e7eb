// The file lock on Linux: flock on a descriptor opened close-on-exec, so a launched program
// never carries it and it ends with the descriptor's last holder.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "platform/file_lock.h"

namespace zantrivola::platform {

base::Result<std::unique_ptr<FileLock>> FileLock::TryAcquire(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::ErrnoError("open " + path, errno);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unique_ptr<FileLock>();
    return base::ErrnoError("lock " + path, err);
  }
  std::unique_ptr<FileLock> lock(new FileLock());
  lock->fd_ = fd;
  return lock;
}

FileLock::~FileLock() { ::close(fd_); }

}  // namespace zantrivola::platform
