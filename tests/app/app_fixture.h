// Shared fixture for App tests: a sandboxed data folder, the panel double over HTTPS with a
// test CA, a loopback check site, and an App whose runner uses the given core.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "panel_double.h"
#include "rig/check_server.h"
#include "rig/core.h"
#include "support/runner_environment.h"
#include "support/sandbox.h"
#include "support/test_ca.h"

namespace zantrivola::app {

inline constexpr const char* kEmail = "user@example.com";
inline constexpr const char* kPassword = "pa55-word";
inline constexpr const char* kToken = "tok-0123456789abcdef";

// A window host that records what the app asked of it.
class RecordingHost : public WindowHost {
 public:
  // The app may still owe a host the reset of a raise (a pool task, a moment later): a host
  // must outlive every use, so this one waits for it.
  ~RecordingHost() override {
    std::unique_lock lock(mu_);
    resets_.wait_for(lock, std::chrono::seconds(5), [&] { return raised_ == 0; });
  }
  void Hide() override { Add("hide"); }
  void Show() override { Add("show"); }
  void Unminimise() override { Add("unminimise"); }
  void SetAlwaysOnTop(bool on) override {
    Add(on ? "top-on" : "top-off");
    std::lock_guard lock(mu_);
    raised_ += on ? 1 : -1;
    resets_.notify_all();
  }
  void Quit() override { Add("quit"); }
  void Notify(const std::string& sentence) override { Add("notify:" + sentence); }
  // Kept apart from Calls: the connection state of each pushed status.
  void PushStatus(const std::string& statusJson) override {
    const auto set = nlohmann::json::parse(statusJson);
    std::lock_guard lock(mu_);
    pushes_.push_back(set["connection"]["state"].get<std::string>());
    pushed_.notify_all();
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> Pushes() {
    std::lock_guard lock(mu_);
    return pushes_;
  }
  // Waits up to 10 s for the `n`th push.
  bool WaitForPushes(size_t n) {
    std::unique_lock lock(mu_);
    return pushed_.wait_for(lock, std::chrono::seconds(10), [&] { return pushes_.size() >= n; });
  }

 private:
  void Add(std::string c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::condition_variable resets_;
  std::condition_variable pushed_;
  int raised_ = 0;
  std::vector<std::string> calls_;
  std::vector<std::string> pushes_;
};

// The kill switch's block as the App sees it. The real block changes the machine's firewall,
// so App tests outside a namespace use this; the namespace tests run the real helper.
class FakeBlocker : public killswitch::Blocker {
 public:
  base::Status Arm(const base::Context&, const killswitch::ArmRequest& request) override {
    std::lock_guard lock(mu_);
    if (onArm) onArm();
    calls_.push_back("arm");
    if (failArm) return base::Error("kill switch helper not found");
    armed_ = true;
    last_ = request;
    return base::Ok();
  }
  base::Status Disarm(const base::Context&) override {
    std::lock_guard lock(mu_);
    calls_.push_back("disarm");
    armed_ = false;
    return base::Ok();
  }
  base::Result<bool> Armed(const base::Context&) override {
    std::lock_guard lock(mu_);
    return armed_;
  }
  bool armed() {
    std::lock_guard lock(mu_);
    return armed_;
  }
  void setArmed(bool on) {
    std::lock_guard lock(mu_);
    armed_ = on;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  killswitch::ArmRequest last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  // Runs inside Arm (what the machine looks like at that moment).
  std::function<void()> onArm;
  std::atomic<bool> failArm{false};

 private:
  std::mutex mu_;
  bool armed_ = false;
  std::vector<std::string> calls_;
  killswitch::ArmRequest last_;
};

// Trojan share links for `count` distinct nodes on `server`; the names number them.
inline std::vector<std::string> TrojanLinks(int count, const std::string& server = "127.0.0.1",
                                            int port = 8443,
                                            const std::string& password = "node-secret") {
  std::vector<std::string> links;
  for (int i = 0; i < count; ++i) {
    links.push_back("trojan://" + password + "@" + server + ":" + std::to_string(port) +
                    "?sni=localhost#node-" + std::to_string(i));
  }
  return links;
}

// A panel scenario with one user whose subscription lists `links`.
inline std::string Scenario(const std::vector<std::string>& links,
                            nlohmann::json faults = nullptr) {
  nlohmann::json user = {{"email", kEmail},
                         {"password", kPassword},
                         {"token", kToken},
                         {"subscription",
                          {{"plan", {{"name", "标准"}}},
                           {"u", 1024},
                           {"d", 2048},
                           {"transfer_enable", 1073741824},
                           {"expired_at", 4102444800LL}}},
                         {"content", links}};
  nlohmann::json s = {
      {"users", nlohmann::json::array({user})},
      {"plans", nlohmann::json::array({{{"id", 1}, {"name", "标准"}, {"month_price", 1500}}})}};
  if (!faults.is_null()) s["faults"] = std::move(faults);
  return s.dump();
}

// Processes whose command line mentions `needle` (our sandbox's runtime folder): the cores
// this test started, whichever core executable it used.
inline int CountProcessesMentioning(const std::string& needle) {
  return static_cast<int>(testing::FindProcesses([&](const std::filesystem::path& proc) {
                            // Zombies have an empty command line and are not running.
                            const std::string cmd = testing::ProcFile(proc / "cmdline");
                            if (cmd.find(" run") == std::string::npos &&
                                cmd.find(std::string("\0run\0", 5)) == std::string::npos)
                              return false;
                            return cmd.find(needle) != std::string::npos;
                          }).size());
}

class AppTest : public testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    pki = testing::MakeTestPKI(root() / "pki", "app");
  }
  void TearDown() override {
    app.reset();  // stops the core before the servers go
    panel.reset();
    check.reset();
  }

  // Starts the panel double over HTTPS with the scenario.
  void StartPanel(const std::string& scenario) {
    auto p = paneldouble::PanelDouble::New(scenario);
    ASSERT_TRUE(p.ok()) << p.error().text();
    panel = std::move(*p);
    auto st =
        panel->Start({.cert_file = pki.server_cert.string(), .key_file = pki.server_key.string()});
    ASSERT_TRUE(st.ok()) << st.error().text();
  }

  // Starts the check site over HTTPS on loopback.
  void StartCheck() {
    auto c = rig::CheckServer::Start({.tls = rig::CertPair{pki.server_cert, pki.server_key}});
    ASSERT_TRUE(c.ok()) << c.error().text();
    check = std::move(*c);
  }

  std::filesystem::path runtimeDir() const { return root() / "data" / "runtime"; }

  // Options for an App on `core` with runtime files in the sandbox; the admin answer and the
  // DNS flush go through the fixture, which counts every flush.
  Options MakeOptions(const std::string& core) {
    Options o;
    o.deployment.api_base_url = panel ? panel->base_url() : "https://127.0.0.1:9";
    o.deployment.connectivity_url =
        check ? check->Url("/generate_204") : "https://127.0.0.1:9/generate_204";
    o.deployment.ca_file = pki.ca_cert.string();
    o.secrets = std::shared_ptr<auth::SecretStore>();
    o.corePath = core;
    o.configPath = (runtimeDir() / "config.json").string();
    auto env = std::make_shared<testing::FakeRunnerEnvironment>();
    env->admin = [this] { return admin.load(); };
    env->flush = [this](const base::Context&) {
      ++flushes;
      return runner::FlushOutcome{
          flushFails ? "flush refused" : "",
          flushFails ? base::Status(base::Error("exit status 1")) : base::Ok()};
    };
    o.runnerEnvironment = std::move(env);
    o.killSwitch = blocker;
    return o;
  }

  void MakeApp(const std::string& core) { app = NewApp(MakeOptions(core)); }

  // Signs in and returns the node ids of the home snapshot.
  std::vector<std::string> SignInAndListNodes() {
    auto s = app->Login(kEmail, kPassword);
    EXPECT_TRUE(s.ok()) << s.error().text();
    auto snap = app->GetHomeSnapshot();
    EXPECT_TRUE(snap.ok());
    std::vector<std::string> ids;
    if (snap.ok()) {
      for (const auto& n : snap->Subscribe.Nodes) ids.push_back(n.ID);
    }
    return ids;
  }

  // Cores of this test that are alive.
  int RunningCores() { return CountProcessesMentioning(runtimeDir().string()); }

  testing::TestPKI pki;
  std::unique_ptr<paneldouble::PanelDouble> panel;
  std::unique_ptr<rig::CheckServer> check;
  std::unique_ptr<App> app;
  std::atomic<bool> admin{true};
  std::atomic<int> flushes{0};
  std::atomic<bool> flushFails{false};
  std::shared_ptr<FakeBlocker> blocker = std::make_shared<FakeBlocker>();
};

}  // namespace zantrivola::app
