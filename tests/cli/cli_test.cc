// Runs the real zantrivola-cli binary as a child process.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "support/sandbox.h"

// Lets posix_spawn hand this process's environment to the child.
extern char** environ;

namespace zantrivola {
namespace {

// status stays -1 when the spawn failed or the child did not exit normally.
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
    // The same three files in the test's folder are reused on every call. stdin is rewritten, and
    // the output files are truncated when opened.
    const auto in = root() / "stdin", out = root() / "stdout", err = root() / "stderr";
    testing::WriteFile(in, input);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child gets these files as fds 0, 1 and 2 before exec. Using files instead of pipes means
    // large output cannot block the child, and it is read only after exit.
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // argv[0] is the executable path. The const_cast suits posix_spawn's char* array, and the
    // strings outlive the call.
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    Outcome run;
    // posix_spawn returns an error number rather than setting errno, so any nonzero rc is a failed
    // spawn.
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    // The actions are freed before the failure branch, so they are freed on both paths.
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "spawn failed: " << rc;
      return run;
    }
    int wstatus = 0;
    // Blocks until this child exits, so both output files are complete when read.
    waitpid(pid, &wstatus, 0);
    // A child ended by a signal reports -1.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    run.out = testing::ReadFile(out);
    run.err = testing::ReadFile(err);
    return run;
  }

  testing::TempDir dir_;
  // The links of the golden documents (tests/singbox/golden), so that what the CLI prints
  // is held against files written down once, not against the code it runs.
  const std::string content_ =
      "trojan://pw@127.0.0.1:443?sni=example.com&allowInsecure=1#A\r\n"
      "# a comment line\r\n"
      "vless://uuid-1@[2001:db8::1]:8443?security=reality&"
      "pbk=fU2A1f-IbG6yGF6kNIcwwtBAmYsu5Twd2xEXmdxsq1w&sid=ab&sni=www.example.com&"
      "flow=xtls-rprx-vision&type=ws&path=%2Fws&host=cdn.example.com#B\n"
      "vmess://whatever#C\n";
  // The ids as `printf %s LINE | sha256sum` begins.
  const std::string trojan_ = "5a11554f16c5624e", vless_ = "7323c0278ab547f6",
                    vmess_ = "b4100962cfd19cd6";
  // The public records `nodes` prints for content_, one line.
  const std::string nodes_ =
      "[{\"id\":\"5a11554f16c5624e\",\"name\":\"A\",\"protocol\":\"trojan\",\"server\":"
      "\"127.0.0.1\",\"port\":443,\"section\":\"稳定线路\",\"rawExists\":true,\"remark\":\"\","
      "\"enabled\":true},"
      "{\"id\":\"7323c0278ab547f6\",\"name\":\"B\",\"protocol\":\"vless\",\"server\":"
      "\"2001:db8::1\",\"port\":8443,\"section\":\"安全线路\",\"rawExists\":true,\"remark\":\"\","
      "\"enabled\":true},"
      "{\"id\":\"b4100962cfd19cd6\",\"name\":\"C\",\"protocol\":\"vmess\",\"server\":\"\","
      "\"port\":0,\"section\":\"其他线路\",\"rawExists\":true,\"remark\":\"\",\"enabled\":true}]\n";
};

std::string Golden(const std::string& name) {
  std::string text = testing::ReadFile(std::filesystem::path(GOLDEN_DIR) / name);
  // Strips one final newline, because config output carries none and is compared byte for byte.
  if (!text.empty() && text.back() == '\n') text.pop_back();  // the document ends no line
  return text;
}

