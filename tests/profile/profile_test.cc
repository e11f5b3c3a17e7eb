#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "profile/profile.h"

namespace zantrivola::profile {
namespace {

struct LinkCase {
  std::string line;
  bool accepted;
  std::string protocol, server;
  int port;
  std::string name, remark;
};

// Test names show the line itself.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.line; }

class LinkTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkTest, ParsesLikeGoURL) {
  const LinkCase& c = GetParam();
  const ParsedLink got = ParseNodeLink(c.line);
  ASSERT_EQ(got.accepted, c.accepted) << c.line;
  if (!c.accepted) {
    EXPECT_EQ(got.node.ID, "");
    EXPECT_FALSE(got.node.RawExists);
    return;
  }
  EXPECT_EQ(got.node.Protocol, c.protocol);
  EXPECT_EQ(got.node.Server, c.server);
  EXPECT_EQ(got.node.Port, c.port);
  EXPECT_EQ(got.node.Name, c.name);
  EXPECT_EQ(got.node.Remark, c.remark);
  EXPECT_EQ(got.node.Section, SectionForProtocol(c.protocol));
  EXPECT_TRUE(got.node.RawExists);
  EXPECT_TRUE(got.node.Enabled);
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkTest,
    ::testing::Values(
        LinkCase{"trojan://pw@example.com:443#HK 01", true, "trojan", "example.com", 443, "HK 01",
                 ""},
        LinkCase{"  TROJAN://pw@Example.com:443?sni=s.example#a  ", true, "trojan", "Example.com",
                 443, "a", ""},
        // Raw UTF-8, spaces and percent-encoded UTF-8 in the fragment.
        LinkCase{"vless://id@1.2.3.4:8443#香港 节点", true, "vless", "1.2.3.4", 8443, "香港 节点",
                 ""},
        LinkCase{"vless://id@1.2.3.4:8443#%E9%A6%99%E6%B8%AF", true, "vless", "1.2.3.4", 8443,
                 "香港", ""},
        LinkCase{"hy2://pw@h:1#%20%20", true, "hy2", "h", 1, "", ""},
        LinkCase{"hy2://pw@h:1#", true, "hy2", "h", 1, "h", ""},
        // Name falls back to sni, peer, host, then the server; remark from remarks/remark.
        LinkCase{"trojan://pw@h:1?peer=p&sni=%20s%20", true, "trojan", "h", 1, "s", ""},
        LinkCase{"trojan://pw@h:1?sni=&peer=p&host=x", true, "trojan", "h", 1, "p", ""},
        LinkCase{"trojan://pw@h:1?host=x+y&remarks=%20r1%20&remark=r2", true, "trojan", "h", 1,
                 "x y", "r1"},
        LinkCase{"trojan://pw@h:1?remarks=+&remark=r2", true, "trojan", "h", 1, "h", "r2"},
        LinkCase{"trojan://pw@h:1?remark=a;b&remark=c", true, "trojan", "h", 1, "h", "c"},
        LinkCase{"ss:///just-a-path", true, "ss", "", 0, "未命名节点", ""},
        // Ports: absent, empty, out of range, leading zeros.
        LinkCase{"trojan://pw@h", true, "trojan", "h", 0, "h", ""},
        LinkCase{"trojan://pw@h:", true, "trojan", "h", 0, "h", ""},
        LinkCase{"trojan://pw@h:70000", true, "trojan", "h", 0, "h", ""},
        LinkCase{"trojan://pw@h:99999999999999999999", true, "trojan", "h", 0, "h", ""},
        LinkCase{"trojan://pw@h:0080", true, "trojan", "h", 80, "h", ""},
        // Hysteria2 names its own default port, and its port may be a hopping list: the node
        // shows the port the document dials first. No other scheme gets either.
        LinkCase{"hysteria2://pw@h/?sni=s", true, "hysteria2", "h", 443, "s", ""},
        LinkCase{"HY2://pw@h", true, "hy2", "h", 443, "h", ""},
        LinkCase{"hysteria2://pw@h:5000-6000,443/?insecure=1#hop", true, "hysteria2", "h", 5000,
                 "hop", ""},
        LinkCase{"hy2://pw@[2001:db8::1]:443,8443#v6", true, "hy2", "2001:db8::1", 443, "v6", ""},
        LinkCase{"hy2://pw@h:1-2-3", true, "hy2", "h", 0, "h", ""},
        LinkCase{"trojan://pw@h:443,5000-6000", false}, LinkCase{"hy2://pw@h:44x3,5000", false},
        // IPv6 in brackets, with and without zone.
        LinkCase{"vless://id@[2001:db8::1]:443", true, "vless", "2001:db8::1", 443, "2001:db8::1",
                 ""},
        LinkCase{"vless://id@[fe80::1%25eth0]:443", true, "vless", "fe80::1%eth0", 443,
                 "fe80::1%eth0", ""},
        // Every non-empty scheme is accepted here.
        // A vmess link is shown by its encoded settings' name, server and port only: the
        // encoded text holds the user's id and is never a name or server.
        LinkCase{"vmess://abc", true, "vmess", "", 0, "未命名节点", ""},
        // The URL form names its server and port as every other link does.
        LinkCase{"vmess://abc@h:1#C", true, "vmess", "h", 1, "C", ""},
        LinkCase{"vmess://44efe52b-e143-46b5-a9e7-aadbfd77eb9c@qv2ray.net:6939?type=ws&"
                 "security=tls&host=qv2ray.net&path=%2Fsomewhere#VMessWebSocketTLS",
                 true, "vmess", "qv2ray.net", 6939, "VMessWebSocketTLS", ""},
        LinkCase{"vmess://9f3c2a10-5b7e-4c1d-8e2f-6a4b3c2d1e0f@[2001:db8::1]:8443?sni=s", true,
                 "vmess", "2001:db8::1", 8443, "s", ""},
        // Xboard/V2Board: Base64 of json_encode'd settings (escaped slashes and non-ASCII).
        // {"v":"2","ps":"\u65e5\u672c 02","add":"vm.example.net","port":"443",
        //  "id":"9f3c2a10-5b7e-4c1d-8e2f-6a4b3c2d1e0f","path":"\/ws"}
        LinkCase{
            "vmess://"
            "eyJ2IjoiMiIsInBzIjoiXHU2NWU1XHU2NzJjIDAyIiwiYWRkIjoidm0uZXhhbXBsZS5uZXQiLCJwb3J0Ij"
            "oiNDQzIiwiaWQiOiI5ZjNjMmExMC01YjdlLTRjMWQtOGUyZi02YTRiM2MyZDFlMGYiLCJwYXRoIjoiXC93"
            "cyJ9",
            true, "vmess", "vm.example.net", 443, "日本 02", ""},
        LinkCase{"VMESS://eyJhZGQiOiJbMjAwMTpkYjg6OjFdIiwicG9ydCI6ODQ0M30", true, "vmess",
                 "2001:db8::1", 8443, "2001:db8::1", ""},
        LinkCase{"https://example.com/x", true, "https", "example.com", 0, "example.com", ""},
        // Settings encoded where the host would be (ssr, the old ss form) are not shown either.
        // "aes-256-gcm:secret@1.2.3.4:8388"
        LinkCase{"ss://YWVzLTI1Ni1nY206c2VjcmV0QDEuMi4zLjQ6ODM4OA==#SS 01", true, "ss", "", 0,
                 "SS 01", ""},
        // "1.2.3.4:8388:origin:aes-256-cfb:plain:cGFzcw/?remarks=eA"
        LinkCase{
            "ssr://MS4yLjMuNDo4Mzg4Om9yaWdpbjphZXMtMjU2LWNmYjpwbGFpbjpjR0Z6Y3cvP3JlbWFya3M9ZUE=",
            true, "ssr", "", 0, "未命名节点", ""},
        LinkCase{"ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#SIP002", true, "ss", "1.2.3.4", 8388,
                 "SIP002", ""},
        // Password with reserved characters and an escaped "@".
        LinkCase{"trojan://p%40ss:w$rd@h:1", true, "trojan", "h", 1, "h", ""},
        // Rejections.
        LinkCase{"", false}, LinkCase{"   ", false}, LinkCase{"# comment", false},
        LinkCase{"trojan:pw@h:1", false},  // no "://"
        LinkCase{"://h:1", false}, LinkCase{"1ss://h", false}, LinkCase{"a b://h", false},
        LinkCase{"trojan://pw@h:1#50%", false},   // lone "%"
        LinkCase{"trojan://pw@h:1#%zz", false},   // bad escape in the fragment
        LinkCase{"trojan://pw@h:1/a%2", false},   // bad escape in the path
        LinkCase{"trojan://pw@h:1#a\tb", false},  // control character
        LinkCase{"trojan://pw@h:1\x7f", false},   // DEL
        LinkCase{"trojan://pw@h:port", false},    // non-numeric port
        LinkCase{"trojan://pw@h:-1", false}, LinkCase{"trojan://pw@h h:1", false},  // space in host
        LinkCase{"trojan://pw@h%41:1", false},      // escaped ASCII in host
        LinkCase{"trojan://pw@[::1:1", false},      // missing "]"
        LinkCase{"trojan://pw@[::1]x:1", false},    // junk after "]"
        LinkCase{"trojan://pw@[not-ip]:1", false},  // brackets hold no IPv6
        LinkCase{"trojan://p w@h:1", false},        // space in user information
        LinkCase{"trojan://密码@h:1", false},       // non-ASCII user information
        LinkCase{"trojan://p%zz@h:1", false}));

// The ids are pinned as sha256sum prints them for the trimmed line: they name the node in
// settings.json and the page, so a changed hash or input would orphan every stored choice.
TEST(NodeID, IsFirstEightBytesOfSha256OfTrimmedLine) {
  const std::string link = "trojan://pw@h:1#a";
  const ParsedLink got = ParseNodeLink("  " + link + "\t");
  ASSERT_TRUE(got.accepted);
  EXPECT_EQ(got.node.ID, "b11d0ab94664cba2");
  EXPECT_EQ(got.node.RawLink(), link);
  EXPECT_EQ(ParseNodeLink("trojan://pw@h:1#b").node.ID, "dadf7fb4f3379650");
}

TEST(NodeRecord, PublicCopyAndJSONNeverCarryTheLink) {
  const ParsedLink got = ParseNodeLink("trojan://secretpw@h:1?remarks=r#n");
  ASSERT_TRUE(got.accepted);
  const Node pub = got.node.PublicCopy();
  EXPECT_EQ(pub.RawLink(), "");
  EXPECT_TRUE(pub.RawExists);
  EXPECT_EQ(pub.ID, got.node.ID);
  const std::string json = got.node.ToJSON().dump();
  EXPECT_EQ(json.find("secretpw"), std::string::npos);
  EXPECT_EQ(json,
            "{\"id\":\"" + got.node.ID +
                "\",\"name\":\"n\",\"protocol\":\"trojan\",\"server\":\"h\",\"port\":1,"
                "\"section\":\"稳定线路\",\"rawExists\":true,\"remark\":\"r\",\"enabled\":true}");
}

// The page orders sections with its own copy of the table's ranks (nodes.ts); this keeps the
// copy from drifting away from the table.
TEST(Section, PageRanksMatchTheProtocolTable) {
  std::ifstream in(FRONTEND_NODES_TS);
  std::stringstream page;
  page << in.rdbuf();
  ASSERT_FALSE(page.str().empty()) << FRONTEND_NODES_TS;
  for (const Protocol& p : Protocols()) {
    EXPECT_NE(page.str().find(std::string(p.section) + ": " + std::to_string(p.rank) + ","),
              std::string::npos)
        << p.name;
  }
  EXPECT_NE(
      page.str().find(std::string(kOtherSection) + ": " + std::to_string(kOtherSectionRank) + ","),
      std::string::npos);
  EXPECT_NE(page.str().find("OTHER_SECTION = '" + std::string(kOtherSection) + "'"),
            std::string::npos);
}

TEST(Section, ByLowerCasedProtocol) {
  EXPECT_EQ(SectionForProtocol("hysteria2"), "游戏线路");
  EXPECT_EQ(SectionForProtocol("HY2"), "游戏线路");
  EXPECT_EQ(SectionForProtocol("vless"), "安全线路");
  EXPECT_EQ(SectionForProtocol("Trojan"), "稳定线路");
  EXPECT_EQ(SectionForProtocol("vmess"), "其他线路");
  EXPECT_EQ(SectionForProtocol(""), "其他线路");
}

const char* const kLines[] = {"trojan://pw@a.example:443#A",
                              "vless://id@b.example:8443?security=tls#B",
                              "hysteria2://pw@c.example:10000#C"};

std::vector<std::string> IDsAndNames(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.ID + " " + n.Name);
  return out;
}

