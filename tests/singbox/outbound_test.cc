#include <gtest/gtest.h>

#include <string>

#include "singbox/outbound.h"

namespace zantrivola::singbox {
namespace {

// isError decides whether want is read as JSON or as error text.
struct OutboundCase {
  std::string protocol;
  std::string link;
  std::string want;  // the outbound as JSON, or the error text
  bool isError = false;
};

// Failing cases print as protocol and link instead of raw struct bytes.
void PrintTo(const OutboundCase& c, std::ostream* os) { *os << c.protocol << " " << c.link; }

class OutboundTest : public ::testing::TestWithParam<OutboundCase> {};

TEST_P(OutboundTest, BuildsTheProxyOutbound) {
  const OutboundCase& c = GetParam();
  const auto got = buildOutbound(c.protocol, c.link);
  if (c.isError) {
    // On an unexpected success, the outbound that was built is printed.
    ASSERT_FALSE(got.ok()) << got->dump();
    EXPECT_EQ(got.error().text(), c.want);
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error().text();
  // Equality of parsed JSON is exact about types: 443 and "443" differ.
  EXPECT_EQ(*got, base::JSON::parse(c.want)) << got->dump();
}

// isError is left at its default false in every other case, so only Err builds error cases.
OutboundCase Err(std::string protocol, std::string link, std::string text) {
  return {std::move(protocol), std::move(link), std::move(text), true};
}

// An open prefix: each case appends its tls and transport members and the closing brace.
constexpr const char* kTrojanBase =
    R"({"type":"trojan","tag":"proxy","server":"h","server_port":443,"password":"pw",)";

// Trojan always enables TLS. A blank sni falls back to the trimmed peer value. uTLS appears only
// with fp or Reality, and Reality defaults the fingerprint to chrome. type=tcp with
// headerType=none writes no transport. An alpn list is split on decoded commas. The insecure flag
// comes from the first key holding a truth word, checked in the order allowInsecure, insecure,
// allow_insecure. The protocol field is case-insensitive. IPv6 brackets are stripped and port
// 65535 is accepted. A password that is absent or blank after decoding is an error.
INSTANTIATE_TEST_SUITE_P(
    Trojan, OutboundTest,
    ::testing::Values(
        // TLS is always on ("security" is not read); fingerprint and transport are carried.
        OutboundCase{
            "trojan", "trojan://pw@h:443?security=none&fp=chrome&type=ws#name",
            std::string(kTrojanBase) +
                R"("tls":{"enabled":true,"utls":{"enabled":true,"fingerprint":"chrome"}},"transport":{"type":"ws"}})"},
        OutboundCase{
            "trojan", "trojan://pw@h:443?type=grpc&serviceName=g&alpn=h2,http%2F1.1",
            std::string(kTrojanBase) +
                R"("tls":{"enabled":true,"alpn":["h2","http/1.1"]},"transport":{"type":"grpc","service_name":"g"}})"},
        // Reality is carried: plain TLS could never reach a Reality server.
        OutboundCase{
            "trojan", "trojan://pw@h:443?security=reality&sni=s&pbk=K&sid=ab",
            std::string(kTrojanBase) +
                R"("tls":{"enabled":true,"server_name":"s","reality":{"enabled":true,"public_key":"K","short_id":"ab"},"utls":{"enabled":true,"fingerprint":"chrome"}}})"},
        OutboundCase{"trojan", "trojan://pw@h:443?type=tcp&headerType=none",
                     std::string(kTrojanBase) + R"("tls":{"enabled":true}})"},
        OutboundCase{
            "trojan", "  trojan://pw@h:443?peer=%20p.example%20&sni=  ",
            std::string(kTrojanBase) + R"("tls":{"enabled":true,"server_name":"p.example"}})"},
        // The first key holding a truth word wins, and false is written too.
        OutboundCase{"trojan", "trojan://pw@h:443?allowInsecure=1&insecure=0",
                     std::string(kTrojanBase) + R"("tls":{"enabled":true,"insecure":true}})"},
        OutboundCase{"trojan", "trojan://pw@h:443?allowInsecure=maybe&insecure=0",
                     std::string(kTrojanBase) + R"("tls":{"enabled":true,"insecure":false}})"},
        OutboundCase{"trojan", "trojan://pw@h:443?skip-cert-verify=YES",
                     std::string(kTrojanBase) + R"("tls":{"enabled":true,"insecure":true}})"},
        // Each key's first value only, trimmed and in any case; a word that is no truth value
        // passes to the next key, and no truth value at all writes nothing.
        OutboundCase{"trojan",
                     "trojan://pw@h:443?allow_insecure=maybe&allowInsecure=+N+&insecure=1&"
                     "allow_insecure=1",
                     std::string(kTrojanBase) + R"("tls":{"enabled":true,"insecure":false}})"},
        OutboundCase{"trojan", "trojan://pw@h:443?allow_insecure=maybe&allow_insecure=1",
                     std::string(kTrojanBase) + R"("tls":{"enabled":true}})"},
        // A comma list, its pieces trimmed and the empty ones dropped; an empty list is none.
        OutboundCase{"trojan", "trojan://pw@h:443?alpn=+a+,+,b,,",
                     std::string(kTrojanBase) + R"("tls":{"enabled":true,"alpn":["a","b"]}})"},
        OutboundCase{"trojan", "trojan://pw@h:443?alpn=",
                     std::string(kTrojanBase) + R"("tls":{"enabled":true}})"},
        // User and password join into one secret; a bare trailing colon does not.
        OutboundCase{
            "trojan", "trojan://a%40b:c@h:443",
            R"({"type":"trojan","tag":"proxy","server":"h","server_port":443,"password":"a@b:c","tls":{"enabled":true}})"},
        OutboundCase{"trojan", "trojan://pw:@h:443",
                     std::string(kTrojanBase) + R"("tls":{"enabled":true}})"},
        OutboundCase{
            "TROJAN", "trojan://pw@[2001:db8::1]:65535",
            R"({"type":"trojan","tag":"proxy","server":"2001:db8::1","server_port":65535,"password":"pw","tls":{"enabled":true}})"},
        Err("trojan", "trojan://h:443", "trojan 节点缺少 password"),
        Err("trojan", "trojan://%20@h:443", "trojan 节点缺少 password")));

// The protocol field is trimmed and lowercased, and a blank field falls back to the lowercased
// scheme, so HY2 maps to hysteria2. An unsupported protocol is named in its error, and an empty
// one leaves two spaces. A stray percent sign or a non-numeric port fails parsing. An empty host
// means a missing server, and an absent or empty port means a missing port. Port 0, port 65536 and
// a port too large for any integer are all invalid. A VLESS link without a port reports the port
// before the uuid.
INSTANTIATE_TEST_SUITE_P(
    Common, OutboundTest,
    ::testing::Values(
        // The node's protocol field wins over the scheme; a blank field falls back to it.
        OutboundCase{"vless", "trojan://u@h:1",
                     R"({"type":"vless","tag":"proxy","server":"h","server_port":1,"uuid":"u"})"},
        OutboundCase{
            "  ", "HY2://pw@h:1",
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

// The prefix ends at uuid with no comma. Each case's members bring their own leading comma.
constexpr const char* kVlessBase =
    R"({"type":"vless","tag":"proxy","server":"h","server_port":443,"uuid":"id")";

// Vless("") is the bare outbound: server, port and uuid only.
std::string Vless(const std::string& rest) { return std::string(kVlessBase) + rest + "}"; }

// TLS turns on with security=tls or reality, sni, an insecure flag, or pbk, while peer alone does
// not. A blank flow, type=tcp and type=raw add nothing. The security value is case-insensitive.
// publicKey and shortId stand for pbk and sid. WebSocket maps to ws and h2 maps to http. An
// httpupgrade host stays one string, while an http host becomes a trimmed list. The -udp443 flow
// suffix is dropped, and packetEncoding=none becomes "". Only the first alpn value is read. An
// unsupported transport name longer than 32 characters is cut to 32 plus an ellipsis.
INSTANTIATE_TEST_SUITE_P(
    VLESS, OutboundTest,
    ::testing::Values(
        OutboundCase{"vless", "vless://id@h:443", Vless("")},
        OutboundCase{"vless", "vless://id@h:443?flow=%20%20&type=tcp", Vless("")},
        OutboundCase{"vless", "vless://id@h:443?flow=xtls-rprx-vision",
                     Vless(R"(,"flow":"xtls-rprx-vision")")},
        OutboundCase{
            "vless", "vless://id@h:443?security=TLS&peer=p&fp=firefox",
            Vless(
                R"(,"tls":{"enabled":true,"server_name":"p","utls":{"enabled":true,"fingerprint":"firefox"}})")},
        // TLS is inferred from TLS keys ("sni", insecure flags) but not from "peer" alone.
        OutboundCase{"vless", "vless://id@h:443?security=none&sni=s",
                     Vless(R"(,"tls":{"enabled":true,"server_name":"s"})")},
        OutboundCase{"vless", "vless://id@h:443?peer=p", Vless("")},
        OutboundCase{"vless", "vless://id@h:443?insecure=no",
                     Vless(R"(,"tls":{"enabled":true,"insecure":false})")},
        // Reality always comes with uTLS: the core refuses it otherwise.
        OutboundCase{
            "vless", "vless://id@h:443?security=reality",
            Vless(
                R"(,"tls":{"enabled":true,"reality":{"enabled":true},"utls":{"enabled":true,"fingerprint":"chrome"}})")},
        OutboundCase{
            "vless", "vless://id@h:443?pbk=K&fp=safari",
            Vless(
                R"(,"tls":{"enabled":true,"reality":{"enabled":true,"public_key":"K"},"utls":{"enabled":true,"fingerprint":"safari"}})")},
        OutboundCase{
            "vless", "vless://id@h:443?shortId=s1&publicKey=K&sni=x",
            Vless(
                R"(,"tls":{"enabled":true,"server_name":"x","reality":{"enabled":true,"public_key":"K","short_id":"s1"},"utls":{"enabled":true,"fingerprint":"chrome"}})")},
        // Transports.
        OutboundCase{
            "vless", "vless://id@h:443?type=ws&path=%2Fa%3Fed%3D2048&host=c.example",
            Vless(
                R"(,"transport":{"type":"ws","path":"/a?ed=2048","headers":{"Host":"c.example"}})")},
        OutboundCase{"vless", "vless://id@h:443?network=WebSocket",
                     Vless(R"(,"transport":{"type":"ws"})")},
        OutboundCase{"vless", "vless://id@h:443?type=grpc&service_name=s&serviceName=",
                     Vless(R"(,"transport":{"type":"grpc","service_name":"s"})")},
        OutboundCase{
            "vless", "vless://id@h:443?type=httpupgrade&path=/u&host=a.example,b.example",
            Vless(
                R"(,"transport":{"type":"httpupgrade","path":"/u","host":"a.example,b.example"})")},
        OutboundCase{"vless", "vless://id@h:443?type=http&host=+a.example+,+b.example+,,",
                     Vless(R"(,"transport":{"type":"http","host":["a.example","b.example"]})")},
        OutboundCase{"vless", "vless://id@h:443?type=h2&path=/p",
                     Vless(R"(,"transport":{"type":"http","path":"/p"})")},
        OutboundCase{"vless", "vless://id@h:443?type=raw&encryption=none", Vless("")},
        OutboundCase{"vless", "vless://id@h:443?flow=xtls-rprx-vision-udp443&packetEncoding=xudp",
                     Vless(R"(,"flow":"xtls-rprx-vision","packet_encoding":"xudp")")},
        OutboundCase{"vless", "vless://id@h:443?packetEncoding=none",
                     Vless(R"(,"packet_encoding":"")")},
        OutboundCase{"vless", "vless://id@h:443?security=tls&alpn=h2%2Chttp%2F1.1&alpn=h3",
                     Vless(R"(,"tls":{"enabled":true,"alpn":["h2","http/1.1"]})")},
        // What the core cannot do is refused in one sentence that names it.
        Err("vless", "vless://id@h:443?type=kcp",
            "该线路使用 kcp 传输方式，当前无法连接，请切换其他线路"),
        Err("vless", "vless://id@h:443?type=xhttp&mode=packet-up&security=tls",
            "该线路使用 xhttp 传输方式，当前无法连接，请切换其他线路"),
        Err("vless", "vless://id@h:443?type=tcp&headerType=http&host=a.example",
            "该线路使用 TCP 的 HTTP 伪装（headerType=http），当前无法连接，请切换其他线路"),
        Err("vless", "vless://id@h:443?encryption=mlkem768x25519plus.native.0rtt.S3cr3tKeyMaterial",
            "该线路使用 VLESS 加密方式 mlkem768x25519plus，当前无法连接，请切换其他线路"),
        // A value that is not a method's name may be key material: it is not shown.
        Err("vless", "vless://id@h:443?encryption=QmFzZTY0S2V5TWF0ZXJpYWwrLz0",
            "该线路使用 VLESS 加密，当前无法连接，请切换其他线路"),
        Err("vless", "vless://id@h:443?flow=xtls-rprx-direct",
            "该线路使用 VLESS 流控 xtls-rprx-direct，当前无法连接，请切换其他线路"),
        Err("vless", "vless://id@h:443?packetEncoding=packet",
            "该线路使用 UDP 包编码 packet，当前无法连接，请切换其他线路"),
        Err("vless", "vless://id@h:443?security=tls&fp=randomizednoalpn",
            "该线路使用 TLS 指纹 randomizednoalpn，当前无法连接，请切换其他线路"),
        Err("vless", "vless://id@h:443?type=" + std::string(100, 'x'),
            "该线路使用 " + std::string(32, 'x') + "… 传输方式，当前无法连接，请切换其他线路"),
        Err("vless", "vless://h:443?security=tls", "vless 节点缺少 uuid")));

// The prefix ends after the port with a comma. Cases add the hop fields, password and tls, then
// close.
constexpr const char* kHy2Base =
    R"({"type":"hysteria2","tag":"proxy","server":"h","server_port":443,)";

INSTANTIATE_TEST_SUITE_P(
    Hysteria2, OutboundTest,
    ::testing::Values(
        // Hysteria2 reads "insecure" first, unlike the others.
        OutboundCase{
            "hysteria2", "hysteria2://pw@h:443?insecure=0&allow_insecure=1&sni=s",
            std::string(kHy2Base) +
                R"("password":"pw","tls":{"enabled":true,"server_name":"s","insecure":false}})"},
        OutboundCase{"hy2", "hy2://h:443?auth=a&auth_str=s&password=",
                     std::string(kHy2Base) + R"("password":"a","tls":{"enabled":true}})"},
        OutboundCase{"hy2", "hy2://h:443?auth_str=s",
                     std::string(kHy2Base) + R"("password":"s","tls":{"enabled":true}})"},
        OutboundCase{"hy2", "hy2://u@h:443?password=q",
                     std::string(kHy2Base) + R"("password":"u","tls":{"enabled":true}})"},
        Err("hysteria2", "hysteria2://h:443?obfs=salamander", "hysteria2 节点缺少 password/auth"),
        // The scheme's port defaults to 443.
        OutboundCase{
            "hysteria2", "hysteria2://pw@h/?sni=s",
            std::string(kHy2Base) + R"("password":"pw","tls":{"enabled":true,"server_name":"s"}})"},
        OutboundCase{
            "hy2", "hy2://pw@h:443?obfs=salamander&obfs-password=o&alpn=h3",
            std::string(kHy2Base) +
                R"("password":"pw","tls":{"enabled":true,"alpn":["h3"]},"obfs":{"type":"salamander","password":"o"}})"},
        OutboundCase{"hy2", "hy2://pw@h:443?obfs=none&fp=chrome&mport=",
                     std::string(kHy2Base) + R"("password":"pw","tls":{"enabled":true}})"},
        // Port hopping: a port list in the address, or "mport" beside a single port.
        OutboundCase{
            "hysteria2", "hysteria2://pw@h:443,5000-6000/?mportHopInt=10",
            std::string(kHy2Base) +
                R"("server_ports":["443:443","5000:6000"],"hop_interval":"10s","password":"pw","tls":{"enabled":true}})"},
        OutboundCase{
            "hysteria2", "hysteria2://pw@[2001:db8::1]:20000-30000",
            R"({"type":"hysteria2","tag":"proxy","server":"2001:db8::1","server_port":20000,"server_ports":["20000:30000"],"password":"pw","tls":{"enabled":true}})"},
        OutboundCase{
            "hysteria2", "hysteria2://pw@h:443?mport=20000-30000",
            std::string(kHy2Base) +
                R"("server_ports":["20000:30000"],"password":"pw","tls":{"enabled":true}})"},
        // Sub-Store writes the hop interval as "hop-interval"; "mportHopInt" wins when both are
        // given.
        OutboundCase{
            "hysteria2", "hysteria2://pw@h:443?mport=20000-30000&hop-interval=30",
            std::string(kHy2Base) +
                R"("server_ports":["20000:30000"],"hop_interval":"30s","password":"pw","tls":{"enabled":true}})"},
        OutboundCase{
            "hy2", "hy2://pw@h:443,5000-6000/?hop-interval=15&mportHopInt=10",
            std::string(kHy2Base) +
                R"("server_ports":["443:443","5000:6000"],"hop_interval":"10s","password":"pw","tls":{"enabled":true}})"},
        Err("hysteria2", "hysteria2://pw@h:443?mport=1-2&hop-interval=0",
            "节点端口跳跃间隔（mportHopInt）无效"),
        Err("hysteria2", "hysteria2://pw@h:443,6000-5000", "节点 port 无效"),
        Err("hysteria2", "hysteria2://pw@h:443?mport=1-70000", "节点 port 无效"),
        Err("hysteria2", "hysteria2://pw@h:443?mport=1-2&mportHopInt=soon",
            "节点端口跳跃间隔（mportHopInt）无效"),
        // A port list is Hysteria2's grammar only.
        Err("trojan", "trojan://pw@h:443,5000-6000", "节点链接解析失败"),
        Err("trojan", "hysteria2://pw@h:443,5000-6000", "节点 port 无效"),
        Err("hy2", "hy2://pw@h:443?obfs=salamander",
            "hysteria2 节点缺少 salamander 混淆密码（obfs-password）"),
        Err("hy2", "hy2://pw@h:443?obfs=xplus&obfs-password=o",
            "该线路使用 xplus 混淆，当前无法连接，请切换其他线路"),
        Err("hy2", "hy2://pw@h:443?insecure=1&pinSHA256=deadbeef",
            "该线路要求按证书指纹（pinSHA256）校验服务器，当前无法连接，请切换其他线路")));

}  // namespace
}  // namespace zantrivola::singbox
