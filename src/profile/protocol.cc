/*
 * Holds the table of supported protocols and looks rows up by exact scheme or alias. The scheme at
 * the start of a link is lower-cased into a fixed stack buffer before the lookup.
 */
#include "profile/protocol.h"

namespace zantrivola::profile {

namespace {

constexpr std::string_view kHysteria2Aliases[] = {"hy2"};

constexpr Protocol kProtocols[] = {
    {ProtocolKind::kHysteria2, "hysteria2", kHysteria2Aliases, "游戏线路", 0, 443, true},
    {ProtocolKind::kVLESS, "vless", {}, "安全线路", 1, 0, false},
    {ProtocolKind::kTrojan, "trojan", {}, "稳定线路", 2, 0, false},
};

}  // namespace

std::span<const Protocol> Protocols() { return kProtocols; }

const Protocol* FindProtocol(std::string_view scheme) {
  for (const Protocol& p : kProtocols) {
    if (p.name == scheme) return &p;
    for (std::string_view alias : p.aliases) {
      if (alias == scheme) return &p;
    }
  }
  return nullptr;
}

const Protocol* FindProtocolOfLink(std::string_view link) {
  // Lower-cased in place on the stack: this runs for every line of a subscription.
  char scheme[16];
  size_t n = 0;
  for (; n < link.size() && link[n] != ':'; ++n) {
    // A scheme longer than 16 characters can match no row, so the lookup stops instead of writing
    // past the buffer.
    if (n == sizeof scheme) return nullptr;
    const char c = link[n];
    scheme[n] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // A link with no ':' has no scheme and matches nothing.
  if (n == link.size()) return nullptr;
  return FindProtocol(std::string_view(scheme, n));
}

}  // namespace zantrivola::profile
