/*
 * Fake WebView2 COM objects for desktop tests that record what the host does and let a test play
 * the browser's side. CreateEnvironment takes the parameters of the environment creation call and
 * synchronously hands out a FakeEnvironment, which makes a FakeController, which owns one
 * FakeWebView. Every fake writes its calls and stored event handlers into the shared World under
 * its mutex and notifies its condition variable, so tests can wait with World::WaitFor. The free
 * functions at the end build fake event args, invoke the stored handler and read back the result,
 * while OnUi runs code on the thread that called CreateEnvironment through a message-only window.
 */
#include "webview_fake.h"

#include <atomic>
#include <future>

#include "platform/windows/win32.h"

namespace zantrivola::desktop::fake {
namespace {

using platform::win::Narrow;
using platform::win::Widen;

// Held by pointer so Reset can swap in a new World; the fakes look it up at each call, except
// Counted, which keeps the world it was made in.
World* g_world = new World();

// IUnknown for a fake of `Interface` (and `Also`, for interfaces that extend another).
template <class Stub, class Interface, class Also = Interface>
class Com : public Stub {
 public:
  // One cast serves all three IIDs because Interface derives from Also (or equals it), so the
  // Interface pointer is also a valid Also and IUnknown pointer.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, __uuidof(IUnknown)) || IsEqualIID(riid, __uuidof(Interface)) ||
        IsEqualIID(riid, __uuidof(Also))) {
      *out = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  virtual ~Com() = default;

 private:
  // Starts at 1 for the creator's reference; atomic because hosts and tests may AddRef and Release
  // from different threads, and the object deletes itself when this reaches 0.
  std::atomic<ULONG> refs_{1};
};

// Takes over a fresh object's one reference (MinGW's ComPtr::Attach would add another).
template <class T>
ComPtr<T> Own(T* fresh) {
  // Writing the raw pointer through GetAddressOf skips AddRef, so the ComPtr ends up holding the
  // single reference that Com's count starts with.
  ComPtr<T> p;
  *p.GetAddressOf() = fresh;
  return p;
}

// The buffer comes from CoTaskMemAlloc because a COM caller frees returned strings with
// CoTaskMemFree; the +1 leaves room for the terminator, so "abc" takes 4 wchar_t.
HRESULT GiveString(const std::string& text, LPWSTR* out) {
  const std::wstring wide = Widen(text);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
  wcscpy(*out, wide.c_str());
  return S_OK;
}

template <class T>
void Keep(ComPtr<T>& slot, T* handler, EventRegistrationToken* token) {
  // Taken under the world lock because tests read these slots from other threads; assigning to the
  // ComPtr adds a reference, so the handler lives as long as the world does.
  std::lock_guard lock(g_world->mu);
  slot = handler;
  // Every registration gets the same token value, since nothing in these fakes removes a handler.
  token->value = 1;
  // Wakes tests that wait for the host to register a given handler.
  g_world->cv.notify_all();
}

class FakeResponse
    : public Com<StubICoreWebView2WebResourceResponse, ICoreWebView2WebResourceResponse> {
 public:
  Response data;
};

// Counts itself in `live` of the world it was made in while it exists.
class Counted {
 public:
  // The pointer-to-member chooses which World counter (views, controllers or environments) this
  // object adds to and later subtracts from.
  explicit Counted(int World::*live) : world_(g_world), live_(live) { Change(+1); }
  ~Counted() { Change(-1); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 private:
  void Change(int by) {
    std::lock_guard lock(world_->mu);
    // The counter goes back down in the world it went up in, even after Reset, so a live count in
    // one world returns to zero once all its objects are released.
    world_->*live_ += by;
    world_->cv.notify_all();
  }
  World* world_;
  int World::*live_;
};

class FakeWebView : public Com<StubICoreWebView2, ICoreWebView2> {
 public:
  Counted counted{&World::live_views};
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*) override {
    std::lock_guard lock(g_world->mu);
    g_world->scripts.emplace_back(script);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
    std::lock_guard lock(g_world->mu);
    g_world->filters.emplace_back(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    std::lock_guard lock(g_world->mu);
    g_world->navigations.emplace_back(uri);
    g_world->cv.notify_all();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    std::lock_guard lock(g_world->mu);
    // The posting thread is recorded with the message so a test can compare it with ui_thread.
    g_world->posted.emplace_back(Narrow(json), GetCurrentThreadId());
    g_world->cv.notify_all();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(
      ICoreWebView2WebResourceRequestedEventHandler* h, EventRegistrationToken* t) override {
    Keep(g_world->on_resource, h, t);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventRegistrationToken* t) override {
    Keep(g_world->on_navigation, h, t);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    Keep(g_world->on_new_window, h, t);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    Keep(g_world->on_message, h, t);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                              EventRegistrationToken* t) override {
    Keep(g_world->on_process_failed, h, t);
    return S_OK;
  }
};

class FakeController
    : public Com<StubICoreWebView2Controller2, ICoreWebView2Controller2, ICoreWebView2Controller> {
 public:
  Counted counted{&World::live_controllers};
  // Each controller owns exactly one view, created with it and released when the controller is
  // destroyed.
  ComPtr<ICoreWebView2> view = Own<ICoreWebView2>(new FakeWebView());
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    // CopyTo adds a reference for the caller, as COM getters must.
    view.CopyTo(out);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    std::lock_guard lock(g_world->mu);
    g_world->bounds.push_back(bounds);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR colour) override {
    std::lock_guard lock(g_world->mu);
    g_world->backgrounds.push_back(colour);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override { return S_OK; }
  // Only counted; the view stays alive until the last reference to the controller goes.
  HRESULT STDMETHODCALLTYPE Close() override {
    std::lock_guard lock(g_world->mu);
    ++g_world->controllers_closed;
    g_world->cv.notify_all();
    return S_OK;
  }
};

class FakeEnvironment : public Com<StubICoreWebView2Environment, ICoreWebView2Environment> {
 public:
  Counted counted{&World::live_environments};
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
    // The completion handler runs synchronously on the caller's thread before this returns; after
    // that the local ComPtr drops its reference, so the controller survives only if the handler
    // kept one.
    auto controller = Own(new FakeController());
    return done->Invoke(S_OK, controller.Get());
  }
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** out) override {
    if (content != nullptr) {
      std::lock_guard lock(g_world->mu);
      g_world->streams.emplace_back(content);
    }
    auto* response = new FakeResponse();
    response->data.status = status;
    response->data.headers = headers != nullptr ? headers : L"";
    if (content != nullptr) {
      char buffer[4096];
      ULONG got = 0;
      // Reads the stream to its end in 4 KiB chunks and stops at a failed Read or a zero-byte one,
      // leaving the stream positioned at its end.
      while (SUCCEEDED(content->Read(buffer, sizeof buffer, &got)) && got > 0) {
        response->data.body.append(buffer, got);
      }
    }
    *out = response;
    return S_OK;
  }
};

class FakeRequest
    : public Com<StubICoreWebView2WebResourceRequest, ICoreWebView2WebResourceRequest> {
 public:
  std::string uri;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return GiveString(uri, out); }
};

class FakeResourceArgs : public Com<StubICoreWebView2WebResourceRequestedEventArgs,
                                    ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  ComPtr<FakeRequest> request = Own(new FakeRequest());
  ComPtr<ICoreWebView2WebResourceResponse> response;
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    *out = request.Get();
    // The caller gets its own reference, as COM getters require.
    request->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* r) override {
    // The ComPtr adds a reference, so the response outlives the handler's copy and RequestResource
    // can read it afterwards.
    response = r;
    return S_OK;
  }
};

