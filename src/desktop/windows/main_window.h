// The program's one window on Windows: frameless, fixed at 1200 x 760 (scaled with the
// monitor's DPI), with a queue that carries work from any thread to the window's thread.
#pragma once

#include <windows.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/result.h"

namespace zantrivola::desktop {

inline constexpr wchar_t kMainWindowClass[] = L"ZantrivolaVPNWindow";
inline constexpr wchar_t kMainWindowTitle[] = L"zantrivola VPN";
inline constexpr int kWindowWidth = 1200;
inline constexpr int kWindowHeight = 760;
// The clear colour behind the page: red 7, green 14, blue 28.
inline constexpr COLORREF kBackgroundColour = RGB(7, 14, 28);

// What the window reports; each runs on the window's thread.
struct MainWindowEvents {
  std::function<void()> on_close_request;  // WM_CLOSE: the user or the system asked to close
  std::function<void()> on_resize;         // the client area changed (the DPI changed)
  std::function<void()> on_activate;       // the window became active
  std::function<void()> on_end_session;    // the session ends: stop what runs, now
};

// The window. Made hidden on the calling thread, whose message loop then serves it.
class MainWindow {
 public:
  static base::Result<std::unique_ptr<MainWindow>> Create(MainWindowEvents events);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  HWND hwnd() const { return hwnd_; }

  // Runs `fn` on the window's thread, in order; safe from any thread. Work posted after the
  // window is gone is dropped.
  void Post(std::function<void()> fn);

  // Window thread only.
  void Hide();
  void Show();
  void Unminimise();
  void Minimise();
  void SetTopmost(bool on);
  // Moves the window with the mouse as if its caption were held (the page's title bar).
  void StartDrag();
  // Runs `fn` once on this thread after `delay`, in place of one set before and not yet run.
  void StartTimer(std::chrono::milliseconds delay, std::function<void()> fn);
  void StopTimer();

 private:
  explicit MainWindow(MainWindowEvents events) : events_(std::move(events)) {}
  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
  LRESULT Handle(UINT msg, WPARAM wparam, LPARAM lparam);
  void RunQueued();

  MainWindowEvents events_;
  HWND hwnd_ = nullptr;
  HBRUSH background_ = nullptr;
  std::mutex mu_;  // guards queue_ and the hwnd_ read by Post
  std::deque<std::function<void()>> queue_;
  bool gone_ = false;
  std::function<void()> timer_;  // window thread only
};

// Runs the calling thread's message loop until WM_QUIT.
void RunMessageLoop();

}  // namespace zantrivola::desktop