std::string Wrap76(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i += 76) out += s.substr(i, 76) + "\n";
  return out;
}

std::string ToURLAlphabet(std::string s, bool keepPadding) {
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  if (!keepPadding) s.erase(s.find_last_not_of('=') + 1);
  return s;
}

TEST(Content, PlainAndBase64FormsGiveTheSameNodes) {
  const std::string plain =
      std::string(kLines[0]) + "\r\n\r\n" + kLines[1] + "\r\n" + kLines[2] + "\n";
  const auto want = IDsAndNames(ParseSubscriptionContent(plain));
  EXPECT_EQ(want, (std::vector<std::string>{"ddb21b585c3cb43b A", "9f6925151d4ab89f B",
                                            "78b3d6f120b4c017 C"}));

  // Padding only shows when the length is not a multiple of three; make sure both occur.
  for (const std::string& text : {plain, plain + "?", plain + "?!"}) {
    const std::string std64 = base::EncodeBase64(text);
    std::string unpadded = std64;
    unpadded.erase(unpadded.find_last_not_of('=') + 1);
    const std::string forms[] = {Wrap76(std64), "  " + unpadded + "\r\n",
                                 ToURLAlphabet(std64, true), ToURLAlphabet(std64, false)};
    for (const auto& form : forms) {
      auto got = IDsAndNames(ParseSubscriptionContent(form));
      EXPECT_EQ(got, want) << form;
    }
  }
}

