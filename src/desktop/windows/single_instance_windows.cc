/*
 * Keeps one instance per session with a named mutex and passes later launches to the first one.
 * When the mutex already existed, Acquire encodes the launch as JSON and sends it as WM_COPYDATA
 * to the running instance's message-only window. It retries every 100 ms until the deadline and
 * returns a null pointer once the receiver accepts. Otherwise it starts a thread that registers
 * the class, creates the receiver window and pumps messages; Acquire waits until that window
 * exists or has failed. ReceiverProc decodes each hand-off for on_second_launch_, and
 * StopListening closes the window, which ends the thread.
 */
#include "desktop/windows/single_instance_windows.h"

#include <condition_variable>
#include <mutex>

#include "base/json.h"

namespace zantrivola::desktop {
namespace {

// Marks a WM_COPYDATA as this program's hand-off.
constexpr ULONG_PTR kHandOffTag = 0x7a76706e;  // "zvpn"
// Larger WM_COPYDATA payloads are refused before they are parsed.
constexpr size_t kMaxHandOff = 64 * 1024;

// The receiver's window class, from the identifier (one per identifier, so tests can use their
// own without waking a running program).
std::wstring ClassName(const std::string& id) {
  return platform::win::Widen("ZantrivolaVPNInstance:" + id);
}

}  // namespace

std::string EncodeLaunchRequest(const LaunchRequest& request) {
  base::OrderedJSON json;
  json["args"] = request.args;
  json["cwd"] = request.cwd;
  // Compact output (indent -1). With the replace handler, bytes that are not valid UTF-8 in args
  // or cwd are replaced rather than failing the dump.
  return json.dump(-1, ' ', false, base::OrderedJSON::error_handler_t::replace);
}

base::Result<LaunchRequest> DecodeLaunchRequest(std::string_view data) {
  // With exceptions turned off, unparsable text yields a value that fails the is_object check
  // below.
  const auto json = base::JSON::parse(data, nullptr, false);
  if (!json.is_object() || !json.contains("args") || !json["args"].is_array() ||
      !json.contains("cwd") || !json["cwd"].is_string()) {
    return base::Error("malformed launch hand-off");
  }
  LaunchRequest request;
  for (const auto& arg : json["args"]) {
    // A single non-string element rejects the whole hand-off.
    if (!arg.is_string()) return base::Error("malformed launch hand-off");
    request.args.push_back(arg.get<std::string>());
  }
  request.cwd = json["cwd"].get<std::string>();
  return request;
}

base::Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(
    const std::string& id, const LaunchRequest& request,
    std::function<void(LaunchRequest)> on_second_launch, std::chrono::milliseconds wait) {
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->class_name_ = ClassName(id);
  // A name without "Global\" lives in the user's session namespace: one instance per session.
  self->mutex_.reset(CreateMutexW(nullptr, TRUE, platform::win::Widen(id).c_str()));
  if (!self->mutex_)
    return platform::win::SystemError("create single-instance lock failed", GetLastError());
  // CreateMutexW still returns a handle when the mutex exists, and only the last error tells the
  // two cases apart, so it is read right after the call.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    // Another instance runs: find its receiver (it may still be starting) and hand over.
    const std::string payload = EncodeLaunchRequest(request);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      HWND receiver = FindWindowExW(HWND_MESSAGE, nullptr, self->class_name_.c_str(), nullptr);
      if (receiver != nullptr) {
        COPYDATASTRUCT data{kHandOffTag, static_cast<DWORD>(payload.size()),
                            const_cast<char*>(payload.data())};
        DWORD_PTR answer = 0;
        // SMTO_ABORTIFHUNG with 5000 ms keeps a hung receiver from blocking this launch. Only
        // TRUE, a hand-off decoded and accepted, ends the retries.
        if (SendMessageTimeoutW(receiver, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
                                SMTO_ABORTIFHUNG, 5000, &answer) != 0 &&
            answer == TRUE) {
          return std::unique_ptr<SingleInstance>();
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return base::Error("the running instance did not answer the hand-off");
      }
      // With the default 10 s wait and no receiver found, this makes about 100 lookups before
      // giving up.
      Sleep(100);
    }
  }

  self->on_second_launch_ = std::move(on_second_launch);
  // The receiver runs its own message loop, so a hand-off is taken also while the window's
  // thread is busy or before it exists.
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  DWORD error = 0;
  SingleInstance* raw = self.get();
  // raw stays valid while the thread runs, because the destructor's StopListening joins it.
  self->thread_ = std::thread([raw, &mu, &cv, &ready, &error] {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &SingleInstance::ReceiverProc;
    wc.hInstance = instance;
    wc.lpszClassName = raw->class_name_.c_str();
    HWND hwnd = nullptr;
    DWORD failure = 0;
    if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      failure = GetLastError();
    } else {
      // HWND_MESSAGE makes a message-only window: it is never shown, and later launches find it
      // with FindWindowExW(HWND_MESSAGE, ...) by its class name.
      hwnd = CreateWindowExW(0, raw->class_name_.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             instance, nullptr);
      // The object pointer is set only after creation, so messages during creation see null and
      // get default handling.
      if (hwnd == nullptr)
        failure = GetLastError();
      else
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(raw));
    }
    {
      std::lock_guard lock(mu);
      // receiver_ is written under mu so that Acquire reads it after the wait.
      raw->receiver_ = hwnd;
      error = failure;
      ready = true;
    }
    cv.notify_all();
    if (hwnd == nullptr) return;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    // Reached after WM_DESTROY's quit message ends the loop.
    UnregisterClassW(raw->class_name_.c_str(), instance);
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return ready; });
  // Creation failed: the thread has already returned, so the join does not block.
  if (raw->receiver_ == nullptr) {
    lock.unlock();
    self->thread_.join();
    return platform::win::SystemError("create single-instance receiver failed", error);
  }
  return self;
}

LRESULT CALLBACK SingleInstance::ReceiverProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<SingleInstance*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (msg == WM_COPYDATA && self != nullptr) {
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
    // Foreign tags, oversized data and null data answer FALSE, which the sender takes as a failed
    // hand-off and retries until its deadline.
    if (data == nullptr || data->dwData != kHandOffTag || data->cbData > kMaxHandOff) return FALSE;
    auto request =
        DecodeLaunchRequest(std::string_view(static_cast<const char*>(data->lpData), data->cbData));
    if (!request.ok()) return FALSE;
    // Runs on the receiver thread while the sender waits inside SendMessageTimeoutW.
    if (self->on_second_launch_) self->on_second_launch_(std::move(*request));
    return TRUE;
  }
  if (msg == WM_CLOSE) {
    DestroyWindow(hwnd);
    return 0;
  }
  if (msg == WM_DESTROY) {
    // Ends the receiver thread's GetMessageW loop.
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

void SingleInstance::StopListening() {
  if (receiver_ != nullptr) {
    // Posted rather than called, because the window belongs to the receiver thread and
    // DestroyWindow has to run there.
    PostMessageW(receiver_, WM_CLOSE, 0, 0);
    receiver_ = nullptr;
  }
  // Joined after the close, so the thread and any callback in progress have finished before this
  // returns.
  if (thread_.joinable()) thread_.join();
}

SingleInstance::~SingleInstance() {
  StopListening();
  // Released only after the receiver thread has ended.
  if (mutex_) ReleaseMutex(mutex_.get());
}

}  // namespace zantrivola::desktop
