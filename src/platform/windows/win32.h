// Small Win32 vocabulary shared by the Windows backends: UTF-8/UTF-16 conversion and the
// system's error texts (from base), the environment, and an owner for kernel handles.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "base/windows_text.h"

namespace zantrivola::platform::win {

// The text and error helpers live in base, whose file backend needs them too.
using base::win::ErrorText;
using base::win::Narrow;
using base::win::SystemError;
using base::win::Widen;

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
