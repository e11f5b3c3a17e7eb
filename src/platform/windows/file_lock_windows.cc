// The file lock on Windows: LockFileEx on a handle that is not inheritable, released by the
// system when the handle closes or the process ends.
#include "platform/file_lock.h"
#include "platform/windows/win32.h"

namespace zantrivola::platform {

base::Result<std::unique_ptr<FileLock>> FileLock::TryAcquire(const std::string& path) {
  win::Handle file(::CreateFileW(win::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return win::SystemError("open " + path, ::GetLastError());
  OVERLAPPED at{};
  if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &at)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) {
      return std::unique_ptr<FileLock>();
    }
    return win::SystemError("lock " + path, err);
  }
  std::unique_ptr<FileLock> lock(new FileLock());
  lock->handle_ = file.release();
  return lock;
}

FileLock::~FileLock() {
  // Closing the handle releases the lock.
  ::CloseHandle(handle_);
}

}  // namespace zantrivola::platform
