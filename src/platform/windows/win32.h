// Small Win32 vocabulary shared by the Windows backends: UTF-8/UTF-16 conversion, the
// system's error texts, and an owner for kernel handles.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace zantrivola::platform::win {

// UTF-16 of UTF-8 text; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view utf8);
// UTF-8 of UTF-16 text; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view utf16);

// The system's message for an error code, without the trailing line break; a generic text
// naming the code when the system has none.
std::string ErrorText(DWORD code);

// "what: <system text>", NotFound for the file-not-found family of codes.
base::Error SystemError(const std::string& what, DWORD code);

// Lower-case hex digest of `data` by a CNG hash algorithm (BCRYPT_SHA256_ALGORITHM, ...); an
// error when the system cannot hash.
base::Result<std::string> HashHex(LPCWSTR algorithm, std::string_view data);

// Reads an environment variable of the process as UTF-8; false when it is not set.
bool GetEnv(const wchar_t* name, std::string& value);

// Owns a kernel handle; closes it once.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(std::exchange(o.h_, nullptr));
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace zantrivola::platform::win
