// The WebView2 view inside the main window: environment and controller creation, the bridge
// script, the page's files served from the app's origin, navigation kept to the app's pages,
// the page's web messages, and a rebuild when the browser's processes fail. Window thread only.
#pragma once

#include <windows.h>
#include <wrl/client.h>

#include "WebView2.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zantrivola::desktop {

// The loader's entry point; tests hand in their own implementation of the interfaces.
using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(
    PCWSTR browserFolder, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

struct WebViewOptions {
  HWND parent = nullptr;
  std::wstring user_data_folder;  // the browser's profile; empty: the loader's default
  std::string script;             // added at document creation, before the page's own scripts
  CreateEnvironmentFn create_environment = nullptr;
  // A web message from the app's own page (JSON text).
  std::function<void(const std::string& json)> on_message;
  // An http(s) address the page asked to leave for (a link or window.open): the system browser's.
  std::function<void(const std::string& url)> on_open_external;
  // Runs work on the window's thread on a later turn of its loop (the view is never released
  // from inside one of its own events).
  std::function<void(std::function<void()>)> post;
  // Creating the view failed; the view does not exist.
  std::function<void(HRESULT hr, const std::string& step)> on_error;
};

class WebViewHost {
 public:
  explicit WebViewHost(WebViewOptions options);
  ~WebViewHost();
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;

  // Starts creating the environment and the view on `url`; the rest follows in callbacks on
  // this thread.
  void Start(const std::string& url);
  // Ends the view and lets go of its environment, so the browser's processes end; whatever
  // of a build is still under way is dropped when it arrives. Start builds it again.
  void Close();
  // Posts a JSON message to the page; dropped while there is no view.
  void PostJSON(const std::string& json);
  // Fits the view to the window's client area.
  void Resize();
  // Gives the view the keyboard focus.
  void Focus();

  bool ready() const { return webview_ != nullptr; }
  // Built, or being built: Start was called after the last Close.
  bool started() const { return started_; }
  // Changes with every build: what the page asked is answered only to the page that asked.
  uint64_t page() const { return page_; }
  // How many times the view was built (1 after the first, +1 per rebuild).
  int builds() const { return builds_; }

 private:
  void CreateController();
  HRESULT OnController(ICoreWebView2Controller* controller);
  HRESULT OnResourceRequested(ICoreWebView2WebResourceRequestedEventArgs* args);
  HRESULT OnNavigationStarting(ICoreWebView2NavigationStartingEventArgs* args);
  HRESULT OnNewWindow(ICoreWebView2NewWindowRequestedEventArgs* args);
  HRESULT OnWebMessage(ICoreWebView2WebMessageReceivedEventArgs* args);
  void Rebuild();

  WebViewOptions options_;
  Microsoft::WRL::ComPtr<ICoreWebView2Environment> environment_;
  Microsoft::WRL::ComPtr<ICoreWebView2Controller> controller_;
  Microsoft::WRL::ComPtr<ICoreWebView2> webview_;
  std::string url_;
  bool started_ = false;
  int builds_ = 0;
  uint64_t page_ = 0;
  // Callbacks outstanding on this build check it is still current through this flag; Close
  // and destruction clear it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zantrivola::desktop
