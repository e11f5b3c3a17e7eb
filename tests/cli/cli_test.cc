// Runs the real zantrivola-cli binary as a child process.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appmeta/deployment.h"
#include "base/encoding.h"
#include "profile/profile.h"
#include "singbox/config.h"
#include "support/sandbox.h"

extern char** environ;

namespace zantrivola {
namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

class CLITest : public ::testing::Test {
 protected:
  const std::filesystem::path& root() const { return dir_.path(); }

  // Runs the CLI (the built one, or a copy at `exe`) with `args`, feeding `input` on stdin.
  Outcome Cli(const std::vector<std::string>& args, const std::string& input = "",
              const std::string& exe = CLI_PATH) {
    const auto in = root() / "stdin", out = root() / "stdout", err = root() / "stderr";
    testing::WriteFile(in, input);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    Outcome run;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "spawn failed: " << rc;
      return run;
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    run.out = testing::ReadFile(out);
    run.err = testing::ReadFile(err);
    return run;
  }

  testing::TempDir dir_;
  const std::string content_ =
      "trojan://secretpw@127.0.0.1:443?sni=example.com#东京 01\r\n"
      "# a comment line\r\n"
      "vless://uuid-secret@[2001:db8::1]:8443?security=tls&type=grpc&serviceName=g#B\n"
      "vmess://whatever#C\n";
  const std::vector<profile::Node> nodes_ = profile::ParseSubscriptionContent(content_);
};

TEST_F(CLITest, NodesPrintsPublicRecordsFromFileOrStdin) {
  base::OrderedJSON want = base::OrderedJSON::array();
  for (const auto& n : nodes_) want.push_back(n.PublicCopy().ToJSON());
  const std::string expected = want.dump() + "\n";
  ASSERT_EQ(nodes_.size(), 3u);

  const auto file = root() / "sub.txt";
  testing::WriteFile(file, base::EncodeBase64(content_));
  for (const Outcome& r :
       {Cli({"nodes"}, content_), Cli({"nodes", "-"}, content_), Cli({"nodes", file.string()})}) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.out.find("secretpw"), std::string::npos);
  }
  EXPECT_EQ(Cli({"nodes"}, "no links here").out, "[]\n");
}

TEST_F(CLITest, DraftAndConfigMatchTheGenerator) {
  struct Case {
    std::vector<std::string> options;
    std::string mode, proxyMode;  // what the generator is given
  };
  const Case cases[] = {
      {{}, "local_proxy", "global"},
      {{"--mode", "tun", "--proxy-mode", "Rule"}, "tun", "Rule"},
      {{"--mode=TUN", "--proxy-mode=global"}, "TUN", "global"},
  };
  for (const auto& c : cases) {
    for (size_t i = 0; i < 2; ++i) {
      auto want =
          singbox::GenerateDraftWithModeAndProxyMode(nodes_, nodes_[i].ID, c.mode, c.proxyMode);
      ASSERT_TRUE(want.ok());
      std::vector<std::string> args{"draft", "--node", nodes_[i].ID};
      args.insert(args.end(), c.options.begin(), c.options.end());
      const Outcome draft = Cli(args, content_);
      EXPECT_EQ(draft.status, 0) << draft.err;
      EXPECT_EQ(draft.out, want->ToJSON().dump() + "\n");
      EXPECT_EQ(draft.err, "");

      args[0] = "config";
      const Outcome config = Cli(args, content_);
      EXPECT_EQ(config.status, 0) << config.err;
      EXPECT_EQ(config.out, want->ConfigJSON());  // byte for byte, no newline added
    }
  }
}

// The command line reads deployment.json beside its executable, as the app does: rule mode
// sends the deployment's domains direct, and a malformed file falls back to the defaults.
TEST_F(CLITest, ConfigHonoursTheDeploymentsRuleDomains) {
  const auto dir = root() / "installed";
  std::filesystem::create_directories(dir);
  const auto exe = dir / "zantrivola-cli";
  std::filesystem::copy_file(CLI_PATH, exe);
  const std::vector<std::string> args{"config", "--node",       nodes_[0].ID, "--mode",
                                      "tun",    "--proxy-mode", "rule"};
  const std::string suffixes = R"(["a.example", "b.example", "c.example", "d.example",
      "e.example", "f.example", "g.example", "h.example", "i.example", "J.Example"])";

  appmeta::Deployment custom = appmeta::DefaultDeployment();
  custom.rule_direct_domains = {"a.example", "b.example", "c.example", "d.example", "e.example",
                                "f.example", "g.example", "h.example", "i.example", "j.example"};
  const auto withDeployment = singbox::GenerateDraftWithModeAndProxyMode(
      nodes_, nodes_[0].ID, "tun", "rule", singbox::configOptionsFor(custom));
  const auto withDefaults =
      singbox::GenerateDraftWithModeAndProxyMode(nodes_, nodes_[0].ID, "tun", "rule");
  ASSERT_TRUE(withDeployment.ok() && withDefaults.ok());
  ASSERT_NE(withDeployment->ConfigJSON(), withDefaults->ConfigJSON());

  struct Case {
    const char* file;  // deployment.json's text; null for no file
    const std::string* want;
    bool logged;
  };
  const std::string& deployed = withDeployment->ConfigJSON();
  const std::string& defaults = withDefaults->ConfigJSON();
  const std::string good = "{\"ruleDirectDomains\": " + suffixes + "}";
  const Case cases[] = {
      {nullptr, &defaults, false},
      {good.c_str(), &deployed, false},
      {"{\"ruleDirectDomains\": [\"only.one\"]}", &defaults, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "no file");
    std::filesystem::remove(dir / "deployment.json");
    if (c.file) testing::WriteFile(dir / "deployment.json", c.file);
    const Outcome r = Cli(args, content_, exe.string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, *c.want);
    EXPECT_EQ(r.err.find("using the built-in deployment settings") != std::string::npos, c.logged)
        << r.err;
  }
}

TEST_F(CLITest, FailuresAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // exact stderr for failures; a prefix for usage errors
  };
  const Case cases[] = {
      {{"draft", "--node", "ffffffffffffffff"}, 1, "未找到选中的节点，请刷新订阅后重试\n"},
      {{"config", "--node", " "}, 1, "请选择一个节点\n"},
      {{"config", "--node", nodes_[2].ID}, 1, "暂不支持生成 vmess 配置草稿\n"},
      {{"nodes", (root() / "missing").string()}, 1, "read subscription file: "},
      {{}, 2, "zantrivola-cli: missing subcommand"},
      {{"connect-all"}, 2, "zantrivola-cli: unknown subcommand connect-all"},
      {{"draft"}, 2, "zantrivola-cli: --node is required"},
      {{"config", "--node"}, 2, "zantrivola-cli: option --node needs a value"},
      {{"draft", "--node", "x", "--colour", "red"}, 2, "zantrivola-cli: unknown option --colour"},
      {{"nodes", "a", "b"}, 2, "zantrivola-cli: more than one FILE"},
  };
  for (const auto& c : cases) {
    const Outcome r = Cli(c.args, content_);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    if (c.status == 1 && c.err.back() == '\n') {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    }
  }
}

}  // namespace
}  // namespace zantrivola
