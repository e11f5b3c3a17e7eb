// The local proxy on the fixed loopback ports 2080-2082: the real core carrying a request,
// port checks, the test browser, and many threads driving one runner at once.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "rig/check_server.h"
#include "rig/core.h"
#include "runner_fixture.h"
#include "runner/checks.h"

namespace zantrivola::runner {
namespace {
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using zantrivola::testing::ReadFile;
using zantrivola::testing::WriteFile;

// Holds a loopback port the way another program would.
class Taken {
 public:
  explicit Taken(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // As servers do: connections of an earlier test in TIME_WAIT must not keep it from binding.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
  }
  ~Taken() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A local-proxy document for the real core: the three inbounds and a direct outbound.
const char* kLocalDocument = R"({
  "log": {"level": "info"},
  "inbounds": [
    {"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 2080},
    {"type": "socks", "tag": "socks-in", "listen": "127.0.0.1", "listen_port": 2081},
    {"type": "http", "tag": "http-in", "listen": "127.0.0.1", "listen_port": 2082}
  ],
  "outbounds": [{"type": "direct", "tag": "direct"}]
})";

TEST_F(RunnerTest, PortCheckNamesTheFirstTakenPort) {
  ASSERT_TRUE(ensureProxyPortsAvailable().ok());
  {
    Taken socks(2081);
    ASSERT_TRUE(socks.ok());
    auto s = ensureProxyPortsAvailable();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "本地代理端口 127.0.0.1:2081 已被占用，请关闭占用程序后重试");
  }
  {
    Taken mixed(2080), http(2082);
    auto runner = MakeRunner(Core(kRunForever));
    auto r = runner->Start(bg, MakeDraft("{}"));
    ASSERT_FALSE(r.error.ok());
    EXPECT_EQ(r.error.error().text(), "本地代理端口 127.0.0.1:2080 已被占用，请关闭占用程序后重试");
    EXPECT_FALSE(std::filesystem::exists(runtime() / "config.json"));
  }
}

TEST_F(RunnerTest, RealCoreCarriesTheLocalProxyTest) {
  std::string core = rig::CorePath();
  if (core.empty()) return zantrivola::testing::MissingPrerequisite("no real core configured");
  auto site = rig::CheckServer::Start({});
  ASSERT_TRUE(site.ok()) << site.error().text();
  site.value()->SetAnswer("/missing", 404, "gone");

  auto runner = MakeRunner(core, {site.value()->Url("/generate_204")});
  auto started = runner->Start(bg, MakeDraft(kLocalDocument));
  ASSERT_TRUE(started.error.ok()) << started.error.error().text();
  EXPECT_TRUE(started.record.Running);
  EXPECT_EQ(started.record.Message, "本地代理已启动，当前未接管系统网络");
  EXPECT_FALSE(started.record.TUNEnabled);
  EXPECT_EQ(runner->ConnectionStatus().State, "connected_local");
  EXPECT_FALSE(runner->ConnectionStatus().CheckPassed);

  auto t = runner->Test(bg);
  ASSERT_TRUE(t.error.ok());
  EXPECT_TRUE(t.record.Success) << t.record.Message;
  EXPECT_EQ(t.record.StatusCode, 204);
  EXPECT_EQ(t.record.Message, "本地代理测试成功");
  ASSERT_EQ(site.value()->Requests().size(), 1u);

  // A second Start keeps the running core and does not rewrite the document.
  auto before = ReadFile(runtime() / "config.json");
  auto again = runner->Start(bg, MakeDraft("{\"other\":true}"));
  ASSERT_TRUE(again.error.ok());
  EXPECT_EQ(again.record.PID, started.record.PID);
  EXPECT_EQ(ReadFile(runtime() / "config.json"), before);

  auto stopped = runner->Stop(bg);
  ASSERT_TRUE(stopped.error.ok());
  EXPECT_FALSE(stopped.record.Running);
  EXPECT_EQ(stopped.record.Message, "VPN 未连接");
  // The document held the node's password: it goes with its core.
  EXPECT_FALSE(std::filesystem::exists(runtime() / "config.json"));
  EXPECT_EQ(stopped.record.SocksAddress, "127.0.0.1:2081");
  // The ports are free again at once (SO_REUSEADDR in the check).
  EXPECT_TRUE(ensureProxyPortsAvailable().ok());

  auto r404 = MakeRunner(core, {site.value()->Url("/missing")});
  ASSERT_TRUE(r404->Start(bg, MakeDraft(kLocalDocument)).error.ok());
  auto t404 = r404->Test(bg);
  EXPECT_FALSE(t404.record.Success);
  EXPECT_EQ(t404.record.StatusCode, 404);
  EXPECT_EQ(t404.record.Message, "本地代理测试失败");
  ASSERT_TRUE(r404->StopAll(bg).ok());
}

// NO_PROXY must not route the local-proxy test around the core: with nothing on the SOCKS
// port the test fails even though the site itself answers.
TEST_F(RunnerTest, LocalProxyTestNeverBypassesTheSocksPort) {
  auto site = rig::CheckServer::Start({});
  ASSERT_TRUE(site.ok());
  ::setenv("NO_PROXY", "*", 1);
  ::setenv("no_proxy", "*", 1);
  auto runner = MakeRunner(Core(kRunForever), {site.value()->Url("/generate_204")});
  ASSERT_TRUE(runner->Start(bg, MakeDraft("{}")).error.ok());
  auto t = runner->Test(bg);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  ASSERT_TRUE(t.error.ok());
  EXPECT_FALSE(t.record.Success);
  EXPECT_EQ(t.record.StatusCode, 0);
  EXPECT_THAT(t.record.Message, StartsWith("本地代理测试失败: "));
  EXPECT_TRUE(site.value()->Requests().empty());
}

TEST_F(RunnerTest, TestBrowserLaunchesWithExactlyFiveArgumentsEveryTime) {
  auto record = root() / "browser-args";
  auto fakeBin = root() / "fake-bin";
  WriteFile(fakeBin / "microsoft-edge",
            "#!/bin/sh\n{ echo \"--- $#\"; for a in \"$@\"; do echo \"$a\"; done; } >> '" +
                record.string() + "'\n");
  ::chmod((fakeBin / "microsoft-edge").c_str(), 0755);
  auto runner =
      MakeRunner(Core(kRunForever), {"http://127.0.0.1:1/generate_204", "https://example.test/"});
  EXPECT_EQ(runner->OpenProxyTestBrowser(bg).error().text(), "请先启动本地代理");
  ASSERT_TRUE(runner->Start(bg, MakeDraft("{}")).error.ok());
  ::setenv("PATH", (root() / "empty").c_str(), 1);
  EXPECT_EQ(runner->OpenProxyTestBrowser(bg).error().text(),
            std::string(appmeta::Texts().browserMissing));

  ::setenv("PATH", fakeBin.c_str(), 1);
  ASSERT_TRUE(runner->OpenProxyTestBrowser(bg).ok());
  ASSERT_TRUE(runner->OpenProxyTestBrowser(bg).ok());
  auto profile = config_home() / "zantrivola" / "browser-test-profile";
  std::string one = "--- 5\n--user-data-dir=" + profile.string() +
                    "\n--proxy-server=http://127.0.0.1:2082\n--no-first-run\n--new-window\n"
                    "https://example.test/\n";
  for (int i = 0; i < 300 && ReadFile(record).size() < 2 * one.size(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ReadFile(record), one + one);
  EXPECT_TRUE(std::filesystem::is_directory(profile));
  // The browser is not the runner's: the local proxy keeps running on its own.
  EXPECT_TRUE(runner->Status().Running);
}

// The local proxy runs on the plain copy beside the core when one is installed (a user outside
// the core's group may run only that one); TUN never does.
TEST_F(RunnerTest, LocalProxyRunsThePlainCoreAndTunNever) {
  const auto launches = root() / "launches";
  auto body = [&](const std::string& tag) {
    return "if [ \"$1\" = check ]; then exit 0; fi\necho " + tag + " >> '" + launches.string() +
           "'\nexec sleep 1000\n";
  };
  const std::string core = Core(body("capability"));
  auto runner = MakeRunner(core);
  EXPECT_EQ(runner->PlainCorePath(), core);  // no plain copy: the core itself
  ASSERT_TRUE(runner->Start(bg, MakeDraft("{}")).error.ok());
  ASSERT_TRUE(runner->Stop(bg).error.ok());

  const std::string plain = Core(body("plain"), "sing-box-plain");
  EXPECT_EQ(runner->PlainCorePath(), plain);
  EXPECT_EQ(runner->CorePath(), core);
  ASSERT_TRUE(runner->Start(bg, MakeDraft("{}")).error.ok());
  ASSERT_TRUE(runner->Stop(bg).error.ok());
  ASSERT_TRUE(runner->StartTun(bg, MakeDraft("{}", "tun")).error.ok());
  ASSERT_TRUE(runner->StopTun(bg).error.ok());
  EXPECT_EQ(ReadFile(launches), "capability\nplain\ncapability\n");
}

// Twenty threads drive one runner at once: never two cores alive, no core lost track of, no
// deadlock. The stand-in core notes its process id in a file so the test sees every launch.
TEST_F(RunnerTest, ConcurrentCallsNeverRunTwoCores) {
  auto launches = root() / "launches";
  auto runner = MakeRunner(Core("if [ \"$1\" = check ]; then exit 0; fi\necho $$ >> '" +
                                launches.string() + "'\nexec sleep 1000\n"));
  auto pids = [&] {
    std::vector<int> out;
    if (!std::filesystem::exists(launches)) return out;
    std::istringstream in(ReadFile(launches));
    for (int p; in >> p;) out.push_back(p);
    return out;
  };
  std::atomic<bool> stop{false};
  std::atomic<int> maxAlive{0};
  std::thread monitor([&] {
    while (!stop) {
      int alive = 0;
      for (int p : pids()) alive += Alive(p) ? 1 : 0;
      maxAlive = std::max(maxAlive.load(), alive);
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 20; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 12; ++i) {
        switch (rng() % 8) {
          case 0:
            (void)runner->Start(bg, MakeDraft("{}"));
            break;
          case 1:
            (void)runner->StartTun(bg, MakeDraft("{}", "tun"));
            break;
          case 2:
            (void)runner->Stop(bg);
            break;
          case 3:
            (void)runner->StopTun(bg);
            break;
          case 4:
            (void)runner->StopAll(bg);
            break;
          case 5:
            (void)runner->Status();
            break;
          case 6:
            (void)runner->TunStatus();
            break;
          default:
            (void)runner->ConnectionStatus().ToJSON();
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(runner->StopAll(bg).ok());
  stop = true;
  monitor.join();
  EXPECT_LE(maxAlive.load(), 1);
  EXPECT_FALSE(pids().empty());
  for (int p : pids()) EXPECT_FALSE(Alive(p)) << "core " << p << " outlived StopAll";
  EXPECT_EQ(runner->ConnectionStatus().State, "disconnected");
}

}  // namespace
}  // namespace zantrivola::runner
