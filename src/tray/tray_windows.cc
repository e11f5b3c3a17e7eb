#include "tray/tray_windows.h"

#include <bcrypt.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/encoding.h"
#include "base/worker_pool.h"
#include "platform/windows/win32.h"

namespace zantrivola::tray {
namespace {

using platform::win::ErrorText;
using platform::win::Narrow;
using platform::win::Widen;

static_assert(sizeof(NOTIFYICONDATAW) == 976, "the shell expects the full Vista+ record");

constexpr UINT kMenuFlagsBottomRight = TPM_RIGHTBUTTON | TPM_BOTTOMALIGN;  // 0x22

// The tray whose thread is running: the window procedure has no other way to find it, and
// each tray's window lives on that tray's own thread.
thread_local Win32Tray* currentTray = nullptr;

// The tray whose icon this process shows, for notifications from anywhere in it; cleared
// before that tray's window goes.
std::mutex shownMu;
Win32Tray* shownTray = nullptr;

// How many UTF-16 units of `text` fit in `room` without cutting a surrogate pair in half.
size_t FitLength(const std::wstring& text, size_t room) {
  size_t len = std::min(text.size(), room);
  if (len == room && len < text.size() && IS_HIGH_SURROGATE(text[len - 1])) --len;
  return len;
}

template <size_t N>
void CopyCut(wchar_t (&field)[N], const std::wstring& text) {
  const size_t len = FitLength(text, N - 1);
  std::memcpy(field, text.data(), len * sizeof(wchar_t));
  field[len] = L'\0';
}

base::Error failed(const std::string& what, DWORD code) {
  return base::Error(what + ": " + ErrorText(code));
}

}  // namespace

base::Result<std::string> WriteTempIcon(std::string_view icon) {
  const std::string digest = base::Sha1Hex(icon);
  if (digest.empty()) return base::Error("sha1 of tray icon failed");
  wchar_t dir[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(MAX_PATH + 2, dir);
  if (n == 0 || n > MAX_PATH + 1) return failed("write tray icon failed", ::GetLastError());
  std::wstring path = std::wstring(dir, n) + L"zantrivola-tray-" + Widen(digest) + L".ico";
  // The same bytes always map to the same file: an existing one is used as it is.
  WIN32_FILE_ATTRIBUTE_DATA attrs;
  if (::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &attrs)) return Narrow(path);
  HANDLE f = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_EXISTS) return Narrow(path);  // another process wrote it just now
    return failed("write tray icon failed", err);
  }
  DWORD written = 0;
  bool ok = ::WriteFile(f, icon.data(), static_cast<DWORD>(icon.size()), &written, nullptr) &&
            written == icon.size();
  DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
  ::CloseHandle(f);
  if (!ok) {
    // Half an icon under the digest's name would be trusted forever after.
    ::DeleteFileW(path.c_str());
    return failed("write tray icon failed", err);
  }
  return Narrow(path);
}

base::Result<std::unique_ptr<Win32Tray>> Win32Tray::New(std::string_view icon, std::string tooltip,
                                                        Callbacks callbacks, Win32Calls calls) {
  if (icon.empty()) return base::Error("tray icon is empty");
  return std::unique_ptr<Win32Tray>(
      new Win32Tray(std::string(icon), std::move(tooltip), std::move(callbacks), std::move(calls)));
}

Win32Tray::Win32Tray(std::string icon, std::string tooltip, Callbacks callbacks, Win32Calls calls)
    : callbacks_(std::move(callbacks)),
      icon_(std::move(icon)),
      tooltip_(std::move(tooltip)),
      calls_(std::move(calls)),
      tip_(tooltip_) {}

Win32Tray::~Win32Tray() {
  // Not limited to once like Stop: a tray stopped before its window existed still ends here.
  if (HWND w = window()) ::PostMessageW(w, WM_CLOSE, 0, 0);
  if (thread_.joinable()) thread_.join();
}

base::Status Win32Tray::Start() {
  if (thread_.joinable()) return base::Error("tray already started");
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(readyMu_);
  readyCv_.wait(lock, [&] { return ready_.has_value(); });
  return *ready_;
}

void Win32Tray::Stop() {
  std::call_once(stopOnce_, [this] {
    if (HWND w = window()) ::PostMessageW(w, WM_CLOSE, 0, 0);
  });
}

