#include "singbox/outbound.h"

#include <charconv>

#include "base/text.h"
#include "profile/profile.h"

namespace zantrivola::singbox {

namespace {

using base::JSON;
using profile::Query;
using profile::URL;

// Key lists in order of preference; several spellings exist in the wild.
const std::initializer_list<std::string_view> kServerNameKeys = {"sni", "peer", "server_name",
                                                                     "servername"};
const std::initializer_list<std::string_view> kInsecureKeys = {
    "allow_insecure", "allowInsecure", "insecure", "skip-cert-verify"};

// The fingerprint the core gets when a Reality link names none: the core refuses Reality
// without uTLS, and a browser fingerprint is what Reality servers expect to see.
constexpr std::string_view kDefaultRealityFingerprint = "chrome";

JSON TLSBase(const Query& query, std::initializer_list<std::string_view> insecureKeys) {
  JSON tls = JSON::object();
  tls["enabled"] = true;
  if (std::string sni = firstQuery(query, kServerNameKeys); !sni.empty()) {
    tls["server_name"] = std::move(sni);
  }
  if (auto insecure = boolQuery(query, insecureKeys)) tls["insecure"] = *insecure;
  return tls;
}

JSON Common(std::string_view type, const ServerPort& sp) {
  JSON out = JSON::object();
  out["type"] = type;
  out["tag"] = "proxy";
  out["server"] = sp.host;
  out["server_port"] = sp.port;
  return out;
}

using Builder = base::Result<JSON> (*)(const URL&);

// Protocol name -> builder; everything not listed here is refused with its name.
constexpr std::pair<std::string_view, Builder> kBuilders[] = {
    {"trojan", buildTrojanOutbound},
    {"vless", buildVLESSOutbound},
    {"hysteria2", buildHysteria2Outbound},
    {"hy2", buildHysteria2Outbound},
};

}  // namespace

base::Result<JSON> buildOutbound(std::string_view protocol, std::string_view rawLink) {
  auto link = profile::ParseURL(base::TrimSpace(rawLink));
  if (!link.ok()) return base::Error("节点链接解析失败");
  const std::string name =
      profile::normalizeProtocol(base::firstString({std::string(protocol), link->scheme}));
  for (const auto& [type, build] : kBuilders) {
    if (type == name) return build(*link);
  }
  return base::Error("暂不支持生成 " + name + " 配置草稿");
}

base::Result<JSON> buildTrojanOutbound(const URL& link) {
  auto sp = serverPort(link);
  if (!sp.ok()) return sp.error();
  std::string password = userSecret(link);
  if (password.empty()) return base::Error("trojan 节点缺少 password");
  const Query query(link.rawQuery);
  JSON out = Common("trojan", *sp);
  out["password"] = std::move(password);
  out["tls"] = TLSBase(query, kInsecureKeys);
  return out;
}

base::Result<JSON> buildVLESSOutbound(const URL& link) {
  auto sp = serverPort(link);
  if (!sp.ok()) return sp.error();
  std::string uuid = userSecret(link);
  if (uuid.empty()) return base::Error("vless 节点缺少 uuid");
  const Query query(link.rawQuery);
  const std::string security = profile::normalizeProtocol(query.Get("security"));
  JSON out = Common("vless", *sp);
  out["uuid"] = std::move(uuid);
  if (std::string flow = base::TrimSpace(query.Get("flow")); !flow.empty()) {
    out["flow"] = std::move(flow);
  }
  if (auto tls = vlessTLS(query, security); tls && !tls->empty()) out["tls"] = std::move(*tls);
  if (auto t = transport(query); t && !t->empty()) out["transport"] = std::move(*t);
  return out;
}

base::Result<JSON> buildHysteria2Outbound(const URL& link) {
  auto sp = serverPort(link);
  if (!sp.ok()) return sp.error();
  const Query query(link.rawQuery);
  // The user information wins over the query keys.
  std::string password =
      base::firstString({userSecret(link), firstQuery(query, {"password", "auth", "auth_str"})});
  if (password.empty()) return base::Error("hysteria2 节点缺少 password/auth");
  JSON out = Common("hysteria2", *sp);
  out["password"] = std::move(password);
  out["tls"] =
      TLSBase(query, {"insecure", "allow_insecure", "allowInsecure", "skip-cert-verify"});
  return out;
}

std::optional<JSON> vlessTLS(const Query& query, std::string_view security) {
  if (security != "tls" && security != "reality") {
    const bool tlsKeys = !firstQuery(query, {"sni", "server_name", "servername", "pbk",
                                             "public_key", "publicKey", "sid", "short_id",
                                             "shortId"})
                              .empty() ||
                         boolQuery(query, kInsecureKeys).has_value();
    if (!tlsKeys) return std::nullopt;
  }
  JSON tls = TLSBase(query, kInsecureKeys);
  std::string fingerprint = firstQuery(query, {"fp", "fingerprint"});
  const std::string publicKey = firstQuery(query, {"pbk", "public_key", "publicKey"});
  const std::string shortID = firstQuery(query, {"sid", "short_id", "shortId"});
  const bool reality = security == "reality" || !publicKey.empty() || !shortID.empty();
  if (reality && fingerprint.empty()) fingerprint = kDefaultRealityFingerprint;
  if (!fingerprint.empty()) {
    tls["utls"] = JSON{{"enabled", true}, {"fingerprint", std::move(fingerprint)}};
  }
  if (reality) {
    JSON r = JSON::object();
    r["enabled"] = true;
    if (!publicKey.empty()) r["public_key"] = publicKey;
    if (!shortID.empty()) r["short_id"] = shortID;
    tls["reality"] = std::move(r);
  }
  return tls;
}

std::optional<JSON> transport(const Query& query) {
  const std::string kind = profile::normalizeProtocol(firstQuery(query, {"type", "network"}));
  const std::string& path = query.Get("path");
  const std::string& host = query.Get("host");
  JSON t = JSON::object();
  if (kind == "ws" || kind == "websocket") {
    t["type"] = "ws";
    if (!path.empty()) t["path"] = path;
    if (!host.empty()) t["headers"] = JSON{{"Host", host}};
  } else if (kind == "grpc") {
    t["type"] = "grpc";
    if (std::string name = firstQuery(query, {"serviceName", "service_name"}); !name.empty()) {
      t["service_name"] = std::move(name);
    }
  } else if (kind == "httpupgrade") {
    t["type"] = "httpupgrade";
    if (!path.empty()) t["path"] = path;
    if (!host.empty()) t["host"] = host;
  } else if (kind == "http" || kind == "h2") {
    t["type"] = "http";
    if (!path.empty()) t["path"] = path;
    if (!host.empty()) t["host"] = splitCSV(host);
  } else {
    return std::nullopt;
  }
  return t;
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

}  // namespace zantrivola::singbox