// Bodies made by other encoders (the shell's base64 and basenc) of kLines and a fourth line
// whose UTF-8 name brings "+" and "/": "==" padding, 76-column lines ended by CRLF, and the URL
// alphabet with and without padding.
TEST(Content, BodiesFromOtherEncoders) {
  const std::vector<std::string> want = {"ddb21b585c3cb43b A", "9f6925151d4ab89f B",
                                         "78b3d6f120b4c017 C", "1da8690e0c5b9ad1 香港·东京"};
  const char* const bodies[] = {
      // base64 -w 76, then CRLF line ends
      "dHJvamFuOi8vcHdAYS5leGFtcGxlOjQ0MyNBDQp2bGVzczovL2lkQGIuZXhhbXBsZTo4NDQzP3Nl\r\n"
      "Y3VyaXR5PXRscyNCDQpoeXN0ZXJpYTI6Ly9wd0BjLmV4YW1wbGU6MTAwMDAjQw0KdHJvamFuOi8v\r\n"
      "cHdAZC5leGFtcGxlOjQ0MyPpppnmuK/Ct+S4nOS6rA==\r\n",
      // basenc --base64url -w 0
      "dHJvamFuOi8vcHdAYS5leGFtcGxlOjQ0MyNBDQp2bGVzczovL2lkQGIuZXhhbXBsZTo4NDQzP3NlY3VyaXR5PXRs"
      "cyNCDQpoeXN0ZXJpYTI6Ly9wd0BjLmV4YW1wbGU6MTAwMDAjQw0KdHJvamFuOi8vcHdAZC5leGFtcGxlOjQ0MyPp"
      "ppnmuK_Ct-S4nOS6rA==",
      // the same without its padding
      "dHJvamFuOi8vcHdAYS5leGFtcGxlOjQ0MyNBDQp2bGVzczovL2lkQGIuZXhhbXBsZTo4NDQzP3NlY3VyaXR5PXRs"
      "cyNCDQpoeXN0ZXJpYTI6Ly9wd0BjLmV4YW1wbGU6MTAwMDAjQw0KdHJvamFuOi8vcHdAZC5leGFtcGxlOjQ0MyPp"
      "ppnmuK_Ct-S4nOS6rA",
  };
  for (const char* body : bodies)
    EXPECT_EQ(IDsAndNames(ParseSubscriptionContent(body)), want) << body;
}