bool Win32Tray::WaitDone(std::chrono::milliseconds timeout) {
  std::unique_lock lock(readyMu_);
  return readyCv_.wait_for(lock, timeout, [&] { return done_; });
}

HWND Win32Tray::window() const {
  std::lock_guard lock(mu_);
  return window_;
}

HMENU Win32Tray::menu() const {
  std::lock_guard lock(mu_);
  return menu_;
}

void Win32Tray::run() {
  // The window, its messages and its loop all belong to this one thread.
  currentTray = this;
  base::Status st = init();
  if (!st.ok()) {
    cleanup();
  } else {
    std::lock_guard lock(shownMu);
    shownTray = this;
  }
  {
    std::lock_guard lock(readyMu_);
    ready_ = st;
  }
  readyCv_.notify_all();
  if (st.ok()) {
    messageLoop();
    cleanup();
  }
  currentTray = nullptr;
  std::lock_guard lock(readyMu_);
  done_ = true;
  readyCv_.notify_all();
}

base::Status Win32Tray::init() {
  HMODULE instance = calls_.getModuleHandle(nullptr);
  if (instance == nullptr) return failed("get module handle failed", ::GetLastError());
  {
    std::lock_guard lock(mu_);
    instance_ = instance;
    className_ = kWindowClassName;
  }

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &Win32Tray::wndProc;
  wc.hInstance = instance;
  wc.lpszClassName = kWindowClassName;
  if (calls_.registerClassEx(&wc) == 0)
    return failed("register tray window failed", ::GetLastError());
  {
    std::lock_guard lock(mu_);
    classRegistered_ = true;
  }

  HWND hwnd = calls_.createWindowEx(0, kWindowClassName, L"", 0, 0, 0, 0, 0, nullptr, nullptr,
                                    instance, nullptr);
  if (hwnd == nullptr) return failed("create tray window failed", ::GetLastError());
  {
    std::lock_guard lock(mu_);
    window_ = hwnd;
  }

  HMENU menu = calls_.createPopupMenu();
  if (menu == nullptr) return failed("create tray menu failed", ::GetLastError());
  {
    std::lock_guard lock(mu_);
    menu_ = menu;
  }
  if (auto st = appendMenu(kMenuConsole, L"控制台"); !st.ok()) return st;
  if (auto st = appendMenu(kMenuDisconnect, L"关闭 VPN"); !st.ok()) return st;
  if (auto st = appendSeparator(); !st.ok()) return st;
  if (auto st = appendMenu(kMenuQuit, L"退出"); !st.ok()) return st;

  auto iconPath = WriteTempIcon(icon_);
  if (!iconPath.ok()) return iconPath.error();
  HANDLE icon = calls_.loadImage(nullptr, Widen(iconPath.value()).c_str(), IMAGE_ICON, 0, 0,
                                 LR_LOADFROMFILE | LR_DEFAULTSIZE);
  if (icon == nullptr) return failed("load tray icon failed", ::GetLastError());
  // A zero id (the call failed) is kept as it is and then matches no message.
  UINT taskbarCreated = ::RegisterWindowMessageW(L"TaskbarCreated");
  {
    std::lock_guard lock(mu_);
    iconHandle_ = static_cast<HICON>(icon);
    taskbarCreated_ = taskbarCreated;
  }
  return addNotifyIcon();
}

base::Status Win32Tray::appendMenu(UINT id, const wchar_t* text) {
  if (!calls_.appendMenu(menu(), MF_STRING, id, text))
    return failed("append tray menu item failed", ::GetLastError());
  return base::Ok();
}

base::Status Win32Tray::appendSeparator() {
  if (!calls_.appendMenu(menu(), MF_SEPARATOR, 0, nullptr)) {
    return failed("append tray separator failed", ::GetLastError());
  }
  return base::Ok();
}

base::Status Win32Tray::addNotifyIcon() {
  std::lock_guard lock(mu_);
  if (tip_.find('\0') != std::string::npos)
    return base::Error("tray tooltip contains a NUL character");
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window_;
  data.uID = kIconId;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = kCallbackMessage;
  data.hIcon = iconHandle_;
  // Never keeps half of a surrogate pair at the cut.
  CopyCut(data.szTip, Widen(tip_));
  if (!calls_.shellNotifyIcon(NIM_ADD, &data))
    return failed("add tray icon failed", ::GetLastError());
  notifyData_ = data;
  return base::Ok();
}

