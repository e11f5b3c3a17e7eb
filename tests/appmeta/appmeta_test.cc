#include <gtest/gtest.h>

#include <map>

#include "appmeta/deployment.h"
#include "appmeta/meta.h"
#include "support/sandbox.h"

namespace zantrivola::appmeta {
namespace {

TEST(InfoTest, ProductRecord) {
  EXPECT_EQ(base::DumpCompact(ToJSON(Current())),
            R"({"name":"zantrivola VPN","shortName":"zantrivola","channel":"Windows Beta","version":"0.1.0-beta",)"
            R"("packageName":"zantrivola-windows-beta-v0.1.0"})");
}

class DeploymentTest : public testing::SandboxTest {
 protected:
  EnvLookup Env(std::map<std::string, std::string> vars) {
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST_F(DeploymentTest, DefaultsThenFileThenEnvironment) {
  Deployment d = LoadDeployment(root(), Env({}));
  EXPECT_EQ(d.api_base_url, DefaultDeployment().api_base_url);
  EXPECT_TRUE(d.connectivity_url.ends_with("/generate_204"));
  EXPECT_EQ(RuleModeDirectDomainSuffixes(d),
            (std::vector<std::string>{"cn", "baidu.com", "bilibili.com", "douyin.com", "jd.com", "qq.com", "taobao.com",
                                      "tmall.com", "weibo.com", "weixin.qq.com", "zhihu.com"}));

  testing::WriteFile(root() / "deployment.json", R"({"apiBaseUrl":"https://panel.example.test/","websiteUrl":"https://site.example.test",
      "ruleDirectDomains":["a.test","b.test","c.test","d.test","e.test","f.test","g.test","h.test","i.test","J.test"],
      "caFile":"ca.pem"})");
  d = LoadDeployment(root(), Env({{"ZANTRIVOLA_WEBSITE_URL", " http://127.0.0.1:8080 "},
                                  {"ZANTRIVOLA_CONNECTIVITY_URL", "not a url"},
                                  {"ZANTRIVOLA_TEST_PAGE_URL", ""}}));
  EXPECT_EQ(d.api_base_url, "https://panel.example.test");  // from the file, trailing slash dropped
  EXPECT_EQ(d.website_url, "http://127.0.0.1:8080");        // the environment wins
  EXPECT_EQ(d.connectivity_url, DefaultDeployment().connectivity_url);  // invalid value ignored
  EXPECT_EQ(d.test_page_url, DefaultDeployment().test_page_url);        // blank value ignored
  EXPECT_EQ(d.rule_direct_domains.back(), "j.test");
  EXPECT_EQ(d.ca_file, (root() / "ca.pem").string());

  d = LoadDeployment(root(), Env({{"ZANTRIVOLA_API_BASE_URL", "http://127.0.0.1:9/"}, {"ZANTRIVOLA_CA_FILE", "/x/ca.pem"}}));
  EXPECT_EQ(d.api_base_url, "http://127.0.0.1:9");
  EXPECT_EQ(d.ca_file, "/x/ca.pem");
}

TEST_F(DeploymentTest, BadFileIsReportedAndIgnored) {
  struct Case {
    std::string content, error;
  };
  const std::vector<Case> cases = {
      {"{", "decode deployment settings: not valid JSON"},
      {"[]", "decode deployment settings: not a JSON object"},
      {R"({"apiBaseURL":"https://x.test"})", "decode deployment settings: unknown member \"apiBaseURL\""},
      {R"({"apiBaseUrl":"ftp://x.test"})", "decode deployment settings: \"apiBaseUrl\" must be an absolute http(s) URL"},
      {R"({"panelWebUrl":42})", "decode deployment settings: \"panelWebUrl\" must be an absolute http(s) URL"},
      {R"({"ruleDirectDomains":["a.test"]})", "decode deployment settings: \"ruleDirectDomains\" must be a list of ten domains"},
      {R"({"ruleDirectDomains":["a.test","b","c","d","e","f","g","h","i",".j"]})",
       "decode deployment settings: \"ruleDirectDomains\" holds an invalid domain"},
  };
  for (const auto& c : cases) {
    testing::WriteFile(root() / "deployment.json", c.content);
    auto r = ApplyDeploymentFile(root() / "deployment.json", DefaultDeployment());
    ASSERT_FALSE(r.ok()) << c.content;
    EXPECT_EQ(r.error().text(), c.error);
    // The whole file is ignored, even members before the fault.
    EXPECT_EQ(LoadDeployment(root(), Env({})).api_base_url, DefaultDeployment().api_base_url);
  }
  EXPECT_FALSE(ExecutableDir().empty());
}

}  // namespace
}  // namespace zantrivola::appmeta
