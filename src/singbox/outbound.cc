#include "singbox/outbound.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/text.h"
#include "profile/profile.h"
#include "profile/protocol.h"
#include "profile/url.h"

namespace zantrivola::singbox {

namespace {

using base::JSON;
using profile::Query;
using profile::ShareLink;
using profile::URL;

// Helpers defined at the end of the file, below the public builders.
base::Result<TrojanOutbound> trojanRecord(const ShareLink& link);
base::Result<VLESSOutbound> vlessRecord(const ShareLink& link);
base::Result<Hysteria2Outbound> hysteria2Record(const ShareLink& link);

// The "transport" object the query asks for, or none (tcp, raw and blank); an error names a
// transport the core does not have.
base::Result<std::optional<TransportOptions>> transportOptions(const Query& query);

// The server's host and a port in 1..65535, or the matching error.
struct ServerPort {
  std::string host;
  int port = 0;
};
base::Result<ServerPort> serverPort(const URL& link);

// "a,b-c" (ports and ranges) as the core's ranges "a:a", "b:c"; none when malformed.
std::optional<std::vector<std::string>> portRanges(std::string_view list);

// The user information as one secret ("user" or "user:password"), trimmed; empty without any.
std::string userSecret(const URL& link);

// The first non-empty trimmed first value among the keys, in order.
std::string firstQuery(const Query& query, std::initializer_list<std::string_view> keys);

// The first truth word (1/y/yes/true, 0/n/no/false) among the keys, in order; none when no key
// holds one.
std::optional<bool> boolQuery(const Query& query, std::initializer_list<std::string_view> keys);

// Comma-separated pieces, trimmed, empty ones dropped.
std::vector<std::string> splitCSV(std::string_view text);

// Key lists in order of preference; several spellings exist in the wild.
const std::initializer_list<std::string_view> kServerNameKeys = {"sni", "peer", "server_name",
                                                                 "servername"};
const std::initializer_list<std::string_view> kInsecureKeys = {"allow_insecure", "allowInsecure",
                                                               "insecure", "skip-cert-verify"};
// Hysteria2 links come from a tool whose own key is "insecure": it is read first.
const std::initializer_list<std::string_view> kHysteria2InsecureKeys = {
    "insecure", "allow_insecure", "allowInsecure", "skip-cert-verify"};

// The fingerprint the core gets when a Reality link names none: the core refuses Reality
// without uTLS, and a browser fingerprint is what Reality servers expect to see.
constexpr std::string_view kDefaultRealityFingerprint = "chrome";

// The uTLS fingerprints the core knows; any other makes it refuse the whole document.
constexpr std::string_view kFingerprints[] = {"chrome",
                                              "chrome_psk",
                                              "chrome_psk_shuffle",
                                              "chrome_padding_psk_shuffle",
                                              "chrome_pq",
                                              "chrome_pq_psk",
                                              "firefox",
                                              "edge",
                                              "safari",
                                              "360",
                                              "qq",
                                              "ios",
                                              "android",
                                              "random",
                                              "randomized"};

// The VLESS flows the core speaks. Xray's "-udp443" variant differs only in what the client
// lets through, not on the wire, so it is the same flow to the server.
constexpr std::string_view kVisionFlow = "xtls-rprx-vision";
constexpr std::string_view kVisionUDP443Flow = "xtls-rprx-vision-udp443";

constexpr std::string_view kHysteria2ObfsTypes[] = {"salamander", "gecko"};

template <size_t N>
bool OneOf(std::string_view value, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), value) != std::end(set);
}

// A value from the link, as the sentence names it: short, whatever the link holds.
std::string Named(std::string_view value) {
  const std::string_view shown = base::TruncateRunes(value, 32);
  return std::string(shown) + (shown.size() < value.size() ? "…" : "");
}

// The one sentence a link the core cannot serve gets. It names what the link asks for, and it
// avoids the words the connection's message table turns into other sentences ("内核",
// "暂不支持", "节点…"), so the user reads this one.
base::Error Unsupported(std::string_view what) {
  return base::Error("该线路" + std::string(what) + "，当前无法连接，请切换其他线路");
}

