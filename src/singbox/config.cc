/*
 * Turns a chosen node into a sing-box configuration document and a Draft record.
 * GenerateDraftWithModeAndProxyMode normalises the two modes, finds the node and builds its
 * outbound. buildConfig then assembles the log, dns, inbounds, outbounds and route sections from
 * per-mode helpers, each of which normalises the modes again so it can also be called alone.
 * marshalConfig prints the result with its own writer: AppendValue handles layout and AppendString
 * handles escaping. The resulting text is stored inside the Draft.
 */
#include "singbox/config.h"

#include "base/text.h"
#include "settings/service.h"
#include "singbox/outbound.h"
#include "singbox/ports.h"

namespace zantrivola::singbox {

namespace {

using base::JSON;

constexpr std::string_view kHex = "0123456789abcdef";

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = 0;
    const char32_t r = base::DecodeRune(s, i, n);
    if (r == 0xFFFD && n == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

// NOLINTNEXTLINE(misc-no-recursion): as deep as the documents this module builds
void AppendValue(std::string& out, const JSON& v, int depth) {
  // Pretty-prints v at the given depth. Each member or element goes on its own line, indented two
  // spaces per level, and the closing bracket returns to depth's indent. Empty containers stay on
  // one line. For example, {"a":[1]} prints as "{", then '  "a": [', then "    1", then "  ]",
  // then "}". Members follow v's iteration order; numbers, booleans and null use the library's
  // dump.
  const auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : v.items()) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      AppendString(out, key);
      out += ": ";
      AppendValue(out, member, depth + 1);
    }
    newline(depth);
    out.push_back('}');
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      newline(depth + 1);
      AppendValue(out, v[i], depth + 1);
    }
    newline(depth);
    out.push_back(']');
  } else if (v.is_string()) {
    // Strings bypass dump so that AppendString's escaping applies to values as well as keys.
    AppendString(out, v.get_ref<const std::string&>());
  } else {
    out += v.dump();
  }
}

JSON StringList(const std::vector<std::string>& items) { return JSON(items); }

}  // namespace

std::string normalizeConfigMode(std::string_view mode) {
  // " TUN " and "tun" give "tun"; "", "local" and anything else give "local_proxy".
  return base::ToLowerASCII(base::TrimSpace(mode)) == "tun" ? "tun" : "local_proxy";
}

std::string normalizeProxyMode(std::string_view mode) { return settings::NormalizeProxyMode(mode); }

std::vector<std::string> ruleModeDirectDomainSuffixes() {
  // Uses the default deployment; configOptionsFor takes a specific one instead.
  return appmeta::DeployedDirectDomainSuffixes(appmeta::DefaultDeployment());
}

ConfigOptions configOptionsFor(const appmeta::Deployment& deployment) {
  ConfigOptions options;
  options.directDomainSuffixes = appmeta::DeployedDirectDomainSuffixes(deployment);
  return options;
}

std::vector<std::string> ruleModeDirectIPCidrs() {
  return {"10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
          "192.168.0.0/16", "::1/128",       "fc00::/7",    "fe80::/10"};
}

JSON dnsForMode(std::string_view mode) {
  JSON remote = {{"type", "udp"}, {"tag", "remote"}, {"server", "1.1.1.1"}};
  // In TUN mode the resolver must be reached through the proxy, or the lookup leaks.
  if (normalizeConfigMode(mode) == "tun") remote["detour"] = "proxy";
  // The "local" server is listed first, but "final" sends unmatched queries to "remote".
  return {{"servers", JSON::array({JSON{{"type", "local"}, {"tag", "local"}}, remote})},
          {"final", "remote"}};
}

JSON inboundsForMode(std::string_view mode, const ConfigOptions& options) {
  if (normalizeConfigMode(mode) == "tun") {
    JSON tun = {{"type", "tun"},
                {"tag", "tun-in"},
                {"address", JSON::array({"172.19.0.1/30"})},
                {"dns_address", JSON::array({"172.19.0.2"})},
                {"mtu", 9000},
                {"auto_route", true},
                {"strict_route", true},
                {"stack", "mixed"}};
    if (!options.tunInterfaceName.empty()) tun["interface_name"] = options.tunInterfaceName;
    return JSON::array({tun});
  }
  // Builds one inbound per entry of kLocalProxyPorts. Each is tagged with its type plus "-in",
  // such as "mixed-in", and all of them listen on kLocalProxyListen.
  JSON inbounds = JSON::array();
  for (const LocalProxyPort& p : kLocalProxyPorts) {
    inbounds.push_back({{"type", p.inbound},
                        {"tag", std::string(p.inbound) + "-in"},
                        {"listen", kLocalProxyListen},
                        {"listen_port", p.port}});
  }
  return inbounds;
}

