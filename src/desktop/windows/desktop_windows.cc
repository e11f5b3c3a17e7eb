// The Windows desktop host: the main window with the page in WebView2, the bridge to the app,
// the single instance, and the session's end.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "appmeta/platform_texts.h"
#include "base/environment.h"
#include "base/log.h"
#include "base/worker_pool.h"
#include "desktop/desktop.h"
#include "desktop/windows/main_window.h"
#include "desktop/windows/runtime_check.h"
#include "desktop/windows/single_instance_windows.h"
#include "desktop/windows/webview_bridge.h"
#include "desktop/windows/webview_host.h"
#include "desktop/windows/window_host.h"
#include "platform/windows/win32.h"
#include "tray/tray_windows.h"

namespace zantrivola::desktop {
namespace {

using platform::win::Narrow;
using platform::win::Widen;

// What the window's thread and the worker threads share.
struct State {
  app::HostedApp* app = nullptr;
  MainWindow* window = nullptr;  // window thread only
  WebViewHost* view = nullptr;   // window thread only
  bool closing = false;          // window thread only: a before-close question is out
  // Window thread only: what must hold before the first view is built, and whether it is
  // being asked now (a message box's own loop runs the shows posted meanwhile).
  std::function<base::Status()> runtime_check;
  bool checking_runtime = false;
  // The view exists only while needed: closed once the window has been hidden this long,
  // built again when it is shown.
  std::chrono::milliseconds release_grace{10000};
  bool measure = false;
  bool report_first_call = false;