// Server name, insecure flag and ALPN: what every protocol's TLS reads.
TLSOptions TLSBase(const Query& query, std::initializer_list<std::string_view> insecureKeys) {
  TLSOptions tls;
  tls.serverName = firstQuery(query, kServerNameKeys);
  tls.insecure = boolQuery(query, insecureKeys);
  tls.alpn = splitCSV(query.Get("alpn"));
  return tls;
}

// The link's uTLS fingerprint, refused when the core does not know it.
base::Result<std::string> Fingerprint(const Query& query) {
  std::string fingerprint = firstQuery(query, {"fp", "fingerprint"});
  if (!fingerprint.empty() && !OneOf(fingerprint, kFingerprints)) {
    return Unsupported("使用 TLS 指纹 " + Named(fingerprint));
  }
  return fingerprint;
}

// VLESS TLS: on for "tls" and "reality", and inferred from TLS keys otherwise ("peer" alone
// does not count); Reality always comes with uTLS, which the core requires for it.
base::Result<std::optional<TLSOptions>> VLESSTLS(const Query& query, std::string_view security) {
  if (security != "tls" && security != "reality" &&
      firstQuery(query, {"sni", "server_name", "servername", "pbk", "public_key", "publicKey",
                         "sid", "short_id", "shortId"})
          .empty() &&
      !boolQuery(query, kInsecureKeys).has_value()) {
    return std::optional<TLSOptions>();
  }
  TLSOptions tls = TLSBase(query, kInsecureKeys);
  auto fingerprint = Fingerprint(query);
  if (!fingerprint.ok()) return fingerprint.error();
  tls.fingerprint = std::move(*fingerprint);
  const std::string publicKey = firstQuery(query, {"pbk", "public_key", "publicKey"});
  const std::string shortID = firstQuery(query, {"sid", "short_id", "shortId"});
  if (security == "reality" || !publicKey.empty() || !shortID.empty()) {
    tls.reality = RealityOptions{publicKey, shortID};
    if (tls.fingerprint.empty()) tls.fingerprint = kDefaultRealityFingerprint;
  }
  return std::optional<TLSOptions>(std::move(tls));
}

// "pinSHA256" pins the certificate's own SHA-256; the core can pin only the public key's, and
// the one cannot be turned into the other without the certificate. Dropping the pin would
// trust what the link's author meant to exclude.
base::Status RefuseCertificatePin(const Query& query) {
  if (!firstQuery(query, {"pinSHA256"}).empty()) {
    return Unsupported("要求按证书指纹（pinSHA256）校验服务器");
  }
  return base::Status();
}

// Server and port, with a Hysteria2 port list or "mport" as the hopping ranges.
base::Result<ServerOptions> Server(const ShareLink& link, const profile::Protocol& protocol) {
  ServerOptions out;
  std::string ranges = link.portList;
  if (ranges.empty()) {
    if (link.url.Port().empty() && protocol.defaultPort != 0) {
      out.server = link.url.Hostname();
      if (out.server.empty()) return base::Error("节点缺少 server");
      out.port = protocol.defaultPort;
    } else {
      auto sp = serverPort(link.url);
      if (!sp.ok()) return sp.error();
      out.server = std::move(sp->host);
      out.port = sp->port;
    }
    if (!protocol.portList) return out;
    ranges = base::TrimSpace(Query(link.url.rawQuery).Get("mport"));
    if (ranges.empty()) return out;
  } else {
    out.server = link.url.Hostname();
    if (out.server.empty()) return base::Error("节点缺少 server");
  }
  auto parsed = portRanges(ranges);
  if (!parsed) return base::Error("节点 port 无效");
  out.portRanges = std::move(*parsed);
  if (out.port == 0) out.port = std::stoi(out.portRanges.front());
  const std::string interval =
      firstQuery(Query(link.url.rawQuery), {"mportHopInt", "hop-interval"});
  if (!interval.empty()) {
    int seconds = 0;
    const auto [end, ec] =
        std::from_chars(interval.data(), interval.data() + interval.size(), seconds);
    if (ec != std::errc() || end != interval.data() + interval.size() || seconds < 1) {
      return base::Error("节点端口跳跃间隔（mportHopInt）无效");
    }
    out.hopInterval = std::to_string(seconds) + "s";
  }
  return out;
}

