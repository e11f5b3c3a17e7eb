// Helpers for the Windows tests: a private temporary folder, environment variables restored
// after each test, the stand-in child, and reading its report.
#pragma once

#include <windows.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/win32.h"

namespace zantrivola::testing_win {

using platform::win::Narrow;
using platform::win::Widen;

// Sets environment variables for one test and puts the old values back afterwards.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (auto& [name, old] : saved_) {
      ::SetEnvironmentVariableW(name.c_str(), old ? old->c_str() : nullptr);
    }
  }
  // Sets `name` to `value`, or removes it when `value` is nullopt.
  void Set(const std::wstring& name, std::optional<std::string> value) {
    if (!saved_.count(name)) {
      std::string old;
      saved_[name] = platform::win::GetEnv(name.c_str(), old)
                         ? std::optional<std::wstring>(Widen(old))
                         : std::nullopt;
    }
    ::SetEnvironmentVariableW(name.c_str(), value ? Widen(*value).c_str() : nullptr);
  }

 private:
  std::map<std::wstring, std::optional<std::wstring>> saved_;
};

// A fresh folder under the system's temporary folder, removed with its files afterwards.
class TempDir {
 public:
  TempDir() {
    wchar_t base[MAX_PATH + 1];
    ::GetTempPathW(MAX_PATH + 1, base);
    static int counter = 0;
    path_ = Narrow(base) + "zwt-" + std::to_string(::GetCurrentProcessId()) + "-" +
            std::to_string(++counter) + "-" + std::to_string(::GetTickCount64());
    ::CreateDirectoryW(Widen(path_).c_str(), nullptr);
  }
  ~TempDir() { removeTree(Widen(path_)); }
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "\\" + name; }

 private:
  static void removeTree(const std::wstring& dir) {
    WIN32_FIND_DATAW fd;
    HANDLE h = ::FindFirstFileW((dir + L"\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        std::wstring full = dir + L"\\" + name;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
          removeTree(full);
        else
          ::DeleteFileW(full.c_str());
      } while (::FindNextFileW(h, &fd));
      ::FindClose(h);
    }
    ::RemoveDirectoryW(dir.c_str());
  }
  std::string path_;
};

// The whole file, or nullopt when it cannot be read.
inline std::optional<std::string> ReadFileBytes(const std::string& path) {
  HANDLE f = ::CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string data;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0) data.append(buf, n);
  ::CloseHandle(f);
  return data;
}

inline bool WriteFileBytes(const std::string& path, const std::string& data) {
  HANDLE f =
      ::CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  bool ok =
      ::WriteFile(f, data.data(), static_cast<DWORD>(data.size()), &n, nullptr) && n == data.size();
  ::CloseHandle(f);
  return ok;
}

// The probe's report: every "key=value" line; repeated keys (arg) keep their order.
struct Report {
  std::multimap<std::string, std::string> values;
  std::vector<std::string> args;
  std::string Get(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? "" : it->second;
  }
};

// Waits up to `timeout` for the probe's report at `path`.
inline std::optional<Report> AwaitReport(
    const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto data = ReadFileBytes(path)) {
      Report r;
      size_t start = 0;
      while (start < data->size()) {
        size_t end = data->find('\n', start);
        if (end == std::string::npos) end = data->size();
        std::string line = data->substr(start, end - start);
        auto eq = line.find('=');
        if (eq != std::string::npos) {
          std::string key = line.substr(0, eq), value = line.substr(eq + 1);
          if (key == "arg") r.args.push_back(value);
          r.values.emplace(key, value);
        }
        start = end + 1;
      }
      return r;
    }
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The folder of the running test executable (the probe is built beside it).
inline std::string ExeDir() {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::string p = Narrow(std::wstring_view(buf, n));
  return p.substr(0, p.find_last_of('\\'));
}

inline std::string ProbePath() { return ExeDir() + "\\zprobe.exe"; }

// True while a process with this id runs.
inline bool ProcessAlive(DWORD pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return false;
  bool alive = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return alive;
}

// Waits up to `timeout` for the process to end; true when it has.
inline bool AwaitProcessGone(DWORD pid, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (ProcessAlive(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace zantrivola::testing_win