  std::atomic<bool> closed{false};  // the loop has ended: post nothing more
};

// Runs `fn` on the program's worker pool, which the host waits for at its end.
void Spawn(std::function<void()> fn) { base::WorkerPool::Shared().Post(std::move(fn)); }

void PostToWindow(const std::shared_ptr<State>& s, std::function<void()> fn) {
  if (s->closed || s->window == nullptr) return;
  s->window->Post(std::move(fn));
}

// Shows the window at once in its own colour; a view closed while hidden is built again on
// the page the user left (the page keeps it in its storage).
void ShowWindow(State& s) {
  if (s.runtime_check) {
    if (s.checking_runtime) return;
    s.checking_runtime = true;
    const base::Status ready = s.runtime_check();
    s.checking_runtime = false;
    if (!ready.ok()) {
      base::Log("zantrivola window not shown: " + ready.error().text());
      // The app took the window as shown when it asked for it; it stays in the tray.
      (void)s.app->Call("HideToTray", {});
      return;
    }
    s.runtime_check = nullptr;
  }
  s.window->StopTimer();
  s.window->Show();
  if (!s.view->started()) {
    s.report_first_call = s.measure;
    s.view->Start(kRestoreURL);
  }
  s.view->Focus();
}

void HideWindow(State& s) {
  s.window->Hide();
  if (!s.view->started()) return;
  s.window->StartTimer(s.release_grace, [&s] {
    if (IsWindowVisible(s.window->hwnd())) return;
    s.view->Close();
    if (s.measure) base::Log("zantrivola web view released");
  });
}

// Asks the before-close hook off the window's thread; true hides the window, false ends the loop.
void RequestClose(const std::shared_ptr<State>& s) {
  if (s->closing) return;
  s->closing = true;
  Spawn([s] {
    const bool keep = s->app->OnBeforeClose();
    PostToWindow(s, [s, keep] {
      s->closing = false;
      if (keep) {
        HideWindow(*s);
      } else {
        PostQuitMessage(0);
      }
    });
  });
}

class Host final : public app::WindowHost {
 public:
  explicit Host(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void Hide() override {
    PostToWindow(s_, [s = s_] { HideWindow(*s); });
  }
  void Show() override {
    PostToWindow(s_, [s = s_] { ShowWindow(*s); });
  }
  void Unminimise() override {
    PostToWindow(s_, [s = s_] { s->window->Unminimise(); });
  }
  void SetAlwaysOnTop(bool on) override {
    PostToWindow(s_, [s = s_, on] { s->window->SetTopmost(on); });
  }
  void Quit() override {
    PostToWindow(s_, [s = s_] { RequestClose(s); });
  }
  // The tray's balloon; clicking it shows the window.
  void Notify(const std::string& sentence) override {
    if (base::Status shown = tray::ShowBalloon(sentence); !shown.ok()) {
      base::Log("zantrivola notification not shown: " + shown.error().text());
    }
  }
  // Posted to the page shown now; a closed view drops it, and the page built next asks for
  // the status itself.
  void PushStatus(const std::string& statusJson) override {
    std::string message = StatusPushJSON(statusJson);
    if (message.empty()) return;
    PostToWindow(s_, [s = s_, message = std::move(message)] {
      if (s->view != nullptr) s->view->PostJSON(message);
    });
  }

 private:
  std::shared_ptr<State> s_;
};

void OpenInBrowser(const std::string& url) {
  if (!IsBrowsableURL(url)) return;
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", Widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32)
    base::Log("zantrivola open browser failed: " +
              platform::win::ErrorText(static_cast<DWORD>(result)));
}

void RunRuntime(State& s, const RuntimeCall& call) {
  if (call.name == "WindowMinimise") {
    s.window->Minimise();
  } else if (call.name == "BrowserOpenURL" && call.args.size() == 1) {
    OpenInBrowser(call.args[0]);
  } else if (call.name == "WindowStartDrag") {
    s.window->StartDrag();
  }
}

// One web message from the page: runtime calls at once, bound operations on a worker, whose
// answer is posted to the page from the window's thread.
void OnWebMessage(const std::shared_ptr<State>& s, const std::string& json) {
  WebMessage message = ParseWebMessage(json);
  if (!message.message.ok()) {
    if (message.id) s->view->PostJSON(WebReplyJSON(*message.id, message.message.error()));
    return;
  }
  if (auto* runtime = std::get_if<RuntimeCall>(&*message.message)) {
    RunRuntime(*s, *runtime);
    if (message.id) s->view->PostJSON(WebReplyJSON(*message.id, std::string("null")));
    return;
  }
  if (!message.id) return;  // a call nobody waits for
  auto call = std::get<BridgeCall>(std::move(*message.message));
  if (s->report_first_call) {
    s->report_first_call = false;
    base::Log("zantrivola first bridge call: " + call.op);
  }
  const int64_t id = *message.id;
  // A page closed meanwhile is owed nothing; a new page numbers its calls afresh and must not
  // be answered for the old one.
  const uint64_t page = s->view->page();
  Spawn([s, id, page, call = std::move(call)] {
    std::string reply = WebReplyJSON(id, s->app->Call(call.op, call.args));
    PostToWindow(s, [s, page, reply = std::move(reply)] {
      if (s->view != nullptr && s->view->page() == page) s->view->PostJSON(reply);
    });
  });
}

// The browser's profile: the user's local application-data folder, never beside the program
// (a Program Files folder is not writable).
std::wstring UserDataFolder() {
  PWSTR local = nullptr;
  std::wstring folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local))) {
    folder = std::wstring(local) + L"\\zantrivola\\webview2";
  }
  CoTaskMemFree(local);
  return folder;
}

std::string CurrentFolder() {
  std::error_code ec;
  const auto path = std::filesystem::current_path(ec);
  return ec ? std::string() : Narrow(path.wstring());
}

}  // namespace

void PrepareHostProcess() {
  // The browser paints the window's colour from its first frame, before the view exists to be
  // told (opaque, as "AARRGGBB"): no white flash while the page loads.
  char colour[16];
  std::snprintf(colour, sizeof colour, "FF%02X%02X%02X", GetRValue(kBackgroundColour),
                GetGValue(kBackgroundColour), GetBValue(kBackgroundColour));
  base::SetHostVariable("WEBVIEW2_DEFAULT_BACKGROUND_COLOR", colour);
}

