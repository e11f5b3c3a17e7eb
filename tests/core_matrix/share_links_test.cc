// Share-link shapes collected from public sources (share_links.json, each with its source) run
// the way a user's subscription does: the CLI's `nodes` lists them, its `config` writes each
// node's document, and the real core's `check` accepts every document written. A link the core
// cannot serve lists as a node all the same, and `config` answers its one sentence instead.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json.h"
#include "rig/core.h"
#include "rig/process.h"
#include "support/sandbox.h"

namespace zantrivola {
namespace {

using base::JSON;

JSON LoadCases() {
  std::ifstream in(SHARE_LINKS_FILE);
  std::stringstream text;
  text << in.rdbuf();
  return JSON::parse(text.str())["cases"];
}

class ShareLinkShapes : public testing::SandboxTest {
 protected:
  rig::CommandResult Cli(const std::vector<std::string>& args) {
    std::vector<std::string> argv{CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = rig::RunCommand(argv, root(),
                             base::Context::Background().WithTimeout(std::chrono::seconds(20)));
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : rig::CommandResult{};
  }
};

TEST_F(ShareLinkShapes, ListAsNodesAndBuildWhatTheCoreAcceptsOrSayWhyNot) {
  ASSERT_FALSE(rig::CorePath().empty()) << "the build found no proxy core (ZANTRIVOLA_CORE_BIN)";
  const JSON cases = LoadCases();
  ASSERT_GE(cases.size(), 25u);
  std::string content;
  for (const auto& c : cases) content += c["link"].get<std::string>() + "\n";
  const auto file = root() / "subscription.txt";
  testing::WriteFile(file, content);

  const auto listed = Cli({"nodes", file.string()});
  ASSERT_EQ(listed.exit_code, 0) << listed.output;
  const JSON nodes = JSON::parse(listed.output);
  // Every line lists, the refused ones too, in order.
  ASSERT_EQ(nodes.size(), cases.size()) << listed.output;

  for (size_t i = 0; i < cases.size(); ++i) {
    const JSON& c = cases[i];
    SCOPED_TRACE(c["link"].get<std::string>() + "\n  from " + c["source"].get<std::string>());
    const std::string id = nodes[i]["id"];
    const auto config = Cli({"config", "--node", id, file.string()});
    if (c.contains("refused")) {
      EXPECT_NE(config.exit_code, 0);
      EXPECT_EQ(config.output, c["refused"].get<std::string>() + "\n");
      continue;
    }
    ASSERT_EQ(config.exit_code, 0) << config.output;
    const JSON document = JSON::parse(config.output);
    EXPECT_EQ(document["outbounds"][0], c["outbound"]) << document["outbounds"][0].dump();

    const auto written = root() / ("config-" + std::to_string(i) + ".json");
    testing::WriteFile(written, config.output);
    auto checked = rig::CheckDocument(
        written, base::Context::Background().WithTimeout(std::chrono::seconds(20)));
    ASSERT_TRUE(checked.ok()) << checked.error().text();
    EXPECT_EQ(checked->exit_code, 0) << checked->output;
  }
}

}  // namespace
}  // namespace zantrivola