JSON Common(std::string_view type, const ServerOptions& s) {
  JSON out = JSON::object();
  out["type"] = type;
  out["tag"] = "proxy";
  out["server"] = s.server;
  out["server_port"] = s.port;
  if (!s.portRanges.empty()) out["server_ports"] = s.portRanges;
  if (!s.hopInterval.empty()) out["hop_interval"] = s.hopInterval;
  return out;
}

const profile::Protocol& Row(profile::ProtocolKind kind) {
  for (const auto& p : profile::Protocols()) {
    if (p.kind == kind) return p;
  }
  std::abort();  // every kind has its row
}

// The record of `kind` for a parsed link; one case per row of the protocol table.
base::Result<Outbound> BuildRecord(profile::ProtocolKind kind, const ShareLink& link) {
  switch (kind) {
    case profile::ProtocolKind::kTrojan: {
      auto r = trojanRecord(link);
      if (!r.ok()) return r.error();
      return Outbound(std::move(*r));
    }
    case profile::ProtocolKind::kVLESS: {
      auto r = vlessRecord(link);
      if (!r.ok()) return r.error();
      return Outbound(std::move(*r));
    }
    case profile::ProtocolKind::kHysteria2: {
      auto r = hysteria2Record(link);
      if (!r.ok()) return r.error();
      return Outbound(std::move(*r));
    }
  }
  std::abort();
}

}  // namespace

JSON TLSOptions::ToJSON() const {
  JSON tls = JSON::object();
  tls["enabled"] = true;
  if (!serverName.empty()) tls["server_name"] = serverName;
  if (insecure) tls["insecure"] = *insecure;
  if (!alpn.empty()) tls["alpn"] = alpn;
  if (!fingerprint.empty()) tls["utls"] = JSON{{"enabled", true}, {"fingerprint", fingerprint}};
  if (reality) {
    JSON r = JSON::object();
    r["enabled"] = true;
    if (!reality->publicKey.empty()) r["public_key"] = reality->publicKey;
    if (!reality->shortID.empty()) r["short_id"] = reality->shortID;
    tls["reality"] = std::move(r);
  }
  return tls;
}

JSON TransportOptions::ToJSON() const {
  JSON t = JSON::object();
  t["type"] = type;
  if (type == "grpc") {
    if (!serviceName.empty()) t["service_name"] = serviceName;
    return t;
  }
  if (!path.empty()) t["path"] = path;
  if (host.empty()) return t;
  if (type == "ws") {
    t["headers"] = JSON{{"Host", host}};
  } else if (type == "httpupgrade") {
    t["host"] = host;
  } else {
    t["host"] = splitCSV(host);
  }
  return t;
}

JSON TrojanOutbound::ToJSON() const {
  JSON out = Common(kType, server);
  out["password"] = password;
  out["tls"] = tls.ToJSON();
  if (transport) out["transport"] = transport->ToJSON();
  return out;
}

JSON VLESSOutbound::ToJSON() const {
  JSON out = Common(kType, server);
  out["uuid"] = uuid;
  if (!flow.empty()) out["flow"] = flow;
  if (tls) out["tls"] = tls->ToJSON();
  if (transport) out["transport"] = transport->ToJSON();
  if (packetEncoding) out["packet_encoding"] = *packetEncoding;
  return out;
}

JSON Hysteria2Outbound::ToJSON() const {
  JSON out = Common(kType, server);
  out["password"] = password;
  out["tls"] = tls.ToJSON();
  if (obfs) out["obfs"] = JSON{{"type", obfs->type}, {"password", obfs->password}};
  return out;
}

JSON ToJSON(const Outbound& outbound) {
  return std::visit([](const auto& record) { return record.ToJSON(); }, outbound);
}

std::string_view OutboundType(const Outbound& outbound) {
  return std::visit([](const auto& record) { return std::decay_t<decltype(record)>::kType; },
                    outbound);
}

base::Result<Outbound> buildOutboundRecord(std::string_view protocol, std::string_view rawLink) {
  ShareLink parsed;
  if (!profile::ParseShareLink(base::TrimSpace(rawLink), parsed).ok()) {
    return base::Error("节点链接解析失败");
  }
  const ShareLink* link = &parsed;
  const std::string name =
      profile::normalizeProtocol(base::firstString({std::string(protocol), link->url.scheme}));
  const profile::Protocol* row = profile::FindProtocol(name);
  if (row == nullptr) return base::Error("暂不支持生成 " + name + " 配置草稿");
  // A port list is the scheme's own grammar: a node that says it is another protocol gets none.
  if (!link->portList.empty() && profile::FindProtocol(link->url.scheme) != row) {
    return base::Error("节点 port 无效");
  }
  return BuildRecord(row->kind, *link);
}