base::Status RunDesktop(app::HostedApp& app, const DesktopOptions& options) {
  std::unique_ptr<SingleInstance> instance;
  if (!options.automation) {
    // The hand-off arrives on the receiver's thread, which ends before this function returns.
    auto acquired = SingleInstance::Acquire(options.instance_id, {options.args, CurrentFolder()},
                                            [&app](LaunchRequest) { app.OnSecondLaunch(); });
    if (!acquired.ok()) return acquired.error();
    if (*acquired == nullptr) return base::Ok();
    instance = std::move(*acquired);
  }

  // WebView2 lives in a single-threaded apartment on the window's thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // Started at login, the tray and a connection need no runtime: the question waits until the
  // user first opens the window, and a "no" then leaves the program in the tray.
  auto check = [] { return EnsureRuntime(AskWithMessageBox); };
  base::Status result = options.start_hidden ? base::Ok() : check();
  if (result.ok()) {
    result = RunWindowHost(app, options, &CreateCoreWebView2EnvironmentWithOptions,
                           options.start_hidden ? std::function<base::Status()>(check) : nullptr);
  }
  if (instance) instance->StopListening();
  if (SUCCEEDED(com)) CoUninitialize();
  return result;
}

base::Status RunWindowHost(app::HostedApp& app, const DesktopOptions& options,
                           CreateEnvironmentFn create,
                           std::function<base::Status()> runtime_check) {
  auto state = std::make_shared<State>();
  state->app = &app;
  state->runtime_check = std::move(runtime_check);
  state->measure = std::getenv("ZANTRIVOLA_MEASURE_STARTUP") != nullptr;
  if (const char* grace = std::getenv("ZANTRIVOLA_VIEW_RELEASE_MS")) {
    state->release_grace = std::chrono::milliseconds(std::atoi(grace));
  }

  MainWindowEvents events;
  events.on_close_request = [state] { RequestClose(state); };
  events.on_resize = [state] {
    if (state->view != nullptr) state->view->Resize();
  };
  events.on_activate = [state] {
    if (state->view != nullptr) state->view->Focus();
  };
  events.on_end_session = [state] {
    // The system ends the session: the process is ended after this returns, so stop what runs
    // and recover the network now, on this thread.
    auto stopped = state->app->Call("TrayDisconnect", {});
    if (!stopped.ok()) base::Log("zantrivola session end: " + stopped.error().text());
    state->app->OnShutdown();
  };
  auto window = MainWindow::Create(std::move(events));
  if (!window.ok()) return window.error();
  state->window = window->get();

  WebViewOptions view_options;
  view_options.parent = (*window)->hwnd();
  view_options.user_data_folder = UserDataFolder();
  view_options.script =
      WebViewBridgeScript(app.Operations(), options.deployment, appmeta::PageTextsJSON());
  view_options.create_environment = create;
  view_options.on_message = [state](const std::string& json) { OnWebMessage(state, json); };
  view_options.on_open_external = [](const std::string& url) { OpenInBrowser(url); };
  view_options.post = [state](std::function<void()> fn) { PostToWindow(state, std::move(fn)); };
  view_options.on_error = [](HRESULT hr, const std::string& step) {
    base::Log("zantrivola " + step +
              " failed: " + platform::win::ErrorText(static_cast<DWORD>(hr)));
  };
  auto view = std::make_unique<WebViewHost>(std::move(view_options));
  state->view = view.get();

  Host host(state);
  Spawn([state, &host] { state->app->OnStartup(&host); });
  // Started at login: the tray only; no window and no view until the user asks for them.
  if (!options.start_hidden) {
    (*window)->Show();
    state->report_first_call = state->measure;
    view->Start(kStartURL);
  }

  RunMessageLoop();

  state->closed = true;
  app.OnShutdown();
  // Operations still running use `app` and `host`, and so do the app's own tasks (tray clicks,
  // the raise timer, a stopped core's helpers): all of them end here. The pool is waited for
  // rather than drained: the process may host again after this.
  base::WorkerPool::Shared().WaitIdle();
  state->view = nullptr;
  state->window = nullptr;
  view.reset();
  window->reset();
  return base::Ok();
}

}  // namespace zantrivola::desktop
