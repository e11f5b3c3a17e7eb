// The bridge from the page's side, driven through WebKitWebDriver as the page tests will.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/headless.h"
#include "support/sandbox.h"

namespace zantrivola::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Binding port 0 on loopback lets the kernel choose a free port, and getsockname reads it back.
// The socket is closed so that the driver can bind the same port.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// One WebDriver HTTP exchange; nullopt when the driver does not answer.
std::optional<json> Request(const std::string& method, const std::string& url, const json* body) {
  // Each exchange uses its own easy handle and frees it before returning.
  CURL* curl = curl_easy_init();
  std::string out;
  // libcurl does not copy CURLOPT_POSTFIELDS, so payload must live until curl_easy_perform
  // returns.
  const std::string payload = body != nullptr ? body->dump() : "";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // 60 s bounds every request, including the /status polls made while the driver starts.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  // "*" bypasses any proxy from the environment for every host, so requests to loopback go
  // straight to the driver.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (body != nullptr) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(p, s * n);
        return s * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return std::nullopt;
  // Parsing without exceptions means a reply that is not JSON yields nullopt, the same as no
  // reply.
  auto parsed = json::parse(out, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

class BridgeWebDriverTest : public SandboxTest {
 protected:
  // The X server and the session bus come first, so the driver and the host it launches inherit
  // DISPLAY and the bus address. /status is polled for up to 20 s until the driver answers.
  void SetUp() override {
    SandboxTest::SetUp();
    xvfb_ = std::make_unique<Xvfb>();
    bus_ = std::make_unique<SessionBus>();
    const int port = FreePort();
    base_ = "http://127.0.0.1:" + std::to_string(port);
    driver_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port)});
    ASSERT_TRUE(
        Eventually([&] { return Request("GET", base_ + "/status", nullptr).has_value(); }, 20s));
    // The session launches the fake host with --automation, so the host leaves stdin unread.
    const json caps = {{"capabilities",
                        {{"alwaysMatch",
                          {{"browserName", "zantrivola"},
                           {"webkitgtk:browserOptions",
                            {{"binary", ZANTRIVOLA_HOST_FAKE}, {"args", {"--automation"}}}}}}}}};
    auto session = Request("POST", base_ + "/session", &caps);
    ASSERT_TRUE(session.has_value());
    ASSERT_TRUE((*session)["value"].contains("sessionId")) << session->dump();
    session_ = base_ + "/session/" + (*session)["value"]["sessionId"].get<std::string>();
    // The 20000 ms script limit leaves room for the 2 s Slow calls plus the waits in the status
    // test.
    const json timeouts = {{"script", 20000}};
    Request("POST", session_ + "/timeouts", &timeouts);
    // The page has loaded once the bridge answers.
    ASSERT_TRUE(Eventually(
        [&] {
          // The bridge object exists once typeof reports "object"; until then this returns
          // something else and Eventually retries.
          return Run("return typeof window.zantrivola;") == json{{"ok", "object"}};
        },
        20s));
  }
  void TearDown() override {
    // Deleting the session, if one was created, ends the launched host.
    if (!session_.empty()) Request("DELETE", session_, nullptr);
  }

  // Runs an async function body in the page: {"ok": value} or {"err": reason, "type": typeof}.
  json Run(const std::string& body) {
    // execute/async passes a completion callback as the last argument. The body runs in an async
    // function: undefined becomes null, and a rejection reports both the reason and its typeof so
    // the test can check that errors arrive as strings.
    const json request = {{"script",
                           "const done = arguments[arguments.length - 1];"
                           "(async () => {" +
                               body +
                               "})().then("
                               "v => done({ok: v === undefined ? null : v}),"
                               "e => done({err: e, type: typeof e}));"},
                          {"args", json::array()}};
    auto answer = Request("POST", session_ + "/execute/async", &request);
    // {"driver": "no answer"} matches no expected value, so a silent driver fails the comparisons.
    if (!answer) return json{{"driver", "no answer"}};
    return (*answer)["value"];
  }

  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<SessionBus> bus_;
  std::unique_ptr<ChildProcess> driver_;
  std::string base_;
  std::string session_;
};

