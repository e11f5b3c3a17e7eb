#include "profile/profile.h"

#ifndef _WIN32
#include <openssl/evp.h>
#endif

#include <charconv>

#include "base/encoding.h"
#include "base/text.h"

namespace zantrivola::profile {

std::vector<Node> ParseSubscriptionContent(std::string_view content) {
  const std::string text = decodeSubscriptionContent(content);
  std::vector<Node> nodes;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = start;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
    if (end > start) {
      ParsedLink parsed = ParseNodeLink(std::string_view(text).substr(start, end - start));
      if (parsed.accepted) nodes.push_back(std::move(parsed.node));
    }
    start = end + 1;
  }
  return nodes;
}

std::string decodeSubscriptionContent(std::string_view content) {
  std::string text = base::TrimSpace(content);
  if (text.empty() || text.find("://") != std::string::npos) return text;

  // Drop line wrapping and blanks; written without branches, as subscriptions run to megabytes.
  std::string compact(text.size(), '\0');
  size_t kept = 0;
  for (char c : text) {
    compact[kept] = c;
    kept += static_cast<size_t>(c != '\t' && c != '\n' && c != '\r' && c != ' ');
  }
  compact.resize(kept);
  using base::Base64Alphabet;
  const std::pair<Base64Alphabet, bool> attempts[] = {{Base64Alphabet::kStandard, true},
                                                      {Base64Alphabet::kStandard, false},
                                                      {Base64Alphabet::kURL, true},
                                                      {Base64Alphabet::kURL, false}};
  for (const auto& [alphabet, padded] : attempts) {
    auto decoded = base::DecodeBase64(compact, alphabet, padded);
    if (decoded && looksLikeSubscription(*decoded)) return std::move(*decoded);
  }
  return text;
}

bool looksLikeSubscription(std::string_view bytes) {
  return bytes.find("://") != std::string_view::npos && base::ValidUTF8(bytes);
}

std::string SectionForProtocol(std::string_view protocol) {
  const std::string p = base::ToLowerASCII(protocol);
  if (p == "hysteria2" || p == "hy2") return "游戏线路";
  if (p == "vless") return "安全线路";
  if (p == "trojan") return "稳定线路";
  return "其他线路";
}

std::string normalizeProtocol(std::string_view text) {
  return base::ToLowerASCII(base::TrimSpace(text));
}

int parsePort(std::string_view text) {
  if (text.size() > 1 && text[0] == '+') text.remove_prefix(1);  // as strconv.Atoi reads it
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return port >= 0 && port <= 65535 ? port : 0;
}

std::string nodeName(const URL& link, const Query& query, std::string_view host) {
  if (!link.fragment.empty()) return base::TrimSpace(link.fragment);
  for (const char* key : {"sni", "peer", "host"}) {
    std::string value = base::TrimSpace(query.Get(key));
    if (!value.empty()) return value;
  }
  if (!host.empty()) return std::string(host);
  return "未命名节点";
}

std::string nodeID(std::string_view link) {
#ifdef _WIN32
  return base::Sha256Hex(link).substr(0, 16);
#else
  // The one-shot SHA256() looks the digest up under a lock on every call; fetch it once.
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (kSha256 == nullptr || EVP_Digest(link.data(), link.size(), digest, &size, kSha256,
                                       nullptr) != 1) {
    return base::Sha256Hex(link).substr(0, 16);
  }
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 8));
#endif
}

ParsedLink ParseNodeLink(std::string_view line) {
  std::string trimmed = base::TrimSpace(line);
  if (trimmed.empty() || trimmed.find("://") == std::string::npos) return {};
  auto url = ParseURL(trimmed);
  if (!url.ok()) return {};
  std::string protocol = normalizeProtocol(url->scheme);
  if (protocol.empty()) return {};

  const Query query(url->rawQuery);
  ParsedLink out;
  Node& node = out.node;
  node.Server = url->Hostname();
  node.Port = parsePort(url->Port());
  node.Name = nodeName(*url, query, node.Server);
  node.Remark = base::TrimSpace(query.Get("remarks"));
  if (node.Remark.empty()) node.Remark = base::TrimSpace(query.Get("remark"));
  node.ID = nodeID(trimmed);
  node.Section = SectionForProtocol(protocol);
  node.Protocol = std::move(protocol);
  node.RawExists = true;
  node.Enabled = true;
  node.raw = std::move(trimmed);
  out.accepted = true;
  return out;
}

}  // namespace zantrivola::profile
