// One running instance per user session on Windows: a named mutex, and a hidden message-only
// window that receives the hand-off of a later launch as WM_COPYDATA.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "platform/windows/win32.h"

namespace zantrivola::desktop {

// What a second launch hands to the running instance.
struct LaunchRequest {
  std::vector<std::string> args;
  std::string cwd;
};

// The hand-off as it travels: {"args": [...], "cwd": "..."} in UTF-8; nothing for a malformed one.
std::string EncodeLaunchRequest(const LaunchRequest& request);
base::Result<LaunchRequest> DecodeLaunchRequest(std::string_view data);

// The running instance's hold on the identifier: the mutex, and a receiver thread with its
// message-only window. Releases both on destruction.
class SingleInstance {
 public:
  // Becomes the running instance, or hands `request` to the instance that runs and answers a
  // null pointer (the caller then ends with status 0). `on_second_launch` runs on the
  // receiver's thread for each hand-off. `wait` bounds how long a later launch looks for the
  // receiver of an instance that is still starting.
  static base::Result<std::unique_ptr<SingleInstance>> Acquire(
      const std::string& id, const LaunchRequest& request,
      std::function<void(LaunchRequest)> on_second_launch,
      std::chrono::milliseconds wait = std::chrono::seconds(10));
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Stops accepting hand-offs (the receiver window goes), keeping the mutex.
  void StopListening();

 private:
  SingleInstance() = default;
  static LRESULT CALLBACK ReceiverProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

  platform::win::Handle mutex_;
  std::wstring class_name_;
  std::function<void(LaunchRequest)> on_second_launch_;
  HWND receiver_ = nullptr;
  std::thread thread_;
};

}  // namespace zantrivola::desktop
