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

namespace {

// Writes all of `data` to `fd`; the errno of the failure, or 0.
int WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

Status WritePrivateFile(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open " + path, errno);
  ::fchmod(fd, 0600);
  if (int err = WriteAll(fd, data); err != 0) {
    ::close(fd);
    return ErrnoError("write " + path, err);
  }
  if (::close(fd) != 0) return ErrnoError("close " + path, errno);
  return Ok();
}

Status ReplacePrivateFile(const std::string& path, const std::string& data) {
  // In the same folder, so the rename stays on one file system and is atomic; mkostemp
  // creates the file 0600 whatever the umask.
  std::string temp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoError("create " + path, errno);
  auto fail = [&](const std::string& step, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return ErrnoError(step + " " + path, err);
  };
  if (int err = WriteAll(fd, data); err != 0) return fail("write", err);
  // On disk before the name points at it: a crash after the rename must not find it empty.
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return ErrnoError("close " + path, err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return ErrnoError("rename " + path, err);
  }
  // The new name itself is durable once the folder is synced; the file is whole either way.
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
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
