// Windows backend of the owner-only file helpers. Paths are UTF-8 and go through the wide
// calls, so a user folder with Chinese characters works whatever the ANSI code page. The
// per-user folders under %AppData% are already closed to other users by their inherited
// ACLs, which is what the owner-only modes stand for on Linux.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/files.h"
#include "base/windows_text.h"

namespace zantrivola::base {
namespace {

class FileHandle {
 public:
  explicit FileHandle(HANDLE h) : h_(h) {}
  ~FileHandle() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  HANDLE get() const { return h_; }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  bool close() { return ::CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE)) != 0; }

 private:
  HANDLE h_;
};

}  // namespace

std::string ErrnoText(int err) {
  char buf[256];
  if (::strerror_s(buf, sizeof buf, err) != 0) return "error " + std::to_string(err);
  return buf;
}

Error ErrnoError(const std::string& what, int err) {
  return Error(what + ": " + ErrnoText(err),
               err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kGeneric);
}

Status MkdirAllPrivate(const std::filesystem::path& dir) {
  if (dir.empty()) return Ok();
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return Ok();
  if (std::filesystem::exists(dir, ec)) return Error("mkdir " + dir.string() + ": not a directory");
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error("mkdir " + dir.string() + ": " + ec.message());
  return Ok();
}

namespace {

// Writes all of `data`; the system's error code of the failure, or 0.
DWORD WriteAll(HANDLE h, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, data.data() + off, chunk, &written, nullptr)) return ::GetLastError();
    off += written;
  }
  return 0;
}

}  // namespace

Status WritePrivateFile(const std::string& path, const std::string& data) {
  FileHandle f(::CreateFileW(win::Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.ok()) return win::SystemError("open " + path, ::GetLastError());
  if (DWORD err = WriteAll(f.get(), data); err != 0) return win::SystemError("write " + path, err);
  if (!f.close()) return win::SystemError("close " + path, ::GetLastError());
  return Ok();
}

Status ReplacePrivateFile(const std::string& path, const std::string& data) {
  // Beside the target, so the move is a rename on one volume; the name is new for each call.
  static std::atomic<unsigned> counter{0};
  const std::wstring temp = win::Widen(path + ".tmp-" + std::to_string(::GetCurrentProcessId()) +
                                       "-" + std::to_string(counter.fetch_add(1)));
  FileHandle f(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.ok()) return win::SystemError("create " + path, ::GetLastError());
  auto fail = [&](const std::string& step, DWORD err) {
    f.close();
    ::DeleteFileW(temp.c_str());
    return win::SystemError(step + " " + path, err);
  };
  if (DWORD err = WriteAll(f.get(), data); err != 0) return fail("write", err);
  // On disk before the name points at it: a crash after the move must not find it empty.
  if (!::FlushFileBuffers(f.get())) return fail("sync", ::GetLastError());
  if (!f.close()) {
    DWORD err = ::GetLastError();
    ::DeleteFileW(temp.c_str());
    return win::SystemError("close " + path, err);
  }
  if (!::MoveFileExW(temp.c_str(), win::Widen(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = ::GetLastError();
    ::DeleteFileW(temp.c_str());
    return win::SystemError("rename " + path, err);
  }
  return Ok();
}

Result<std::string> ReadWholeFile(const std::string& path) {
  FileHandle f(::CreateFileW(win::Widen(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.ok()) return win::SystemError("open " + path, ::GetLastError());
  std::string out;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(f.get(), buf, sizeof buf, &n, nullptr))
      return win::SystemError("read " + path, ::GetLastError());
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace zantrivola::base