class FakeNavigationArgs : public Com<StubICoreWebView2NavigationStartingEventArgs,
                                      ICoreWebView2NavigationStartingEventArgs> {
 public:
  std::string uri;
  BOOL user = FALSE;
  BOOL cancel = FALSE;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return GiveString(uri, out); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
    *out = user;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL c) override {
    cancel = c;
    return S_OK;
  }
};

class FakeMessageArgs : public Com<StubICoreWebView2WebMessageReceivedEventArgs,
                                   ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  std::string source, json;
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return GiveString(source, out); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override {
    return GiveString(json, out);
  }
};

class FakeProcessFailedArgs
    : public Com<StubICoreWebView2ProcessFailedEventArgs, ICoreWebView2ProcessFailedEventArgs> {
 public:
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* out) override {
    *out = COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
    return S_OK;
  }
};

constexpr UINT kRun = WM_APP + 7;

LRESULT CALLBACK DispatcherProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == kRun) {
    (*reinterpret_cast<std::function<void()>*>(lparam))();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

}  // namespace

World& Current() { return *g_world; }

ULONG OtherReferences(IUnknown* object) {
  object->AddRef();
  // Release returns the count after dropping the temporary reference, which includes the caller's
  // own reference; subtracting 1 leaves the others, so an object held by the test and by one host
  // gives 1.
  return object->Release() - 1;
}

