#include "core_matrix/client_document.h"

#ifdef ZANTRIVOLA_HAVE_GENERATOR
#include "profile/profile.h"
#include "singbox/config.h"
#else
#include <nlohmann/json.hpp>
#endif

namespace zantrivola::core_matrix {

#ifdef ZANTRIVOLA_HAVE_GENERATOR
base::Result<std::string> ClientDocument(const std::string& link, const std::string& mode,
                                         const std::string& proxy_mode, const std::string&) {
  auto parsed = profile::ParseNodeLink(link);
  if (!parsed.accepted) return base::Error("share link not accepted: " + link);
  auto draft = singbox::GenerateDraftWithModeAndProxyMode({parsed.node}, parsed.node.ID, mode,
                                                          proxy_mode);
  if (!draft.ok()) return draft.error();
  if (!draft->Generated) return base::Error("draft not generated: " + draft->Message);
  return draft->ConfigJSON();
}
#else
base::Result<std::string> ClientDocument(const std::string&, const std::string& mode,
                                         const std::string&, const std::string& handmade_outbound) {
  using nlohmann::json;
  const bool tun = mode == "tun";
  json remote = {{"type", "udp"}, {"tag", "remote"}, {"server", "1.1.1.1"}};
  if (tun) remote["detour"] = "proxy";
  json doc;
  doc["log"] = {{"level", "info"}, {"timestamp", true}};
  doc["dns"] = {{"servers", json::array({{{"type", "local"}, {"tag", "local"}}, remote})},
                {"final", "remote"}};
  if (tun) {
    doc["inbounds"] = json::array({{{"type", "tun"},
                                    {"tag", "tun-in"},
                                    {"address", json::array({"172.19.0.1/30"})},
                                    {"dns_address", json::array({"172.19.0.2"})},
                                    {"mtu", 9000},
                                    {"auto_route", true},
                                    {"strict_route", true},
                                    {"stack", "mixed"}}});
    doc["route"] = {
        {"rules", json::array({{{"port", 53}, {"action", "hijack-dns"}},
                               {{"protocol", "dns"}, {"action", "hijack-dns"}},
                               {{"inbound", "tun-in"},
                                {"action", "resolve"},
                                {"server", "remote"},
                                {"strategy", "prefer_ipv4"}},
                               {{"inbound", "tun-in"}, {"action", "sniff"}, {"timeout", "1s"}}})},
        {"default_domain_resolver", {{"server", "local"}, {"strategy", "prefer_ipv4"}}},
        {"final", "proxy"},
        {"auto_detect_interface", true}};
  } else {
    json inbounds = json::array();
    int port = 2080;
    for (const char* type : {"mixed", "socks", "http"}) {
      inbounds.push_back({{"type", type},
                          {"tag", std::string(type) + "-in"},
                          {"listen", "127.0.0.1"},
                          {"listen_port", port++}});
    }
    doc["inbounds"] = inbounds;
    doc["route"] = {{"rules", json::array()},
                    {"default_domain_resolver", {{"server", "remote"}, {"strategy", "prefer_ipv4"}}},
                    {"final", "proxy"}};
  }
  doc["outbounds"] = json::array({json::parse(handmade_outbound),
                                  {{"type", "direct"}, {"tag", "direct"}},
                                  {{"type", "block"}, {"tag", "block"}}});
  return doc.dump(2);
}
#endif

}  // namespace zantrivola::core_matrix
