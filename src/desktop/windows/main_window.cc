/*
 * Creates and serves the program's single top-level window. Create registers the class, sizes and
 * centres the window from the primary monitor's DPI, and passes itself through CreateWindowExW so
 * that WndProc can bind the HWND to the object through GWLP_USERDATA. Other threads hand work over
 * with Post, which queues closures under mu_ and wakes the window thread with kRunQueued; the
 * window thread drains the queue in Handle. Handle also turns a one-shot timer, the fixed size,
 * DPI changes, and the close, activate and session-end notices into MainWindowEvents callbacks.
 * The destructor clears the user-data pointer before DestroyWindow, so late messages fall through
 * to DefWindowProcW.
 */
#include "desktop/windows/main_window.h"

#include <algorithm>
#include <utility>

#include "platform/windows/win32.h"

namespace zantrivola::desktop {
namespace {

// Private message that asks the window thread to drain queue_; values from WM_APP up are free for
// the program's own use.
constexpr UINT kRunQueued = WM_APP + 1;
// The only timer slot; because StartTimer always reuses this id, SetTimer replaces any pending
// timer.
constexpr UINT_PTR kTimerId = 1;
// No caption and no sizing frame; the system menu and minimise box keep Alt+F4, the taskbar's
// minimise and restore, and the close item of the taskbar's menu.
constexpr DWORD kStyle = WS_POPUP | WS_CLIPCHILDREN | WS_SYSMENU | WS_MINIMIZEBOX;

// Converts a size at 96 DPI to pixels, with MulDiv rounding: 1200 at 144 DPI gives 1800, and 760
// at 120 DPI gives 950.
int Scaled(int size, UINT dpi) { return MulDiv(size, static_cast<int>(dpi), 96); }

UINT WindowDpi(HWND hwnd) {
  // GetDpiForWindow answers 0 for an invalid window; the unscaled 96 is used then.
  const UINT dpi = GetDpiForWindow(hwnd);
  return dpi == 0 ? 96 : dpi;
}

}  // namespace

base::Result<std::unique_ptr<MainWindow>> MainWindow::Create(MainWindowEvents events) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<MainWindow> window(new MainWindow(std::move(events)));
  HINSTANCE instance = GetModuleHandleW(nullptr);
  window->background_ = CreateSolidBrush(kBackgroundColour);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &MainWindow::WndProc;
  wc.hInstance = instance;
  wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  wc.hIconSm = wc.hIcon;
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hbrBackground = nullptr;                                  // WM_ERASEBKGND paints the colour
  wc.lpszClassName = kMainWindowClass;
  // A second Create in the same process finds the class already registered; that is accepted, and
  // the class keeps the values it was first registered with.
  if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return platform::win::SystemError("register window class failed", GetLastError());
  }
  // Centred on the primary monitor's work area, at that monitor's scale.
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  // If this query fails, work keeps the whole primary screen as set above.
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const POINT origin{work.left, work.top};
  UINT dpi_x = 96, dpi_y = 96;
  // The work area's top-left corner picks the monitor whose DPI scales the window.
  HMONITOR monitor = MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY);
  using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
  // Shcore is Windows 8.1+; looked up so the program starts without it too.
  if (HMODULE shcore = LoadLibraryW(L"shcore.dll")) {
    // The cast goes through void* to turn the FARPROC into the exact function type.
    auto fn = reinterpret_cast<GetDpiForMonitorFn>(
        reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")));
    // Argument 0 asks for the effective DPI. A missing function or a failed call leaves the scale
    // at 96. Both width and height below are scaled by dpi_x.
    if (fn == nullptr || fn(monitor, 0, &dpi_x, &dpi_y) != S_OK) dpi_x = 96;
  }
  const int width = Scaled(kWindowWidth, dpi_x);
  const int height = Scaled(kWindowHeight, dpi_x);
  // Centred in the work area. A window larger than the area is pinned to its top-left corner
  // instead of starting at a negative offset: a 1920-wide area and an 1800-wide window give x =
  // left + 60.
  const int x = work.left + std::max(0L, ((work.right - work.left) - width) / 2);
  const int y = work.top + std::max(0L, ((work.bottom - work.top) - height) / 2);
  // window.get() arrives in WM_NCCREATE as lpCreateParams, where WndProc stores it and sets hwnd_.
  // Without WS_VISIBLE, the window starts hidden.
  window->hwnd_ = CreateWindowExW(WS_EX_APPWINDOW, kMainWindowClass, kMainWindowTitle, kStyle, x, y,
                                  width, height, nullptr, nullptr, instance, window.get());
  if (window->hwnd_ == nullptr) {
    return platform::win::SystemError("create window failed", GetLastError());
  }
  return window;
}

MainWindow::~MainWindow() {
  {
    // Under mu_, gone_ makes every later Post return at once, and clearing the queue drops the
    // closures that have not run.
    std::lock_guard lock(mu_);
    gone_ = true;
    queue_.clear();
  }
  if (hwnd_ != nullptr) {
    // Cleared first, so messages sent while the window is destroyed go to DefWindowProcW and not
    // to this object as it is torn down.
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
  if (background_ != nullptr) DeleteObject(background_);
}

void MainWindow::Post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  // hwnd_ stays null until WM_NCCREATE sets it.
  if (gone_ || hwnd_ == nullptr) return;
  queue_.push_back(std::move(fn));
  // Only the item that makes the queue non-empty posts kRunQueued, and RunQueued drains
  // everything. Three Posts before the thread wakes therefore give one message and three runs.
  if (queue_.size() == 1) PostMessageW(hwnd_, kRunQueued, 0, 0);
}

