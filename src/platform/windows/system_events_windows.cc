// System events on Windows: power broadcasts reach a hidden top-level window on the source's
// own thread (message-only windows receive no broadcasts); IP interface and route changes
// arrive through the IP helper's change notifications.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/windows_text.h"
#include "platform/system_events.h"

namespace zantrivola::platform {
namespace {

// The window class is registered once per process under this name; every source creates its window
// from it.
constexpr wchar_t kWindowClass[] = L"ZantrivolaSystemEvents";

// Listens on three channels: a hidden window on a thread of its own for power broadcasts, and two
// IP helper notification handles for interface and route changes. `sink_` is reached from the
// window's thread and from the IP helper callbacks, so it is set before any channel opens and
// stays unchanged until Stop has closed them all.
class WindowsSystemEvents : public SystemEventSource {
 public:
  explicit WindowsSystemEvents(SystemEventFilter filter) : filter_(std::move(filter)) {}
  // Stopping here means no callback or window message can reach `this` after it is gone.
  ~WindowsSystemEvents() override { Stop(); }
  WindowsSystemEvents(const WindowsSystemEvents&) = delete;
  WindowsSystemEvents& operator=(const WindowsSystemEvents&) = delete;

  // A second Start without a Stop in between is refused. Start fails only when all three channels
  // fail; otherwise the failures are logged and the open channels keep working.
  base::Status Start(std::function<void(SystemEvent)> sink) override {
    std::lock_guard lock(mu_);
    if (thread_.joinable()) return base::Error("system events already started");
    sink_ = std::move(sink);

    // These locals are captured by reference; that holds only because Start waits for `ready`
    // before it goes on.
    std::mutex readyMu;
    std::condition_variable readyCv;
    bool ready = false;
    thread_ = std::thread([&] {
      HWND window = makeWindow();
      {
        // Notified under the lock: Start's locals go as soon as it sees `ready`.
        std::lock_guard l(readyMu);
        window_ = window;
        threadId_ = GetCurrentThreadId();
        ready = true;
        readyCv.notify_all();
      }
      // Without a window the thread ends here, and Start sees `window_` as null.
      if (window == nullptr) return;
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
      // A window can only be destroyed by the thread that created it, so this happens here and not
      // in Stop.
      DestroyWindow(window);
    });
    {
      std::unique_lock l(readyMu);
      readyCv.wait(l, [&] { return ready; });
    }

    std::string problems;
    if (window_ == nullptr) problems = "power notification window failed";
    // FALSE asks for no initial notification, so the sink hears only real changes.
    if (NotifyIpInterfaceChange(AF_UNSPEC, &WindowsSystemEvents::OnInterface, this, FALSE,
                                &interfaceHandle_) != NO_ERROR) {
      interfaceHandle_ = nullptr;
      problems += problems.empty() ? "" : "; ";
      problems += "interface change notification failed";
    }
    if (NotifyRouteChange2(AF_UNSPEC, &WindowsSystemEvents::OnRoute, this, FALSE, &routeHandle_) !=
        NO_ERROR) {
      routeHandle_ = nullptr;
      problems += problems.empty() ? "" : "; ";
      problems += "route change notification failed";
    }
    if (window_ == nullptr && interfaceHandle_ == nullptr && routeHandle_ == nullptr) {
      // The thread has already returned, since it had no window, so this join does not block.
      thread_.join();
      return base::Error("no system event channel: " + problems);
    }
    if (!problems.empty()) base::Log("zantrivola system events: " + problems);
    return base::Ok();
  }

  void Stop() override {
    std::lock_guard lock(mu_);
    // Cancelling waits for callbacks in progress, so none runs after this returns.
    if (interfaceHandle_ != nullptr) CancelMibChangeNotify2(interfaceHandle_);
    if (routeHandle_ != nullptr) CancelMibChangeNotify2(routeHandle_);
    interfaceHandle_ = nullptr;
    routeHandle_ = nullptr;
    if (thread_.joinable()) {
      // WM_QUIT ends the message loop. Without a window the thread has already ended, and the join
      // just collects it.
      if (window_ != nullptr) PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
      thread_.join();
    }
    window_ = nullptr;
  }