base::Result<JSON> buildOutbound(std::string_view protocol, std::string_view rawLink) {
  auto record = buildOutboundRecord(protocol, rawLink);
  if (!record.ok()) return record.error();
  return ToJSON(*record);
}

namespace {

base::Result<TrojanOutbound> trojanRecord(const ShareLink& link) {
  auto server = Server(link, Row(profile::ProtocolKind::kTrojan));
  if (!server.ok()) return server.error();
  std::string password = userSecret(link.url);
  if (password.empty()) return base::Error("trojan 节点缺少 password");
  const Query query(link.url.rawQuery);
  TrojanOutbound out;
  out.server = std::move(*server);
  out.password = std::move(password);
  // TLS is always on; only Reality, which a plain TLS document could never reach, is read from
  // the security keys.
  auto tls = VLESSTLS(query, "tls");
  if (!tls.ok()) return tls.error();
  out.tls = std::move(**tls);
  if (profile::normalizeProtocol(query.Get("security")) == "reality" && !out.tls.reality) {
    out.tls.reality = RealityOptions{};
    if (out.tls.fingerprint.empty()) out.tls.fingerprint = kDefaultRealityFingerprint;
  }
  auto t = transportOptions(query);
  if (!t.ok()) return t.error();
  out.transport = std::move(*t);
  return out;
}

base::Result<VLESSOutbound> vlessRecord(const ShareLink& link) {
  auto server = Server(link, Row(profile::ProtocolKind::kVLESS));
  if (!server.ok()) return server.error();
  std::string uuid = userSecret(link.url);
  if (uuid.empty()) return base::Error("vless 节点缺少 uuid");
  const Query query(link.url.rawQuery);
  const std::string security = profile::normalizeProtocol(query.Get("security"));
  VLESSOutbound out;
  out.server = std::move(*server);
  out.uuid = std::move(uuid);

  // VLESS's own encryption ("mlkem768x25519plus.…") is Xray's; the value carries key material,
  // so only its method name is shown.
  const std::string encryption = profile::normalizeProtocol(query.Get("encryption"));
  if (!encryption.empty() && encryption != "none") {
    // Method names are lower-case words; anything else is not repeated to the user.
    const std::string raw = base::TrimSpace(query.Get("encryption"));
    const std::string method = raw.substr(0, raw.find('.'));
    const bool plainName =
        !method.empty() && method.size() <= 32 &&
        std::all_of(method.begin(), method.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        });
    return Unsupported(plainName ? "使用 VLESS 加密方式 " + method
                                 : std::string("使用 VLESS 加密"));
  }
  out.flow = base::TrimSpace(query.Get("flow"));
  if (out.flow == kVisionUDP443Flow) out.flow = kVisionFlow;
  if (!out.flow.empty() && out.flow != kVisionFlow) {
    return Unsupported("使用 VLESS 流控 " + Named(out.flow));
  }

  auto tls = VLESSTLS(query, security);
  if (!tls.ok()) return tls.error();
  out.tls = std::move(*tls);

  auto t = transportOptions(query);
  if (!t.ok()) return t.error();
  out.transport = std::move(*t);

  if (std::string encoding = firstQuery(query, {"packetEncoding", "packet_encoding"});
      !encoding.empty()) {
    encoding = base::ToLowerASCII(encoding);
    if (encoding == "none") encoding.clear();
    if (!encoding.empty() && encoding != "xudp" && encoding != "packetaddr") {
      return Unsupported("使用 UDP 包编码 " + Named(encoding));
    }
    out.packetEncoding = std::move(encoding);
  }
  return out;
}

