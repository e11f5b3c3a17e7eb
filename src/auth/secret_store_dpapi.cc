// DPAPI never prompts when asked not to and answers at once, so no helper thread or
// time-out is needed here, unlike the desktop keyring on Linux.
#include "auth/secret_store_dpapi.h"

#include <windows.h>
#include <dpapi.h>

#include <filesystem>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "platform/system.h"
#include "platform/windows/win32.h"

namespace zantrivola::auth {
namespace {

using platform::win::Widen;

// Formats a Win32 error code as the failed step followed by the system's text for that code.
base::Error systemError(const std::string& what, DWORD code) {
  return base::Error(what + ": " + platform::win::ErrorText(code));
}

// Ties a sealed secret to its id.
std::string entropyFor(const std::string& id) { return "zantrivola-secret\n" + id; }

// Each call first honours a context that is already done, then maps the id to its own file in
// folder_. All work runs synchronously on the caller's thread.
class DPAPIStore : public SecretStore {
 public:
  explicit DPAPIStore(std::string folder) : folder_(Widen(folder)) {}

  base::Status Store(const base::Context& ctx, const std::string& id,
                     const std::string& secret) override {
    if (auto err = ctx.Err()) return *err;
    auto file = pathFor(id);
    if (!file.ok()) return file.error();
    std::string entropy = entropyFor(id);
    DATA_BLOB in{static_cast<DWORD>(secret.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()))};
    // The same id-bound entropy must be given to CryptUnprotectData in Lookup. A sealed file moved
    // to another id's file name therefore fails to open.
    DATA_BLOB extra{static_cast<DWORD>(entropy.size()), reinterpret_cast<BYTE*>(entropy.data())};
    DATA_BLOB out{};
    // CRYPTPROTECT_UI_FORBIDDEN makes sealing fail rather than show a prompt.
    if (!::CryptProtectData(&in, L"zantrivola session", &extra, nullptr, nullptr,
                            CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      return systemError("seal secret", ::GetLastError());
    }
    // The sealed bytes are copied out so that the system buffer can be released with LocalFree
    // straight away.
    std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
    ::LocalFree(out.pbData);
    // Folders are created only after sealing succeeds, so a failed seal leaves nothing on disk.
    if (auto st = makeFolders(); !st.ok()) return st;
    // Written beside and renamed over, so a crash never leaves half a secret.
    std::wstring tmp = file.value() + L".tmp";
    // CREATE_ALWAYS truncates any .tmp file left by an earlier failed write. Share mode 0 keeps
    // other openers out while it is being written.
    HANDLE f = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return systemError("write secret", ::GetLastError());
    DWORD written = 0;
    // Success needs the full byte count and a flush, so a short write counts as a failure. The
    // error is captured before CloseHandle can change GetLastError.
    bool ok = ::WriteFile(f, sealed.data(), static_cast<DWORD>(sealed.size()), &written, nullptr) &&
              written == sealed.size() && ::FlushFileBuffers(f);
    DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
    ::CloseHandle(f);
    // The rename happens only after the handle is closed. REPLACE_EXISTING overwrites the previous
    // secret, and WRITE_THROUGH waits for the move to reach disk.
    if (ok && !::MoveFileExW(tmp.c_str(), file.value().c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      ok = false;
      err = ::GetLastError();
    }
    // On any failure the temporary file is removed, and any existing .secret file is left as it
    // was.
    if (!ok) {
      ::DeleteFileW(tmp.c_str());
      return systemError("write secret", err);
    }
    return base::Ok();
  }

  base::Result<std::optional<std::string>> Lookup(const base::Context& ctx,
                                                  const std::string& id) override {
    if (auto err = ctx.Err()) return *err;
    auto file = pathFor(id);
    if (!file.ok()) return file.error();
    // FILE_SHARE_DELETE lets Clear, or a replacing rename, proceed while this read is open.
    HANDLE f =
        ::CreateFileW(file.value().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
      DWORD err = ::GetLastError();
      // A missing file or folder means no secret was saved: the result is an empty optional, not
      // an error.
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
        return std::optional<std::string>();
      return systemError("read secret", err);
    }
    std::string sealed;
    char buf[4096];
    DWORD n = 0;
    bool ok = true;
    while ((ok = ::ReadFile(f, buf, sizeof buf, &n, nullptr)) && n > 0) sealed.append(buf, n);
    DWORD readErr = ok ? ERROR_SUCCESS : ::GetLastError();
    ::CloseHandle(f);
    if (!ok) return systemError("read secret", readErr);
    std::string entropy = entropyFor(id);
    DATA_BLOB in{static_cast<DWORD>(sealed.size()), reinterpret_cast<BYTE*>(sealed.data())};
    DATA_BLOB extra{static_cast<DWORD>(entropy.size()), reinterpret_cast<BYTE*>(entropy.data())};
    DATA_BLOB out{};
    // Fails rather than prompts when the file was sealed by another user, on another machine, or
    // under another id's entropy.
    if (!::CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                              &out)) {
      return systemError("open sealed secret", ::GetLastError());
    }
    // The plaintext buffer is wiped before it is freed, so only the returned copy remains.
    std::string secret(reinterpret_cast<const char*>(out.pbData), out.cbData);
    ::SecureZeroMemory(out.pbData, out.cbData);
    ::LocalFree(out.pbData);
    return std::optional<std::string>(std::move(secret));
  }

  base::Status Clear(const base::Context& ctx, const std::string& id) override {
    if (auto err = ctx.Err()) return *err;
    auto file = pathFor(id);
    if (!file.ok()) return file.error();
    // Deleting an absent file or folder counts as success.
    if (!::DeleteFileW(file.value().c_str())) {
      DWORD err = ::GetLastError();
      if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND)
        return systemError("remove secret", err);
    }
    return base::Ok();
  }

 private:
  // Hashing gives a fixed-length hex name, so ids that hold separators or drive letters still map
  // to one flat file name. The same id always maps to the same file.
  base::Result<std::wstring> pathFor(const std::string& id) const {
    // The file name for an id: ids are paths, which cannot name a file themselves.
    const std::string name = base::Sha256Hex(id);
    if (name.empty()) return base::Error("hash secret id failed");
    return folder_ + L"\\" + Widen(name) + L".secret";
  }

  // Creates the folder and any missing parents.
  base::Status makeFolders() const {
    // The search starts at index 3 to skip a drive root such as "C:\". Each prefix ending before a
    // separator is created, and the loop ends with the whole folder when find returns npos. For
    // example, "C:\a\b" creates "C:\a" and then "C:\a\b".
    for (size_t pos = folder_.find_first_of(L"\\/", 3);;
         pos = folder_.find_first_of(L"\\/", pos + 1)) {
      std::wstring part = folder_.substr(0, pos);
      // A folder that already exists is fine; any other failure stops the loop.
      if (!part.empty() && !::CreateDirectoryW(part.c_str(), nullptr) &&
          ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return systemError("create secret folder", ::GetLastError());
      }
      if (pos == std::wstring::npos) return base::Ok();
    }
  }

  // Kept widened and without trailing separators, so pathFor adds exactly one backslash.
  const std::wstring folder_;
};

}  // namespace

std::shared_ptr<SecretStore> NewDPAPIStore(std::string folder) {
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  return std::make_shared<DPAPIStore>(std::move(folder));
}

std::shared_ptr<SecretStore> NewPlatformSecretStore(const std::string& appName) {
  // Secrets live in a "secrets" subfolder of the per-user data folder for appName.
  return NewDPAPIStore((std::filesystem::path(platform::DataDir(appName)) / "secrets").string());
}

}  // namespace zantrivola::auth
