// The protocols the client can connect: one row each. Every other place that needs to know a
// protocol (its section on the node page, its default port, which builder writes its outbound)
// reads this table, so adding a protocol is one row here and one record with its builder.
#pragma once

#include <span>
#include <string_view>

namespace zantrivola::profile {

// Which outbound record a protocol's links become.
enum class ProtocolKind { kTrojan, kVLESS, kHysteria2 };

struct Protocol {
  ProtocolKind kind;
  std::string_view name;                      // the scheme, and the outbound's "type"
  std::span<const std::string_view> aliases;  // other schemes meaning the same
  std::string_view section;                   // the node page's section label
  int rank;                                   // the section's place on the node page
  int defaultPort;                            // the port a link without one means; 0: none
  bool portList;                              // the link's port may be a list of ranges
};

// Every supported protocol, in section rank order.
std::span<const Protocol> Protocols();

// The row whose name or alias is `scheme` (already normalised), or null.
const Protocol* FindProtocol(std::string_view scheme);

// The row of the scheme that starts `link` (before its ":"), in any case; null for none.
const Protocol* FindProtocolOfLink(std::string_view link);

// The section of every scheme the table does not know.
inline constexpr std::string_view kOtherSection = "其他线路";
inline constexpr int kOtherSectionRank = 3;

}  // namespace zantrivola::profile
