// Healing against real parts: the App with the panel double, a loopback check site and the
// core-stub as its core (real child processes killed for real); sleep, resume and network
// changes come from a stand-in event source, which the platform test replaces with the real one.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_fixture.h"
#include "app/healing.h"
#include "app/user_messages.h"

namespace zantrivola::app {
namespace {

using namespace std::chrono_literals;
using Duration = HealingOptions::Duration;

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// --- the back-off policy ---

TEST(RestartDelay, AtOnceThenDoublingUpToTheCap) {
  HealingOptions o;  // the product's: 0.5 s doubling, at most 30 s
  struct Case {
    int failed;
    Duration want;
  };
  const Case cases[] = {{-1, 0ms}, {0, 0ms}, {1, 500ms}, {2, 1s},  {3, 2s},   {4, 4s},
                        {5, 8s},   {6, 16s}, {7, 30s},   {8, 30s}, {60, 30s}, {1000, 30s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failed);
    EXPECT_EQ(RestartDelay(o, c.failed), c.want);
  }
  o.firstBackoff = 3ms;
  o.maxBackoff = 10ms;
  EXPECT_EQ(RestartDelay(o, 2), 6ms);
  EXPECT_EQ(RestartDelay(o, 3), 10ms);
}

TEST(HealingMessages, AttemptAndGivingUpNameWhatFailed) {
  EXPECT_EQ(ReconnectingMessage(2), "连接中断，正在重新连接…（第 2 次）");
  EXPECT_EQ(GaveUpMessage(5, std::string(kMsgConnectivityFailed)),
            "连接已断开：重新连接 5 次均未成功，最后一次失败原因：连接测试失败，请切换线路重试。");
  EXPECT_EQ(GaveUpMessage(5, " "),
            "连接已断开：重新连接 5 次均未成功，最后一次失败原因：sing-box 意外退出。");
}

// --- the App, healing for real ---

// A host that keeps every pushed connection state and notification, and wakes waiters.
class WatchingHost : public WindowHost {
 public:
  void Hide() override {}
  void Show() override {}
  void Unminimise() override {}
  void SetAlwaysOnTop(bool) override {}
  void Quit() override {}
  void Notify(const std::string& sentence) override {
    std::lock_guard lock(mu_);
    notes_.push_back(sentence);
    cv_.notify_all();
  }
  void PushStatus(const std::string& statusJson) override {
    const nlohmann::json j = nlohmann::json::parse(statusJson);
    std::function<void(const nlohmann::json&)> hook;
    {
      std::lock_guard lock(mu_);
      states_.push_back(j["connection"]["state"].get<std::string>());
      last_ = j["connection"];
      hook = onPush_;
    }
    if (hook) hook(j["connection"]);
    cv_.notify_all();
  }
  // Waits until `done` holds (or 20 s pass). It is tried at every push and note, and every
  // 20 ms for what is not pushed (a probe that passed, a core that is gone).
  bool WaitFor(const std::function<bool(const std::vector<std::string>&,
                                        const std::vector<std::string>&)>& done) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    std::unique_lock lock(mu_);
    while (!done(states_, notes_)) {
      if (std::chrono::steady_clock::now() >= until) return false;
      cv_.wait_for(lock, 20ms);
    }
    return true;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    states_.clear();
    notes_.clear();
  }
  // Called with each pushed connection record on the pushing thread.
  void SetOnPush(std::function<void(const nlohmann::json&)> hook) {
    std::lock_guard lock(mu_);
    onPush_ = std::move(hook);
  }
  std::vector<std::string> States() {
    std::lock_guard lock(mu_);
    return states_;
  }
  std::vector<std::string> Notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }

 private:
  std::function<void(const nlohmann::json&)> onPush_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> states_;
  std::vector<std::string> notes_;
  nlohmann::json last_;
};

// The platform's source as a test drives it.
class FakeEvents : public platform::SystemEventSource {
 public:
  base::Status Start(std::function<void(platform::SystemEvent)> sink) override {
    std::lock_guard lock(mu_);
    sink_ = std::move(sink);
    return base::Ok();
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    sink_ = nullptr;
  }
  void Fire(platform::SystemEvent e) {
    std::lock_guard lock(mu_);
    if (sink_) sink_(e);
  }

 private:
  std::mutex mu_;
  std::function<void(platform::SystemEvent)> sink_;
};

class HealingTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    for (const char* v : {"ZANTRIVOLA_STUB_RUN_EXIT", "ZANTRIVOLA_STUB_RUN_EXIT_AFTER_MS",
                          "ZANTRIVOLA_STUB_RUN_STARTED_AFTER_MS"}) {
      unsetenv(v);
    }
    StartCheck();
    StartPanel(Scenario(TrojanLinks(1)));
    healing.firstBackoff = 5ms;
    healing.maxBackoff = 40ms;
    healing.resumeSettle = 20ms;
    healing.networkSettle = 20ms;
    healing.tunnelUp = [this] { return tunnelUp.load(); };
    healing.now = [this] { return clockBase + std::chrono::milliseconds(clockOffsetMs.load()); };
    healing.systemEvents = [this] {
      auto e = std::make_unique<FakeEvents>();
      events = e.get();
      return e;
    };
  }
  void TearDown() override {
    unsetenv("ZANTRIVOLA_STUB_RUN_STARTED_AFTER_MS");
    AppTest::TearDown();
  }

  // A hidden app connected in `mode` to the one node.
  void Connect(const std::string& mode) {
    host.Clear();
    Options o = MakeOptions(rig::CoreStubPath());
    o.healing = healing;
    app = NewApp(o);
    app->OnStartup(&host);
    ASSERT_TRUE(app->HideToTray().ok());
    auto ids = SignInAndListNodes();
    ASSERT_EQ(ids.size(), 1u);
    node = ids[0];
    if (mode == "tun") {
      auto r = app->Connect(node);
      ASSERT_TRUE(r.error.ok()) << r.error.error().text();
    } else {
      auto r = app->StartLocalProxy(node);
      ASSERT_TRUE(r.error.ok()) << r.error.error().text();
    }
    connectedState = mode == "tun" ? "connected_tun" : "connected_local";
    ASSERT_EQ(app->ConnectionStatus().State, connectedState);
  }

  // Kills the running core as a crash would, and waits until the healer has taken note: it
  // restarts ("reconnecting"), or, with no restart left, gives up at once ("error"; the page is
  // never shown an older status after a newer one, so the brief "reconnecting" may not reach it).
  void KillCore() {
    const int pid = app->runner().ConnectionStatus().PID;
    ASSERT_GT(pid, 0);
    const size_t before = host.States().size();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(host.WaitFor([&](const auto& states, const auto&) {
      const auto from = states.begin() + static_cast<long>(std::min(before, states.size()));
      return std::find(from, states.end(), "reconnecting") != states.end() ||
             std::find(from, states.end(), "error") != states.end();
    }));
  }

  // Waits until the healing has settled in `state` (reconnected or given up).
  void WaitSettled(const std::string& state) {
    ASSERT_TRUE(host.WaitFor(
        [&](const auto&, const auto&) { return app->ConnectionStatus().State == state; }));
  }

  HealingOptions healing;
  WatchingHost host;
  FakeEvents* events = nullptr;
  std::string node;
  std::string connectedState;
  const std::chrono::steady_clock::time_point clockBase = std::chrono::steady_clock::now();
  std::atomic<long long> clockOffsetMs{0};
  std::atomic<bool> tunnelUp{true};  // the stub core makes no interface: the test says
};

TEST_F(HealingTest, KilledCoreComesBackThroughReconnecting) {
  for (const std::string mode : {"tun", "local_proxy"}) {
    SCOPED_TRACE(mode);
    Connect(mode);
    const int firstPid = app->ConnectionStatus().PID;
    const size_t checksBefore = check->Requests().size();

    KillCore();
    ASSERT_TRUE(host.WaitFor([&](const auto&, const auto& notes) {
      return Contains(notes, std::string(kMsgReconnected));
    }));
    const runner::ConnectionStatus s = app->ConnectionStatus();
    EXPECT_EQ(s.State, connectedState);
    EXPECT_EQ(s.Message, kMsgReconnected);
    EXPECT_EQ(s.Node.ID, node);
    EXPECT_NE(s.PID, firstPid);
    EXPECT_EQ(RunningCores(), 1);
    EXPECT_EQ(app->healer().Restarts(), 1);
    // The status went through "reconnecting" and back, and never said "disconnected".
    const auto states = host.States();
    const auto at = std::find(states.begin(), states.end(), "reconnecting");
    ASSERT_NE(at, states.end());
    EXPECT_NE(std::find(at, states.end(), connectedState), states.end());
    EXPECT_EQ(std::count(states.begin(), states.end(), "disconnected"), 0);
    // TUN restarts are judged by the connectivity test, as Connect judges its start.
    EXPECT_EQ(check->Requests().size(), checksBefore + (mode == "tun" ? 1 : 0));

    // Disconnecting ends the healing: a later crash is not restarted.
    if (mode == "tun") {
      ASSERT_TRUE(app->Disconnect().error.ok());
    } else {
      ASSERT_TRUE(app->StopLocalProxy().error.ok());
    }
    EXPECT_FALSE(app->healer().Wanted());
    EXPECT_EQ(RunningCores(), 0);
    app->OnShutdown();
    app.reset();
  }
}

