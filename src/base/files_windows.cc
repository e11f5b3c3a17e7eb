// Windows backend of the owner-only file helpers. Paths are UTF-8 and go through the wide
// calls, so a user folder with Chinese characters works whatever the ANSI code page. The
// per-user folders under %AppData% are already closed to other users by their inherited
// ACLs, which is what the owner-only modes stand for on Linux.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/files.h"

namespace zantrivola::base {
namespace {

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string systemText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L'.')) --n;
    int len = ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<size_t>(len));
    ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), text.data(), len, nullptr, nullptr);
  }
  if (buf != nullptr) ::LocalFree(buf);
  return text.empty() ? "system error " + std::to_string(code) : text;
}

Error winError(const std::string& what, DWORD code) {
  const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  return Error(what + ": " + systemText(code), missing ? ErrorKind::kNotFound : ErrorKind::kGeneric);
}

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
  return Error(what + ": " + ErrnoText(err), err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kGeneric);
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

Status WritePrivateFile(const std::string& path, const std::string& data) {
  FileHandle f(::CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.ok()) return winError("open " + path, ::GetLastError());
  size_t off = 0;
  while (off < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(f.get(), data.data() + off, chunk, &written, nullptr)) {
      return winError("write " + path, ::GetLastError());
    }
    off += written;
  }
  if (!f.close()) return winError("close " + path, ::GetLastError());
  return Ok();
}

Result<std::string> ReadWholeFile(const std::string& path) {
  FileHandle f(::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.ok()) return winError("open " + path, ::GetLastError());
  std::string out;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(f.get(), buf, sizeof buf, &n, nullptr)) return winError("read " + path, ::GetLastError());
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace zantrivola::base
