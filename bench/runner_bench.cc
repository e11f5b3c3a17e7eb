// The status calls the page polls every 3 s while signed in, with the core idle and with a
// core running (a child that just sleeps stands in for it).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "runner/runner.h"

namespace {
using zantrivola::runner::Runner;
using zantrivola::singbox::Draft;

// The real machine, except that TUN may start (so the polled records describe a running core).
class AdminEnvironment final : public zantrivola::runner::Environment {
 public:
  bool IsAdministrator(const std::string&) override { return true; }
  zantrivola::base::Result<std::string> ExecutablePath() override {
    return system_->ExecutablePath();
  }
  zantrivola::runner::FlushOutcome FlushDNS(zantrivola::platform::Launcher& launcher,
                                            const zantrivola::base::Context& ctx) override {
    return system_->FlushDNS(launcher, ctx);
  }
  std::chrono::system_clock::time_point Now() override { return system_->Now(); }

 private:
  std::shared_ptr<zantrivola::runner::Environment> system_ =
      zantrivola::runner::SystemEnvironment();
};

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<Runner> runner;

  explicit Fixture(bool running) {
    char tmpl[] = "/tmp/zantrivola-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto core = dir / "sing-box";
    std::ofstream(core) << "#!/bin/sh\n[ \"$1\" = check ] && exit 0\nexec sleep 1000\n";
    ::chmod(core.c_str(), 0755);
    runner = zantrivola::runner::NewRunnerWithPaths(
        core.string(), (dir / "runtime" / "config.json").string(), {},
        running ? std::make_shared<AdminEnvironment>() : nullptr);
    if (running) {
      Draft d;
      d.setConfigJSON("{}");
      (void)runner->StartTun(zantrivola::base::Context::Background(), d);
    }
  }
  ~Fixture() {
    (void)runner->StopAll(zantrivola::base::Context::Background());
    runner.reset();
    std::filesystem::remove_all(dir);
  }
};

// One poll round: the four records the page asks for, serialised as the bridge would.
void BM_PollRound(benchmark::State& state) {
  Fixture f(state.range(0) != 0);
  for (auto _ : state) {
    auto a = f.runner->Status().ToJSON().dump();
    auto b = f.runner->TunEnvironmentStatus().ToJSON().dump();
    auto c = f.runner->TunStatus().ToJSON().dump();
    auto d = f.runner->ConnectionStatus().ToJSON().dump();
    benchmark::DoNotOptimize(a.size() + b.size() + c.size() + d.size());
  }
}
BENCHMARK(BM_PollRound)->Arg(0)->Arg(1)->ArgName("running")->Unit(benchmark::kMicrosecond);

void BM_ConnectionStatus(benchmark::State& state) {
  Fixture f(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(f.runner->ConnectionStatus().ToJSON().dump());
}
BENCHMARK(BM_ConnectionStatus)->Arg(0)->Arg(1)->ArgName("running")->Unit(benchmark::kMicrosecond);

}  // namespace
