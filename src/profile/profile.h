// Subscription content and share links -> nodes.
// Called by: singbox, subscribe, runner and cli (desktop/windows borrows its URL parser).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "profile/node.h"
#include "profile/protocol.h"
#include "profile/url.h"

namespace zantrivola::profile {

// Every accepted share link of the content, in order, duplicates kept; never fails.
std::vector<Node> ParseSubscriptionContent(std::string_view content);

// One trimmed line as a node; `accepted` false (and an empty node) when the line is no link.
struct ParsedLink {
  Node node;
  bool accepted = false;
};
ParsedLink ParseNodeLink(std::string_view line);

// A trimmed share link parsed as a URL. For a protocol whose port may be a list of ranges
// (Hysteria2 port hopping), a list in the port's place is kept in `portList` and the URL holds
// the link without it.
struct ShareLink {
  URL url;
  std::string portList;
};
base::Status ParseShareLink(std::string_view trimmed, ShareLink& link);

// The port a node is shown with: the link's port read by parsePort, the first port of a port
// list, or the protocol's default port when the link names none.
int nodePort(const ShareLink& link, const Protocol* protocol);

// The content as a plain link list: itself when it holds "://", else its Base64 decoding
// when that is a link list, else the trimmed text.
std::string decodeSubscriptionContent(std::string_view content);

// Valid UTF-8 that contains "://".
bool looksLikeSubscription(std::string_view bytes);

// The Chinese section label of a protocol.
std::string SectionForProtocol(std::string_view protocol);

// Trimmed and lower-cased.
std::string normalizeProtocol(std::string_view text);

// The decimal port in 0..65535, else 0.
int parsePort(std::string_view text);

// The display name: the fragment when present, else sni/peer/host, the server, or a fallback.
std::string nodeName(const URL& link, const Query& query, std::string_view host);

// The first 8 bytes of SHA-256 of the link, as 16 lower-case hex digits.
std::string nodeID(std::string_view link);

}  // namespace zantrivola::profile