TEST_F(HealingTest, GivesUpAfterFiveFailedRestartsWithTheSentence) {
  struct Case {
    const char* name;
    bool killEveryCore;  // else: each restart fails its connectivity test
    std::string_view lastCause;
  };
  const Case cases[] = {{"killed six times", true, "sing-box 意外退出"},
                        {"restarts fail their test", false, kMsgConnectivityFailed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check->SetAnswer("/generate_204", 204);
    Connect("tun");
    const int flushesBefore = flushes;
    if (c.killEveryCore) {
      for (int kill = 0; kill < 5; ++kill) {
        KillCore();
        ASSERT_TRUE(host.WaitFor([&](const auto&, const auto&) {
          return app->healer().Restarts() == kill + 1 &&
                 app->ConnectionStatus().State == "connected_tun";
        }));
      }
      KillCore();
    } else {
      check->SetAnswer("/generate_204", 500);
      KillCore();
    }
    WaitSettled("error");
    const runner::ConnectionStatus s = app->ConnectionStatus();
    EXPECT_EQ(s.State, "error");
    EXPECT_NE(s.Message.find("重新连接 5 次均未成功"), std::string::npos) << s.Message;
    EXPECT_NE(s.Message.find(std::string(c.lastCause).substr(0, 12)), std::string::npos)
        << s.Message;
    EXPECT_EQ(s.Node.ID, node);
    EXPECT_FALSE(s.Running);
    EXPECT_EQ(app->healer().Restarts(), 5);
    EXPECT_EQ(RunningCores(), 0);
    EXPECT_GT(flushes, flushesBefore) << "the network is recovered as after a failed Connect";
    // Told after the status is pushed.
    EXPECT_TRUE(
        host.WaitFor([&](const auto&, const auto& notes) { return Contains(notes, s.Message); }));

    // The sentence stays until the user acts; RecoverNetwork or a new Connect clears it.
    EXPECT_EQ(app->ConnectionStatus().State, "error");
    (void)app->RecoverNetwork();
    EXPECT_EQ(app->ConnectionStatus().State, "disconnected");
    app->OnShutdown();
    app.reset();
  }
}

TEST_F(HealingTest, HealthyRunStartsTheCountAgain) {
  healing.maxFailedRestarts = 1;
  struct Case {
    const char* name;
    long long runMs;  // how long the restarted core runs before it is killed again
    const char* after;
  };
  const Case cases[] = {{"dies early: the one allowed failure is spent", 1000, "error"},
                        {"ran a healthy minute: restarted again", 60000, "connected_tun"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect("tun");
    KillCore();
    WaitSettled("connected_tun");
    clockOffsetMs += c.runMs;
    KillCore();
    WaitSettled(c.after);
    app->OnShutdown();
    EXPECT_EQ(RunningCores(), 0);
    app.reset();
  }
}

TEST_F(HealingTest, DisconnectAndQuitWinOverAPendingRestart) {
  struct Case {
    const char* name;
    bool quit;        // OnShutdown, else Disconnect
    bool midRestart;  // the restart is in progress (its core never finishes starting)
  };
  const Case cases[] = {{"disconnect during back-off", false, false},
                        {"disconnect during a restart", false, true},
                        {"quit during back-off", true, false},
                        {"quit during a restart", true, true}};
  healing.firstBackoff = 1h;  // the second restart waits as good as forever
  healing.maxBackoff = 1h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check->SetAnswer("/generate_204", 204);
    Connect("tun");
    std::string waitFor;
    if (c.midRestart) {
      setenv("ZANTRIVOLA_STUB_RUN_STARTED_AFTER_MS", "never", 1);
      // The restart's test waits for the start that never comes.
    } else {
      check->SetAnswer("/generate_204", 500);  // the first restart fails; the second waits
    }
    KillCore();
    if (c.midRestart) {
      ASSERT_TRUE(host.WaitFor([&](const auto&, const auto&) {
        return app->healer().Restarts() == 1 && RunningCores() == 1;
      }));
    } else {
      ASSERT_TRUE(host.WaitFor([&](const auto&, const auto&) {
        return app->ConnectionStatus().Message == ReconnectingMessage(2);
      }));
    }
    if (c.quit) {
      app->OnShutdown();
    } else {
      auto off = app->Disconnect();
      EXPECT_TRUE(off.error.ok());
      EXPECT_EQ(off.record.State, "disconnected");
      EXPECT_EQ(app->ConnectionStatus().State, "disconnected");
    }
    EXPECT_FALSE(app->healer().Wanted());
    EXPECT_EQ(RunningCores(), 0);
    const int restarts = app->healer().Restarts();
    unsetenv("ZANTRIVOLA_STUB_RUN_STARTED_AFTER_MS");
    app->OnShutdown();
    EXPECT_EQ(app->healer().Restarts(), restarts) << "nothing restarts after the stop";
    EXPECT_EQ(RunningCores(), 0);
    app.reset();
  }
}

TEST_F(HealingTest, SystemEventsProbeAndRestartOnlyWhenTheProbeFails) {
  healing.networkSettle = 300ms;  // a burst fired back to back is one change, even under load
  Connect("tun");
  ASSERT_NE(events, nullptr);
  const int pid = app->ConnectionStatus().PID;
  auto checks = [&] { return check->Requests().size(); };
  auto waitProbes = [&](int n) {
    return host.WaitFor([&](const auto&, const auto&) { return app->healer().Probes() >= n; });
  };

  // Resume with a healthy tunnel: one probe through it, no restart.
  size_t before = checks();
  events->Fire(platform::SystemEvent::kSleeping);
  events->Fire(platform::SystemEvent::kNetworkChanged);  // links going down on the way: no news
  events->Fire(platform::SystemEvent::kResumed);
  ASSERT_TRUE(waitProbes(1));
  EXPECT_EQ(checks(), before + 1);
  EXPECT_EQ(app->healer().Restarts(), 0);
  EXPECT_EQ(app->ConnectionStatus().PID, pid);

  // A burst of network changes settles into one probe.
  for (int i = 0; i < 5; ++i) events->Fire(platform::SystemEvent::kNetworkChanged);
  ASSERT_TRUE(waitProbes(2));
  EXPECT_EQ(app->healer().Probes(), 2);
  EXPECT_EQ(app->healer().Restarts(), 0);

  // Resume with a dead tunnel: the probe fails, the core is restarted, and its test passes.
  check->SetAnswer("/generate_204", 500);
  host.SetOnPush([&](const nlohmann::json& c) {
    if (c["state"] == "reconnecting") check->SetAnswer("/generate_204", 204);
  });
  events->Fire(platform::SystemEvent::kResumed);
  ASSERT_TRUE(host.WaitFor([&](const auto&, const auto& notes) {
    return Contains(notes, std::string(kMsgReconnected));
  }));
  host.SetOnPush(nullptr);
  EXPECT_EQ(app->healer().Probes(), 3);
  EXPECT_EQ(app->healer().Restarts(), 1);
  EXPECT_EQ(app->ConnectionStatus().State, "connected_tun");
  EXPECT_NE(app->ConnectionStatus().PID, pid);
  EXPECT_EQ(RunningCores(), 1);

  // The tunnel's interface did not survive the sleep: the site would answer outside the
  // tunnel, so no request proves anything; the core is restarted without one.
  tunnelUp = false;
  const size_t sitesBefore = checks();
  host.SetOnPush([&](const nlohmann::json& c) {
    if (c["state"] == "reconnecting") tunnelUp = true;
  });
  events->Fire(platform::SystemEvent::kSleeping);
  events->Fire(platform::SystemEvent::kResumed);
  ASSERT_TRUE(host.WaitFor([&](const auto&, const auto&) {
    return app->healer().Restarts() == 2 && app->ConnectionStatus().State == "connected_tun";
  }));
  host.SetOnPush(nullptr);
  EXPECT_EQ(app->healer().Probes(), 4);
  EXPECT_EQ(checks(), sitesBefore + 1) << "only the restart's own test reached the site";

  // Disconnected: events are no longer anyone's business.
  ASSERT_TRUE(app->Disconnect().error.ok());
  before = checks();
  events->Fire(platform::SystemEvent::kResumed);
  events->Fire(platform::SystemEvent::kNetworkChanged);
  EXPECT_EQ(app->healer().Probes(), 4);
  app->OnShutdown();
  EXPECT_EQ(checks(), before);
}

}  // namespace
}  // namespace zantrivola::app