base::Result<Hysteria2Outbound> hysteria2Record(const ShareLink& link) {
  auto server = Server(link, Row(profile::ProtocolKind::kHysteria2));
  if (!server.ok()) return server.error();
  const Query query(link.url.rawQuery);
  // The user information wins over the query keys.
  std::string password = base::firstString(
      {userSecret(link.url), firstQuery(query, {"password", "auth", "auth_str"})});
  if (password.empty()) return base::Error("hysteria2 节点缺少 password/auth");
  Hysteria2Outbound out;
  out.server = std::move(*server);
  out.password = std::move(password);
  out.tls = TLSBase(query, kHysteria2InsecureKeys);
  if (auto pin = RefuseCertificatePin(query); !pin.ok()) return pin.error();

  const std::string obfs = profile::normalizeProtocol(query.Get("obfs"));
  if (!obfs.empty() && obfs != "none") {
    if (!OneOf(obfs, kHysteria2ObfsTypes)) return Unsupported("使用 " + Named(obfs) + " 混淆");
    std::string obfsPassword = base::TrimSpace(query.Get("obfs-password"));
    if (obfsPassword.empty()) {
      return base::Error("hysteria2 节点缺少 " + obfs + " 混淆密码（obfs-password）");
    }
    out.obfs = Hysteria2Obfs{obfs, std::move(obfsPassword)};
  }
  return out;
}

base::Result<std::optional<TransportOptions>> transportOptions(const Query& query) {
  const std::string kind = profile::normalizeProtocol(firstQuery(query, {"type", "network"}));
  TransportOptions t;
  t.path = query.Get("path");
  t.host = query.Get("host");
  if (kind.empty() || kind == "tcp" || kind == "raw") {
    // Xray's HTTP disguise on plain TCP has no counterpart in the core.
    if (profile::normalizeProtocol(query.Get("headerType")) == "http") {
      return Unsupported("使用 TCP 的 HTTP 伪装（headerType=http）");
    }
    return std::optional<TransportOptions>();
  }
  if (kind == "ws" || kind == "websocket") {
    t.type = "ws";
  } else if (kind == "grpc") {
    t.type = "grpc";
    t.serviceName = firstQuery(query, {"serviceName", "service_name"});
  } else if (kind == "httpupgrade") {
    t.type = "httpupgrade";
  } else if (kind == "http" || kind == "h2") {
    t.type = "http";
  } else {
    return Unsupported("使用 " + Named(kind) + " 传输方式");
  }
  return std::optional<TransportOptions>(std::move(t));
}

base::Result<ServerPort> serverPort(const URL& link) {
  ServerPort sp;
  sp.host = link.Hostname();
  if (sp.host.empty()) return base::Error("节点缺少 server");
  const std::string text = base::TrimSpace(link.Port());
  if (text.empty()) return base::Error("节点缺少 port");
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), sp.port);
  if (ec != std::errc() || end != text.data() + text.size() || sp.port < 1 || sp.port > 65535) {
    return base::Error("节点 port 无效");
  }
  return sp;
}

std::optional<std::vector<std::string>> portRanges(std::string_view list) {
  std::vector<std::string> out;
  const auto port = [](std::string_view text) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    const bool ok = !text.empty() && ec == std::errc() && end == text.data() + text.size() &&
                    value >= 1 && value <= 65535;
    return ok ? value : 0;
  };
  for (std::string_view piece : base::Split(list, ",")) {
    const std::string item = base::TrimSpace(piece);
    const size_t dash = item.find('-');
    const int first = port(std::string_view(item).substr(0, dash));
    const int last =
        dash == std::string::npos ? first : port(std::string_view(item).substr(dash + 1));
    if (first == 0 || last == 0 || last < first) return std::nullopt;
    out.push_back(std::to_string(first) + ":" + std::to_string(last));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string userSecret(const URL& link) {
  if (!link.hasUser) return "";
  if (link.hasPassword && !link.password.empty()) {
    return base::TrimSpace(link.username + ":" + link.password);
  }
  return base::TrimSpace(link.username);
}

std::string firstQuery(const Query& query, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string value = base::TrimSpace(query.Get(key));
    if (!value.empty()) return value;
  }
  return "";
}

std::optional<bool> boolQuery(const Query& query, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const std::string v = base::ToLowerASCII(base::TrimSpace(query.Get(key)));
    if (v == "1" || v == "y" || v == "yes" || v == "true") return true;
    if (v == "0" || v == "n" || v == "no" || v == "false") return false;
  }
  return std::nullopt;
}

std::vector<std::string> splitCSV(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : base::Split(text, ",")) {
    std::string p = base::TrimSpace(piece);
    if (!p.empty()) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

}  // namespace zantrivola::singbox
