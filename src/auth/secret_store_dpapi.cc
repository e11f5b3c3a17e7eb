// DPAPI never prompts when asked not to and answers at once, so no helper thread or
// time-out is needed here, unlike the desktop keyring on Linux.
#include "auth/secret_store_dpapi.h"

#include <windows.h>
#include <bcrypt.h>
#include <dpapi.h>

#include <vector>

namespace zantrivola::auth {
namespace {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

base::Error systemError(const std::string& what, DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n > 0 && buf != nullptr ? std::wstring(buf, n) : L"";
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  return base::Error(what + ": " + (text.empty() ? "Windows error " + std::to_string(code) : narrow(text)));
}

// The file name for an id: ids are paths, which cannot name a file themselves.
base::Result<std::string> sha256Hex(std::string_view data) {
  unsigned char digest[32];
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    return base::Error("hash secret id failed");
  }
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCRYPT_SUCCESS(::BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0)) &&
            BCRYPT_SUCCESS(::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                                            static_cast<ULONG>(data.size()), 0)) &&
            BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest, sizeof digest, 0));
  if (hash != nullptr) ::BCryptDestroyHash(hash);
  ::BCryptCloseAlgorithmProvider(alg, 0);
  if (!ok) return base::Error("hash secret id failed");
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return hex;
}

// Ties a sealed secret to its id.
std::string entropyFor(const std::string& id) { return "zantrivola-secret\n" + id; }

class DPAPIStore : public SecretStore {
 public:
  explicit DPAPIStore(std::string folder) : folder_(widen(folder)) {}

  base::Status Store(const base::Context& ctx, const std::string& id, const std::string& secret) override {
    if (auto err = ctx.Err()) return *err;
    auto file = pathFor(id);
    if (!file.ok()) return file.error();
    std::string entropy = entropyFor(id);
    DATA_BLOB in{static_cast<DWORD>(secret.size()), reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()))};
    DATA_BLOB extra{static_cast<DWORD>(entropy.size()), reinterpret_cast<BYTE*>(entropy.data())};
    DATA_BLOB out{};
    if (!::CryptProtectData(&in, L"zantrivola session", &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      return systemError("seal secret", ::GetLastError());
    }
    std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
    ::LocalFree(out.pbData);
    if (auto st = makeFolders(); !st.ok()) return st;
    // Written beside and renamed over, so a crash never leaves half a secret.
    std::wstring tmp = file.value() + L".tmp";
    HANDLE f = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return systemError("write secret", ::GetLastError());
    DWORD written = 0;
    bool ok = ::WriteFile(f, sealed.data(), static_cast<DWORD>(sealed.size()), &written, nullptr) &&
              written == sealed.size() && ::FlushFileBuffers(f);
    DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
    ::CloseHandle(f);
    if (ok && !::MoveFileExW(tmp.c_str(), file.value().c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      ok = false;
      err = ::GetLastError();
    }
    if (!ok) {
      ::DeleteFileW(tmp.c_str());
      return systemError("write secret", err);
    }
    return base::Ok();
  }

  base::Result<std::optional<std::string>> Lookup(const base::Context& ctx, const std::string& id) override {
    if (auto err = ctx.Err()) return *err;
    auto file = pathFor(id);
    if (!file.ok()) return file.error();
    HANDLE f = ::CreateFileW(file.value().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
      DWORD err = ::GetLastError();
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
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
    if (!::CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      return systemError("open sealed secret", ::GetLastError());
    }
    std::string secret(reinterpret_cast<const char*>(out.pbData), out.cbData);
    ::SecureZeroMemory(out.pbData, out.cbData);
    ::LocalFree(out.pbData);
    return std::optional<std::string>(std::move(secret));
  }

  base::Status Clear(const base::Context& ctx, const std::string& id) override {
    if (auto err = ctx.Err()) return *err;
    auto file = pathFor(id);
    if (!file.ok()) return file.error();
    if (!::DeleteFileW(file.value().c_str())) {
      DWORD err = ::GetLastError();
      if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return systemError("remove secret", err);
    }
    return base::Ok();
  }

 private:
  base::Result<std::wstring> pathFor(const std::string& id) const {
    auto name = sha256Hex(id);
    if (!name.ok()) return name.error();
    return folder_ + L"\\" + widen(name.value()) + L".secret";
  }

  // Creates the folder and any missing parents.
  base::Status makeFolders() const {
    for (size_t pos = folder_.find_first_of(L"\\/", 3); ; pos = folder_.find_first_of(L"\\/", pos + 1)) {
      std::wstring part = folder_.substr(0, pos);
      if (!part.empty() && !::CreateDirectoryW(part.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return systemError("create secret folder", ::GetLastError());
      }
      if (pos == std::wstring::npos) return base::Ok();
    }
  }

  const std::wstring folder_;
};

}  // namespace

std::shared_ptr<SecretStore> NewDPAPIStore(std::string folder) {
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  return std::make_shared<DPAPIStore>(std::move(folder));
}

}  // namespace zantrivola::auth
