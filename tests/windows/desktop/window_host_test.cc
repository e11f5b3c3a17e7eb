// The Windows window host under Wine: what needs no WebView2 runtime runs for real (the
// message codec, the page's files and MIME types, the single-instance hand-off, the window on
// a real HWND); the WebView2 wiring runs against the test implementation in webview_fake.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "app/app.h"
#include "base/json.h"
#include "desktop/mime_types.h"
#include "desktop/windows/main_window.h"
#include "desktop/windows/page_files.h"
#include "desktop/windows/runtime_check.h"
#include "desktop/windows/single_instance_windows.h"
#include "desktop/windows/webview_bridge.h"
#include "desktop/windows/window_host.h"
#include "platform/windows/win32.h"
#include "tray/tray_windows.h"
#include "webview_fake.h"
#include "win_test_support.h"

namespace zantrivola::desktop {
namespace {

using namespace std::chrono_literals;
using platform::win::Narrow;

// ---- the codec and the addresses ----

// The runtime's installer runs only after its check, through a handle that keeps anyone from
// changing, replacing or deleting the file between the check and the start. The stand-in
// installer is the tests' probe, which ends with the status ZPROBE_EXIT asks for.
TEST(RuntimeInstaller, RunsOnlyWhatItVerifiedAndNothingSwapsIt) {
  // The installer and its twin are copies of the tests' probe in a scratch folder. With
  // ZPROBE_EXIT at 3, a copy that is actually started ends with status 3, so the second call's
  // error text shows that the installer ran.
  testing_win::TempDir dir;
  testing_win::EnvGuard env;
  env.Set(L"ZPROBE_EXIT", "3");
  const std::wstring installer = testing_win::Widen(dir.Join("installer.exe"));
  // A second copy of the same probe, used only as the file a rename tries to put in the
  // installer's place while the check runs.
  const std::wstring other = testing_win::Widen(dir.Join("other.exe"));
  ASSERT_TRUE(
      CopyFileW(testing_win::Widen(testing_win::ProbePath()).c_str(), installer.c_str(), FALSE));
  ASSERT_TRUE(CopyFileW(installer.c_str(), other.c_str(), FALSE));

  // The check refuses, so RunVerifiedInstaller must hand back the check's own error. It must start
  // nothing, and the empty argument string never matters.
  auto refused = RunVerifiedInstaller(
      installer, L"",
      [](HANDLE, const std::wstring&) { return base::Status(base::Error("unsigned")); },
      std::chrono::seconds(30));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "unsigned");  // not run: it would have ended with status 3