JSON routeRulesForMode(std::string_view mode, std::string_view proxyMode,
                       const ConfigOptions& options) {
  JSON rules = JSON::array();
  // Local proxy mode has no route rules at all, so all of its traffic reaches route.final.
  if (normalizeConfigMode(mode) != "tun") return rules;
  // sing-box tries rules from top to bottom, so the order matters. DNS is hijacked first, then TUN
  // traffic is resolved through "remote" and sniffed. Only after that can the rule-mode
  // domain_suffix rule see the recovered domain.
  rules.push_back({{"port", 53}, {"action", "hijack-dns"}});
  rules.push_back({{"protocol", "dns"}, {"action", "hijack-dns"}});
  rules.push_back({{"inbound", "tun-in"},
                   {"action", "resolve"},
                   {"server", "remote"},
                   {"strategy", "prefer_ipv4"}});
  rules.push_back({{"inbound", "tun-in"}, {"action", "sniff"}, {"timeout", "1s"}});
  // In global mode nothing is sent direct. In rule mode the deployment's domain suffixes and the
  // private ranges go to "direct", and the rest falls through to "proxy".
  if (normalizeProxyMode(proxyMode) == "rule") {
    rules.push_back(
        {{"domain_suffix", StringList(options.directDomainSuffixes)}, {"outbound", "direct"}});
    rules.push_back({{"ip_cidr", StringList(ruleModeDirectIPCidrs())}, {"outbound", "direct"}});
  }
  return rules;
}

JSON routeForMode(std::string_view mode, std::string_view proxyMode, const ConfigOptions& options) {
  // The route resolver is "local" in TUN mode and "remote" otherwise. Interface detection and the
  // mark appear only in TUN mode, and the mark only when it is nonzero.
  const bool tun = normalizeConfigMode(mode) == "tun";
  JSON route = {{"rules", routeRulesForMode(mode, proxyMode, options)},
                {"default_domain_resolver",
                 {{"server", tun ? "local" : "remote"}, {"strategy", "prefer_ipv4"}}},
                {"final", "proxy"}};
  if (tun) route["auto_detect_interface"] = true;
  if (tun && options.defaultMark != 0) route["default_mark"] = options.defaultMark;
  return route;
}

JSON buildConfig(const JSON& outbound, std::string_view mode, std::string_view proxyMode,
                 const ConfigOptions& options) {
  // The "direct" and "block" outbounds are always added after the node's outbound, so the "direct"
  // tag used by the rule-mode rules always exists.
  return {{"log", {{"level", "info"}, {"timestamp", true}}},
          {"dns", dnsForMode(mode)},
          {"inbounds", inboundsForMode(mode, options)},
          {"outbounds", JSON::array({outbound, JSON{{"type", "direct"}, {"tag", "direct"}},
                                     JSON{{"type", "block"}, {"tag", "block"}}})},
          {"route", routeForMode(mode, proxyMode, options)}};
}

std::string marshalConfig(const JSON& document) {
  std::string out;
  out.reserve(2048);
  // The reserve only sizes the buffer up front; it does not change the output.
  AppendValue(out, document, 0);
  return out;
}

std::vector<std::string> inboundTypesForMode(std::string_view mode) {
  if (normalizeConfigMode(mode) == "tun") return {"tun"};
  return {"mixed", "socks", "http"};
}

const profile::Node* findNode(const std::vector<profile::Node>& nodes, std::string_view id) {
  // A linear scan; when IDs are duplicated, the earliest node wins.
  for (const auto& node : nodes) {
    if (node.ID == id) return &node;
  }
  return nullptr;
}

base::Result<Draft> GenerateDraftWithModeAndProxyMode(const std::vector<profile::Node>& nodes,
                                                      std::string_view id, std::string_view mode,
                                                      std::string_view proxyMode,
                                                      const ConfigOptions& options) {
  // Mode " TUN " with proxy mode "Rule" gives "tun" and "rule". Mode "" with proxy mode "rule"
  // gives "local_proxy" and "global".
  const std::string configMode = normalizeConfigMode(mode);
  // A local proxy always runs globally: rule mode needs the TUN route to mean anything.
  const std::string effectiveProxyMode =
      configMode == "tun" ? normalizeProxyMode(proxyMode) : "global";

  // The checks run in order, and the first failure returns its user-facing message: empty ID,
  // unknown ID, empty link, then any outbound build error. No partial Draft is ever returned.
  const std::string wanted = base::TrimSpace(id);
  if (wanted.empty()) return base::Error("请选择一个节点");
  const profile::Node* node = findNode(nodes, wanted);
  if (node == nullptr) return base::Error("未找到选中的节点，请刷新订阅后重试");
  const std::string link = base::TrimSpace(node->RawLink());
  if (link.empty()) return base::Error("节点缺少后端内部链接，无法生成配置草稿");

  auto outbound = buildOutboundRecord(node->Protocol, link);
  if (!outbound.ok()) return outbound.error();

  Draft draft;
  draft.Generated = true;
  draft.Message = configMode == "tun" ? "sing-box TUN 配置草稿已生成，尚未连接"
                                      : "sing-box 配置草稿已生成，尚未连接";
  // PublicCopy empties the share link, so the Draft's public JSON does not expose it.
  draft.Node = node->PublicCopy();
  draft.Protocol = normalizeProtocol(node->Protocol);
  draft.OutboundType = std::string(OutboundType(*outbound));
  draft.InboundTypes = inboundTypesForMode(configMode);
  draft.TUNEnabled = configMode == "tun";
  draft.Mode = configMode;
  draft.ProxyMode = effectiveProxyMode;
  // Built from the same normalised modes as Mode and ProxyMode above, so the public fields match
  // the private document.
  draft.setConfigJSON(
      marshalConfig(buildConfig(ToJSON(*outbound), configMode, effectiveProxyMode, options)));
  return draft;
}

}  // namespace zantrivola::singbox