void Win32Tray::modifyNotifyIcon() {
  std::optional<NOTIFYICONDATAW> data;
  {
    std::lock_guard lock(mu_);
    data = notifyData_;
  }
  if (data) (void)calls_.shellNotifyIcon(NIM_MODIFY, &*data);
}

base::Status Win32Tray::ShowBalloon(std::string_view text) {
  if (text.empty()) return base::Ok();
  if (text.find('\0') != std::string_view::npos)
    return base::Error("notification contains a NUL character");
  std::optional<NOTIFYICONDATAW> data;
  {
    std::lock_guard lock(mu_);
    data = notifyData_;
  }
  if (!data) return base::Error("the tray icon is not shown");
  // Only the balloon changes: icon, tip and callback stay as they are.
  data->uFlags = NIF_INFO;
  data->dwInfoFlags = NIIF_INFO;
  CopyCut(data->szInfoTitle, Widen(tooltip_));
  CopyCut(data->szInfo, Widen(text));
  if (!calls_.shellNotifyIcon(NIM_MODIFY, &*data))
    return failed("show tray balloon failed", ::GetLastError());
  return base::Ok();
}

void Win32Tray::SetStatus(std::string tooltip, std::string menuLine) {
  HWND hwnd;
  {
    std::lock_guard lock(mu_);
    tip_ = tooltip.find('\0') == std::string::npos ? std::move(tooltip) : tooltip_;
    statusLine_ = menuLine.find('\0') == std::string::npos ? std::move(menuLine) : "";
    hwnd = window_;
  }
  if (hwnd != nullptr) ::PostMessageW(hwnd, kStatusMessage, 0, 0);
}

// The tray's thread: the tip through the shell, the status line at the top of the menu.
void Win32Tray::applyStatus() {
  std::optional<NOTIFYICONDATAW> data;
  std::string line;
  HMENU menu;
  {
    std::lock_guard lock(mu_);
    if (notifyData_) {
      CopyCut(notifyData_->szTip, Widen(tip_));
      data = notifyData_;
    }
    line = statusLine_;
    menu = menu_;
  }
  if (data) {
    data->uFlags = NIF_TIP;
    (void)calls_.shellNotifyIcon(NIM_MODIFY, &*data);
  }
  if (menu == nullptr || line == shownLine_) return;
  ::DeleteMenu(menu, kMenuStatus, MF_BYCOMMAND);
  ::DeleteMenu(menu, kMenuStatusSeparator, MF_BYCOMMAND);
  if (!line.empty()) {
    ::InsertMenuW(menu, 0, MF_BYPOSITION | MF_STRING | MF_GRAYED, kMenuStatus, Widen(line).c_str());
    ::InsertMenuW(menu, 1, MF_BYPOSITION | MF_SEPARATOR, kMenuStatusSeparator, nullptr);
  }
  shownLine_ = line;
}

base::Status ShowBalloon(std::string_view text) {
  std::lock_guard lock(shownMu);
  if (shownTray == nullptr) return base::Error("no tray icon is shown");
  return shownTray->ShowBalloon(text);
}

void Win32Tray::deleteNotifyIcon() {
  std::optional<NOTIFYICONDATAW> data;
  {
    std::lock_guard lock(mu_);
    data = std::exchange(notifyData_, std::nullopt);
  }
  if (data) (void)calls_.shellNotifyIcon(NIM_DELETE, &*data);
}

LRESULT CALLBACK Win32Tray::wndProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (currentTray == nullptr) return ::DefWindowProcW(hwnd, msg, wparam, lparam);
  return currentTray->handle(hwnd, msg, wparam, lparam);
}

LRESULT Win32Tray::handle(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_DESTROY: {
      deleteNotifyIcon();
      {
        std::lock_guard lock(mu_);
        if (window_ == hwnd) window_ = nullptr;
      }
      ::PostQuitMessage(0);
      return 0;
    }
    case WM_CLOSE:
      ::DestroyWindow(hwnd);
      return 0;
    case WM_COMMAND:
      handleCommand(LOWORD(wparam));
      return 0;
    case kStatusMessage:
      applyStatus();
      return 0;
    case kCallbackMessage:
      switch (static_cast<UINT>(static_cast<DWORD>(lparam))) {
        case WM_LBUTTONUP:
          invoke(callbacks_.OnToggle);
          break;
        case WM_RBUTTONUP:
          (void)showMenu();
          break;
        case NIN_BALLOONUSERCLICK:
          invoke(callbacks_.OnConsole);
          break;
        default:
          break;
      }
      return 0;
    default:
      break;
  }
  UINT taskbarCreated;
  {
    std::lock_guard lock(mu_);
    taskbarCreated = taskbarCreated_;
  }
  if (taskbarCreated != 0 && msg == taskbarCreated) {
    // The shell restarted and forgot the icon: add it again with a fresh record.
    (void)addNotifyIcon();
    modifyNotifyIcon();
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wparam, lparam);
}