 private:
  HWND makeWindow() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WindowsSystemEvents::WindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kWindowClass;
    RegisterClassExW(&wc);  // already registered by an earlier source: fine
    // Never shown; a top-level window, since only those receive power broadcasts.
    HWND w = CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                             nullptr, wc.hInstance, nullptr);
    // The static WindowProc finds the instance through this value. Messages sent while the window
    // is being created arrive before it is set, see null, and get default handling.
    if (w != nullptr) SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    return w;
  }

  static LRESULT CALLBACK WindowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<WindowsSystemEvents*>(GetWindowLongPtrW(w, GWLP_USERDATA));
    if (self != nullptr && msg == WM_POWERBROADCAST) {
      if (wp == PBT_APMSUSPEND) self->sink_(SystemEvent::kSleeping);
      if (wp == PBT_APMRESUMEAUTOMATIC || wp == PBT_APMRESUMESUSPEND) {
        self->sink_(SystemEvent::kResumed);
      }
      // Every power broadcast is answered TRUE, including the kinds that are not forwarded.
      return TRUE;
    }
    // A jump of the clock is what some machines report instead of a resume: a hint to check.
    if (self != nullptr && msg == WM_TIMECHANGE) self->sink_(SystemEvent::kResumed);
    return DefWindowProcW(w, msg, wp, lp);
  }

  // An interface whose alias cannot be read is not ignored, so its change is still reported. Empty
  // prefixes are skipped because an empty prefix would match every name; `rfind(p, 0) == 0` tests
  // "starts with".
  bool ignored(const NET_LUID& luid) const {
    wchar_t alias[IF_MAX_STRING_SIZE + 1] = {};
    if (ConvertInterfaceLuidToAlias(&luid, alias, IF_MAX_STRING_SIZE + 1) != NO_ERROR) {
      return false;
    }
    const std::string name = base::win::Narrow(alias);
    return std::any_of(filter_.ignoredInterfacePrefixes.begin(),
                       filter_.ignoredInterfacePrefixes.end(),
                       [&](const std::string& p) { return !p.empty() && name.rfind(p, 0) == 0; });
  }

  static void WINAPI OnInterface(PVOID self, PMIB_IPINTERFACE_ROW row, MIB_NOTIFICATION_TYPE) {
    auto* s = static_cast<WindowsSystemEvents*>(self);
    // A null row cannot be matched against the filter, so it is reported as a change.
    if (row != nullptr && s->ignored(row->InterfaceLuid)) return;
    s->sink_(SystemEvent::kNetworkChanged);
  }

  static void WINAPI OnRoute(PVOID self, PMIB_IPFORWARD_ROW2 row, MIB_NOTIFICATION_TYPE) {
    auto* s = static_cast<WindowsSystemEvents*>(self);
    if (row != nullptr && s->ignored(row->InterfaceLuid)) return;
    s->sink_(SystemEvent::kNetworkChanged);
  }

  const SystemEventFilter filter_;
  std::mutex mu_;  // serialises Start and Stop
  std::function<void(SystemEvent)> sink_;
  std::thread thread_;
  HWND window_ = nullptr;
  DWORD threadId_ = 0;
  HANDLE interfaceHandle_ = nullptr;
  HANDLE routeHandle_ = nullptr;
};

}  // namespace

// Stops at the first interface that matches and is up. For example, prefix "tun" with an interface
// "tun0" that is up gives true. An empty prefix matches any interface that is up. If the table
// cannot be read, the answer is false.
bool InterfaceUp(const std::string& prefix) {
  MIB_IF_TABLE2* table = nullptr;
  if (GetIfTable2(&table) != NO_ERROR) return false;
  bool up = false;
  for (ULONG i = 0; i < table->NumEntries && !up; ++i) {
    const MIB_IF_ROW2& row = table->Table[i];
    const std::string alias = base::win::Narrow(row.Alias);
    up = alias.rfind(prefix, 0) == 0 && row.OperStatus == IfOperStatusUp;
  }
  // The table is allocated by GetIfTable2 and must be released with FreeMibTable, even when
  // nothing matched.
  FreeMibTable(table);
  return up;
}

std::unique_ptr<SystemEventSource> NewSystemEventSource(SystemEventFilter filter) {
  return std::make_unique<WindowsSystemEvents>(std::move(filter));
}

}  // namespace zantrivola::platform
