// A test implementation of the WebView2 interfaces the window host uses: the one place where
// nothing real can run (no WebView2 runtime runs under Wine). It records what the host asks
// of the view and lets a test fire the view's events on the window's thread.
#pragma once

#include <windows.h>
#include <wrl/client.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "webview2_stubs.h"

namespace zantrivola::desktop::fake {

using Microsoft::WRL::ComPtr;

// One answer the host gave to a resource request.
struct Response {
  int status = 0;
  std::wstring headers;
  std::string body;
};

// Everything the fakes saw; guarded by `mu`, changes announced on `cv`.
struct World {
  std::mutex mu;
  std::condition_variable cv;
  DWORD ui_thread = 0;
  int environments = 0;
  int controllers_closed = 0;
  // Fake objects alive now: what a real runtime would keep its processes running for.
  int live_environments = 0;
  int live_controllers = 0;
  int live_views = 0;
  // WEBVIEW2_DEFAULT_BACKGROUND_COLOR as each environment was asked for.
  std::vector<std::wstring> background_variables;
  std::vector<std::wstring> scripts;
  std::vector<std::wstring> filters;
  std::vector<std::wstring> navigations;
  std::vector<RECT> bounds;
  std::vector<COREWEBVIEW2_COLOR> backgrounds;
  std::vector<std::pair<std::string, DWORD>> posted;  // JSON, thread that posted it
  std::vector<ComPtr<IStream>> streams;               // every response's content, kept
  ComPtr<ICoreWebView2WebResourceRequestedEventHandler> on_resource;
  ComPtr<ICoreWebView2NavigationStartingEventHandler> on_navigation;
  ComPtr<ICoreWebView2NewWindowRequestedEventHandler> on_new_window;
  ComPtr<ICoreWebView2WebMessageReceivedEventHandler> on_message;
  ComPtr<ICoreWebView2ProcessFailedEventHandler> on_process_failed;
  HWND dispatcher = nullptr;  // a message-only window on the window's thread

  // Waits up to 10 s for `ready` (called under `mu`).
  bool WaitFor(const std::function<bool()>& ready);
  // Runs `fn` on the window's thread and waits for it.
  void OnUi(std::function<void()> fn);
};

// How many references to `object` there are besides the caller's own.
ULONG OtherReferences(IUnknown* object);

// The world the fakes report to; one at a time.
World& Current();
void Reset();

// Stands in for CreateCoreWebView2EnvironmentWithOptions.
HRESULT STDAPICALLTYPE
CreateEnvironment(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                  ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);

// Fires the view's events as the runtime would (window thread only); each returns what the
// host decided.
Response RequestResource(const std::string& url);
bool NavigationCancelled(const std::string& url, bool user_initiated);
void PostFromPage(const std::string& source, const std::string& json);
void FailProcess();

}  // namespace zantrivola::desktop::fake