TEST_F(CLITest, NodesPrintsPublicRecordsFromFileOrStdin) {
  // content_ as `base64 -w 76` writes it, with CRLF line ends.
  const auto file = root() / "sub.txt";
  testing::WriteFile(
      file,
      "dHJvamFuOi8vcHdAMTI3LjAuMC4xOjQ0Mz9zbmk9ZXhhbXBsZS5jb20mYWxsb3dJbnNlY3VyZT0x\r\n"
      "I0ENCiMgYSBjb21tZW50IGxpbmUNCnZsZXNzOi8vdXVpZC0xQFsyMDAxOmRiODo6MV06ODQ0Mz9z\r\n"
      "ZWN1cml0eT1yZWFsaXR5JnBiaz1mVTJBMWYtSWJHNnlHRjZrTkljd3d0QkFtWXN1NVR3ZDJ4RVht\r\n"
      "ZHhzcTF3JnNpZD1hYiZzbmk9d3d3LmV4YW1wbGUuY29tJmZsb3c9eHRscy1ycHJ4LXZpc2lvbiZ0\r\n"
      "eXBlPXdzJnBhdGg9JTJGd3MmaG9zdD1jZG4uZXhhbXBsZS5jb20jQgp2bWVzczovL3doYXRldmVy\r\n"
      "I0MK\r\n");
  // The same nodes must come from implicit stdin, from "-", and from the base64 file, which the
  // CLI decodes.
  for (const Outcome& r :
       {Cli({"nodes"}, content_), Cli({"nodes", "-"}, content_), Cli({"nodes", file.string()})}) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, nodes_);
  }
  // Input with no links still succeeds and prints an empty array plus a newline.
  EXPECT_EQ(Cli({"nodes"}, "no links here").out, "[]\n");
}

TEST_F(CLITest, DraftAndConfigFollowTheOptions) {
  using base::JSON;
  // The TUN document in global mode: the rule-mode golden without its two direct rules.
  JSON tunGlobal = JSON::parse(Golden("tun_rule_trojan.json"));
  auto& rules = tunGlobal["route"]["rules"];
  // Removing rules[4] and rules[5] leaves the first four, the global-mode routing.
  ASSERT_EQ(rules.size(), 6u);
  rules.erase(rules.begin() + 4, rules.end());

  struct Case {
    std::vector<std::string> options;
    std::string node;
    const char* mode;  // the draft's mode and proxy mode
    const char* proxyMode;
    std::string document;
  };
  // Mode values are matched without regard to case and accept the --opt=value form. The empty
  // document in the last case means the comparison against tunGlobal.
  const Case cases[] = {
      {{}, vless_, "local_proxy", "global", Golden("local_proxy_vless_reality_ws.json")},
      // A local proxy runs globally whatever the proxy mode says.
      {{"--proxy-mode", "rule"},
       vless_,
       "local_proxy",
       "global",
       Golden("local_proxy_vless_reality_ws.json")},
      {{"--mode", "tun", "--proxy-mode", "Rule"},
       trojan_,
       "tun",
       "rule",
       Golden("tun_rule_trojan.json")},
      {{"--mode=TUN", "--proxy-mode=global"}, trojan_, "tun", "global", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"draft", "--node", c.node};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // Prints the argument list with any failure from this loop pass.
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome draft = Cli(args, content_);
    EXPECT_EQ(draft.status, 0) << draft.err;
    EXPECT_EQ(draft.err, "");
    // The draft is printed as one JSON line ending in a newline, unlike config.
    ASSERT_TRUE(draft.out.ends_with("\n"));
    const JSON got = JSON::parse(draft.out);
    const bool tun = std::string(c.mode) == "tun";
    EXPECT_EQ(got["generated"], true);
    EXPECT_EQ(got["message"],
              tun ? "sing-box TUN 配置草稿已生成，尚未连接" : "sing-box 配置草稿已生成，尚未连接");
    // Indexes nodes_ by its order: trojan first, vless second.
    EXPECT_EQ(got["node"], JSON::parse(nodes_)[c.node == trojan_ ? 0 : 1]);
    EXPECT_EQ(got["outboundType"], c.node == trojan_ ? "trojan" : "vless");
    EXPECT_EQ(got["inboundTypes"], tun ? JSON({"tun"}) : JSON({"mixed", "socks", "http"}));
    EXPECT_EQ(got["tunEnabled"], tun);
    EXPECT_EQ(got["mode"], c.mode);
    EXPECT_EQ(got["proxyMode"], c.proxyMode);
    // "uuid-1" occurs only inside the vless link, so its absence shows the draft does not echo the
    // raw link.
    EXPECT_EQ(draft.out.find("uuid-1"), std::string::npos);  // the link stays inside

    // The same arguments with only the subcommand swapped.
    args[0] = "config";
    const Outcome config = Cli(args, content_);
    EXPECT_EQ(config.status, 0) << config.err;
    if (c.document.empty()) {
      // Compared as parsed JSON, so formatting need not match.
      EXPECT_EQ(JSON::parse(config.out), tunGlobal);
    } else {
      EXPECT_EQ(config.out, c.document);  // byte for byte, no newline added
    }
  }
}

