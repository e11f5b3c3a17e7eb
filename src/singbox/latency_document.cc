#include "singbox/latency_document.h"

#include "singbox/config.h"

namespace zantrivola::singbox {

base::JSON buildLatencyTestConfig(const std::vector<LatencyOutbound>& nodes, int port,
                                  const std::string& password) {
  using base::JSON;
  JSON users = JSON::array();
  JSON outbounds = JSON::array();
  JSON rules = JSON::array();
  for (const LatencyOutbound& node : nodes) {
    const std::string tag = "node-" + node.user;
    // Copied, so the caller's outbound gains neither the tag nor the timeout.
    JSON outbound = node.outbound;
    outbound["tag"] = tag;
    // The core's own dial limit stays above the test's deadline, so a black-holed node ends
    // as the test's time-out rather than as an early refusal.
    outbound["connect_timeout"] = "10s";
    outbounds.push_back(std::move(outbound));
    users.push_back({{"username", node.user}, {"password", password}});
    rules.push_back({{"auth_user", JSON::array({node.user})}, {"outbound", tag}});
  }
  outbounds.push_back({{"type", "block"}, {"tag", "block"}});
  // Starts from the local-proxy route for its resolver settings, then replaces the rules and the
  // final outbound. Otherwise the final outbound would name "proxy", which this document lacks.
  JSON route = routeForMode("local_proxy", "global");
  route["rules"] = std::move(rules);
  route["final"] = "block";
  route["auto_detect_interface"] = true;
  return {{"log", {{"level", "info"}, {"timestamp", true}}},
          {"dns", dnsForMode("local_proxy")},
          {"inbounds", JSON::array({JSON{{"type", "socks"},
                                         {"tag", "latency-in"},
                                         {"listen", "127.0.0.1"},
                                         {"listen_port", port},
                                         {"users", std::move(users)}}})},
          {"outbounds", std::move(outbounds)},
          {"route", std::move(route)}};
}

}  // namespace zantrivola::singbox