  // Counts how often the check runs: the host must check exactly once per run, before the start.
  int checks = 0;
  auto ran = RunVerifiedInstaller(
      installer, L"/install",
      [&](HANDLE handle, const std::wstring& file) {
        ++checks;
        EXPECT_EQ(file, installer);
        EXPECT_NE(handle, nullptr);
        // The lambda runs while the host holds the file, so this asks for write access with every
        // sharing flag. It can still fail only because the handle that is already open does not
        // share writing.
        HANDLE writer = CreateFileW(file.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(writer, INVALID_HANDLE_VALUE) << "the file could be opened for writing";
        if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
        // A rename over the file and a delete must both fail during the check. Together with the
        // write test above, this shows the handle keeps the checked file in place until it has
        // been started.
        EXPECT_FALSE(MoveFileExW(other.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING))
            << "the file could be replaced";
        EXPECT_FALSE(DeleteFileW(file.c_str())) << "the file could be deleted";
        // Returning Ok lets the start go ahead. The probe then ends with status 3, which the host
        // reports as an error.
        return base::Ok();
      },
      std::chrono::seconds(30));
  // One check for one run: a second check after the start would open a window in which the file
  // could be swapped.
  EXPECT_EQ(checks, 1);
  ASSERT_FALSE(ran.ok());
  // A non-zero exit status is a failure, with the number in the text; status 3 from ZPROBE_EXIT
  // becomes "status 3" here.
  EXPECT_EQ(ran.error().text(), "the installer ended with status 3");
  // Once it has ended the file is free again.
  EXPECT_TRUE(DeleteFileW(installer.c_str()));
}

// Table-driven: each message is parsed once, and the id, the kind of call, its arguments or its
// error text are compared.
TEST(WebMessage, ParsesCallsRuntimeCallsAndMalformedMessages) {
  struct Case {
    const char* json;
    std::optional<int64_t> id;
    const char* op;       // a bound call; nullptr otherwise
    const char* runtime;  // a runtime call; nullptr otherwise
    std::vector<std::string> args;
    // When set, the parse must fail with this text, and only the id is compared.
    const char* error;  // the reply's text for a malformed message
  };
  const Case cases[] = {
      {R"({"id":1,"op":"Ping","args":[]})", 1, "Ping", nullptr, {}, nullptr},
      {R"({"id":7,"op":"Login","args":["a@b.c","p\u00e4ss"]})",
       7,
       "Login",
       nullptr,
       {"a@b.c", "päss"},
       nullptr},
      {R"({"runtime":"BrowserOpenURL","args":["https://x.example/"]})",
       std::nullopt,
       nullptr,
       "BrowserOpenURL",
       {"https://x.example/"},
       nullptr},
      {R"({"id":3,"op":"Connect","args":[5]})",
       3,
       nullptr,
       nullptr,
       {},
       "Connect: argument 1 is not a text"},
      {R"({"id":4,"args":[]})", 4, nullptr, nullptr, {}, "bridge message has no operation"},
      {R"([1,2])", std::nullopt, nullptr, nullptr, {}, "bridge message is not an object"},
      {R"({"id":"9","op":"Ping"})", std::nullopt, "Ping", nullptr, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const WebMessage m = ParseWebMessage(c.json);
    // The id is compared even for malformed messages, so an error reply can still be addressed.
    // Ids 3 and 4 survive their errors, while the array case has none.
    EXPECT_EQ(m.id, c.id);
    if (c.error != nullptr) {
      ASSERT_FALSE(m.message.ok());
      EXPECT_EQ(m.message.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(m.message.ok());
    if (c.op != nullptr) {
      // std::get throws if the parse produced the other kind of call, which gtest reports as a
      // failure of this case.
      const auto& call = std::get<BridgeCall>(*m.message);
      EXPECT_EQ(call.op, c.op);
      EXPECT_EQ(call.args, c.args);
    } else {
      const auto& call = std::get<RuntimeCall>(*m.message);
      EXPECT_EQ(call.name, c.runtime);
      EXPECT_EQ(call.args, c.args);
    }
  }
}

TEST(WebMessage, RepliesCarryTheNumberAndTheResultOrTheErrorText) {
  // The ok text is itself JSON and is embedded as a value, not as a quoted string; that is why
  // ok["a"][1] reads the Chinese text directly.
  auto ok = base::JSON::parse(WebReplyJSON(12, std::string(R"({"a":[1,"两"]})")));
  EXPECT_EQ(ok["id"], 12);
  EXPECT_EQ(ok["ok"]["a"][1], "两");
  // A reply carries exactly one of "ok" and "err", never both.
  EXPECT_FALSE(ok.contains("err"));
  // The error text has a newline, quotes and a closing script tag; all must come back unchanged
  // after a JSON round trip.
  auto err = base::JSON::parse(WebReplyJSON(13, base::Error("请先登录。\n\"quoted\" </script>")));
  EXPECT_EQ(err["id"], 13);
  EXPECT_EQ(err["err"], "请先登录。\n\"quoted\" </script>");
  EXPECT_FALSE(err.contains("ok"));
}

TEST(WebMessage, TheScriptDefinesEveryOperationOverChromeWebview) {
  // Operations come with their argument counts, then two deployment URLs, then the page's platform
  // texts.
  const std::string script = WebViewBridgeScript({{"Ping", 0}, {"Login", 2}},
                                                 {"https://panel.example", "https://site.example"},
                                                 base::OrderedJSON{{"channel", "Windows Beta"}});
  EXPECT_NE(script.find("window.chrome && window.chrome.webview"), std::string::npos);
  // Only the operation names appear in the page's list, in the order given; the counts do not.
  EXPECT_NE(script.find(R"(["Ping","Login"])"), std::string::npos);
  // The first URL is exposed to the page under the key panelWebUrl.
  EXPECT_NE(script.find(R"("panelWebUrl":"https://panel.example")"), std::string::npos);
  EXPECT_EQ(script.find("OPERATIONS"), std::string::npos);
  EXPECT_EQ(script.find("DEPLOYMENT"), std::string::npos);
  // The page's platform texts, which its labels and sentences read.
  EXPECT_NE(script.find(R"(texts: Object.freeze({"channel":"Windows Beta"}))"), std::string::npos);
  EXPECT_EQ(script.find("TEXTS"), std::string::npos);
}

// For each URL there are three answers: whether it is the app's own, the path the host serves for
// it, and whether it may be opened outside.
TEST(Addresses, OnlyTheAppsOriginIsTheApps) {
  struct Case {
    const char* url;
    bool app;
    const char* path;
    bool browsable;
  };
  // Only https with the exact host zantrivola.localhost is the app's. A longer host, user info
  // before "@" and plain http are all refused. The path drops query and fragment
  // ("/assets/a.js?v=1#x" gives "/assets/a.js"), and a bare origin gives "/". Non-app URLs give an
  // empty path. Browsable means http or https with a host and no control characters, whatever the
  // case of the scheme.
  const Case cases[] = {
      {"https://zantrivola.localhost/index.html", true, "/index.html", true},
      {"https://zantrivola.localhost", true, "/", true},
      {"https://zantrivola.localhost/assets/a.js?v=1#x", true, "/assets/a.js", true},
      {"https://zantrivola.localhost.evil.example/", false, "", true},
      {"https://zantrivola.localhost@evil.example/", false, "", true},
      {"http://zantrivola.localhost/", false, "", true},
      {"https://panel.example.com/#/plan", false, "", true},
      {"HTTP://Example.com", false, "", true},
      {"file:///C:/Windows/win.ini", false, "", false},
      {"javascript:alert(1)", false, "", false},
      {"mailto:a@b.c", false, "", false},
      {"https://", false, "", false},
      {"https://a.example/\n", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(IsAppURL(c.url), c.app);
    EXPECT_EQ(AppURLPath(c.url), c.path);
    EXPECT_EQ(IsBrowsableURL(c.url), c.browsable);
  }
}

// ---- the page's files ----

TEST(PageFiles, ServesTheCarriedFilesWithTheirTypes) {
  // "/" resolves to the page's index.
  const auto index = FindPageFile("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime, "text/html");
  EXPECT_NE(index->data.find("<html"), std::string_view::npos);
  // "/" and "/index.html" point at the same carried bytes, not at two copies.
  EXPECT_EQ(FindPageFile("/index.html")->data.data(), index->data.data());
  // Every script and style sheet the page names is carried, with a type the view accepts.
  const std::string html(index->data);
  // Collects every /assets/ path the index names in a src or href attribute.
  const std::regex ref(R"re((?:src|href)="(/assets/[^"]+)")re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator();
       ++it) {
    const std::string path = (*it)[1];
    SCOPED_TRACE(path);
    const auto file = FindPageFile(path);
    ASSERT_TRUE(file);
    EXPECT_GT(file->data.size(), 0u);
    if (path.ends_with(".js")) {
      EXPECT_EQ(file->mime, "text/javascript");
    }
    if (path.ends_with(".css")) {
      EXPECT_EQ(file->mime, "text/css");
    }
  }
  // A missing file, "..", a doubled slash, a backslash and a path without its leading slash are
  // all refused.
  for (const char* bad : {"/missing.html", "/../index.html", "//index.html",
                          "/assets/..\\index.html", "index.html"}) {
    EXPECT_FALSE(FindPageFile(bad)) << bad;
  }
}

TEST(PageFiles, MimeTypesByExtension) {
  // Extensions match without regard to case ("/a.JS"). Only the last segment counts, so
  // "/dir.d/file" has no extension and falls back to octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"/a.html", "text/html"},
      {"/a.JS", "text/javascript"},
      {"/a.mjs", "text/javascript"},
      {"/a.css", "text/css"},
      {"/a.svg", "image/svg+xml"},
      {"/a.woff2", "font/woff2"},
      {"/a.png", "image/png"},
      {"/a.json", "application/json"},
      {"/noext", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"},
  };
  for (const auto& [path, mime] : cases) EXPECT_EQ(MimeTypeFor(path), mime) << path;
}

TEST(Runtime, VersionsCompareNumerically) {
  EXPECT_LT(CompareVersions("93.0.961.52", kMinimumRuntimeVersion), 0);
  EXPECT_GT(CompareVersions("120.0.2210.91", kMinimumRuntimeVersion), 0);
  EXPECT_EQ(CompareVersions("94.0.992.31", "94.0.992.31"), 0);
  EXPECT_LT(CompareVersions("94.0.992.9", "94.0.992.31"), 0);
  EXPECT_GT(CompareVersions("94.0.992.31.1", "94.0.992.31"), 0);
}

// EnsureRuntime reads the installed version, asks kRuntimeQuestion through the callback, and on
// false returns kRuntimeDeclined without starting any installer.
TEST(Runtime, WineHasNoRuntimeAndADeclineEndsWithTheSentence) {
  // Under Wine the loader finds no runtime; the question is asked once and "no" ends the start.
  EXPECT_FALSE(InstalledRuntimeVersion().ok());
  int asked = 0;
  const auto status = EnsureRuntime([&](const std::string& question) {
    ++asked;
    EXPECT_EQ(question, kRuntimeQuestion);
    return false;
  });
  EXPECT_EQ(asked, 1);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), kRuntimeDeclined);
}

// ---- single instance ----

TEST(SingleInstance, ASecondLaunchHandsOverItsArgumentsAndFolderAndEnds) {
  // The process id in the name keeps concurrent test runs from finding each other's instance.
  const std::string id = "zantrivola-test-instance-" + std::to_string(GetCurrentProcessId());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<LaunchRequest> received;
  // The first Acquire owns the name and returns a non-null instance. Its callback gets each
  // hand-off on some other thread, hence the mutex and condition variable.
  auto first = SingleInstance::Acquire(id, {{}, "C:\\first"}, [&](LaunchRequest r) {
    std::lock_guard lock(mu);
    received.push_back(std::move(r));
    cv.notify_all();
  });
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_NE(*first, nullptr);

  const LaunchRequest second_request{{"--from", "第二次"}, "C:\\Users\\测试"};
  // A second Acquire with the same id hands its arguments and folder to the first and returns ok
  // with null. Its own callback must never run.
  auto second = SingleInstance::Acquire(id, second_request, [](LaunchRequest) { ADD_FAILURE(); });
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(*second, nullptr);  // the caller ends with status 0
  {
    std::unique_lock lock(mu);
    // The hand-off arrives asynchronously, so the test waits up to 5 s for the first instance's
    // callback.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !received.empty(); }));
    EXPECT_EQ(received[0].args, second_request.args);
    EXPECT_EQ(received[0].cwd, second_request.cwd);
  }

  // Once the first has gone, the next launch is the running instance itself.
  first->reset();
  auto third = SingleInstance::Acquire(id, {{}, ""}, nullptr);
  ASSERT_TRUE(third.ok());
  EXPECT_NE(*third, nullptr);
}

TEST(SingleInstance, ALaunchThatFindsNoReceiverFailsWithinItsBound) {
  const std::string id = "zantrivola-test-noreceiver-" + std::to_string(GetCurrentProcessId());
  // The test itself holds a mutex under the instance's name, so Acquire sees a running instance
  // that never answers. The 300 ms bound turns that into an error instead of a hang.
  platform::win::Handle held(CreateMutexW(nullptr, TRUE, platform::win::Widen(id).c_str()));
  auto launch = SingleInstance::Acquire(id, {{}, ""}, nullptr, 300ms);
  ASSERT_FALSE(launch.ok());
  EXPECT_EQ(launch.error().text(), "the running instance did not answer the hand-off");
}

TEST(SingleInstance, HandOffsDecodeOnlyWhatTheyShould) {
  // A quoted argument and a backslashed folder must survive the encoding.
  const LaunchRequest r{{"a", "\"b\""}, "C:\\x"};
  auto back = DecodeLaunchRequest(EncodeLaunchRequest(r));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->args, r.args);
  EXPECT_EQ(back->cwd, r.cwd);
  // Refused inputs: empty text, an empty object, args that are not an array, a non-text argument,
  // and a missing cwd.
  for (const char* bad :
       {"", "{}", R"({"args":"a","cwd":""})", R"({"args":[1],"cwd":""})", R"({"args":[]})"}) {
    EXPECT_FALSE(DecodeLaunchRequest(bad).ok()) << bad;
  }
}

// ---- the host with the test WebView2 ----

// The application side: a few operations, one of which waits until released.
class FakeApp final : public app::HostedApp {
 public:
  // These four are what the page is told about. TrayDisconnect and HideToTray are answered by Call
  // but left out of the list.
  std::vector<app::OperationInfo> Operations() const override {
    return {{"Ping", 0}, {"Slow", 0}, {"Echo", 1}, {"Fail", 0}};
  }
  base::Result<std::string> Call(std::string_view name,
                                 const std::vector<std::string>& args) override {
    if (name == "Ping") return std::string("\"zantrivola VPN backend ready\"");
    if (name == "Echo") return base::JSON(args.at(0)).dump();
    if (name == "Fail") return base::Error("请先登录。");
    // Slow blocks its worker until Release; slow_done shows afterwards that the call finished.
    if (name == "Slow") {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return released; });
      ++slow_done;
      return std::string("\"slow\"");
    }
    if (name == "TrayDisconnect") return std::string("null");
    if (name == "HideToTray") {
      ++hidden_to_tray;
      return std::string("null");
    }
    return base::Error("unknown operation");
  }
  // WaitHost on the test thread waits for this call; the lock and notify make the pointer visible
  // there.
  void OnStartup(app::WindowHost* h) override {
    std::lock_guard lock(mu);
    host = h;
    cv.notify_all();
  }
  // Returns true until quitting is set, and a close then only hides the window. Tests set quitting
  // before Quit so the loop may end.
  bool OnBeforeClose() override {
    ++before_close;
    return !quitting;
  }
  void OnShutdown() override { ++shutdowns; }
  void OnSecondLaunch() override {}

  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  // Gives up after 10 s and then returns null, which SetUp asserts against.
  app::WindowHost* WaitHost() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return host != nullptr; });
    return host;
  }

  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  app::WindowHost* host = nullptr;
  std::atomic<bool> quitting{false};
  std::atomic<int> before_close{0};
  std::atomic<int> shutdowns{0};
  std::atomic<int> hidden_to_tray{0};
  std::atomic<int> slow_done{0};
};

// Polls every 10 ms and makes one last check at the deadline, so a condition that turns true just
// then still counts.
bool Eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return check();
}

// How long the window stays hidden before its view is closed, in these tests.
constexpr auto kGrace = 300ms;

// The window's pixels as the display shows them, 0x00RRGGBB, row by row; written to
// $ZANTRIVOLA_SCREENSHOTS/<name>.bmp as well when that is set.
std::vector<uint32_t> Screenshot(HWND hwnd, const char* name) {
  RECT r{};
  GetWindowRect(hwnd, &r);
  // The window's outer rectangle, frame included, so the capture covers everything it puts on
  // screen.
  const int w = r.right - r.left, h = r.bottom - r.top;
  BITMAPINFO info{};
  // A negative height gives a top-down DIB: pixel (x, y) is at y*w + x. 32 bits per pixel with
  // BI_RGB store 0x00RRGGBB words.
  info.bmiHeader = {sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(memory, bitmap);
  // Copying from the screen DC captures what the display shows at the window's place, not what the
  // window would paint.
  BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
  // Makes sure the BitBlt has been written into the DIB before its bits are read.
  GdiFlush();
  std::vector<uint32_t> pixels(static_cast<const uint32_t*>(bits),
                               static_cast<const uint32_t*>(bits) + w * h);
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  // The file gets the pixels before masking, exactly as captured.
  if (const char* folder = std::getenv("ZANTRIVOLA_SCREENSHOTS")) {
    std::ofstream out(std::string(folder) + "/" + name + ".bmp", std::ios::binary);
    BITMAPFILEHEADER file{};
    file.bfType = 0x4d42;
    file.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
    // Total size is both headers plus 4 bytes per pixel; for a 100×50 window that is bfOffBits +
    // 20000.
    file.bfSize = file.bfOffBits + static_cast<DWORD>(pixels.size() * 4);
    out.write(reinterpret_cast<const char*>(&file), sizeof file);
    out.write(reinterpret_cast<const char*>(&info.bmiHeader), sizeof info.bmiHeader);
    out.write(reinterpret_cast<const char*>(pixels.data()),
              static_cast<std::streamsize>(pixels.size() * 4));
  }
  // The top byte of a BI_RGB pixel is unspecified; clearing it lets pixels be compared with
  // 0xffffff and kBackgroundPixel.
  for (auto& p : pixels) p &= 0xffffff;
  return pixels;
}

constexpr uint32_t kBackgroundPixel = 0x070e1c;  // the window's colour, RGB(7, 14, 28)

// Shows the window and watches the display while it maps: never a white pixel in the window's
// place, and once it is up, only the window's colour (the fake view draws nothing).
void ShowAndWatchForWhite(app::WindowHost* host, HWND hwnd, const char* name) {
  // The show is asked for before the first capture, so even the earliest frames of the mapping are
  // checked.
  host->Show();
  bool mapped = false;
  const auto end = std::chrono::steady_clock::now() + 5s;
  for (int frame = 0; std::chrono::steady_clock::now() < end; ++frame) {
    // Only the first frame and the final good one keep the test's name; the others overwrite one
    // "ignored" file.
    const auto pixels = Screenshot(hwnd, frame == 0 ? name : "ignored");
    // A single pure-white pixel fails the test. ASSERT inside this void helper leaves only the
    // helper, and the caller's later waits then fail.
    ASSERT_EQ(std::count(pixels.begin(), pixels.end(), 0xffffffu), 0)
        << "a white frame, #" << frame;
    // Done only when the window is visible and every pixel is the window colour, because the fake
    // view paints nothing over it.
    if (IsWindowVisible(hwnd) && std::all_of(pixels.begin(), pixels.end(),
                                             [](uint32_t p) { return p == kBackgroundPixel; })) {
      mapped = true;
      Screenshot(hwnd, name);
      break;
    }
  }
  EXPECT_TRUE(mapped) << "the window never showed its colour";
}

class WindowHostTest : public testing::Test {
 protected:
  // Subclasses override this to start hidden; the default shows the window at start.
  virtual DesktopOptions Options() { return {}; }
  // Null means RunWindowHost gets no runtime check; a subclass supplies one that declines first.
  virtual std::function<base::Status()> RuntimeCheck() { return nullptr; }
  void SetUp() override {
    // The host's hidden-window grace becomes kGrace, which the timing checks in the close tests
    // rely on. It is set before the host starts.
    _putenv_s("ZANTRIVOLA_VIEW_RELEASE_MS", std::to_string(kGrace.count()).c_str());
    PrepareHostProcess();  // as main does
    // Each test starts with a fresh world, and world_ points at it.
    fake::Reset();
    world_ = &fake::Current();
    const DesktopOptions options = Options();
    // The host runs its loop on its own single-threaded COM apartment thread, which becomes the
    // window's thread. The promise carries the status RunWindowHost returns.
    runner_ = std::thread([this, options, check = RuntimeCheck()] {
      CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
      result_.set_value(RunWindowHost(app_, options, &fake::CreateEnvironment, check));
      CoUninitialize();
    });
    done_ = result_.get_future();
    // A window shown at start builds its view at once, and its first navigation shows the view is
    // ready. A hidden start builds none, so there is nothing to wait for.
    if (!options.start_hidden) {
      ASSERT_TRUE(world_->WaitFor([&] { return !world_->navigations.empty(); }));
    }
    host_ = app_.WaitHost();
    ASSERT_NE(host_, nullptr);
    // The main window is found by class and title, not through the host.
    hwnd_ = FindWindowW(kMainWindowClass, kMainWindowTitle);
    ASSERT_NE(hwnd_, nullptr);
  }
  // Release first so that no Slow call keeps a worker blocked, then set quitting so the close is
  // allowed. Tests that ended the loop themselves set host_ to null, and their runner is no longer
  // joinable.
  void TearDown() override {
    app_.Release();
    app_.quitting = true;
    if (host_ != nullptr) host_->Quit();
    if (runner_.joinable()) {
      EXPECT_EQ(done_.wait_for(10s), std::future_status::ready) << "the host did not quit";
      runner_.join();
    }
    // OnShutdown must run exactly once, whichever way the loop ended.
    EXPECT_EQ(app_.shutdowns, 1);
  }
  // Copies under the lock, so callers can parse at leisure while the host keeps posting.
  std::vector<std::pair<std::string, DWORD>> Posted() {
    std::lock_guard lock(world_->mu);
    return world_->posted;
  }
  // The answer posted for call `id`, parsed; null while there is none.
  base::JSON Answer(int64_t id) {
    // Takes the first post with this id and also checks it was posted from the window's thread.
    for (const auto& [json, thread] : Posted()) {
      auto parsed = base::JSON::parse(json);
      if (parsed["id"] == id) {
        EXPECT_EQ(thread, world_->ui_thread) << "answers are posted on the window's thread";
        return parsed;
      }
    }
    return nullptr;
  }

  FakeApp app_;
  fake::World* world_ = nullptr;
  std::promise<base::Status> result_;
  std::future<base::Status> done_;
  std::thread runner_;
  app::WindowHost* host_ = nullptr;
  HWND hwnd_ = nullptr;
};

// One environment, one bridge script naming the four operations, one filter for the app's origin,
// a first navigation to kStartURL, the background RGB(7, 14, 28), and view bounds matching the
// window's size.
TEST_F(WindowHostTest, BuildsTheViewWithTheBridgeScriptOnTheAppsPage) {
  std::lock_guard lock(world_->mu);
  EXPECT_EQ(world_->environments, 1);
  ASSERT_EQ(world_->scripts.size(), 1u);
  const std::string script = Narrow(world_->scripts[0]);
  EXPECT_NE(script.find(R"(["Ping","Slow","Echo","Fail"])"), std::string::npos);
  ASSERT_EQ(world_->filters.size(), 1u);
  EXPECT_EQ(Narrow(world_->filters[0]), "https://zantrivola.localhost/*");
  EXPECT_EQ(Narrow(world_->navigations[0]), kStartURL);
  ASSERT_EQ(world_->backgrounds.size(), 1u);
  EXPECT_EQ(world_->backgrounds[0].R, 7);
  EXPECT_EQ(world_->backgrounds[0].G, 14);
  EXPECT_EQ(world_->backgrounds[0].B, 28);
  ASSERT_FALSE(world_->bounds.empty());
  EXPECT_EQ(world_->bounds.back().right - world_->bounds.back().left, kWindowWidth);
  EXPECT_EQ(world_->bounds.back().bottom - world_->bounds.back().top, kWindowHeight);
}

// Page messages must be fired on the window's thread, so all five go through OnUi.
TEST_F(WindowHostTest, CallsRunOnWorkersOverlapAndAnswerOnTheWindowThread) {
  const std::string origin = "https://zantrivola.localhost/index.html";
  world_->OnUi([&] {
    fake::PostFromPage(origin, R"({"id":1,"op":"Slow","args":[]})");
    fake::PostFromPage(origin, R"({"id":2,"op":"Echo","args":["你好"]})");
    fake::PostFromPage(origin, R"({"id":3,"op":"Fail","args":[]})");
    fake::PostFromPage(origin, R"({"id":4,"args":[]})");
    // Only the app's own pages reach the bridge.
    fake::PostFromPage("https://evil.example/", R"({"id":5,"op":"Ping","args":[]})");
  });
  ASSERT_TRUE(Eventually(
      [&] { return !Answer(2).is_null() && !Answer(3).is_null() && !Answer(4).is_null(); }));
  // Answers 2 to 4 arrive while Slow still blocks, so calls run on separate workers rather than
  // one after another.
  EXPECT_TRUE(Answer(1).is_null()) << "the slow call must not hold the others back";
  EXPECT_EQ(Answer(2)["ok"], "你好");
  EXPECT_EQ(Answer(3)["err"], "请先登录。");
  EXPECT_EQ(Answer(4)["err"], "bridge message has no operation");
  app_.Release();
  ASSERT_TRUE(Eventually([&] { return !Answer(1).is_null(); }));
  EXPECT_EQ(Answer(1)["ok"], "slow");
  // Gives the message from the foreign origin time to be answered, if it ever were; it must not
  // be.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(Answer(5).is_null());
}

// The index is fetched by its origin root, its first .js script by path, and a missing file, all
// through the view's resource event.
TEST_F(WindowHostTest, ServesTheCarriedFilesFromTheAppsOrigin) {
  fake::Response index, script, missing;
  std::string script_path;
  const std::string html(FindPageFile("/")->data);
  std::smatch m;
  // If the index names no script, the script checks are skipped.
  if (std::regex_search(html, m, std::regex(R"re(src="(/assets/[^"]+\.js)")re")))
    script_path = m[1];
  world_->OnUi([&] {
    index = fake::RequestResource("https://zantrivola.localhost/");
    if (!script_path.empty())
      script = fake::RequestResource("https://zantrivola.localhost" + script_path);
    missing = fake::RequestResource("https://zantrivola.localhost/nothing.js");
  });
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.headers.find(L"Content-Type: text/html"), std::wstring::npos);
  EXPECT_EQ(index.body, html);
  if (!script_path.empty()) {
    EXPECT_EQ(script.status, 200);
    EXPECT_NE(script.headers.find(L"Content-Type: text/javascript"), std::wstring::npos);
    EXPECT_EQ(script.body, FindPageFile(script_path)->data);
  }
  EXPECT_EQ(missing.status, 404);
  // The host lets go of what it served: the fake's is the only reference left.
  std::lock_guard lock(world_->mu);
  ASSERT_FALSE(world_->streams.empty());
  // Zero other references means the host kept none of the streams it handed to the view.
  for (const auto& stream : world_->streams) EXPECT_EQ(fake::OtherReferences(stream.Get()), 0u);
}

TEST_F(WindowHostTest, KeepsNavigationOnTheAppsPages) {
  bool app_page = true, other = false, file = false;
  world_->OnUi([&] {
    // An app page with a fragment stays. Another origin is cancelled even when the page started
    // it, and a file URL is cancelled even when the user did.
    app_page = fake::NavigationCancelled("https://zantrivola.localhost/index.html#/nodes", false);
    other = fake::NavigationCancelled("https://evil.example/", false);
    file = fake::NavigationCancelled("file:///C:/Windows/win.ini", true);
  });
  EXPECT_FALSE(app_page);
  EXPECT_TRUE(other);
  EXPECT_TRUE(file);
}

TEST_F(WindowHostTest, RebuildsTheViewWhenItsProcessFails) {
  // The failure must close the old controller and make a new environment that navigates again.
  world_->OnUi([] { fake::FailProcess(); });
  ASSERT_TRUE(world_->WaitFor([&] { return world_->navigations.size() == 2; }));
  std::lock_guard lock(world_->mu);
  EXPECT_EQ(world_->environments, 2);
  EXPECT_EQ(world_->controllers_closed, 1);
  EXPECT_EQ(world_->scripts.size(), 2u);
  // A view rebuilt after a failure starts at kStartURL, not at the restore page.
  EXPECT_EQ(Narrow(world_->navigations[1]), kStartURL);
}

TEST_F(WindowHostTest, TheWindowIsFramelessAndFixedAtItsSize) {
  // No caption or sizing frame and no maximize box, but minimizing stays possible.
  const LONG style = GetWindowLongW(hwnd_, GWL_STYLE);
  EXPECT_EQ(style & WS_CAPTION, 0);
  EXPECT_EQ(style & WS_THICKFRAME, 0);
  EXPECT_EQ(style & WS_MAXIMIZEBOX, 0);
  EXPECT_NE(style & WS_MINIMIZEBOX, 0);
  RECT r{};
  GetWindowRect(hwnd_, &r);
  EXPECT_EQ(r.right - r.left, kWindowWidth);
  EXPECT_EQ(r.bottom - r.top, kWindowHeight);
  MINMAXINFO info{};
  // Equal minimum and maximum track sizes keep the window from being resized.
  SendMessageW(hwnd_, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
  EXPECT_EQ(info.ptMinTrackSize.x, kWindowWidth);
  EXPECT_EQ(info.ptMaxTrackSize.x, kWindowWidth);
  EXPECT_EQ(info.ptMinTrackSize.y, kWindowHeight);
  EXPECT_EQ(info.ptMaxTrackSize.y, kWindowHeight);
  wchar_t title[64] = {};
  GetWindowTextW(hwnd_, title, 64);
  EXPECT_STREQ(title, L"zantrivola VPN");
  EXPECT_TRUE(IsWindowVisible(hwnd_));
}

TEST_F(WindowHostTest, CloseHidesShowBringsBackAndTopmostIsSetAndCleared) {
  // WM_CLOSE goes through OnBeforeClose, which returns true here, so the window hides but is not
  // destroyed.
  PostMessageW(hwnd_, WM_CLOSE, 0, 0);
  ASSERT_TRUE(Eventually([&] { return !IsWindowVisible(hwnd_); }));
  EXPECT_EQ(app_.before_close, 1);
  EXPECT_TRUE(IsWindow(hwnd_)) << "closing hides; the program keeps running";

  host_->Show();
  ASSERT_TRUE(Eventually([&] { return IsWindowVisible(hwnd_) != FALSE; }));
  // Topmost is set and cleared through the host; Eventually covers the change being made on the
  // window's thread.
  host_->SetAlwaysOnTop(true);
  EXPECT_TRUE(
      Eventually([&] { return (GetWindowLongW(hwnd_, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0; }));
  host_->SetAlwaysOnTop(false);
  EXPECT_TRUE(
      Eventually([&] { return (GetWindowLongW(hwnd_, GWL_EXSTYLE) & WS_EX_TOPMOST) == 0; }));
}

TEST_F(WindowHostTest, TheAppsShowSetsTopmostAndClearsIt160msLater) {
  // The real application object drives this window through the same host.
  app::Options options;
  // The pid-based name keeps this app's state apart from other runs; secrets are an empty pointer.
  options.appName = "zantrivola-test-" + std::to_string(GetCurrentProcessId());
  options.secrets = std::shared_ptr<auth::SecretStore>();
  auto real = app::NewApp(std::move(options));
  real->OnStartup(host_);
  const auto started = std::chrono::steady_clock::now();
  // The real ShowMainWindow shows the window, makes it topmost, and clears that at least 150 ms
  // later, as the elapsed-time check shows.
  ASSERT_TRUE(real->Call("ShowMainWindow", {}).ok());
  ASSERT_TRUE(
      Eventually([&] { return (GetWindowLongW(hwnd_, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0; }, 1s));
  EXPECT_TRUE(IsWindowVisible(hwnd_));
  ASSERT_TRUE(
      Eventually([&] { return (GetWindowLongW(hwnd_, GWL_EXSTYLE) & WS_EX_TOPMOST) == 0; }, 3s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
  real->OnShutdown();
}

TEST_F(WindowHostTest, AQuitTheAppAllowsEndsTheLoop) {
  // With quitting set, Quit ends the loop and RunWindowHost returns ok.
  app_.quitting = true;
  host_->Quit();
  EXPECT_EQ(done_.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done_.get().ok());
  runner_.join();
  EXPECT_FALSE(IsWindow(hwnd_));
  // Nulling host_ makes TearDown skip Quit; the joined runner is no longer joinable.
  host_ = nullptr;
}

// ---- the view closed while the window is hidden ----

int Live(fake::World& w) {
  std::lock_guard lock(w.mu);
  // The total of live fake environments, controllers and views; 0 means nothing would keep a
  // runtime process running.
  return w.live_environments + w.live_controllers + w.live_views;
}

// Hides the window and waits until its view is gone: controller closed, nothing left alive.
void HideAndWaitForTheClose(HWND hwnd, fake::World& world, int closes_before) {
  const auto hidden_at = std::chrono::steady_clock::now();
  PostMessageW(hwnd, WM_CLOSE, 0, 0);
  ASSERT_TRUE(Eventually([&] { return !IsWindowVisible(hwnd); }));
  ASSERT_TRUE(world.WaitFor([&] {
    return world.controllers_closed == closes_before + 1 && world.live_environments == 0 &&
           world.live_controllers == 0 && world.live_views == 0;
  })) << "the view outlived the grace: closed "
      << world.controllers_closed << ", alive " << world.live_environments << " environments, "
      << world.live_controllers << " controllers, " << world.live_views << " views";
  // A close earlier than kGrace after the hide fails the test.
  EXPECT_GE(std::chrono::steady_clock::now() - hidden_at, kGrace) << "closed before the grace";
}

TEST_F(WindowHostTest, HiddenPastTheGraceTheViewGoesAndShowBuildsItOnTheRestorePage) {
  // Something must be alive before the hide, or the close would prove nothing.
  ASSERT_GT(Live(*world_), 0);
  HideAndWaitForTheClose(hwnd_, *world_, 0);
  {
    std::lock_guard lock(world_->mu);
    EXPECT_EQ(world_->environments, 1);
  }
  EXPECT_TRUE(IsWindow(hwnd_));
  {
    // Nor does the host keep the closed view's event handlers alive.
    std::lock_guard lock(world_->mu);
    // None of the five event handlers may still be held by anyone but the fake once the view is
    // gone.
    for (IUnknown* handler : std::initializer_list<IUnknown*>{
             world_->on_resource.Get(), world_->on_navigation.Get(), world_->on_new_window.Get(),
             world_->on_message.Get(), world_->on_process_failed.Get()}) {
      EXPECT_EQ(fake::OtherReferences(handler), 0u);
    }
  }

  // Rebuilding the view must not flash white, and the new view opens kRestoreURL rather than the
  // start page.
  ShowAndWatchForWhite(host_, hwnd_, "restored");
  ASSERT_TRUE(world_->WaitFor([&] { return world_->navigations.size() == 2; }));
  {
    std::lock_guard lock(world_->mu);
    EXPECT_EQ(world_->environments, 2);
    EXPECT_EQ(Narrow(world_->navigations[1]), kRestoreURL);
    // The new view has the bridge, the colour and the window's whole size.
    ASSERT_EQ(world_->scripts.size(), 2u);
    EXPECT_EQ(world_->scripts[1], world_->scripts[0]);
    ASSERT_EQ(world_->backgrounds.size(), 2u);
    EXPECT_EQ(world_->backgrounds[1].B, 28);
    // Both environments were given the same default background value.
    EXPECT_EQ(world_->background_variables, (std::vector<std::wstring>{L"FF070E1C", L"FF070E1C"}));
    EXPECT_EQ(world_->bounds.back().right - world_->bounds.back().left, kWindowWidth);
    EXPECT_EQ(world_->bounds.back().bottom - world_->bounds.back().top, kWindowHeight);
  }
  RECT r{};
  GetWindowRect(hwnd_, &r);
  EXPECT_EQ(r.right - r.left, kWindowWidth);
  EXPECT_EQ(r.bottom - r.top, kWindowHeight);
  // The rebuilt view's bridge answers from the restore page.
  world_->OnUi([] { fake::PostFromPage(kRestoreURL, R"({"id":1,"op":"Ping","args":[]})"); });
  ASSERT_TRUE(Eventually([&] { return !Answer(1).is_null(); }));
  EXPECT_EQ(Answer(1)["ok"], "zantrivola VPN backend ready");
}

TEST_F(WindowHostTest, ShownAgainWithinTheGraceTheViewStays) {
  // A show within the grace cancels the pending close; waiting three graces proves it never
  // happens.
  host_->Hide();
  host_->Show();
  ASSERT_TRUE(Eventually([&] { return IsWindowVisible(hwnd_) != FALSE; }));
  std::this_thread::sleep_for(kGrace * 3);
  std::lock_guard lock(world_->mu);
  EXPECT_EQ(world_->controllers_closed, 0);
  EXPECT_EQ(world_->environments, 1);
  EXPECT_EQ(world_->live_controllers, 1);
}

TEST_F(WindowHostTest, AnAnswerOwedToAClosedPageNeverReachesTheNextOne) {
  const std::string origin = kStartURL;
  // Slow blocks with id 1, owed to the page that the close then destroys.
  world_->OnUi([&] { fake::PostFromPage(origin, R"({"id":1,"op":"Slow","args":[]})"); });
  HideAndWaitForTheClose(hwnd_, *world_, 0);
  host_->Show();
  ASSERT_TRUE(world_->WaitFor([&] { return world_->navigations.size() == 2; }));
  // The new page numbers its calls from 1 again.
  world_->OnUi([&] { fake::PostFromPage(kRestoreURL, R"({"id":1,"op":"Echo","args":["new"]})"); });
  ASSERT_TRUE(Eventually([&] { return !Answer(1).is_null(); }));
  app_.Release();
  ASSERT_TRUE(Eventually([&] { return app_.slow_done == 1; }));
  // Two turns of the window's loop: the slow answer's post has run by then.
  world_->OnUi([] {});
  world_->OnUi([] {});
  int answers = 0;
  // Exactly one post with id 1, and it is the new page's Echo, so the slow answer was dropped.
  for (const auto& [json, thread] : Posted()) answers += base::JSON::parse(json)["id"] == 1 ? 1 : 0;
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(Answer(1)["ok"], "new");
}

TEST_F(WindowHostTest, PushedStatusIsPostedOnTheWindowThreadAndDroppedWithoutAView) {
  // What the app pushes (any thread) reaches the page as {"status": set}; what is not a JSON
  // object never does.
  std::thread([&] {
    host_->PushStatus("not json");
    host_->PushStatus(R"({"revision":"5","connection":{"state":"reconnecting"}})");
  }).join();
  auto pushed = [&] {
    std::vector<std::pair<std::string, DWORD>> out;
    for (const auto& [json, thread] : Posted()) {
      if (base::JSON::parse(json).contains("status")) out.emplace_back(json, thread);
    }
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return pushed().size() == 1; }));
  EXPECT_EQ(
      base::JSON::parse(pushed()[0].first),
      base::JSON::parse(R"({"status":{"revision":"5","connection":{"state":"reconnecting"}}})"));
  EXPECT_EQ(pushed()[0].second, world_->ui_thread);
  // The "not json" push produced no post at all.
  EXPECT_EQ(Posted().size(), 1u) << "the malformed push was posted";

  // The view closed while hidden: the push is dropped, and the page built next polls.
  HideAndWaitForTheClose(hwnd_, *world_, 0);
  // With no view the push is dropped, not queued; two loop turns give it time to show up if it
  // were posted.
  host_->PushStatus(R"({"revision":"6"})");
  world_->OnUi([] {});
  world_->OnUi([] {});
  EXPECT_EQ(pushed().size(), 1u);
}

TEST_F(WindowHostTest, QuitEndsTheLoopWhileTheViewIsClosed) {
  // Quit while the view is closed still ends the loop, and nothing is left alive afterwards.
  HideAndWaitForTheClose(hwnd_, *world_, 0);
  app_.quitting = true;
  host_->Quit();
  ASSERT_EQ(done_.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done_.get().ok());
  runner_.join();
  host_ = nullptr;
  EXPECT_EQ(Live(*world_), 0);
}

class StartedHiddenTest : public WindowHostTest {
 protected:
  DesktopOptions Options() override {
    // Hidden at start: SetUp skips waiting for a navigation.
    DesktopOptions options;
    options.start_hidden = true;
    return options;
  }
};

TEST_F(StartedHiddenTest, NoWindowIsMappedAndNoViewMadeUntilShown) {
  // Waits a grace so that any view made at start would have been recorded by now.
  std::this_thread::sleep_for(kGrace);
  EXPECT_FALSE(IsWindowVisible(hwnd_));
  {
    std::lock_guard lock(world_->mu);
    EXPECT_EQ(world_->environments, 0);
    EXPECT_TRUE(world_->navigations.empty());
  }
  ShowAndWatchForWhite(host_, hwnd_, "started-hidden-shown");
  ASSERT_TRUE(world_->WaitFor([&] { return world_->navigations.size() == 1; }));
  std::lock_guard lock(world_->mu);
  // The first view of a hidden start opens kRestoreURL.
  EXPECT_EQ(Narrow(world_->navigations[0]), kRestoreURL);
}

// Started at login without the runtime: nothing is asked until the window is first wanted; a
// "no" keeps the window hidden and the next show asks again.
class StartedHiddenWithoutRuntimeTest : public StartedHiddenTest {
 protected:
  // The first call shows the window again and pumps messages for 500 ms, as a question dialog
  // would, then declines. Later calls succeed.
  std::function<base::Status()> RuntimeCheck() override {
    return [this]() -> base::Status {
      const int asked = ++asked_;
      if (asked == 1) {
        // The question's own message loop runs what is posted meanwhile: a second show then
        // must not ask again on top of it.
        host_->Show();
        const auto end = std::chrono::steady_clock::now() + 500ms;
        MSG msg;
        while (std::chrono::steady_clock::now() < end) {
          while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
          std::this_thread::sleep_for(10ms);
        }
        return base::Error("declined");
      }
      return base::Ok();
    };
  }
  std::atomic<int> asked_{0};
};

TEST_F(StartedHiddenWithoutRuntimeTest, AsksAtTheFirstShowAndAgainAfterANo) {
  std::this_thread::sleep_for(kGrace);
  // A hidden start asks nothing until the window is first shown.
  EXPECT_EQ(asked_, 0) << "nothing is asked at a start at login";

  host_->Show();
  ASSERT_TRUE(Eventually([&] { return asked_ >= 1; }, 10s));
  // Waiting a second lets any second question that the nested Show might start show up.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(asked_, 1) << "a show during the question does not ask again";
  EXPECT_FALSE(IsWindowVisible(hwnd_));
  // After the "no" the window stays hidden, and the host calls HideToTray once.
  EXPECT_EQ(app_.hidden_to_tray, 1) << "the app learns that the window stayed in the tray";
  {
    std::lock_guard lock(world_->mu);
    EXPECT_EQ(world_->environments, 0);
  }

  // The next show asks again, is accepted, and builds a view.
  ShowAndWatchForWhite(host_, hwnd_, "runtime-accepted-shown");
  EXPECT_EQ(asked_, 2);
  ASSERT_TRUE(world_->WaitFor([&] { return world_->navigations.size() == 1; }));
  HideAndWaitForTheClose(hwnd_, *world_, 0);
  host_->Show();
  ASSERT_TRUE(world_->WaitFor([&] { return world_->navigations.size() == 2; }));
  // After the runtime is accepted, rebuilding after a close does not ask again.
  EXPECT_EQ(asked_, 2) << "asked no more once the runtime is there";
}

// ---- the real application, its tray and the window, started hidden ----

// Passes everything to the real application and keeps the host it is given.
class Watched final : public app::HostedApp {
 public:
  // Wraps the real app and forwards every call. host is atomic because the host thread stores it
  // and the test thread reads it.
  explicit Watched(app::HostedApp& inner) : inner_(inner) {}
  std::vector<app::OperationInfo> Operations() const override { return inner_.Operations(); }
  base::Result<std::string> Call(std::string_view name,
                                 const std::vector<std::string>& args) override {
    return inner_.Call(name, args);
  }
  void OnStartup(app::WindowHost* h) override {
    host = h;
    inner_.OnStartup(h);
  }
  bool OnBeforeClose() override { return inner_.OnBeforeClose(); }
  void OnShutdown() override { inner_.OnShutdown(); }
  void OnSecondLaunch() override { inner_.OnSecondLaunch(); }
  std::atomic<app::WindowHost*> host{nullptr};

 private:
  app::HostedApp& inner_;
};

// The tray as the program makes it, with the shell calls recorded on their way to Wine's shell.
class RecordedTray final : public app::TrayIcon {
 public:
  // Owns the real Win32 tray and only forwards Start and Stop.
  explicit RecordedTray(std::unique_ptr<tray::Win32Tray> t) : tray_(std::move(t)) {}
  base::Status Start() override { return tray_->Start(); }
  void Stop() override { tray_->Stop(); }

 private:
  std::unique_ptr<tray::Win32Tray> tray_;
};

// Copies of every shell notify call with its operation, kept under mu because the tray calls from
// its own thread.
struct ShellCalls {
  std::mutex mu;
  std::vector<std::pair<DWORD, NOTIFYICONDATAW>> calls;
  bool Added() {
    std::lock_guard lock(mu);
    return std::any_of(calls.begin(), calls.end(),
                       [](const auto& c) { return c.first == NIM_ADD; });
  }
  // A balloon is an NIM_MODIFY call that carries NIF_INFO.
  std::vector<NOTIFYICONDATAW> Balloons() {
    std::lock_guard lock(mu);
    std::vector<NOTIFYICONDATAW> out;
    for (const auto& [op, data] : calls) {
      if (op == NIM_MODIFY && (data.uFlags & NIF_INFO) != 0) out.push_back(data);
    }
    return out;
  }
};

std::string ReadAppIcon() {
  // APP_ICON names the icon file; an unreadable file yields an empty string, which the test
  // asserts against.
  std::ifstream in(APP_ICON, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(StartedAtLogin, TrayWakeNotificationAndQuitWorkWhileTheViewIsClosed) {
  // No fixture here, so the grace and a fresh world are set up by hand.
  _putenv_s("ZANTRIVOLA_VIEW_RELEASE_MS", std::to_string(kGrace.count()).c_str());
  fake::Reset();
  fake::World& world = fake::Current();
  ShellCalls shell;
  const std::string icon = ReadAppIcon();
  ASSERT_FALSE(icon.empty());
  app::Options options;
  options.appName = "zantrivola-test-login-" + std::to_string(GetCurrentProcessId());
  options.secrets = std::shared_ptr<auth::SecretStore>();
  options.startedHidden = true;
  options.trayFactory =
      [&](app::TrayCallbacks callbacks) -> base::Result<std::unique_ptr<app::TrayIcon>> {
    tray::Win32Calls calls;
    // Each call goes to the real shell first; then a copy of its data is recorded with the
    // operation.
    calls.shellNotifyIcon = [&](DWORD op, PNOTIFYICONDATAW d) {
      const BOOL done = ::Shell_NotifyIconW(op, d);
      std::lock_guard lock(shell.mu);
      shell.calls.emplace_back(op, *d);
      return done;
    };
    auto made = tray::Win32Tray::New(icon, "zantrivola VPN", std::move(callbacks), calls);
    if (!made.ok()) return made.error();
    return std::unique_ptr<app::TrayIcon>(std::make_unique<RecordedTray>(std::move(*made)));
  };
  auto real = app::NewApp(std::move(options));
  Watched watched(*real);
  DesktopOptions desktop;
  desktop.start_hidden = true;
  std::promise<base::Status> result;
  auto done = result.get_future();
  std::thread runner([&] {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // The host runs on its own apartment thread with no runtime check.
    result.set_value(RunWindowHost(watched, desktop, &fake::CreateEnvironment));
    CoUninitialize();
  });
  // A failed step still ends the program before the test does.
  const auto end = std::shared_ptr<void>(nullptr, [&](void*) {
    if (!runner.joinable()) return;
    (void)real->Call("TrayQuit", {});
    runner.join();
  });
  ASSERT_TRUE(Eventually([&] { return shell.Added(); }, 30s)) << "the tray never showed its icon";
  HWND tray_window = FindWindowW(tray::kWindowClassName, L"");
  ASSERT_NE(tray_window, nullptr);
  HWND window = FindWindowW(kMainWindowClass, kMainWindowTitle);
  ASSERT_NE(window, nullptr);
  // Started at login: the window is made but not shown, and no environment exists yet.
  EXPECT_FALSE(IsWindowVisible(window));
  {
    std::lock_guard lock(world.mu);
    EXPECT_EQ(world.environments, 0);
  }

  // A word while hidden: the tray's balloon, under the product's name.
  const std::string sentence = "连接已断开：代理核心意外退出。";
  // (The icon is in place a moment before its tray reports it shown: asked until it is.)
  ASSERT_TRUE(Eventually(
      [&] {
        if (!shell.Balloons().empty()) return true;
        // Notify is repeated until a balloon is recorded, since early attempts can come before the
        // tray accepts balloons.
        watched.host.load()->Notify(sentence);
        return !shell.Balloons().empty();
      },
      30s));
  const NOTIFYICONDATAW balloon = shell.Balloons()[0];
  EXPECT_EQ(Narrow(balloon.szInfo), sentence);
  // The balloon's title is the product name, and it is sent for the tray's own window and icon id.
  EXPECT_STREQ(balloon.szInfoTitle, L"zantrivola VPN");
  EXPECT_EQ(balloon.hWnd, tray_window);
  EXPECT_EQ(balloon.uID, tray::kIconId);

  // Clicking the balloon shows the window, with a view on the restore page that answers.
  PostMessageW(tray_window, tray::kCallbackMessage, tray::kIconId, NIN_BALLOONUSERCLICK);
  ASSERT_TRUE(Eventually([&] { return IsWindowVisible(window) != FALSE; }, 30s));
  ASSERT_TRUE(world.WaitFor([&] { return world.navigations.size() == 1; }));
  EXPECT_EQ(Narrow(world.navigations[0]), kRestoreURL);
  world.OnUi([] { fake::PostFromPage(kRestoreURL, R"({"id":1,"op":"Ping","args":[]})"); });
  ASSERT_TRUE(world.WaitFor([&] { return !world.posted.empty(); }));
  // The Ping answer with id 1 is the first post to the new page.
  EXPECT_EQ(base::JSON::parse(world.posted[0].first)["id"], 1);

  // Hidden through the app past the grace, a second launch brings the window back.
  ASSERT_TRUE(real->Call("HideToTray", {}).ok());
  ASSERT_TRUE(
      world.WaitFor([&] { return world.controllers_closed == 1 && world.live_controllers == 0; }));
  EXPECT_FALSE(IsWindowVisible(window));
  // A second launch must show the window again and build a new view on the restore page, at full
  // size.
  real->OnSecondLaunch();
  ASSERT_TRUE(Eventually([&] { return IsWindowVisible(window) != FALSE; }, 30s));
  ASSERT_TRUE(world.WaitFor([&] { return world.navigations.size() == 2; }));
  EXPECT_EQ(Narrow(world.navigations[1]), kRestoreURL);
  RECT r{};
  GetWindowRect(window, &r);
  EXPECT_EQ(r.right - r.left, kWindowWidth);
  EXPECT_EQ(r.bottom - r.top, kWindowHeight);

  // Hidden again past the grace, "退出" in the tray's menu ends the program.
  ASSERT_TRUE(real->Call("HideToTray", {}).ok());
  ASSERT_TRUE(
      world.WaitFor([&] { return world.controllers_closed == 2 && world.live_environments == 0; }));
  // The tray menu's quit command ends the loop even with the view closed; the window and then the
  // tray window go away.
  PostMessageW(tray_window, WM_COMMAND, tray::kMenuQuit, 0);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready)
      << "the tray's quit did not end the loop";
  EXPECT_TRUE(done.get().ok());
  runner.join();
  EXPECT_FALSE(IsWindow(window));
  EXPECT_TRUE(Eventually([&] { return FindWindowW(tray::kWindowClassName, L"") == nullptr; }, 30s));
}

}  // namespace
}  // namespace zantrivola::desktop
