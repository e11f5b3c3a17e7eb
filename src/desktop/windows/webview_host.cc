/*
 * Hosts a WebView2 view in the main window through a chain of asynchronous completions. Start
 * requests an environment, whose completion calls CreateController, whose completion runs
 * OnController to configure the view, register its event handlers and navigate. Every callback
 * captures the shared alive_ flag that was current when it was made. Close clears that flag and
 * installs a fresh one, so callbacks from an abandoned build return without touching the object.
 * Requests to the app's origin are answered from the page files, other navigations are cancelled,
 * and a failed browser process leads to a full rebuild on a later loop turn.
 */
#include "desktop/windows/webview_host.h"

#include <shlwapi.h>

#include <atomic>
#include <memory>
#include <utility>

#include "base/log.h"
#include "desktop/bridge.h"
#include "desktop/windows/main_window.h"
#include "desktop/windows/page_files.h"
#include "desktop/windows/webview_bridge.h"
#include "platform/windows/win32.h"

namespace zantrivola::desktop {
namespace {

using Microsoft::WRL::ComPtr;
using platform::win::Narrow;
using platform::win::Widen;

// Takes over the one reference a fresh object comes with. MinGW's ComPtr::Attach adds a
// reference of its own, unlike the SDK's, and would keep every such object alive for ever.
template <class T>
ComPtr<T> Adopt(T* fresh) {
  // Writing through GetAddressOf stores the pointer without an AddRef, so the ComPtr's eventual
  // Release drops exactly the reference the object was created with.
  ComPtr<T> p;
  *p.GetAddressOf() = fresh;
  return p;
}

// A COM callback object around a function: what every WebView2 handler interface asks for.
template <class Interface, class... Args>
class Handler final : public Interface {
 public:
  explicit Handler(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
  // Answers only for IUnknown and the one handler interface. Each successful answer adds a
  // reference that the caller must release.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, __uuidof(IUnknown)) || IsEqualIID(riid, __uuidof(Interface))) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    // The count starts at 1, and MakeHandler hands that reference to Adopt. The object deletes
    // itself when the last reference goes, and the atomic counter keeps the count exact wherever
    // Release is called from.
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  std::atomic<ULONG> refs_{1};
  std::function<HRESULT(Args...)> fn_;
};

template <class Interface, class... Args, class Fn>
ComPtr<Interface> MakeHandler(Fn fn) {
  // Args must be spelled out because they cannot be deduced from a lambda. The std::function fixes
  // the signature that Invoke forwards to.
  return Adopt<Interface>(
      new Handler<Interface, Args...>(std::function<HRESULT(Args...)>(std::move(fn))));
}

// A string the view hands out (CoTaskMemAlloc'ed) as UTF-8; empty when the call failed.
template <class Getter>
std::string TakeString(Getter get) {
  LPWSTR text = nullptr;
  // A failed getter or a null result gives the empty string and leaves nothing to free. Otherwise
  // the wide text is converted first and then freed with CoTaskMemFree, because the view allocated
  // it.
  if (FAILED(get(&text)) || text == nullptr) return "";
  std::string out = Narrow(text);
  CoTaskMemFree(text);
  return out;
}

}  // namespace

WebViewHost::WebViewHost(WebViewOptions options) : options_(std::move(options)) {}

WebViewHost::~WebViewHost() { Close(); }

void WebViewHost::Close() {
  *alive_ = false;
  alive_ = std::make_shared<bool>(true);
  started_ = false;
  // The controller is closed explicitly before the references are dropped, so the view ends now
  // rather than whenever its last reference goes.
  if (controller_) controller_->Close();
  webview_.Reset();
  controller_.Reset();
  environment_.Reset();
}

void WebViewHost::Start(const std::string& url) {
  url_ = url;
  started_ = true;
  auto alive = alive_;
  auto handler = MakeHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                             ICoreWebView2Environment*>(
      [this, alive](HRESULT hr, ICoreWebView2Environment* environment) -> HRESULT {
        // A Close between Start and this completion leaves the environment unused.
        if (!*alive) return S_OK;
        if (FAILED(hr) || environment == nullptr) {
          if (options_.on_error)
            options_.on_error(FAILED(hr) ? hr : E_FAIL, "create web view environment");
          return S_OK;
        }
        environment_ = environment;
        CreateController();
        return S_OK;
      });
  const std::wstring folder = options_.user_data_folder;
  // An empty folder passes null, so the loader chooses the profile location. A failure of this
  // call itself is reported here, separately from failures delivered to the handler.
  const HRESULT hr = options_.create_environment(nullptr, folder.empty() ? nullptr : folder.c_str(),
                                                 nullptr, handler.Get());
  if (FAILED(hr) && options_.on_error) options_.on_error(hr, "create web view environment");
}

void WebViewHost::CreateController() {
  auto alive = alive_;
  auto handler = MakeHandler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                             ICoreWebView2Controller*>(
      [this, alive](HRESULT hr, ICoreWebView2Controller* controller) -> HRESULT {
        if (!*alive) {
          // Closed while this was being made: it must not keep the browser running.
          if (SUCCEEDED(hr) && controller != nullptr) controller->Close();
          return S_OK;
        }
        if (FAILED(hr) || controller == nullptr) {
          if (options_.on_error) options_.on_error(FAILED(hr) ? hr : E_FAIL, "create web view");
          return S_OK;
        }
        // OnController's result goes back to the view as the handler's HRESULT.
        return OnController(controller);
      });
  const HRESULT hr = environment_->CreateCoreWebView2Controller(options_.parent, handler.Get());
  if (FAILED(hr) && options_.on_error) options_.on_error(hr, "create web view");
}

HRESULT WebViewHost::OnController(ICoreWebView2Controller* controller) {
  // controller_ is set first so the failure path below can reset it, which leaves ready() false.
  controller_ = controller;
  if (FAILED(controller_->get_CoreWebView2(&webview_)) || !webview_) {
    controller_.Reset();
    if (options_.on_error) options_.on_error(E_FAIL, "get web view");
    return S_OK;
  }
  // These are counted only after a view exists, so a build that fails earlier changes neither
  // page() nor builds().
  ++builds_;
  ++page_;
  // The view paints the window's colour until the page has drawn. The view takes only opaque
  // or fully transparent colours, so the colour goes in opaque.
  ComPtr<ICoreWebView2Controller2> controller2;
  if (SUCCEEDED(controller_.As(&controller2))) {
    controller2->put_DefaultBackgroundColor({255, GetRValue(kBackgroundColour),
                                             GetGValue(kBackgroundColour),
                                             GetBValue(kBackgroundColour)});
  }
  ComPtr<ICoreWebView2Settings> settings;
  // If the settings query fails, the view keeps its default status bar, zoom, dev tools and host
  // objects.
  if (SUCCEEDED(webview_->get_Settings(&settings)) && settings) {
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
  }
  // Now that controller_ is set, Resize sizes the view to the window; called earlier, it would
  // have returned at once.
  Resize();

  auto alive = alive_;
  // Each registration overwrites the token and the token is never kept, so no handler is removed
  // one by one. Only the alive flag silences the handlers after Close.
  EventRegistrationToken token{};
  // The script is added before the first Navigate, so it also runs in the very first document.
  webview_->AddScriptToExecuteOnDocumentCreated(Widen(options_.script).c_str(), nullptr);
  webview_->AddWebResourceRequestedFilter(Widen(std::string(kAppOrigin) + "/*").c_str(),
                                          COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  webview_->add_WebResourceRequested(
      MakeHandler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                  ICoreWebView2WebResourceRequestedEventArgs*>(
          [this, alive](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            // Each handler checks the flag captured above. Events that arrive after a Close return
            // S_OK and do nothing.
            return *alive ? OnResourceRequested(args) : S_OK;
          })
          .Get(),
      &token);
  webview_->add_NavigationStarting(
      MakeHandler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                  ICoreWebView2NavigationStartingEventArgs*>(
          [this, alive](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            return *alive ? OnNavigationStarting(args) : S_OK;
          })
          .Get(),
      &token);
  webview_->add_NewWindowRequested(
      MakeHandler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                  ICoreWebView2NewWindowRequestedEventArgs*>(
          [this, alive](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            return *alive ? OnNewWindow(args) : S_OK;
          })
          .Get(),
      &token);
  webview_->add_WebMessageReceived(
      MakeHandler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                  ICoreWebView2WebMessageReceivedEventArgs*>(
          [this, alive](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            return *alive ? OnWebMessage(args) : S_OK;
          })
          .Get(),
      &token);
  webview_->add_ProcessFailed(
      MakeHandler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                  ICoreWebView2ProcessFailedEventArgs*>(
          [this, alive](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
            if (!*alive) return S_OK;
            COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
            args->get_ProcessFailedKind(&kind);
            base::Log("zantrivola web view process failed (kind " + std::to_string(kind) +
                      "); rebuilding the view");
            // The rebuild is posted to a later loop turn because Rebuild releases the view, and
            // this handler is one of that view's events. The flag is checked again there because a
            // Close may come first.
            options_.post([this, alive] {
              if (*alive) Rebuild();
            });
            return S_OK;
          })
          .Get(),
      &token);
  // Navigate comes after every handler is registered, so the first navigation and its resource
  // requests are already handled.
  webview_->Navigate(Widen(url_).c_str());
  return S_OK;
}

HRESULT WebViewHost::OnResourceRequested(ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(&request)) || !request) return S_OK;
  const std::string url = TakeString([&](LPWSTR* s) { return request->get_Uri(s); });
  if (!IsAppURL(url)) return S_OK;
  const auto file = FindPageFile(AppURLPath(url));
  ComPtr<IStream> content;
  std::wstring headers;
  // When no page file matches the path, the answer stays 404 with no body and no headers.
  int status = 404;
  const wchar_t* reason = L"Not Found";
  if (file) {
    // SHCreateMemStream copies the bytes into a new stream that carries one reference, and Adopt
    // takes over that reference.
    content = Adopt(SHCreateMemStream(reinterpret_cast<const BYTE*>(file->data.data()),
                                      static_cast<UINT>(file->data.size())));
    // no-cache makes the view check again on each load instead of reusing a stored copy.
    headers = L"Content-Type: " + Widen(file->mime) + L"\r\nCache-Control: no-cache";
    status = 200;
    reason = L"OK";
  }
  ComPtr<ICoreWebView2WebResourceResponse> response;
  if (SUCCEEDED(environment_->CreateWebResourceResponse(content.Get(), status, reason,
                                                        headers.c_str(), &response))) {
    args->put_Response(response.Get());
  }
  return S_OK;
}

HRESULT WebViewHost::OnNavigationStarting(ICoreWebView2NavigationStartingEventArgs* args) {
  const std::string url = TakeString([&](LPWSTR* s) { return args->get_Uri(s); });
  // Navigation within the app's origin and to about:blank continues; every other navigation is
  // cancelled in the view.
  if (IsAppURL(url) || url == "about:blank") return S_OK;
  args->put_Cancel(TRUE);
  BOOL user = FALSE;
  args->get_IsUserInitiated(&user);
  // The cancelled address goes to the system browser only if the user started the navigation and
  // it is http(s); otherwise it is simply dropped.
  if (user && IsBrowsableURL(url) && options_.on_open_external) options_.on_open_external(url);
  return S_OK;
}

HRESULT WebViewHost::OnNewWindow(ICoreWebView2NewWindowRequestedEventArgs* args) {
  // No second view: window.open and target=_blank go to the system browser.
  args->put_Handled(TRUE);
  const std::string url = TakeString([&](LPWSTR* s) { return args->get_Uri(s); });
  if (IsBrowsableURL(url) && options_.on_open_external) options_.on_open_external(url);
  return S_OK;
}

HRESULT WebViewHost::OnWebMessage(ICoreWebView2WebMessageReceivedEventArgs* args) {
  // Only the app's own pages reach the bridge.
  const std::string source = TakeString([&](LPWSTR* s) { return args->get_Source(s); });
  if (!IsAppURL(source)) return S_OK;
  const std::string json = TakeString([&](LPWSTR* s) { return args->get_WebMessageAsJson(s); });
  if (options_.on_message) options_.on_message(json);
  return S_OK;
}

void WebViewHost::Rebuild() {
  // A fresh environment as well: a failed browser process takes its environment with it.
  const std::string url = url_;
  Close();
  Start(url);
}

void WebViewHost::PostJSON(const std::string& json) {
  // Nothing is queued: a message posted before the view exists, or after Close, is dropped.
  if (webview_) webview_->PostWebMessageAsJson(Widen(json).c_str());
}

void WebViewHost::Resize() {
  if (!controller_) return;
  RECT bounds{};
  // The view takes the parent's whole client area. If GetClientRect fails, the view gets the
  // zeroed rectangle.
  GetClientRect(options_.parent, &bounds);
  controller_->put_Bounds(bounds);
}

void WebViewHost::Focus() {
  if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

}  // namespace zantrivola::desktop