// The command line reads deployment.json beside its executable, as the app does: rule mode
// sends the deployment's domains direct, and a malformed file falls back to the defaults.
TEST_F(CLITest, ConfigHonoursTheDeploymentsRuleDomains) {
  // A copy in its own folder lets deployment.json sit beside the executable without touching the
  // build output.
  const auto dir = root() / "installed";
  std::filesystem::create_directories(dir);
  const auto exe = dir / "zantrivola-cli";
  std::filesystem::copy_file(CLI_PATH, exe);
  const std::vector<std::string> args{"config", "--node",       trojan_, "--mode",
                                      "tun",    "--proxy-mode", "rule"};
  const std::string suffixes = R"(["a.example", "b.example", "c.example", "d.example",
      "e.example", "f.example", "g.example", "h.example", "i.example", "J.Example"])";

  const std::string defaults = Golden("tun_rule_trojan.json");
  base::JSON deployed = base::JSON::parse(defaults);
  // The expected rule keeps "cn" first and adds the ten suffixes lowercased, so "J.Example"
  // becomes "j.example".
  deployed["route"]["rules"][4]["domain_suffix"] = {
      "cn",        "a.example", "b.example", "c.example", "d.example", "e.example",
      "f.example", "g.example", "h.example", "i.example", "j.example"};

  struct Case {
    const char* file;  // deployment.json's text; null for no file
    bool deployed;     // the deployment's domains, else the defaults (the golden document)
    bool logged;
  };
  const std::string good = "{\"ruleDirectDomains\": " + suffixes + "}";
  // No file gives the defaults silently. The good file gives the deployed rules. A one-domain list
  // is not used: the defaults are kept and a notice goes to stderr.
  const Case cases[] = {
      {nullptr, false, false},
      {good.c_str(), true, false},
      {"{\"ruleDirectDomains\": [\"only.one\"]}", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "no file");
    // Without an error_code argument, remove returns false for a missing file, and throws only on
    // a real error.
    std::filesystem::remove(dir / "deployment.json");
    if (c.file) testing::WriteFile(dir / "deployment.json", c.file);
    const Outcome r = Cli(args, content_, exe.string());
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.deployed) {
      EXPECT_EQ(base::JSON::parse(r.out), deployed) << r.out;
    } else {
      EXPECT_EQ(r.out, defaults);
    }
    // The notice appears exactly when the case expects it.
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
  // Status 1 is a runtime failure, and status 2 a usage error. The read failure has status 1 but
  // no final newline, because system error text follows, so it is matched by prefix.
  const Case cases[] = {
      {{"draft", "--node", "ffffffffffffffff"}, 1, "未找到选中的节点，请刷新订阅后重试\n"},
      {{"config", "--node", " "}, 1, "请选择一个节点\n"},
      {{"config", "--node", vmess_}, 1, "暂不支持生成 vmess 配置草稿\n"},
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
    // Failures print nothing on stdout.
    EXPECT_EQ(r.out, "");
    if (c.status == 1 && c.err.back() == '\n') {
      EXPECT_EQ(r.err, c.err);
    } else {
      // rfind with position 0 succeeds only when r.err starts with c.err.
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    }
  }
}

}  // namespace
}  // namespace zantrivola