void Win32Tray::handleCommand(UINT id) {
  switch (id) {
    case kMenuConsole:
      invoke(callbacks_.OnConsole);
      break;
    case kMenuDisconnect:
      invoke(callbacks_.OnDisconnect);
      break;
    case kMenuQuit:
      invoke(callbacks_.OnQuit);
      break;
    default:
      break;
  }
}

void Win32Tray::invoke(const std::function<void()>& callback) {
  // Never on the tray's thread: a slow action must not freeze the icon or the menu. Never on a
  // detached thread either: MinGW's winpthreads recycles a detached thread's record while the
  // thread that ended before its detach still runs its exit callback on it, and the next
  // detached thread then loses its task or crashes. The pool's workers are joined, never detached.
  if (callback) base::WorkerPool::Shared().Post(callback);
}

base::Status Win32Tray::showMenu() {
  HWND hwnd;
  HMENU menu;
  {
    std::lock_guard lock(mu_);
    hwnd = window_;
    menu = menu_;
  }
  if (hwnd == nullptr || menu == nullptr) return base::Error("tray menu is not ready");
  POINT pt{};
  if (!calls_.getCursorPos(&pt)) return failed("get cursor position failed", ::GetLastError());
  // The foreground owner makes the menu close when the user clicks elsewhere.
  (void)calls_.setForegroundWindow(hwnd);
  if (!calls_.trackPopupMenu(menu, kMenuFlagsBottomRight, pt.x, pt.y, 0, hwnd, nullptr)) {
    return failed("show tray menu failed", ::GetLastError());
  }
  ::PostMessageW(hwnd, WM_NULL, 0, 0);
  return base::Ok();
}

void Win32Tray::messageLoop() {
  MSG msg;
  for (;;) {
    BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0 || got == -1) return;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

void Win32Tray::cleanup() {
  {
    std::lock_guard lock(shownMu);
    if (shownTray == this) shownTray = nullptr;
  }
  deleteNotifyIcon();
  HWND hwnd;
  HMENU menu;
  HINSTANCE instance;
  bool registered;
  {
    std::lock_guard lock(mu_);
    hwnd = std::exchange(window_, nullptr);
    menu = std::exchange(menu_, nullptr);
    instance = instance_;
    registered = std::exchange(classRegistered_, false);
  }
  if (hwnd != nullptr) ::DestroyWindow(hwnd);
  if (menu != nullptr) ::DestroyMenu(menu);
  {
    std::lock_guard lock(mu_);
    // The loaded icon itself lives until the process ends.
    iconHandle_ = nullptr;
  }
  // Only a class this tray registered is removed; another tray's class stays.
  if (registered && className_ != nullptr && instance != nullptr)
    (void)::UnregisterClassW(className_, instance);
}

// The portable face of the tray.
struct Tray::Impl {
  std::unique_ptr<Win32Tray> tray;
};

Tray::Tray(std::string icon, std::string tooltip, Callbacks callbacks)
    : impl_(std::make_unique<Impl>()) {
  impl_->tray = std::move(Win32Tray::New(icon, std::move(tooltip), std::move(callbacks)).value());
}

base::Result<std::unique_ptr<Tray>> Tray::New(std::string_view icon, std::string tooltip,
                                              Callbacks callbacks) {
  if (icon.empty()) return base::Error("tray icon is empty");
  return std::unique_ptr<Tray>(
      new Tray(std::string(icon), std::move(tooltip), std::move(callbacks)));
}

Tray::~Tray() = default;

base::Status Tray::Start() { return impl_->tray->Start(); }

void Tray::Stop() { impl_->tray->Stop(); }

void Tray::SetStatus(std::string tooltip, const std::string& menuLine) {
  impl_->tray->SetStatus(std::move(tooltip), menuLine);
}

bool Tray::WaitDone(std::chrono::milliseconds timeout) { return impl_->tray->WaitDone(timeout); }

}  // namespace zantrivola::tray
