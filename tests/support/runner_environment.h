// A runner environment whose answers a test sets: administrator or not, what the DNS flush
// returns, the time. Unset answers are the real machine's.
#pragma once

#include <functional>
#include <memory>

#include "runner/runner.h"

namespace zantrivola::testing {

class FakeRunnerEnvironment final : public runner::Environment {
 public:
  std::function<bool()> admin = [] { return true; };
  std::function<runner::FlushOutcome(const base::Context&)> flush;  // empty: the real flush
  std::function<std::chrono::system_clock::time_point()> now;       // empty: the real clock

  bool IsAdministrator(const std::string&) override { return admin(); }
  base::Result<std::string> ExecutablePath() override { return system_->ExecutablePath(); }
  runner::FlushOutcome FlushDNS(platform::Launcher& launcher, const base::Context& ctx) override {
    return flush ? flush(ctx) : system_->FlushDNS(launcher, ctx);
  }
  std::chrono::system_clock::time_point Now() override { return now ? now() : system_->Now(); }

 private:
  std::shared_ptr<runner::Environment> system_ = runner::SystemEnvironment();
};

}  // namespace zantrivola::testing