void Reset() {
  // The old world's handlers may still be referenced by a host being torn down: keep it.
  g_world = new World();
}

bool World::WaitFor(const std::function<bool()>& ready) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, std::chrono::seconds(10), ready);
}

// Must be called from a thread other than the dispatcher's and only after CreateEnvironment has
// made the window; otherwise the message is never handled and the wait never ends.
void World::OnUi(std::function<void()> fn) {
  std::promise<void> done;
  std::function<void()> job = [&] {
    fn();
    done.set_value();
  };
  PostMessageW(dispatcher, kRun, 0, reinterpret_cast<LPARAM>(&job));
  // Blocks until the UI thread has run fn, which keeps `job` and `done` alive for as long as
  // DispatcherProc uses them.
  done.get_future().wait();
}

HRESULT STDAPICALLTYPE
CreateEnvironment(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                  ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  {
    std::lock_guard lock(g_world->mu);
    // The calling thread becomes the UI thread, and because the dispatcher window is created on it
    // here, that thread's message loop is what runs OnUi jobs.
    g_world->ui_thread = GetCurrentThreadId();
    ++g_world->environments;
    wchar_t colour[32] = {};
    // The buffer is zeroed first, so an unset variable is recorded as an empty string.
    GetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", colour, 32);
    g_world->background_variables.emplace_back(colour);
    // Only one dispatcher per World; after Reset the next environment creates a new window for the
    // new world.
    if (g_world->dispatcher == nullptr) {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = DispatcherProc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"ZantrivolaTestDispatcher";
      RegisterClassExW(&wc);
      g_world->dispatcher = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                            nullptr, wc.hInstance, nullptr);
    }
    g_world->cv.notify_all();
  }
  auto environment = Own(new FakeEnvironment());
  // Invoked synchronously, like controller creation, so the host sees the environment before
  // CreateEnvironment returns.
  return done->Invoke(S_OK, environment.Get());
}

Response RequestResource(const std::string& url) {
  auto args = Own(new FakeResourceArgs());
  args->request->uri = url;
  ComPtr<ICoreWebView2WebResourceRequestedEventHandler> handler;
  {
    std::lock_guard lock(g_world->mu);
    // The handler is copied under the lock and invoked without it, so the host's handler can call
    // back into fakes that take the same non-recursive mutex, such as CreateWebResourceResponse.
    handler = g_world->on_resource;
  }
  handler->Invoke(nullptr, args.Get());
  // A handler that set no response yields a default Response.
  if (!args->response) return {};
  return static_cast<FakeResponse*>(args->response.Get())->data;
}

bool NavigationCancelled(const std::string& url, bool user_initiated) {
  auto args = Own(new FakeNavigationArgs());
  args->uri = url;
  args->user = user_initiated ? TRUE : FALSE;
  ComPtr<ICoreWebView2NavigationStartingEventHandler> handler;
  {
    std::lock_guard lock(g_world->mu);
    handler = g_world->on_navigation;
  }
  handler->Invoke(nullptr, args.Get());
  // Reports whatever the handler last passed to put_Cancel; FALSE when it never called it.
  return args->cancel != FALSE;
}

void PostFromPage(const std::string& source, const std::string& json) {
  auto args = Own(new FakeMessageArgs());
  args->source = source;
  args->json = json;
  ComPtr<ICoreWebView2WebMessageReceivedEventHandler> handler;
  {
    std::lock_guard lock(g_world->mu);
    handler = g_world->on_message;
  }
  // Runs the host's message handler on the calling thread, with no sender, as if the page
  // identified by `source` had posted `json`.
  handler->Invoke(nullptr, args.Get());
}

void FailProcess() {
  auto args = Own(new FakeProcessFailedArgs());
  ComPtr<ICoreWebView2ProcessFailedEventHandler> handler;
  {
    std::lock_guard lock(g_world->mu);
    handler = g_world->on_process_failed;
  }
  // The handler receives args that always report the browser process as exited.
  handler->Invoke(nullptr, args.Get());
}

}  // namespace zantrivola::desktop::fake