TEST_F(BridgeWebDriverTest, CallsRoundTripWithJSONAndErrorTexts) {
  EXPECT_EQ(Run("return location.href.startsWith('app://localhost/');"), json({{"ok", true}}));
  struct Case {
    const char* call;
    json want;
  };
  // Echo must carry a quote and U+2028 both ways unchanged. The type error for Echo(1, 'x') is not
  // among FakeApp's own texts.
  const Case cases[] = {
      {"return await window.zantrivola.App.Ping();", {{"ok", "zantrivola VPN backend ready"}}},
      {"return await window.zantrivola.App.Echo('a', 'b\"\\u2028c');",
       {{"ok", {{"first", "a"}, {"second", "b\"\u2028c"}}}}},
      {"return await window.zantrivola.App.Nothing();", {{"ok", nullptr}}},
      {"return await window.zantrivola.App.Fail();",
       {{"err", "连接失败，请切换线路重试。 \"quoted\" \\ </script>"}, {"type", "string"}}},
      {"return await window.zantrivola.App.Echo('only one');",
       {{"err", "Echo: wrong number of arguments"}, {"type", "string"}}},
      {"return await window.zantrivola.App.Echo(1, 'x');",
       {{"err", "Echo: argument 1 is not a text"}, {"type", "string"}}},
      {"return Object.keys(window.zantrivola.App).join(',');",
       {{"ok", "Ping,Echo,Fail,Slow,Nothing,ResetGap,MaxGap,HideToTray,PushStatus"}}},
      {"const r = window.zantrivola.runtime;"
       "return [typeof r.WindowMinimise, typeof r.BrowserOpenURL, typeof "
       "r.WindowStartDrag].join();",
       {{"ok", "function,function,function"}}},
  };
  // Each case's script is printed next to a mismatch.
  for (const auto& c : cases) EXPECT_EQ(Run(c.call), c.want) << c.call;
}

TEST_F(BridgeWebDriverTest, SlowCallsOverlapAndTheMainLoopKeepsTicking) {
  // Starts the gap timer and zeroes the maximum, so only pauses from here on count.
  ASSERT_EQ(Run("return await window.zantrivola.App.ResetGap();"), json({{"ok", nullptr}}));
  // Both Slow calls start before Ping, and Ping is timed while they are still pending.
  const json got =
      Run("const App = window.zantrivola.App; const t0 = Date.now();"
          "const slow = Promise.all([App.Slow(), App.Slow()]).then(v => [v, Date.now() - t0]);"
          "await App.Ping(); const ping = Date.now() - t0;"
          "const [values, both] = await slow;"
          "return {values, ping, both};");
  ASSERT_TRUE(got.contains("ok")) << got.dump();
  EXPECT_EQ(got["ok"]["values"], json({"slow done", "slow done"}));
  // Ping must finish within 1000 ms, well before a 2 s Slow call could end.
  EXPECT_LT(got["ok"]["ping"].get<int>(), 1000) << "a quick call waits for no slow one";
  // Calls run one after another would take at least 4000 ms, so under 3500 ms means they
  // overlapped.
  EXPECT_LT(got["ok"]["both"].get<int>(), 3500) << "two 2-second calls run at the same time";
  const json gap = Run("return await window.zantrivola.App.MaxGap();");
  ASSERT_TRUE(gap.contains("ok")) << gap.dump();
  // A main-loop pause of 250 ms or more would mean a call blocked the GTK thread.
  EXPECT_LT(gap["ok"].get<int>(), 250) << "longest pause of the GTK main loop, in ms";
}

