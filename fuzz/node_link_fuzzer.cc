// One line of outside text as a share link: never crashes, and an accepted node is well formed.
#include <cstdint>
#include <string_view>

#include "base/text.h"
#include "profile/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto parsed = zantrivola::profile::ParseNodeLink(line);
  if (!parsed.accepted) return 0;
  const auto& n = parsed.node;
  const bool wellFormed = n.ID.size() == 16 &&
                          n.ID.find_first_not_of("0123456789abcdef") == std::string::npos &&
                          n.Port >= 0 && n.Port <= 65535 && !n.Protocol.empty() && n.RawExists &&
                          n.Enabled && n.RawLink() == zantrivola::base::TrimSpace(line) &&
                          n.RawLink().find("://") != std::string::npos &&
                          n.ID == zantrivola::profile::nodeID(n.RawLink());
  if (!wellFormed) __builtin_trap();
  // The builder re-parses the stored link; it must parse the same way.
  zantrivola::profile::ShareLink again;
  if (!zantrivola::profile::ParseShareLink(n.RawLink(), again).ok()) __builtin_trap();
  // A port list is kept only for a protocol whose links may hop, and never beside a port.
  if (!again.portList.empty()) {
    const auto* row = zantrivola::profile::FindProtocol(n.Protocol);
    if (row == nullptr || !row->portList || !again.url.Port().empty()) __builtin_trap();
  }
  return 0;
}
