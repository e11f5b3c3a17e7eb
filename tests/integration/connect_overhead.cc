// Measures the program's own share of one Connect: the whole call minus the panel's answers
// (the two requests, timed alone with the same client), the core's check (the core-stub's
// check process, timed alone), the fixed 500 ms wait and the connectivity test (its reported
// duration). Prints the medians over the runs in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/context.h"
#include "panel_double.h"
#include "rig/check_server.h"
#include "rig/core.h"
#include "rig/process.h"
#include "support/runner_environment.h"
#include "support/test_ca.h"

using namespace zantrivola;
using Clock = std::chrono::steady_clock;

namespace {

// Converts a steady-clock duration to fractional milliseconds, so sub-millisecond steps still show
// in the figures.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the samples by value, so sorting leaves the caller's vector alone; with an even count it
// returns the upper middle value (four samples give index 2), and an empty set gives 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // The run count comes from the first argument; a non-numeric argument makes atoi return 0, so
  // both loops are skipped and every median prints 0.
  const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  // A folder named after this process's id keeps two benchmark runs at once from sharing files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("zantrivola-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Set before the app is built, so the app's configuration is read from and written to the
  // scratch folder.
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  auto pki = testing::MakeTestPKI(dir / "pki", "bench");

  const std::string link = "trojan://bench-secret@127.0.0.1:8443?sni=localhost#bench";
  nlohmann::json user = {{"email", "b@example.com"},
                         {"password", "pw"},
                         {"token", "tok-bench"},
                         {"subscription", {{"plan", {{"name", "标准"}}}}},
                         {"content", {link}}};
  auto panel = paneldouble::PanelDouble::New(nlohmann::json{{"users", {user}}}.dump()).value();
  if (auto st = panel->Start(
          {.cert_file = pki.server_cert.string(), .key_file = pki.server_key.string()});
      !st.ok()) {
    std::fprintf(stderr, "panel: %s\n", st.error().text().c_str());
    return 1;
  }
  auto check =
      rig::CheckServer::Start({.tls = rig::CertPair{pki.server_cert, pki.server_key}}).value();

  app::Options o;
  o.deployment.api_base_url = panel->base_url();
  o.deployment.connectivity_url = check->Url("/generate_204");
  o.deployment.ca_file = pki.ca_cert.string();
  o.secrets = std::shared_ptr<auth::SecretStore>();
  o.corePath = rig::CoreStubPath();
  o.configPath = (dir / "runtime" / "config.json").string();
  auto env = std::make_shared<testing::FakeRunnerEnvironment>();
  // The fake environment's flush returns a default outcome at once.
  env->flush = [](const base::Context&) { return runner::FlushOutcome{}; };
  o.runnerEnvironment = std::move(env);
  auto a = app::NewApp(o);
  if (!a->Login("b@example.com", "pw").ok()) return 1;
  // at(0) throws when the login brought no nodes, which ends the program before any timing.
  const std::string id = a->GetHomeSnapshot()->Subscribe.Nodes.at(0).ID;

  // The panel's share: the subscription request and the content download, as Connect makes them.
  api::ClientOptions co;
  // The separate client trusts the same test CA and carries the same token, so its two requests
  // reach the panel the way Connect's do.
  co.extra_ca_file = pki.ca_cert.string();
  auto client = api::NewClient(panel->base_url(), co);
  client->SetToken("tok-bench");

  std::vector<double> total, own, panelMs, checkMs, testMs;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto r = a->Connect(id);
    auto t1 = Clock::now();
    // A run counts only if Connect succeeded and recorded a test, because the test's DurationMS is
    // subtracted below; otherwise the benchmark stops with 1.
    if (!r.error.ok() || !r.record.Test) {
      std::fprintf(stderr, "connect failed: %s\n",
                   r.error.ok() ? "no test" : r.error.error().text().c_str());
      return 1;
    }
    (void)a->Disconnect();

    auto p0 = Clock::now();
    std::string payload;
    (void)client->GetJSON(base::Context::Background(), "/api/v1/user/getSubscribe", &payload);
    // value() yields an empty URL when the payload lacks subscribe_url.
    const std::string url = nlohmann::json::parse(payload).value("subscribe_url", std::string());
    (void)client->GetRawURL(base::Context::Background(), url);
    auto p1 = Clock::now();

    auto c0 = Clock::now();
    (void)rig::RunCommand({rig::CoreStubPath(), "check", "-c", o.configPath}, dir,
                          base::Context::Background());
    auto c1 = Clock::now();

    const double t = Ms(t1 - t0), p = Ms(p1 - p0), c = Ms(c1 - c0),
                 d = double(r.record.Test->DurationMS);
    total.push_back(t);
    panelMs.push_back(p);
    checkMs.push_back(c);
    testMs.push_back(d);
    // Own share = total − 500 − panel − check − test; for example 900 − 500 − 120 − 80 − 60 = 140
    // ms.
    own.push_back(t - 500.0 - p - c - d);
  }
  // The local steps alone, without any wait: status reads, environment check, session file,
  // draft and document for the fetched nodes.
  const auto nodes = a->GetHomeSnapshot()->Subscribe.Nodes;
  std::vector<double> local;
  for (int i = 0; i < runs; ++i) {
    auto l0 = Clock::now();
    (void)a->ConnectionStatus();
    (void)a->TunEnvironmentStatus();
    (void)a->CurrentSession();
    (void)a->GetProxyMode();
    (void)singbox::GenerateDraftWithModeAndProxyMode(nodes, id, "tun", "global");
    (void)a->ConnectionStatus();
    (void)a->ConnectionStatus();
    local.push_back(Ms(Clock::now() - l0));
  }
  std::printf("local steps of one connect (median): %.2f ms\n", Median(local));
  std::printf(
      "runs %d (medians, ms): connect %.1f; panel %.1f; core check %.1f; wait 500; test %.1f; own "
      "share %.1f\n",
      runs, Median(total), Median(panelMs), Median(checkMs), Median(testMs), Median(own));
  // The app is destroyed before its scratch folder is deleted.
  a.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
