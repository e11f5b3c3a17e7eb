// TestTun against real loopback HTTP(S) servers, with a stand-in core holding TUN "up": the
// request goes out directly, as it would through the TUN interface.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "rig/check_server.h"
#include "runner_fixture.h"
#include "support/test_ca.h"

namespace zantrivola::runner {
namespace {
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A plain HTTP site on a free loopback port with fixed answers and redirects.
class Site {
 public:
  // The routes cover a success (204), a redirect to it, two error statuses, and a redirect to
  // itself that never ends.
  Site() {
    server_.Get("/generate_204",
                [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server_.Get("/404", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(std::string(100000, 'n'), "text/plain");
    });
    server_.Get("/500", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    server_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/generate_204", 302);
    });
    server_.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/loop", 302);
    });
    // This runs before routing for every request, redirect hops included. It returns Unhandled so
    // the normal route still answers.
    server_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++hits_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // Binding first yields the kernel-chosen port. The constructor then waits until the listener
    // thread is running, so Url can be used at once.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Site() {
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Requests that reached the site so far.
  int Hits() const { return hits_; }

 private:
  httplib::Server server_;
  std::atomic<int> hits_{0};
  int port_ = 0;
  std::thread thread_;
};

// A port that accepts connections (the kernel's backlog) and never answers.
class Silent {
 public:
  // Binding port 0 lets the kernel pick a port, and getsockname reads it back. With a backlog of
  // 16 the kernel completes handshakes without accept, so a client connects and then waits for an
  // answer that never comes.
  Silent() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Silent() { ::close(fd_); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/generate_204"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A core that passes its check, says it has started, as the real one does once its TUN
// routing is set up, and runs until killed.
const char* kStartedForever =
    "if [ \"$1\" = check ]; then exit 0; fi\n"
    "echo 'INFO[0000] sing-box started (0.00s)' >&2\n"
    "exec sleep 1000\n";

class ConnectivityTest : public RunnerTest {
 protected:
  // Each runner gets a core that prints its started line at once. The first RunnerOptions field is
  // the test URL, as every test here passes it.
  std::unique_ptr<Runner> TunRunner(RunnerOptions options) {
    auto r = MakeRunner(Core(kStartedForever), std::move(options));
    auto started = r->StartTun(bg, MakeDraft("{}", "tun"));
    EXPECT_TRUE(started.error.ok());
    return r;
  }
};

TEST_F(ConnectivityTest, TunTestJudgesTheFinalAnswer) {
  Site site;
  struct Case {
    std::string path;
    bool success;
    int status;
    std::string message;
  };
  // A redirect is followed and judged by its final 204. Error statuses fail but still record their
  // code.
  Case cases[] = {
      {"/generate_204", true, 204, "TUN 连通性测试成功"},
      {"/redirect", true, 204, "TUN 连通性测试成功"},
      {"/404", false, 404, "TUN 连通性测试失败"},
      {"/500", false, 500, "TUN 连通性测试失败"},
  };
  for (const auto& c : cases) {
    auto runner = TunRunner({site.Url(c.path)});
    auto r = runner->TestTun(bg);
    ASSERT_TRUE(r.error.ok());
    EXPECT_EQ(r.record.Success, c.success) << c.path;
    EXPECT_EQ(r.record.StatusCode, c.status) << c.path;
    EXPECT_EQ(r.record.Message, c.message) << c.path;
    EXPECT_GE(r.record.DurationMS, 0);
    // 8000 ms is the TUN test's time-out, checked below, so a normal answer must stay under it.
    EXPECT_LT(r.record.DurationMS, 8000);
    // Each case uses a fresh runner, which is stopped before the next case starts.
    ASSERT_TRUE(runner->StopAll(bg).ok());
  }
}

TEST_F(ConnectivityTest, TunTestFailuresWithoutAnAnswer) {
  Site site;
  // A redirect to itself never ends in a final answer, so no status is recorded and the message
  // carries the reason.
  auto loop = TunRunner({site.Url("/loop")});
  auto r = loop->TestTun(bg);
  ASSERT_TRUE(r.error.ok());
  EXPECT_FALSE(r.record.Success);
  EXPECT_EQ(r.record.StatusCode, 0);
  EXPECT_THAT(r.record.Message, StartsWith("TUN 连通性测试失败: "));
  ASSERT_TRUE(loop->StopAll(bg).ok());

  // Nothing listens: a refused connection is a failure, not a time-out.
  int port;
  {
    Silent s;  // learn a free port, then let it go
    port = std::stoi(s.Url().substr(17, 5));
  }
  auto refused = TunRunner({"http://127.0.0.1:" + std::to_string(port) + "/generate_204"});
  r = refused->TestTun(bg);
  EXPECT_THAT(r.record.Message, StartsWith("TUN 连通性测试失败: "));
  EXPECT_EQ(r.record.StatusCode, 0);
}

TEST_F(ConnectivityTest, TunTestTimesOutAfterEightSeconds) {
  // The connection is accepted but no answer ever comes, so only the time-out ends the request.
  Silent silent;
  auto runner = TunRunner({silent.Url()});
  auto begin = std::chrono::steady_clock::now();
  auto r = runner->TestTun(bg);
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(r.error.ok());
  EXPECT_FALSE(r.record.Success);
  EXPECT_EQ(r.record.Message, "TUN 已启动但连通性测试超时，请尝试停止 TUN 后重新连接。");
  // The duration must be at least 7900 ms but the whole call under 10 s, so the request ends at
  // the eight-second bound and not when the connection ends.
  EXPECT_GE(r.record.DurationMS, 7900);
  EXPECT_LT(took, 10s);
}

TEST_F(ConnectivityTest, TunTestChecksCertificatesAgainstAddedAnchors) {
  // A fresh CA signs the check server's certificate, and the third RunnerOptions field hands the
  // CA file to the TUN test.
  auto pki = zantrivola::testing::MakeTestPKI(root() / "pki");
  rig::CheckServer::Options o;
  o.tls = rig::CertPair{pki.server_cert, pki.server_key};
  auto server = rig::CheckServer::Start(o);
  ASSERT_TRUE(server.ok()) << server.error().text();
  std::string url = server.value()->Url("/generate_204");

  auto trusted = TunRunner({url, "", pki.ca_cert.string()});
  auto ok = trusted->TestTun(bg);
  EXPECT_TRUE(ok.record.Success) << ok.record.Message;
  EXPECT_EQ(ok.record.StatusCode, 204);
  ASSERT_TRUE(trusted->StopAll(bg).ok());

  // The same URL without the CA file must fail.
  auto untrusted = TunRunner({url});
  auto bad = untrusted->TestTun(bg);
  EXPECT_FALSE(bad.record.Success);
  EXPECT_THAT(bad.record.Message, StartsWith("TUN 连通性测试失败: "));
}

// A core that outlives its 500 ms start window may still be setting up its routing; a test
// sent then would reach the site directly and pass. The test waits for the core's started
// line, and a core that never finishes its start, or dies first, fails the test unsent.
TEST_F(ConnectivityTest, TunTestWaitsUntilTheCoreHasStarted) {
  Site site;
  const auto gate = root() / "routing-ready";
  // This core loops until the gate file appears and only then prints its started line.
  const std::string late =
      "if [ \"$1\" = check ]; then exit 0; fi\n"
      "while [ ! -e '" +
      gate.string() +
      "' ]; do sleep 0.02; done\n"
      "echo 'INFO[0000] sing-box started (1.50s)' >&2\n"
      "exec sleep 1000\n";
  auto runner = MakeRunner(Core(late, "late"), {site.Url("/generate_204")});
  ASSERT_TRUE(runner->StartTun(bg, MakeDraft("{}", "tun")).error.ok());
  // TestTun runs on its own thread so the test can watch it block while the core has not yet
  // started.
  auto tested = std::async(std::launch::async, [&] { return runner->TestTun(bg); });
  // After one second it must still be waiting, and the site must not have received any request.
  EXPECT_EQ(tested.wait_for(1s), std::future_status::timeout);
  EXPECT_EQ(site.Hits(), 0) << "tested before the core had started";
  // Creating the gate lets the core print its line. The pending test must then finish within 10 s
  // with exactly one request.
  zantrivola::testing::WriteFile(gate, "");
  ASSERT_EQ(tested.wait_for(10s), std::future_status::ready);
  auto r = tested.get();
  EXPECT_TRUE(r.record.Success) << r.record.Message;
  EXPECT_EQ(site.Hits(), 1);
  ASSERT_TRUE(runner->StopAll(bg).ok());

  struct Case {
    const char* name;
    std::string core;
    std::string message;
  };
  // One core never prints the started line. The other exits after a second with a FATAL line,
  // which the failure message quotes.
  const Case cases[] = {
      {"never finishes its start", "if [ \"$1\" = check ]; then exit 0; fi\nexec sleep 1000\n",
       "TUN 已启动但连通性测试超时，请尝试停止 TUN 后重新连接。"},
      {"dies before it has started",
       "if [ \"$1\" = check ]; then exit 0; fi\nsleep 1\n"
       "echo 'FATAL[0001] start service: start inbound/tun[tun-in]: configure tun interface' "
       ">&2\nexit 1\n",
       "TUN 连通性测试失败: sing-box 启动后已退出: FATAL[0001] start service: start "
       "inbound/tun[tun-in]: "
       "configure tun interface"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto failing = MakeRunner(Core(c.core, "failing"), {site.Url("/generate_204")});
    ASSERT_TRUE(failing->StartTun(bg, MakeDraft("{}", "tun")).error.ok());
    // The 3 s bound keeps the never-starting case short. In both cases the result is a failed
    // record, not an error.
    auto f = failing->TestTun(bg.WithTimeout(3s));
    ASSERT_TRUE(f.error.ok());
    EXPECT_FALSE(f.record.Success);
    EXPECT_EQ(f.record.StatusCode, 0);
    EXPECT_EQ(f.record.Message, c.message);
    // Hits stays at the one request from the first part, because neither failing core lets a
    // request out.
    EXPECT_EQ(site.Hits(), 1) << "a test was sent";
    ASSERT_TRUE(failing->StopAll(bg).ok());
  }
}

// The local proxy's test, right after a start, waits for the core to open its inbounds too; a
// core that dies first is reported as such, not as a refused connection.
TEST_F(ConnectivityTest, LocalProxyTestWaitsUntilTheCoreHasStarted) {
  Site site;
  // This core exits after a second with a bind failure. The five-second test must report that exit
  // with its FATAL line instead of trying the proxy.
  auto runner =
      MakeRunner(Core("if [ \"$1\" = check ]; then exit 0; fi\nsleep 1\n"
                      "echo 'FATAL[0001] start service: start inbound/mixed[mixed-in]: listen tcp "
                      "127.0.0.1:2080: bind: address already in use' >&2\nexit 1\n",
                      "dying"),
                 {site.Url("/generate_204")});
  ASSERT_TRUE(runner->Start(bg, MakeDraft("{}")).error.ok());
  auto r = runner->Test(bg.WithTimeout(5s));
  ASSERT_TRUE(r.error.ok());
  EXPECT_FALSE(r.record.Success);
  EXPECT_EQ(r.record.Message,
            "本地代理测试失败: sing-box 启动后已退出: FATAL[0001] start service: start "
            "inbound/mixed[mixed-in]: "
            "listen tcp 127.0.0.1:2080: bind: address already in use");
  EXPECT_EQ(site.Hits(), 0);
  ASSERT_TRUE(runner->StopAll(bg).ok());
}

TEST_F(ConnectivityTest, TestsReportNotStartedForTheOtherMode) {
  // The runner is made but not started, so TUN is reported as not started with no duration.
  auto runner = MakeRunner(Core(kRunForever));
  auto tun = runner->TestTun(bg);
  ASSERT_TRUE(tun.error.ok());
  EXPECT_EQ(tun.record.Message, "TUN 尚未启动");
  EXPECT_EQ(tun.record.DurationMS, 0);
  // After a start in TUN mode, the local proxy still counts as not started, and its record
  // serializes with its keys in this order.
  ASSERT_TRUE(runner->StartTun(bg, MakeDraft("{}", "tun")).error.ok());
  auto local = runner->Test(bg);
  ASSERT_TRUE(local.error.ok());
  EXPECT_EQ(local.record.Message, "本地代理尚未启动");
  EXPECT_EQ(local.record.ToJSON().dump(),
            "{\"success\":false,\"statusCode\":0,\"durationMs\":0,\"message\":\"" +
                std::string("本地代理尚未启动") + "\"}");
  // Opening the proxy test browser is refused the same way.
  EXPECT_EQ(runner->OpenProxyTestBrowser(bg).error().text(), "请先启动本地代理");
}

TEST_F(ConnectivityTest, TimeoutClassification) {
  // A deadline wrapped once counts as a time-out, and so does an error of kind kTimeout under two
  // wraps. A cancellation does not.
  EXPECT_TRUE(isTimeoutError(base::Wrap("Get", base::Error::DeadlineExceeded())));
  EXPECT_TRUE(isTimeoutError(
      base::Wrap("a", base::Wrap("b", base::Error("t", base::ErrorKind::kTimeout)))));
  EXPECT_FALSE(isTimeoutError(base::Wrap("Get", base::Error::Canceled())));
  EXPECT_EQ(tunConnectivityFailureMessage(base::Error("dial trojan://pw@h:1 refused")),
            "TUN 连通性测试失败: dial [redacted-node-link] refused");
}

}  // namespace
}  // namespace zantrivola::runner
