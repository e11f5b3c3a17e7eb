// The Windows tray: a hidden top-level window on a thread of its own, whose window procedure
// receives the notification icon's mouse messages and the context menu's commands.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "tray/tray.h"

namespace zantrivola::tray {

inline constexpr wchar_t kWindowClassName[] = L"ZantrivolaVPNTrayWindow";
inline constexpr UINT kIconId = 1;
inline constexpr UINT kCallbackMessage = WM_USER + 1;  // 1025
// Asks the tray's thread to show the status that SetStatus stored.
inline constexpr UINT kStatusMessage = WM_USER + 2;
// The menu's status line and the separator under it, present only while there is a line.
inline constexpr UINT kMenuStatus = 1005;
inline constexpr UINT kMenuStatusSeparator = 1006;

// The system calls the tray makes that can fail or wait for the user; each defaults to the
// real function and can be replaced so tests watch a call or make one step fail.
struct Win32Calls {
  std::function<HMODULE(LPCWSTR)> getModuleHandle = ::GetModuleHandleW;
  std::function<ATOM(const WNDCLASSEXW*)> registerClassEx = ::RegisterClassExW;
  std::function<HWND(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE,
                     LPVOID)>
      createWindowEx = ::CreateWindowExW;
  std::function<HMENU()> createPopupMenu = ::CreatePopupMenu;
  std::function<BOOL(HMENU, UINT, UINT_PTR, LPCWSTR)> appendMenu = ::AppendMenuW;
  std::function<HANDLE(HINSTANCE, LPCWSTR, UINT, int, int, UINT)> loadImage = ::LoadImageW;
  std::function<BOOL(DWORD, PNOTIFYICONDATAW)> shellNotifyIcon = ::Shell_NotifyIconW;
  std::function<BOOL(LPPOINT)> getCursorPos = ::GetCursorPos;
  std::function<BOOL(HWND)> setForegroundWindow = ::SetForegroundWindow;
  std::function<BOOL(HMENU, UINT, int, int, int, HWND, const RECT*)> trackPopupMenu =
      ::TrackPopupMenu;
};

// One notification icon. Made by New, shown by Start, removed by Stop; never restarted.
// Destruction stops it and waits for its thread.
class Win32Tray {
 public:
  // Copies the icon bytes (ICO); fails with "tray icon is empty" when there are none.
  static base::Result<std::unique_ptr<Win32Tray>> New(std::string_view icon, std::string tooltip,
                                                      Callbacks callbacks, Win32Calls calls = {});
  ~Win32Tray();
  Win32Tray(const Win32Tray&) = delete;
  Win32Tray& operator=(const Win32Tray&) = delete;

  // Starts the tray's thread and returns once the icon is shown, or the error of the step that
  // failed (after which the thread has ended and no window, menu or class is left).
  base::Status Start();
  // Acts once: posts WM_CLOSE to the window when there is one. Returns at once.
  void Stop();
  // Waits up to `timeout` for the tray's thread to finish; true when it has.
  bool WaitDone(std::chrono::milliseconds timeout);

  // Shows `text` in a balloon from the icon (a toast on Windows 10 and later), under the
  // tooltip as its title; clicking it runs OnConsole. Fails when the icon is not shown.
  base::Status ShowBalloon(std::string_view text);

  // Shows a state beside the product: `tooltip` as the icon's tip, and `menuLine` as a
  // greyed first line of the menu (empty: none). Returns at once; applied on the tray's thread.
  void SetStatus(std::string tooltip, std::string menuLine);

  // The hidden window and the menu while they exist (zero otherwise).
  HWND window() const;
  HMENU menu() const;

 private:
  Win32Tray(std::string icon, std::string tooltip, Callbacks callbacks, Win32Calls calls);

  void run();
  base::Status init();
  base::Status appendMenu(UINT id, const wchar_t* text);
  base::Status appendSeparator();
  base::Status addNotifyIcon();
  void modifyNotifyIcon();
  void deleteNotifyIcon();
  void applyStatus();
  static LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
  LRESULT handle(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
  void handleCommand(UINT id);
  void invoke(const std::function<void()>& callback);
  base::Status showMenu();
  void messageLoop();
  void cleanup();

  const Callbacks callbacks_;
  const std::string icon_;
  const std::string tooltip_;
  const Win32Calls calls_;

  std::once_flag stopOnce_;
  std::thread thread_;

  std::mutex readyMu_;
  std::condition_variable readyCv_;
  std::optional<base::Status> ready_;
  bool done_ = false;

  mutable std::mutex mu_;  // guards the handles, taskbarCreated_ and notifyData_
  HINSTANCE instance_ = nullptr;
  HWND window_ = nullptr;
  HMENU menu_ = nullptr;
  HICON iconHandle_ = nullptr;
  const wchar_t* className_ = nullptr;
  bool classRegistered_ = false;
  UINT taskbarCreated_ = 0;
  std::optional<NOTIFYICONDATAW> notifyData_;
  // The tip in force (the product name until SetStatus) and the menu's status line.
  std::string tip_;
  std::string statusLine_;
  std::string shownLine_;  // the tray's thread only: the line the menu holds
};

// ShowBalloon on the tray this process shows; fails when it shows none.
base::Status ShowBalloon(std::string_view text);

}  // namespace zantrivola::tray
