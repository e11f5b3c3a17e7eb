/*
 * Tests the sing-box configuration draft builder. Subscription text is parsed into nodes, one node
 * is picked by ID, and GenerateDraftWithModeAndProxyMode turns it into a Draft. The Draft's
 * ConfigJSON text is compared byte for byte with golden files read from GOLDEN_DIR, and its public
 * fields and JSON record are checked. Further tests cover how mode and proxy mode strings are
 * normalised, which route rules each combination yields, how marshalConfig escapes strings, and
 * the error text for each failed lookup or unsupported node. The tests index the parsed nodes as 0
 * trojan, 1 vless, 2 vmess.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "profile/profile.h"
#include "singbox/config.h"

namespace zantrivola::singbox {
namespace {

using base::JSON;

// The file is read in binary so line endings pass unchanged. A missing file gives an empty string,
// which then fails the comparison rather than the read.
std::string Golden(const std::string& name) {
  std::ifstream in(std::string(GOLDEN_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // Only one trailing newline is dropped. A file ending "}\n" compares as "}", while one ending
  // "}\n\n" would keep a newline and fail.
  if (!text.empty() && text.back() == '\n')
    text.pop_back();  // the file ends a line; the document does not
  return text;
}

// Node 0 skips certificate checks and names an SNI; the TUN golden is built from it.
const char* const kTrojan = "trojan://pw@127.0.0.1:443?sni=example.com&allowInsecure=1#A";
// Node 1 combines a bracketed IPv6 host, Reality, a flow and a WebSocket transport with a
// percent-encoded path, so the local proxy golden covers all of them at once.
const char* const kVless =
    "vless://"
    "uuid-1@[2001:db8::1]:8443?security=reality&pbk=fU2A1f-IbG6yGF6kNIcwwtBAmYsu5Twd2xEXmdxsq1w&"
    "sid=ab&sni=www.example.com"
    "&flow=xtls-rprx-vision&type=ws&path=%2Fws&host=cdn.example.com#B";

// The vmess line still parses into a node but cannot be drafted, which the failure tests rely on.
std::vector<profile::Node> Nodes() {
  return profile::ParseSubscriptionContent(std::string(kTrojan) + "\n" + kVless + "\n" +
                                           "vmess://abc@h:1#C\n");
}

TEST(Document, MatchesGoldenFilesByteForByte) {
  const auto nodes = Nodes();
  ASSERT_EQ(nodes.size(), 3u);
  auto tun = GenerateDraftWithModeAndProxyMode(nodes, nodes[0].ID, "tun", "rule");
  ASSERT_TRUE(tun.ok()) << tun.error().text();
  EXPECT_EQ(tun->ConfigJSON(), Golden("tun_rule_trojan.json"));

  // A local proxy ignores "rule": the document equals the global one.
  for (const char* proxyMode : {"rule", "global"}) {
    // Both proxy modes must yield the same bytes and report "global".
    auto local = GenerateDraftWithModeAndProxyMode(nodes, nodes[1].ID, "local_proxy", proxyMode);
    ASSERT_TRUE(local.ok()) << local.error().text();
    EXPECT_EQ(local->ConfigJSON(), Golden("local_proxy_vless_reality_ws.json"));
    EXPECT_EQ(local->ProxyMode, "global");
  }
}

TEST(Document, TunGlobalHasOnlyTheFourBaseRules) {
  const auto nodes = Nodes();
  auto global = GenerateDraftWithModeAndProxyMode(nodes, nodes[0].ID, "tun", "global");
  ASSERT_TRUE(global.ok());
  // The expected global document is the rule golden cut to its first four route rules. Equality
  // shows that the two modes differ only in the last two rules.
  JSON doc = JSON::parse(global->ConfigJSON());
  JSON rule = JSON::parse(Golden("tun_rule_trojan.json"));
  ASSERT_EQ(rule["route"]["rules"].size(), 6u);
  auto& rules = rule["route"]["rules"];
  rules.erase(rules.begin() + 4, rules.end());
  EXPECT_EQ(doc, rule);
}

TEST(Document, DirectDomainsAreADeploymentSetting) {
  ConfigOptions options;
  // The default options carry eleven direct domain suffixes; replacing them changes only rule 4.
  EXPECT_EQ(options.directDomainSuffixes.size(), 11u);
  options.directDomainSuffixes = {"cn", "example.cn"};
  // Both arguments are trimmed and case-folded, so " TUN" with "Rule " picks the six-rule layout.
  // Rule 5 keeps its nine CIDRs whatever the options hold.
  const JSON rules = routeRulesForMode(" TUN", "Rule ", options);
  ASSERT_EQ(rules.size(), 6u);
  EXPECT_EQ(rules[4]["domain_suffix"], JSON({"cn", "example.cn"}));
  EXPECT_EQ(rules[5]["ip_cidr"].size(), 9u);
  EXPECT_EQ(routeRulesForMode("local_proxy", "rule", options), JSON::array());
}

TEST(Document, StringsAreEscapedLikeGo) {
  const JSON doc = {{"a", "p&<>\"\\\x01\b\f\n\r\t\x7f"},
                    {"b", "\xff\xe2\x80\xa8z"},
                    {"c", JSON::object()},
                    {"d", JSON::array()}};
  EXPECT_EQ(marshalConfig(doc),
            "{\n  \"a\": \"p\\u0026\\u003c\\u003e\\\"\\\\\\u0001\\b\\f\\n\\r\\t\x7f\",\n"
            "  \"b\": \"\\ufffd\\u2028z\",\n  \"c\": {},\n  \"d\": []\n}");
}

struct ModeCase {
  std::string mode, proxyMode;
  std::string wantMode, wantProxyMode;
};

// Failing parameters print as mode/proxyMode instead of raw bytes.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.mode << "/" << c.proxyMode; }

class ModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeTest, NormalisesModes) {
  const ModeCase& c = GetParam();
  const auto nodes = Nodes();
  auto draft = GenerateDraftWithModeAndProxyMode(nodes, nodes[0].ID, c.mode, c.proxyMode);
  ASSERT_TRUE(draft.ok());
  const bool tun = c.wantMode == "tun";
  EXPECT_EQ(draft->Mode, c.wantMode);
  EXPECT_EQ(draft->ProxyMode, c.wantProxyMode);
  EXPECT_EQ(draft->TUNEnabled, tun);
  const std::vector<std::string> inbounds =
      tun ? std::vector<std::string>{"tun"} : std::vector<std::string>{"mixed", "socks", "http"};
  EXPECT_EQ(draft->InboundTypes, inbounds);
  EXPECT_EQ(draft->Message,
            tun ? "sing-box TUN 配置草稿已生成，尚未连接" : "sing-box 配置草稿已生成，尚未连接");
  const JSON doc = JSON::parse(draft->ConfigJSON());
  // The expected count is 0 rules for a local proxy, 6 for TUN with rule, and 4 for TUN with
  // global.
  EXPECT_EQ(doc["route"]["rules"].size(), !tun ? 0u : c.wantProxyMode == "rule" ? 6u : 4u);
}

// Only "tun" after trimming and case folding selects TUN, and only "rule" selects rule mode.
// "tun1", "local" and "" fall back to local_proxy, and "rules" and "" fall back to global.
INSTANTIATE_TEST_SUITE_P(Modes, ModeTest,
                         ::testing::Values(ModeCase{"TUN ", " Rule", "tun", "rule"},
                                           ModeCase{"tun", "rules", "tun", "global"},
                                           ModeCase{"tun", "", "tun", "global"},
                                           ModeCase{"", "rule", "local_proxy", "global"},
                                           ModeCase{"tun1", "rule", "local_proxy", "global"},
                                           ModeCase{"local", "global", "local_proxy", "global"}));

TEST(Draft, PublicFieldsAndRecord) {
  auto nodes = Nodes();
  nodes[1].Enabled = false;  // neither Enabled nor RawExists is consulted
  nodes[1].Protocol = " VLESS ";
  // The requested ID is trimmed before lookup, and the node's protocol is trimmed and lowercased
  // into the draft.
  auto draft = GenerateDraftWithModeAndProxyMode(nodes, "  " + nodes[1].ID + "\t", "tun", "rule");
  ASSERT_TRUE(draft.ok()) << draft.error().text();
  EXPECT_TRUE(draft->Generated);
  EXPECT_EQ(draft->Protocol, "vless");
  EXPECT_EQ(draft->OutboundType, "vless");
  // The draft's node keeps no raw link, and the record leaks neither the UUID nor the link scheme.
  EXPECT_EQ(draft->Node.RawLink(), "");
  EXPECT_EQ(draft->Node.ID, nodes[1].ID);
  const std::string record = draft->ToJSON().dump();
  EXPECT_EQ(record.find("uuid-1"), std::string::npos);
  EXPECT_EQ(record.find("vless://"), std::string::npos);
  EXPECT_EQ(record.rfind("{\"generated\":true,\"message\":", 0), 0u);

  // ConfigJSON hands out copies.
  std::string copy = draft->ConfigJSON();
  // Changing the returned string leaves the draft's text intact; a default Draft has no text.
  copy.assign("x");
  EXPECT_NE(draft->ConfigJSON(), "x");
  EXPECT_EQ(Draft{}.ConfigJSON(), "");
}

TEST(Draft, FirstOfDuplicateIDsWins) {
  auto nodes = Nodes();
  profile::Node twin = nodes[2];  // the vmess node under the trojan node's id
  twin.ID = nodes[0].ID;
  // With the twin first, lookup by the shared ID meets the vmess twin before the trojan node. The
  // draft fails with the vmess error instead of building trojan.
  nodes.insert(nodes.begin(), twin);
  auto draft = GenerateDraftWithModeAndProxyMode(nodes, nodes[1].ID, "tun", "global");
  ASSERT_FALSE(draft.ok());
  EXPECT_EQ(draft.error().text(), "暂不支持生成 vmess 配置草稿");
}

TEST(Draft, Failures) {
  auto nodes = Nodes();
  profile::Node blank = nodes[0];
  blank.ID = "blankblankblank0";
  // A node whose link is only whitespace fails the blank-link check.
  blank.raw = "   ";
  nodes.push_back(blank);
  std::string upper = nodes[0].ID;
  // The uppercased ID is not found, so IDs compare case-sensitively.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::pair<std::string, std::string> cases[] = {
      {" \t", "请选择一个节点"},
      {"0000000000000000", "未找到选中的节点，请刷新订阅后重试"},
      {upper, "未找到选中的节点，请刷新订阅后重试"},
      {"blankblankblank0", "节点缺少后端内部链接，无法生成配置草稿"},
      {nodes[2].ID, "暂不支持生成 vmess 配置草稿"},
  };
  // The cases follow the checks in order: blank ID, an ID no node has, case mismatch, blank link,
  // then unsupported protocol.
  for (const auto& [id, text] : cases) {
    auto draft = GenerateDraftWithModeAndProxyMode(nodes, id, "tun", "global");
    ASSERT_FALSE(draft.ok()) << id;
    EXPECT_EQ(draft.error().text(), text);
  }
}

}  // namespace
}  // namespace zantrivola::singbox