// The third listener throws on every status, and the first must still get both valid statuses.
// 'alert(1)' and '[1]' must reach no listener, and the second listener must see only revision "1".
TEST_F(BridgeWebDriverTest, PushedStatusReachesEveryListenerUntilItStops) {
  // Two listeners; the second stops after the first set. Texts that could end a script or a
  // line arrive as they were sent; what is not a JSON object is never run.
  const json got =
      Run("const App = window.zantrivola.App; const first = [], second = [];"
          "window.zantrivola.onStatus((s) => first.push(s));"
          "const stop = window.zantrivola.onStatus((s) => { second.push(s.revision); });"
          "window.zantrivola.onStatus((s) => { throw new Error('a faulty listener'); });"
          "const wait = async (n) => { for (let i = 0; i < 200 && first.length < n; i++)"
          "  await new Promise((r) => setTimeout(r, 10)); };"
          "await App.PushStatus(JSON.stringify({revision: '1', text: '</script>\\u2028\"x\\'y'}));"
          "await wait(1); stop();"
          "await App.PushStatus('alert(1)'); await App.PushStatus('[1]');"
          "await App.PushStatus(JSON.stringify({revision: '2'}));"
          "await wait(2);"
          "return {first, second};");
  ASSERT_TRUE(got.contains("ok")) << got.dump();
  EXPECT_EQ(got["ok"]["first"],
            json::parse(R"([{"revision":"1","text":"</script>\u2028\"x'y"},{"revision":"2"}])"));
  EXPECT_EQ(got["ok"]["second"], json({"1"}));
}

// The environment of the web process started for this test's home folder.
std::string WebProcessEnvironment(const std::string& home) {
  // comm holds at most 15 characters, hence the cut prefix. environ separates entries with NUL
  // bytes, which become newlines so that a whole "HOME=" line can be matched.
  std::string found;
  FindProcesses([&](const std::filesystem::path& proc) {
    if (ProcFile(proc / "comm").rfind("WebKitWebProces", 0) != 0) return false;
    std::string env = ProcFile(proc / "environ");
    std::replace(env.begin(), env.end(), '\0', '\n');
    if (env.find("\nHOME=" + home + "\n") == std::string::npos) return false;
    found = env;
    return true;
  });
  return found;
}

TEST_F(BridgeWebDriverTest, OpenURLStartsTheUsersBrowserWithoutTheHostsSettings) {
  // A default browser that notes the address it got and two of the host's settings.
  const auto log = root() / "browser.log";
  const auto browser = root() / "test-browser";
  WriteFile(browser, "#!/bin/sh\necho \"$1 jit=${JSC_useJIT-unset} gl=${GDK_GL-unset}\" >> '" +
                         log.string() + "'\n");
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  WriteFile(root() / "home/.local/share/applications/zantrivola-test-browser.desktop",
            "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + browser.string() +
                " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  WriteFile(root() / "config/mimeapps.list",
            "[Default Applications]\nx-scheme-handler/http=zantrivola-test-browser.desktop\n"
            "x-scheme-handler/https=zantrivola-test-browser.desktop\n");

  // The web engine's helpers do get the settings.
  const std::string helper = WebProcessEnvironment(std::getenv("HOME"));
  // The web engine's helper process is expected to carry JSC_useJIT=false.
  EXPECT_NE(helper.find("\nJSC_useJIT=false\n"), std::string::npos) << helper;

  // Of the three addresses, only the https one is expected to reach the browser.
  ASSERT_EQ(Run("const r = window.zantrivola.runtime;"
                "r.BrowserOpenURL('file:///etc/passwd'); r.BrowserOpenURL('javascript:alert(1)');"
                "r.BrowserOpenURL('https://panel.example.test/#/login?next=1');"),
            json({{"ok", nullptr}}));
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(log); }, 10s));
  // The extra 300 ms lets any later launch finish writing, so an unexpected second line would fail
  // the check below.
  std::this_thread::sleep_for(300ms);
  // jit=unset and gl=unset show that the browser was started without the host's settings.
  EXPECT_EQ(ReadFile(log), "https://panel.example.test/#/login?next=1 jit=unset gl=unset\n");
}

}  // namespace
}  // namespace zantrivola::testing
