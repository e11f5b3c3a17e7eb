#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zantrivola::base {

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r answers the text, in buf or in a static string.
  return ::strerror_r(err, buf, sizeof buf);
}

Error ErrnoError(const std::string& what, int err) {
  return Error(what + ": " + ErrnoText(err),
               err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kGeneric);
}

// NOLINTNEXTLINE(misc-no-recursion): one level per path component
Status MkdirAllPrivate(const std::filesystem::path& dir) {
  if (dir.empty()) return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Error("mkdir " + dir.string() + ": not a directory");
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = MkdirAllPrivate(dir.parent_path()); !parent.ok()) return parent;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return ErrnoError("mkdir " + dir.string(), errno);
  }
  return Ok();
}

Status WritePrivateFile(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open " + path, errno);
  ::fchmod(fd, 0600);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return ErrnoError("write " + path, err);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return ErrnoError("close " + path, errno);
  return Ok();
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open " + path, errno);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return ErrnoError("read " + path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace zantrivola::base