TEST(Content, EdgeCases) {
  // "://" anywhere means plain text, even when most of it is Base64.
  const std::string b64 = base::EncodeBase64(kLines[0]);
  EXPECT_EQ(ParseSubscriptionContent(b64 + "\n" + kLines[1]).size(), 1u);
  // Base64 of text without links, or of invalid UTF-8, gives nothing.
  EXPECT_TRUE(ParseSubscriptionContent(base::EncodeBase64("hello world")).empty());
  EXPECT_TRUE(ParseSubscriptionContent(base::EncodeBase64("trojan://h\xff\xfe")).empty());
  EXPECT_TRUE(ParseSubscriptionContent("").empty());
  EXPECT_TRUE(ParseSubscriptionContent(" \r\n\t ").empty());
  EXPECT_TRUE(ParseSubscriptionContent("!!!not base64!!!").empty());
  // Comment and status lines are skipped; duplicates are kept with equal ids.
  const auto nodes = ParseSubscriptionContent(std::string("STATUS=ok\n") + kLines[0] +
                                              "\n# note\r" + kLines[0] + "\rvless://x@[::1#bad");
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].ID, nodes[1].ID);
  EXPECT_EQ(decodeSubscriptionContent("  x  "), "x");
}

TEST(Content, GarbageNeverCrashes) {
  std::string garbage(4 << 20, '\0');
  uint32_t x = 12345;
  for (char& c : garbage) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  // Not Base64, and without a "://" no line of it can be a link: nothing, and no crash.
  ASSERT_EQ(garbage.find("://"), std::string::npos);
  EXPECT_TRUE(ParseSubscriptionContent(garbage).empty());
  std::string many;
  for (int i = 0; i < 1000000; ++i) many += i % 2 ? "\xff\xfe not a link\r\n" : "://\n";
  many += "x://h:99999999999999999999999";
  const auto nodes = ParseSubscriptionContent(many);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].Port, 0);
}

TEST(Port, ParsePort) {
  EXPECT_EQ(parsePort("443"), 443);
  EXPECT_EQ(parsePort("65535"), 65535);
  EXPECT_EQ(parsePort("65536"), 0);
  EXPECT_EQ(parsePort(""), 0);
  EXPECT_EQ(parsePort("8a"), 0);
  EXPECT_EQ(parsePort("-1"), 0);
}

}  // namespace
}  // namespace zantrivola::profile
