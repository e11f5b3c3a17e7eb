// The configuration draft and the core's configuration document.
// Called by: runner, app and cli (and the benchmarks and fuzzers); it starts and writes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "appmeta/deployment.h"
#include "base/result.h"
#include "profile/node.h"
#include "profile/profile.h"
#include "singbox/draft.h"

namespace zantrivola::singbox {

// "tun" for "tun" in any case and spacing; "local_proxy" for everything else.
std::string normalizeConfigMode(std::string_view mode);
// "rule" for "rule" in any case and spacing; "global" for everything else (the settings
// store's rule, so a stored mode and a generated document never disagree).
std::string normalizeProxyMode(std::string_view mode);
// Trimmed and lower-cased.
using profile::normalizeProtocol;

// The rule-mode direct domain suffixes: China's top-level domain, then ten large services.
std::vector<std::string> ruleModeDirectDomainSuffixes();
// Private, loopback and link-local ranges that rule mode sends direct.
std::vector<std::string> ruleModeDirectIPCidrs();

// Deployment choices that shape the document; the defaults are the program's own.
struct ConfigOptions {
  std::vector<std::string> directDomainSuffixes = ruleModeDirectDomainSuffixes();
  // While the kill switch is on: the TUN interface's fixed name, so the block can let exactly
  // it through; empty leaves the name to the core.
  std::string tunInterfaceName;
  // While the kill switch is on (Linux): route.default_mark, the mark the block lets out; 0
  // leaves it out.
  uint32_t defaultMark = 0;
};

// The document options a deployment asks for (its rule-mode direct domains). The app and the
// command line both build their documents with this, so they never disagree.
ConfigOptions configOptionsFor(const appmeta::Deployment& deployment);

// Document sections; each normalises the modes it is given.
base::JSON dnsForMode(std::string_view mode);
base::JSON inboundsForMode(std::string_view mode, const ConfigOptions& options = {});
base::JSON routeRulesForMode(std::string_view mode, std::string_view proxyMode,
                             const ConfigOptions& options = {});
base::JSON routeForMode(std::string_view mode, std::string_view proxyMode,
                        const ConfigOptions& options = {});

// The whole document around a proxy outbound: log, dns, inbounds, outbounds, route.
base::JSON buildConfig(const base::JSON& outbound, std::string_view mode,
                       std::string_view proxyMode, const ConfigOptions& options = {});

// The document as text: keys sorted by byte order, two-space indent, no trailing newline,
// "<", ">", "&", U+2028 and U+2029 escaped as \u003c, \u003e, \u0026, \u2028, \u2029 (safe to
// embed in HTML), invalid UTF-8 bytes replaced by U+FFFD.
std::string marshalConfig(const base::JSON& document);

// The inbound types a mode runs: ["tun"] or ["mixed", "socks", "http"].
std::vector<std::string> inboundTypesForMode(std::string_view mode);

// The first node whose ID equals `id` byte for byte, or null.
const profile::Node* findNode(const std::vector<profile::Node>& nodes, std::string_view id);

// The draft for the node `id` in the configuration mode and proxy mode (both normalised here);
// the error's text is the sentence the user sees. Building has no side effects.
base::Result<Draft> GenerateDraftWithModeAndProxyMode(const std::vector<profile::Node>& nodes,
                                                      std::string_view id, std::string_view mode,
                                                      std::string_view proxyMode,
                                                      const ConfigOptions& options = {});

}  // namespace zantrivola::singbox
