// Shared fixture for runner tests: a sandboxed data folder, stand-in cores written as shell
// scripts, and drafts carrying a document.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/process.h"
#include "rig/netns.h"
#include "rig/process.h"
#include "runner/runner.h"
#include "support/runner_environment.h"
#include "support/sandbox.h"

namespace zantrivola::runner {

using namespace std::chrono_literals;

// A node whose share link holds a secret; the runner must never let it out.
inline profile::Node SecretNode() {
  profile::Node n;
  n.ID = "0123456789abcdef";
  n.Name = "Tokyo 1";
  n.Protocol = "trojan";
  n.Server = "127.0.0.1";
  n.Port = 443;
  n.RawExists = true;
  n.Enabled = true;
  n.raw = "trojan://s3cret-pass@127.0.0.1:443#Tokyo";
  return n;
}

inline singbox::Draft MakeDraft(const std::string& document,
                                const std::string& mode = "local_proxy") {
  singbox::Draft d;
  d.Generated = true;
  d.Node = SecretNode().PublicCopy();
  d.Mode = mode;
  d.setConfigJSON(document);
  return d;
}

// A core that passes its check and then runs until killed.
inline const char* kRunForever =
    "if [ \"$1\" = check ]; then exit 0; fi\n"
    "echo \"starting with $3\"\n"
    "exec sleep 1000\n";

class RunnerTest : public zantrivola::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    bin = root() / "bin";
    std::filesystem::create_directories(bin);
  }

  // What `ip -n <client namespace> <args>` prints, or "(failed)".
  std::string IpInClient(const rig::NetnsPair& ns, const std::string& args) {
    auto r = rig::RunCommand({"sh", "-c", "ip -n " + ns.client() + " " + args}, root(),
                             base::Context::Background().WithTimeout(std::chrono::seconds(10)));
    return r.ok() ? r->output : std::string("(failed)");
  }

  // Writes an executable shell script core with `body` and returns its path.
  std::string Core(const std::string& body, const std::string& name = "sing-box") {
    auto path = bin / name;
    zantrivola::testing::WriteFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  // A runner over `core` with its runtime folder in the sandbox; administrator by default.
  std::unique_ptr<Runner> MakeRunner(const std::string& core, RunnerOptions options = {}) {
    return NewRunnerWithPaths(core, (runtime() / "config.json").string(), std::move(options), env);
  }

  std::filesystem::path runtime() const { return root() / "data" / "runtime"; }

  static bool Alive(int pid) { return platform::IdentifyProcess(pid).has_value(); }

  std::filesystem::path bin;
  // The environment of every runner MakeRunner makes; administrator unless a test says not.
  std::shared_ptr<zantrivola::testing::FakeRunnerEnvironment> env =
      std::make_shared<zantrivola::testing::FakeRunnerEnvironment>();
  base::Context bg = base::Context::Background();
};

}  // namespace zantrivola::runner
