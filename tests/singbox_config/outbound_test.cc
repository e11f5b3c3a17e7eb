/*
 * Table-driven checks of buildOutbound, which turns a node's protocol field and share link into
 * one proxy outbound as JSON or into an error text. Each OutboundCase row goes through the single
 * parameterised test, which compares parsed JSON for success rows and the exact error text for
 * error rows. The suites cover trojan, rules shared by every protocol, VLESS and hysteria2. A
 * plain test at the end calls the helpers splitCSV, boolQuery and firstQuery directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "profile/url.h"
#include "singbox/outbound.h"

namespace zantrivola::singbox {
namespace {

// One table row. When isError is false, want is parsed as JSON and compared as a whole; when it is
// true, want must equal the error text exactly.
struct OutboundCase {
  std::string protocol;
  std::string link;
  std::string want;  // the outbound as JSON, or the error text
  bool isError = false;
};

// gtest finds this overload by argument-dependent lookup when it prints a parameter, so a failing
// row is named by its protocol and link instead of a byte dump.
void PrintTo(const OutboundCase& c, std::ostream* os) { *os << c.protocol << " " << c.link; }

class OutboundTest : public ::testing::TestWithParam<OutboundCase> {};

// An error row stops at once if a value came back and prints that value; an ok row stops if an
// error came back and prints its text. The dereference of got below therefore only runs on
// success.
TEST_P(OutboundTest, BuildsTheProxyOutbound) {
  const OutboundCase& c = GetParam();
  const auto got = buildOutbound(c.protocol, c.link);
  if (c.isError) {
    ASSERT_FALSE(got.ok()) << got->dump();
    EXPECT_EQ(got.error().text(), c.want);
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error().text();
  // Equality of parsed JSON is exact about types: 443 and "443" differ.
  EXPECT_EQ(*got, base::JSON::parse(c.want)) << got->dump();
}

// Builds an error row, in which want holds the exact error text rather than JSON.
OutboundCase Err(std::string protocol, std::string link, std::string text) {
  return {std::move(protocol), std::move(link), std::move(text), true};
}

// Prefix of a trojan outbound with password pw on h:443. It ends with a comma because each row
// appends the tls object and the closing brace.
constexpr const char* kTrojanBase =
    R"({"type":"trojan","tag":"proxy","server":"h","server_port":443,"password":"pw",)";

// Trojan rows. TLS is always enabled, even with security=none, and ws and fp add nothing. The link
// is trimmed, and a blank sni does not hide a trimmed peer. Insecure flags accept several
// spellings in any case, and a non-truth word such as maybe passes to the next key. Userinfo is
// percent-decoded and user:pass joins into one password. A blank or missing password is an error.
// IPv6 brackets are stripped, and 65535 is still a valid port.
INSTANTIATE_TEST_SUITE_P(
    Trojan, OutboundTest,
    ::testing::Values(
        OutboundCase{"trojan", "trojan://pw@h:443?security=none&fp=chrome&type=ws#name",
                     std::string(kTrojanBase) + R"("tls":{"enabled":true}})"},
        OutboundCase{"trojan", "  trojan://pw@h:443?peer=%20p.example%20&sni=  ",
                     std::string(kTrojanBase) + R"("tls":{"enabled":true,"server_name":"p.example"}})"},
        // The first key holding a truth word wins, and false is written too.
        OutboundCase{"trojan", "trojan://pw@h:443?allowInsecure=1&insecure=0",
                     std::string(kTrojanBase) + R"("tls":{"enabled":true,"insecure":true}})"},
        OutboundCase{"trojan", "trojan://pw@h:443?allowInsecure=maybe&insecure=0",
                     std::string(kTrojanBase) + R"("tls":{"enabled":true,"insecure":false}})"},
        OutboundCase{"trojan", "trojan://pw@h:443?skip-cert-verify=YES",
                     std::string(kTrojanBase) + R"("tls":{"enabled":true,"insecure":true}})"},
        // User and password join into one secret; a bare trailing colon does not.
        OutboundCase{"trojan", "trojan://a%40b:c@h:443",
                     R"({"type":"trojan","tag":"proxy","server":"h","server_port":443,"password":"a@b:c","tls":{"enabled":true}})"},
        OutboundCase{"trojan", "trojan://pw:@h:443",
                     std::string(kTrojanBase) + R"("tls":{"enabled":true}})"},
        OutboundCase{"TROJAN", "trojan://pw@[2001:db8::1]:65535",
                     R"({"type":"trojan","tag":"proxy","server":"2001:db8::1","server_port":65535,"password":"pw","tls":{"enabled":true}})"},
        Err("trojan", "trojan://h:443", "trojan 节点缺少 password"),
        Err("trojan", "trojan://%20@h:443", "trojan 节点缺少 password")));

// Rules shared by every protocol. The protocol field is trimmed and lowercased and picks the
// builder over the link's scheme; when it is blank, the scheme is used, so HY2 becomes hysteria2.
// Unsupported names are echoed trimmed and lowercased in the error, which is why an empty name
// leaves two spaces. A bad percent escape or a non-numeric port is a parse failure. An empty host
// means no server, and a missing or empty port means no port. Ports of 0, 65536 or beyond any
// integer are invalid rather than unparsable.
INSTANTIATE_TEST_SUITE_P(
    Common, OutboundTest,
    ::testing::Values(
        // The node's protocol field wins over the scheme; a blank field falls back to it.
        OutboundCase{"vless", "trojan://u@h:1",
                     R"({"type":"vless","tag":"proxy","server":"h","server_port":1,"uuid":"u"})"},
        OutboundCase{"  ", "HY2://pw@h:1",
                     R"({"type":"hysteria2","tag":"proxy","server":"h","server_port":1,"password":"pw","tls":{"enabled":true}})"},
        Err("vmess", "vmess://abc@h:1", "暂不支持生成 vmess 配置草稿"),
        Err(" SS ", "ss://abc@h:1", "暂不支持生成 ss 配置草稿"),
        Err("", "//h:1", "暂不支持生成  配置草稿"),
        Err("trojan", "trojan://pw@h:1#50%", "节点链接解析失败"),
        Err("trojan", "trojan://pw@h:x", "节点链接解析失败"),
        Err("trojan", "trojan://pw@:443", "节点缺少 server"),
        Err("trojan", "trojan://pw@h", "节点缺少 port"),
        Err("trojan", "trojan://pw@h:", "节点缺少 port"),
        Err("trojan", "trojan://pw@h:0", "节点 port 无效"),
        Err("trojan", "trojan://pw@h:65536", "节点 port 无效"),
        Err("trojan", "trojan://pw@h:99999999999999999999", "节点 port 无效"),
        // Server and port are checked before the secret.
        Err("vless", "vless://h", "节点缺少 port")));

// Prefix of a VLESS outbound with uuid id on h:443, with no trailing comma, because the bare row
// adds nothing before the closing brace.
constexpr const char* kVlessBase =
    R"({"type":"vless","tag":"proxy","server":"h","server_port":443,"uuid":"id")";

// Vless("") gives the bare outbound; other rows pass a fragment starting with a comma, placed
// between the uuid and the closing brace.
std::string Vless(const std::string& rest) { return std::string(kVlessBase) + rest + "}"; }

// VLESS rows. Unlike trojan, TLS is enabled only by security=tls (any case), reality, sni, an
// insecure flag or a Reality key; once enabled, peer names the server. Blank flow, tcp and unknown
// types such as kcp add nothing. ws, WebSocket, grpc, httpupgrade, http and h2 build a transport,
// with percent-decoded paths and the first non-blank service name. Only http splits host into a
// trimmed list, dropping empty items. pbk, publicKey or shortId imply Reality, and Reality adds
// uTLS as chrome unless fp names another fingerprint.
INSTANTIATE_TEST_SUITE_P(
    VLESS, OutboundTest,
    ::testing::Values(
        OutboundCase{"vless", "vless://id@h:443", Vless("")},
        OutboundCase{"vless", "vless://id@h:443?flow=%20%20&type=tcp", Vless("")},
        OutboundCase{"vless", "vless://id@h:443?flow=xtls-rprx-vision",
                     Vless(R"(,"flow":"xtls-rprx-vision")")},
        OutboundCase{"vless", "vless://id@h:443?security=TLS&peer=p&fp=firefox",
                     Vless(R"(,"tls":{"enabled":true,"server_name":"p","utls":{"enabled":true,"fingerprint":"firefox"}})")},
        // TLS is inferred from TLS keys ("sni", insecure flags) but not from "peer" alone.
        OutboundCase{"vless", "vless://id@h:443?security=none&sni=s",
                     Vless(R"(,"tls":{"enabled":true,"server_name":"s"})")},
        OutboundCase{"vless", "vless://id@h:443?peer=p", Vless("")},
        OutboundCase{"vless", "vless://id@h:443?insecure=no",
                     Vless(R"(,"tls":{"enabled":true,"insecure":false})")},
        // Reality always comes with uTLS: the core refuses it otherwise.
        OutboundCase{"vless", "vless://id@h:443?security=reality",
                     Vless(R"(,"tls":{"enabled":true,"reality":{"enabled":true},"utls":{"enabled":true,"fingerprint":"chrome"}})")},
        OutboundCase{"vless", "vless://id@h:443?pbk=K&fp=safari",
                     Vless(R"(,"tls":{"enabled":true,"reality":{"enabled":true,"public_key":"K"},"utls":{"enabled":true,"fingerprint":"safari"}})")},
        OutboundCase{"vless", "vless://id@h:443?shortId=s1&publicKey=K&sni=x",
                     Vless(R"(,"tls":{"enabled":true,"server_name":"x","reality":{"enabled":true,"public_key":"K","short_id":"s1"},"utls":{"enabled":true,"fingerprint":"chrome"}})")},
        // Transports.
        OutboundCase{"vless", "vless://id@h:443?type=ws&path=%2Fa%3Fed%3D2048&host=c.example",
                     Vless(R"(,"transport":{"type":"ws","path":"/a?ed=2048","headers":{"Host":"c.example"}})")},
        OutboundCase{"vless", "vless://id@h:443?network=WebSocket",
                     Vless(R"(,"transport":{"type":"ws"})")},
        OutboundCase{"vless", "vless://id@h:443?type=grpc&service_name=s&serviceName=",
                     Vless(R"(,"transport":{"type":"grpc","service_name":"s"})")},
        OutboundCase{"vless", "vless://id@h:443?type=httpupgrade&path=/u&host=a.example,b.example",
                     Vless(R"(,"transport":{"type":"httpupgrade","path":"/u","host":"a.example,b.example"})")},
        OutboundCase{"vless", "vless://id@h:443?type=http&host=+a.example+,+b.example+,,",
                     Vless(R"(,"transport":{"type":"http","host":["a.example","b.example"]})")},
        OutboundCase{"vless", "vless://id@h:443?type=h2&path=/p",
                     Vless(R"(,"transport":{"type":"http","path":"/p"})")},
        OutboundCase{"vless", "vless://id@h:443?type=kcp", Vless("")},
        Err("vless", "vless://h:443?security=tls", "vless 节点缺少 uuid")));

// Prefix of a hysteria2 outbound on h:443. Rows append the password and the tls object, which is
// always enabled.
constexpr const char* kHy2Base =
    R"({"type":"hysteria2","tag":"proxy","server":"h","server_port":443,)";

// Hysteria2 rows. The userinfo is the password and wins over a password query key; without it,
// auth is taken before auth_str. insecure=0 yields false even though allow_insecure=1 follows,
// because insecure is read first. Neither userinfo nor an auth key gives an error.
INSTANTIATE_TEST_SUITE_P(
    Hysteria2, OutboundTest,
    ::testing::Values(
        // Hysteria2 reads "insecure" first, unlike the others.
        OutboundCase{"hysteria2", "hysteria2://pw@h:443?insecure=0&allow_insecure=1&sni=s",
                     std::string(kHy2Base) + R"("password":"pw","tls":{"enabled":true,"server_name":"s","insecure":false}})"},
        OutboundCase{"hy2", "hy2://h:443?auth=a&auth_str=s&password=",
                     std::string(kHy2Base) + R"("password":"a","tls":{"enabled":true}})"},
        OutboundCase{"hy2", "hy2://h:443?auth_str=s",
                     std::string(kHy2Base) + R"("password":"s","tls":{"enabled":true}})"},
        OutboundCase{"hy2", "hy2://u@h:443?password=q",
                     std::string(kHy2Base) + R"("password":"u","tls":{"enabled":true}})"},
        Err("hysteria2", "hysteria2://h:443?obfs=salamander", "hysteria2 节点缺少 password/auth")));

// Helper contracts. splitCSV trims items and drops empty ones. boolQuery walks the keys in order
// and returns the first truth word it meets. firstQuery returns the first non-blank trimmed value.
TEST(Helpers, SplitCSVAndBoolQuery) {
  EXPECT_EQ(splitCSV(" a , ,b,,"), (std::vector<std::string>{"a", "b"}));
  // An empty string yields no items at all, not one empty item.
  EXPECT_TRUE(splitCSV("").empty());
  // In the query, + decodes to a space, so b reads as N after trimming; a appears twice.
  const profile::Query q("a=maybe&b=+N+&c=1&a=1");
  // a holds maybe, which is no truth word, so the scan moves to b, whose N reads as false before c
  // is reached.
  EXPECT_EQ(boolQuery(q, {"a", "b", "c"}), std::optional<bool>(false));
  EXPECT_EQ(boolQuery(q, {"a", "x"}), std::nullopt);  // only the first value of "a" counts
  // x is absent, so the trimmed value of b is returned.
  EXPECT_EQ(firstQuery(q, {"x", "b"}), "N");
}

}  // namespace
}  // namespace zantrivola::singbox