void MainWindow::RunQueued() {
  // Takes one closure at a time and runs it outside the lock. A closure may itself call Post
  // without deadlock, and what it posts is picked up by this same loop.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

void MainWindow::Hide() { ShowWindow(hwnd_, SW_HIDE); }

void MainWindow::Show() {
  // SW_RESTORE brings a minimised window back to its earlier placement, which SW_SHOW alone would
  // not do.
  ShowWindow(hwnd_, IsIconic(hwnd_) ? SW_RESTORE : SW_SHOW);
  SetForegroundWindow(hwnd_);
}

void MainWindow::Unminimise() {
  if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
}

void MainWindow::Minimise() { ShowWindow(hwnd_, SW_MINIMIZE); }

void MainWindow::SetTopmost(bool on) {
  // Changes only the Z-order band; SWP_NOMOVE and SWP_NOSIZE make the zero position and size
  // ignored.
  SetWindowPos(hwnd_, on ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

void MainWindow::StartDrag() {
  // The web view holds the mouse capture; the caption's drag loop takes over from here.
  ReleaseCapture();
  // A left-button press on the caption makes DefWindowProcW run its move loop, which follows the
  // mouse until the button is released.
  PostMessageW(hwnd_, WM_NCLBUTTONDOWN, HTCAPTION, 0);
}

void MainWindow::StartTimer(std::chrono::milliseconds delay, std::function<void()> fn) {
  timer_ = std::move(fn);
  // The delay is raised to at least USER_TIMER_MINIMUM, so a zero or negative delay fires as soon
  // as the system allows. Reusing kTimerId replaces a pending timer, matching the overwritten
  // timer_.
  SetTimer(hwnd_, kTimerId, static_cast<UINT>(std::max<int64_t>(USER_TIMER_MINIMUM, delay.count())),
           nullptr);
}

void MainWindow::StopTimer() {
  KillTimer(hwnd_, kTimerId);
  // With timer_ null, even a WM_TIMER that was already queued does nothing in Handle.
  timer_ = nullptr;
}

LRESULT CALLBACK MainWindow::WndProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  // WM_NCCREATE carries the pointer passed to CreateWindowExW; binding it here lets the rest of
  // creation reach Handle.
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    auto* self = static_cast<MainWindow*>(create->lpCreateParams);
    self->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Messages that arrive before WM_NCCREATE, and those after the destructor clears the pointer,
  // get default handling.
  if (self == nullptr) return DefWindowProcW(hwnd, msg, wparam, lparam);
  return self->Handle(msg, wparam, lparam);
}

LRESULT MainWindow::Handle(UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case kRunQueued:
      RunQueued();
      return 0;
    case WM_TIMER:
      if (wparam == kTimerId) {
        // One-shot: taken off before it runs, so it may set the next one.
        KillTimer(hwnd_, kTimerId);
        if (auto fn = std::exchange(timer_, nullptr)) fn();
      }
      return 0;
    case WM_ERASEBKGND: {
      // Painted here, not by the class: the class outlives a window and its brush.
      RECT client{};
      GetClientRect(hwnd_, &client);
      // Fills the whole client area with the window's own brush; returning 1 tells the system the
      // background is erased.
      FillRect(reinterpret_cast<HDC>(wparam), &client, background_);
      return 1;
    }
    case WM_CLOSE:
      // Not passed on to DefWindowProcW, so the window is never destroyed here; what closing means
      // is left to the callback.
      if (events_.on_close_request) events_.on_close_request();
      return 0;
    case WM_GETMINMAXINFO: {
      // The size never changes: minimum and maximum are the window's own.
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      const UINT dpi = WindowDpi(hwnd_);
      // Equal minimum and maximum track sizes leave nothing to resize. At 120 DPI both are 1500 x
      // 950.
      info->ptMinTrackSize =
          info->ptMaxTrackSize = {Scaled(kWindowWidth, dpi), Scaled(kWindowHeight, dpi)};
      // ptMaxSize sets the maximised size, so maximising keeps the same size as well.
      info->ptMaxSize = info->ptMaxTrackSize;
      return 0;
    }
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      // HIWORD is the new DPI. The suggested position is kept, but the size is recomputed from the
      // design size: 1200 x 760 at 144 DPI becomes 1800 x 1140.
      const UINT dpi = HIWORD(wparam);
      SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, Scaled(kWindowWidth, dpi),
                   Scaled(kWindowHeight, dpi), SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      if (events_.on_resize) events_.on_resize();
      return 0;
    case WM_ACTIVATE:
      // Only activation is reported; deactivation is not.
      if (LOWORD(wparam) != WA_INACTIVE && events_.on_activate) events_.on_activate();
      return 0;
    case WM_QUERYENDSESSION:
      // TRUE lets the session end without objection.
      return TRUE;
    case WM_ENDSESSION:
      // wparam is FALSE when the session end was cancelled, so only a real end reaches
      // on_end_session.
      if (wparam != FALSE && events_.on_end_session) events_.on_end_session();
      return 0;
    default:
      return DefWindowProcW(hwnd_, msg, wparam, lparam);
  }
}

void RunMessageLoop() {
  MSG msg;
  // GetMessageW returns 0 on WM_QUIT and -1 on error; both end the loop.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace zantrivola::desktop
