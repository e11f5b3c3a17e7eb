// The Windows window host under Wine: what needs no WebView2 runtime runs for real (the
// message codec, the page's files and MIME types, the single-instance hand-off, the window on
// a real HWND); the WebView2 wiring runs against the test implementation in webview_fake.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include "webview_fake.h"

namespace zantrivola::desktop {
namespace {

using namespace std::chrono_literals;
using platform::win::Narrow;

// ---- the codec and the addresses ----

TEST(WebMessage, ParsesCallsRuntimeCallsAndMalformedMessages) {
  struct Case {
    const char* json;
    std::optional<int64_t> id;
    const char* op;         // a bound call; nullptr otherwise
    const char* runtime;    // a runtime call; nullptr otherwise
    std::vector<std::string> args;
    const char* error;      // the reply's text for a malformed message
  };
  const Case cases[] = {
      {R"({"id":1,"op":"Ping","args":[]})", 1, "Ping", nullptr, {}, nullptr},
      {R"({"id":7,"op":"Login","args":["a@b.c","p\u00e4ss"]})", 7, "Login", nullptr, {"a@b.c", "päss"}, nullptr},
      {R"({"runtime":"BrowserOpenURL","args":["https://x.example/"]})", std::nullopt, nullptr,
       "BrowserOpenURL", {"https://x.example/"}, nullptr},
      {R"({"id":3,"op":"Connect","args":[5]})", 3, nullptr, nullptr, {}, "Connect: argument 1 is not a text"},
      {R"({"id":4,"args":[]})", 4, nullptr, nullptr, {}, "bridge message has no operation"},
      {R"([1,2])", std::nullopt, nullptr, nullptr, {}, "bridge message is not an object"},
      {R"({"id":"9","op":"Ping"})", std::nullopt, "Ping", nullptr, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const WebMessage m = ParseWebMessage(c.json);
    EXPECT_EQ(m.id, c.id);
    if (c.error != nullptr) {
      ASSERT_FALSE(m.message.ok());
      EXPECT_EQ(m.message.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(m.message.ok());
    if (c.op != nullptr) {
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
  auto ok = base::JSON::parse(WebReplyJSON(12, std::string(R"({"a":[1,"两"]})")));
  EXPECT_EQ(ok["id"], 12);
  EXPECT_EQ(ok["ok"]["a"][1], "两");
  EXPECT_FALSE(ok.contains("err"));
  auto err = base::JSON::parse(WebReplyJSON(13, base::Error("请先登录。\n\"quoted\" </script>")));
  EXPECT_EQ(err["id"], 13);
  EXPECT_EQ(err["err"], "请先登录。\n\"quoted\" </script>");
  EXPECT_FALSE(err.contains("ok"));
}

TEST(WebMessage, TheScriptDefinesEveryOperationOverChromeWebview) {
  const std::string script =
      WebViewBridgeScript({{"Ping", 0}, {"Login", 2}}, {"https://panel.example", "https://site.example"},
                          base::OrderedJSON{{"channel", "Windows Beta"}});
  EXPECT_NE(script.find("window.chrome && window.chrome.webview"), std::string::npos);
  EXPECT_NE(script.find(R"(["Ping","Login"])"), std::string::npos);
  EXPECT_NE(script.find(R"("panelWebUrl":"https://panel.example")"), std::string::npos);
  EXPECT_EQ(script.find("OPERATIONS"), std::string::npos);
  EXPECT_EQ(script.find("DEPLOYMENT"), std::string::npos);
  // The page's platform texts, which its labels and sentences read.
  EXPECT_NE(script.find(R"(texts: Object.freeze({"channel":"Windows Beta"}))"), std::string::npos);
  EXPECT_EQ(script.find("TEXTS"), std::string::npos);
}

TEST(Addresses, OnlyTheAppsOriginIsTheApps) {
  struct Case {
    const char* url;
    bool app;
    const char* path;
    bool browsable;
  };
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
  const auto index = FindPageFile("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime, "text/html");
  EXPECT_NE(index->data.find("<html"), std::string_view::npos);
  EXPECT_EQ(FindPageFile("/index.html")->data.data(), index->data.data());
  // Every script and style sheet the page names is carried, with a type the view accepts.
  const std::string html(index->data);
  const std::regex ref(R"re((?:src|href)="(/assets/[^"]+)")re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator(); ++it) {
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
  for (const char* bad : {"/missing.html", "/../index.html", "//index.html", "/assets/..\\index.html",
                          "index.html"}) {
    EXPECT_FALSE(FindPageFile(bad)) << bad;
  }
}

TEST(PageFiles, MimeTypesByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a.html", "text/html"}, {"/a.JS", "text/javascript"}, {"/a.mjs", "text/javascript"},
      {"/a.css", "text/css"}, {"/a.svg", "image/svg+xml"}, {"/a.woff2", "font/woff2"},
      {"/a.png", "image/png"}, {"/a.json", "application/json"}, {"/noext", "application/octet-stream"},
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
  const std::string id = "zantrivola-test-instance-" + std::to_string(GetCurrentProcessId());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<LaunchRequest> received;
  auto first = SingleInstance::Acquire(id, {{}, "C:\\first"}, [&](LaunchRequest r) {
    std::lock_guard lock(mu);
    received.push_back(std::move(r));
    cv.notify_all();
  });
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_NE(*first, nullptr);

  const LaunchRequest second_request{{"--from", "第二次"}, "C:\\Users\\测试"};
  auto second = SingleInstance::Acquire(id, second_request, [](LaunchRequest) { ADD_FAILURE(); });
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(*second, nullptr);  // the caller ends with status 0
  {
    std::unique_lock lock(mu);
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
  platform::win::Handle held(CreateMutexW(nullptr, TRUE, platform::win::Widen(id).c_str()));
  auto launch = SingleInstance::Acquire(id, {{}, ""}, nullptr, 300ms);
  ASSERT_FALSE(launch.ok());
  EXPECT_EQ(launch.error().text(), "the running instance did not answer the hand-off");
}

TEST(SingleInstance, HandOffsDecodeOnlyWhatTheyShould) {
  const LaunchRequest r{{"a", "\"b\""}, "C:\\x"};
  auto back = DecodeLaunchRequest(EncodeLaunchRequest(r));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->args, r.args);
  EXPECT_EQ(back->cwd, r.cwd);
  for (const char* bad : {"", "{}", R"({"args":"a","cwd":""})", R"({"args":[1],"cwd":""})", R"({"args":[]})"}) {
    EXPECT_FALSE(DecodeLaunchRequest(bad).ok()) << bad;
  }
}

// ---- the host with the test WebView2 ----

// The application side: a few operations, one of which waits until released.
class FakeApp final : public app::HostedApp {
 public:
  std::vector<app::OperationInfo> Operations() const override {
    return {{"Ping", 0}, {"Slow", 0}, {"Echo", 1}, {"Fail", 0}};
  }
  base::Result<std::string> Call(std::string_view name, const std::vector<std::string>& args) override {
    if (name == "Ping") return std::string("\"zantrivola VPN backend ready\"");
    if (name == "Echo") return base::JSON(args.at(0)).dump();
    if (name == "Fail") return base::Error("请先登录。");
    if (name == "Slow") {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return released; });
      return std::string("\"slow\"");
    }
    if (name == "TrayDisconnect") return std::string("null");
    return base::Error("unknown operation");
  }
  void OnStartup(app::WindowHost* h) override {
    std::lock_guard lock(mu);
    host = h;
    cv.notify_all();
  }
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
};

bool Eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return check();
}

class WindowHostTest : public testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    world_ = &fake::Current();
    runner_ = std::thread([this] {
      CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
      result_.set_value(RunWindowHost(app_, {}, &fake::CreateEnvironment));
      CoUninitialize();
    });
    done_ = result_.get_future();
    ASSERT_TRUE(world_->WaitFor([&] { return !world_->navigations.empty(); }));
    host_ = app_.WaitHost();
    ASSERT_NE(host_, nullptr);
    hwnd_ = FindWindowW(kMainWindowClass, kMainWindowTitle);
    ASSERT_NE(hwnd_, nullptr);
  }
  void TearDown() override {
    app_.Release();
    app_.quitting = true;
    if (host_ != nullptr) host_->Quit();
    if (runner_.joinable()) {
      EXPECT_EQ(done_.wait_for(10s), std::future_status::ready) << "the host did not quit";
      runner_.join();
    }
    EXPECT_EQ(app_.shutdowns, 1);
  }
  std::vector<std::pair<std::string, DWORD>> Posted() {
    std::lock_guard lock(world_->mu);
    return world_->posted;
  }
  // The answer posted for call `id`, parsed; null while there is none.
  base::JSON Answer(int64_t id) {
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
  ASSERT_TRUE(Eventually([&] { return !Answer(2).is_null() && !Answer(3).is_null() && !Answer(4).is_null(); }));
  EXPECT_TRUE(Answer(1).is_null()) << "the slow call must not hold the others back";
  EXPECT_EQ(Answer(2)["ok"], "你好");
  EXPECT_EQ(Answer(3)["err"], "请先登录。");
  EXPECT_EQ(Answer(4)["err"], "bridge message has no operation");
  app_.Release();
  ASSERT_TRUE(Eventually([&] { return !Answer(1).is_null(); }));
  EXPECT_EQ(Answer(1)["ok"], "slow");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(Answer(5).is_null());
}

TEST_F(WindowHostTest, ServesTheCarriedFilesFromTheAppsOrigin) {
  fake::Response index, script, missing;
  std::string script_path;
  const std::string html(FindPageFile("/")->data);
  std::smatch m;
  if (std::regex_search(html, m, std::regex(R"re(src="(/assets/[^"]+\.js)")re"))) script_path = m[1];
  world_->OnUi([&] {
    index = fake::RequestResource("https://zantrivola.localhost/");
    if (!script_path.empty()) script = fake::RequestResource("https://zantrivola.localhost" + script_path);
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
}

TEST_F(WindowHostTest, KeepsNavigationOnTheAppsPages) {
  bool app_page = true, other = false, file = false;
  world_->OnUi([&] {
    app_page = fake::NavigationCancelled("https://zantrivola.localhost/index.html#/nodes", false);
    other = fake::NavigationCancelled("https://evil.example/", false);
    file = fake::NavigationCancelled("file:///C:/Windows/win.ini", true);
  });
  EXPECT_FALSE(app_page);
  EXPECT_TRUE(other);
  EXPECT_TRUE(file);
}

TEST_F(WindowHostTest, RebuildsTheViewWhenItsProcessFails) {
  world_->OnUi([] { fake::FailProcess(); });
  ASSERT_TRUE(world_->WaitFor([&] { return world_->navigations.size() == 2; }));
  std::lock_guard lock(world_->mu);
  EXPECT_EQ(world_->environments, 2);
  EXPECT_EQ(world_->controllers_closed, 1);
  EXPECT_EQ(world_->scripts.size(), 2u);
  EXPECT_EQ(Narrow(world_->navigations[1]), kStartURL);
}

TEST_F(WindowHostTest, TheWindowIsFramelessAndFixedAtItsSize) {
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
  PostMessageW(hwnd_, WM_CLOSE, 0, 0);
  ASSERT_TRUE(Eventually([&] { return !IsWindowVisible(hwnd_); }));
  EXPECT_EQ(app_.before_close, 1);
  EXPECT_TRUE(IsWindow(hwnd_)) << "closing hides; the program keeps running";

  host_->Show();
  ASSERT_TRUE(Eventually([&] { return IsWindowVisible(hwnd_) != FALSE; }));
  host_->SetAlwaysOnTop(true);
  EXPECT_TRUE(Eventually([&] { return (GetWindowLongW(hwnd_, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0; }));
  host_->SetAlwaysOnTop(false);
  EXPECT_TRUE(Eventually([&] { return (GetWindowLongW(hwnd_, GWL_EXSTYLE) & WS_EX_TOPMOST) == 0; }));
}

TEST_F(WindowHostTest, TheAppsShowSetsTopmostAndClearsIt160msLater) {
  // The real application object drives this window through the same host.
  app::Options options;
  options.appName = "zantrivola-test-" + std::to_string(GetCurrentProcessId());
  options.secrets = std::shared_ptr<auth::SecretStore>();
  auto real = app::NewApp(std::move(options));
  real->OnStartup(host_);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(real->Call("ShowMainWindow", {}).ok());
  ASSERT_TRUE(Eventually([&] { return (GetWindowLongW(hwnd_, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0; }, 1s));
  EXPECT_TRUE(IsWindowVisible(hwnd_));
  ASSERT_TRUE(Eventually([&] { return (GetWindowLongW(hwnd_, GWL_EXSTYLE) & WS_EX_TOPMOST) == 0; }, 3s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
  real->OnShutdown();
}

TEST_F(WindowHostTest, AQuitTheAppAllowsEndsTheLoop) {
  app_.quitting = true;
  host_->Quit();
  EXPECT_EQ(done_.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done_.get().ok());
  runner_.join();
  EXPECT_FALSE(IsWindow(hwnd_));
  host_ = nullptr;
}

}  // namespace
}  // namespace zantrivola::desktop
