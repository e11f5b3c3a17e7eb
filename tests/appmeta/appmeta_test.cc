/*
 * Checks the product metadata: the product record as JSON for the build's platform, the two
 * columns of platform texts, and how deployment settings are layered. Deployment settings start
 * from the defaults; a deployment.json under the sandbox root overrides them, and environment
 * variables, read through an injected lookup, override both. A file that fails to decode is
 * reported by ApplyDeploymentFile and ignored as a whole by LoadDeployment. Each deployment case
 * writes its own file into the sandbox before loading.
 */
#include <gtest/gtest.h>

#include <map>

#include "appmeta/deployment.h"
#include "appmeta/meta.h"
#include "appmeta/platform_texts.h"
#include "support/sandbox.h"

namespace zantrivola::appmeta {
namespace {

// The two expected records differ only in channel and package name, chosen at compile time by
// _WIN32.
TEST(InfoTest, ProductRecord) {
#ifdef _WIN32
  EXPECT_EQ(
      base::DumpCompact(ToJSON(Current())),
      R"({"name":"zantrivola VPN","shortName":"zantrivola","channel":"Windows Beta","version":"0.1.0-beta",)"
      R"("packageName":"zantrivola-windows-beta-v0.1.0"})");
#else
  EXPECT_EQ(
      base::DumpCompact(ToJSON(Current())),
      R"({"name":"zantrivola VPN","shortName":"zantrivola","channel":"Linux Beta","version":"0.1.0-beta",)"
      R"("packageName":"zantrivola-linux-beta-v0.1.0"})");
#endif
}

// The Windows build says the product's own words, unchanged.
TEST(PlatformTextsTest, WindowsColumnKeepsTheProductTexts) {
  const PlatformTexts& w = kWindowsTexts;
  EXPECT_EQ(w.needAdmin, "TUN 模式需要以管理员身份运行，请关闭客户端后右键以管理员身份运行。");
  EXPECT_EQ(w.coreMissing, "核心文件缺失，请确认 core\\sing-box.exe 存在，或重新解压完整测试包。");
  EXPECT_EQ(w.browserMissing, "未找到 Microsoft Edge，请安装 Edge 后重试");
  EXPECT_EQ(w.clientLabel, "Windows Client");
  EXPECT_EQ(w.channelNotice, "当前为 Windows Beta 测试版");
  EXPECT_EQ(w.pageNeedAdmin, "请右键以管理员身份运行 zantrivola VPN。");
  EXPECT_EQ(w.pageAdminNotice, "请右键以管理员身份运行 zantrivola VPN，才能开启 TUN 全局接管。");
  EXPECT_EQ(w.pageCoreMissing,
            "核心文件缺失，请重新解压完整测试包，确认 core\\sing-box.exe 存在。");
}

// The Linux build names no Windows remedy or path, and keeps the words the message tables
// match on, so each sentence still picks its own row.
TEST(PlatformTextsTest, LinuxColumnSaysLinuxFactsAndKeepsTheKeywords) {
  const PlatformTexts& l = kLinuxTexts;
  // Every Linux text is searched for the Windows-only remedies and paths; the backslash catches
  // Windows path separators.
  const std::string_view all[] = {l.channel,         l.packageName,    l.needAdmin,
                                  l.coreMissing,     l.browserMissing, l.browserStartFailed,
                                  l.clientLabel,     l.channelNotice,  l.pageNeedAdmin,
                                  l.pageAdminNotice, l.pageCoreMissing};
  for (std::string_view text : all) {
    for (std::string_view windowsOnly : {"右键", "解压", ".exe", "\\", "Windows", "windows"}) {
      EXPECT_EQ(text.find(windowsOnly), std::string_view::npos) << text;
    }
  }
  for (std::string_view admin : {l.needAdmin, l.pageNeedAdmin, l.pageAdminNotice}) {
    EXPECT_NE(admin.find("管理员"), std::string_view::npos) << admin;
  }
  // Both core sentences must keep the keyword and name the Linux install path of the core.
  for (std::string_view core : {l.coreMissing, l.pageCoreMissing}) {
    EXPECT_NE(core.find("核心文件"), std::string_view::npos) << core;
    EXPECT_NE(core.find("/usr/lib/zantrivola/core/sing-box"), std::string_view::npos) << core;
  }
  // Ties the column's own match keyword to the sentence it has to find, so changing one without
  // the other fails here.
  EXPECT_NE(l.coreMissing.find(l.coreFileKeyword), std::string_view::npos);
#ifndef _WIN32
  // The page texts are checked as JSON only on a non-Windows build, where they come from the Linux
  // column.
  EXPECT_EQ(
      base::DumpCompact(PageTextsJSON()),
      R"({"clientLabel":"Linux Client","channel":"Linux Beta","channelNotice":"当前为 Linux Beta 测试版",)"
      R"("needAdmin":"请使用管理员组（sudo）中的账户运行 zantrivola VPN；本地代理现在即可在设置页使用。",)"
      R"("adminNotice":"请使用管理员组（sudo）中的账户运行 zantrivola VPN，才能开启 TUN 全局接管；本地代理现在即可在设置页使用。",)"
      R"("coreMissing":"核心文件缺失，请重新安装 zantrivola 软件包，确认 /usr/lib/zantrivola/core/sing-box 存在。"})");
#endif
}

class DeploymentTest : public testing::SandboxTest {
 protected:
  // Builds a lookup over a fixed map, captured by value so it outlives the call; a name absent
  // from the map yields nullopt, as an unset variable would.
  EnvLookup Env(std::map<std::string, std::string> vars) {
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST_F(DeploymentTest, DefaultsThenFileThenEnvironment) {
  // With no file and an empty environment every value is the default, including the eleven direct
  // domain suffixes.
  Deployment d = LoadDeployment(root(), Env({}));
  EXPECT_EQ(d.api_base_url, DefaultDeployment().api_base_url);
  EXPECT_TRUE(d.connectivity_url.ends_with("/generate_204"));
  EXPECT_EQ(DeployedDirectDomainSuffixes(d),
            (std::vector<std::string>{"cn", "baidu.com", "bilibili.com", "douyin.com", "jd.com",
                                      "qq.com", "taobao.com", "tmall.com", "weibo.com",
                                      "weixin.qq.com", "zhihu.com"}));

  // The file sets ten rule domains, the last one written "J.test"; a later check shows it is
  // lowercased.
  testing::WriteFile(
      root() / "deployment.json",
      R"({"apiBaseUrl":"https://panel.example.test/","websiteUrl":"https://site.example.test",
      "ruleDirectDomains":["a.test","b.test","c.test","d.test","e.test","f.test","g.test","h.test","i.test","J.test"],
      "caFile":"ca.pem"})");
  // The website URL is trimmed of surrounding spaces before use; an invalid URL or an empty value
  // is skipped, so the file or default value stays.
  d = LoadDeployment(root(), Env({{"ZANTRIVOLA_WEBSITE_URL", " http://127.0.0.1:8080 "},
                                  {"ZANTRIVOLA_CONNECTIVITY_URL", "not a url"},
                                  {"ZANTRIVOLA_TEST_PAGE_URL", ""}}));
  EXPECT_EQ(d.api_base_url, "https://panel.example.test");  // from the file, trailing slash dropped
  EXPECT_EQ(d.website_url, "http://127.0.0.1:8080");        // the environment wins
  EXPECT_EQ(d.connectivity_url, DefaultDeployment().connectivity_url);  // invalid value ignored
  EXPECT_EQ(d.test_page_url, DefaultDeployment().test_page_url);        // blank value ignored
  EXPECT_EQ(d.rule_direct_domains.back(), "j.test");
  // A relative caFile is joined to the root directory, while an absolute one from the environment,
  // below, is kept as given.
  EXPECT_EQ(d.ca_file, (root() / "ca.pem").string());

  // The same file is still read here; the environment's API URL beats the file's and loses its
  // trailing slash.
  d = LoadDeployment(root(), Env({{"ZANTRIVOLA_API_BASE_URL", "http://127.0.0.1:9/"},
                                  {"ZANTRIVOLA_CA_FILE", "/x/ca.pem"}}));
  EXPECT_EQ(d.api_base_url, "http://127.0.0.1:9");
  EXPECT_EQ(d.ca_file, "/x/ca.pem");
}

TEST_F(DeploymentTest, BadFileIsReportedAndIgnored) {
  struct Case {
    std::string content, error;
  };
  // Each case fails a different check: syntax, top-level type, a member name differing only in
  // case, URL scheme, URL type, list length, and a domain starting with a dot.
  const std::vector<Case> cases = {
      {"{", "decode deployment settings: not valid JSON"},
      {"[]", "decode deployment settings: not a JSON object"},
      {R"({"apiBaseURL":"https://x.test"})",
       "decode deployment settings: unknown member \"apiBaseURL\""},
      {R"({"apiBaseUrl":"ftp://x.test"})",
       "decode deployment settings: \"apiBaseUrl\" must be an absolute http(s) URL"},
      {R"({"panelWebUrl":42})",
       "decode deployment settings: \"panelWebUrl\" must be an absolute http(s) URL"},
      {R"({"ruleDirectDomains":["a.test"]})",
       "decode deployment settings: \"ruleDirectDomains\" must be a list of ten domains"},
      {R"({"ruleDirectDomains":["a.test","b","c","d","e","f","g","h","i",".j"]})",
       "decode deployment settings: \"ruleDirectDomains\" holds an invalid domain"},
  };
  for (const auto& c : cases) {
    testing::WriteFile(root() / "deployment.json", c.content);
    // The defaults are the base, so the error text depends on the file alone and not on the
    // environment.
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
