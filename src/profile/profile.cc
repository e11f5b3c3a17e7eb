#include "profile/profile.h"

#ifndef _WIN32
#include <openssl/evp.h>
#endif

#include <charconv>

#include <nlohmann/json.hpp>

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
  const Protocol* row = FindProtocol(base::ToLowerASCII(protocol));
  return std::string(row != nullptr ? row->section : kOtherSection);
}

base::Status ParseShareLink(std::string_view trimmed, ShareLink& link) {
  link.portList.clear();
  // A protocol whose links may hop ports is looked at for a port list first, so such a link is
  // parsed once, like every other.
  if (const Protocol* row = FindProtocolOfLink(trimmed); row != nullptr && row->portList) {
    if (auto split = SplitPortList(trimmed)) {
      if (ParseURLInto(split->link, link.url).ok() && link.url.Port().empty()) {
        link.portList = std::move(split->ports);
        return base::Ok();
      }
    }
  }
  return ParseURLInto(trimmed, link.url);
}

int nodePort(const ShareLink& link, const Protocol* protocol) {
  if (!link.portList.empty()) {
    // Each piece is a port or "first-last"; a list of other shapes shows no port.
    for (std::string_view piece : base::Split(link.portList, ",")) {
      const size_t dash = piece.find('-');
      if (parsePort(piece.substr(0, dash)) == 0 ||
          (dash != std::string_view::npos && parsePort(piece.substr(dash + 1)) == 0)) {
        return 0;
      }
    }
    return parsePort(std::string_view(link.portList).substr(0, link.portList.find_first_of(",-")));
  }
  const std::string text = link.url.Port();
  if (text.empty() && protocol != nullptr && protocol->defaultPort != 0) {
    return protocol->defaultPort;
  }
  return parsePort(text);
}

std::string normalizeProtocol(std::string_view text) {
  return base::ToLowerASCII(base::TrimSpace(text));
}

int parsePort(std::string_view text) {
  // One leading "+" is allowed before the digits, as panels sometimes write it.
  if (text.size() > 1 && text[0] == '+') text.remove_prefix(1);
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
  if (kSha256 == nullptr ||
      EVP_Digest(link.data(), link.size(), digest, &size, kSha256, nullptr) != 1) {
    return base::Sha256Hex(link).substr(0, 16);
  }
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 8));
#endif
}

namespace {

// A vmess link is Base64 of a JSON object that holds the user's id, so no part of the encoded
// text is ever shown: only the name, server and port the object gives, else a placeholder.
ParsedLink parseVmessLink(std::string trimmed) {
  std::string_view body = std::string_view(trimmed).substr(std::string_view("vmess://").size());
  std::string fragment;
  if (size_t hash = body.find('#'); hash != std::string_view::npos) {
    (void)QueryUnescape(body.substr(hash + 1), fragment);
    body = body.substr(0, hash);
  }
  body = body.substr(0, body.find('?'));
  std::string compact;
  for (char c : body) {
    if (c != '\t' && c != '\n' && c != '\r' && c != ' ') compact += c;
  }
  std::string decoded;
  for (auto alphabet : {base::Base64Alphabet::kStandard, base::Base64Alphabet::kURL}) {
    for (bool padded : {true, false}) {
      if (decoded.empty()) decoded = base::DecodeBase64(compact, alphabet, padded).value_or("");
    }
  }

  ParsedLink out;
  Node& node = out.node;
  auto object = nlohmann::json::parse(decoded, nullptr, false);
  auto text = [&](const char* key) {
    const auto it = object.is_object() ? object.find(key) : object.end();
    if (it == object.end()) return std::string();
    if (it->is_string()) return base::TrimSpace(it->get<std::string>());
    if (it->is_number_unsigned()) return std::to_string(it->get<uint64_t>());
    return std::string();
  };
  if (object.is_object()) {
    node.Name = text("ps");
    node.Server = text("add");
    if (node.Server.size() > 2 && node.Server.front() == '[' && node.Server.back() == ']') {
      node.Server = node.Server.substr(1, node.Server.size() - 2);
    }
    node.Port = parsePort(text("port"));
  }
  if (node.Name.empty()) node.Name = base::TrimSpace(fragment);
  if (node.Name.empty()) node.Name = node.Server.empty() ? "未命名节点" : node.Server;
  node.ID = nodeID(trimmed);
  node.Protocol = "vmess";
  node.Section = SectionForProtocol(node.Protocol);
  node.RawExists = true;
  node.Enabled = true;
  node.raw = std::move(trimmed);
  out.accepted = true;
  return out;
}

// Links such as "ssr://..." or the old "ss://BASE64#name" carry their whole settings, password
// included, encoded where the host would be: such a link shows no server and no port.
bool encodedAuthority(std::string_view link) {
  std::string_view rest = link.substr(link.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.size() < 16 || rest.find('@') != std::string_view::npos) return false;
  for (auto alphabet : {base::Base64Alphabet::kStandard, base::Base64Alphabet::kURL}) {
    for (bool padded : {true, false}) {
      auto decoded = base::DecodeBase64(rest, alphabet, padded);
      if (decoded && decoded->find(':') != std::string::npos) return true;
    }
  }
  return false;
}

// A vmess link in URL form: user information before the host. Base64 never holds an "@".
bool vmessURLForm(std::string_view link) {
  std::string_view rest = link.substr(link.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  return rest.find('@') != std::string_view::npos;
}

}  // namespace

ParsedLink ParseNodeLink(std::string_view line) {
  std::string trimmed = base::TrimSpace(line);
  if (trimmed.empty() || trimmed.find("://") == std::string::npos) return {};
  ShareLink link;
  if (!ParseShareLink(trimmed, link).ok()) return {};
  const URL* url = &link.url;
  std::string protocol = normalizeProtocol(url->scheme);
  if (protocol.empty()) return {};
  // Only the Base64 form goes to its own reader: the URL form ("vmess://id@host:port?...")
  // names its server and port where every other link does.
  if (protocol == "vmess" && !vmessURLForm(trimmed)) return parseVmessLink(std::move(trimmed));

  const Query query(url->rawQuery);
  ParsedLink out;
  Node& node = out.node;
  node.Server = url->Hostname();
  const Protocol* row = FindProtocol(protocol);
  node.Port = nodePort(link, row);
  if (encodedAuthority(trimmed)) {
    node.Server.clear();
    node.Port = 0;
  }
  node.Name = nodeName(*url, query, node.Server);
  node.Remark = base::TrimSpace(query.Get("remarks"));
  if (node.Remark.empty()) node.Remark = base::TrimSpace(query.Get("remark"));
  node.ID = nodeID(trimmed);
  node.Section = std::string(row != nullptr ? row->section : kOtherSection);
  node.Protocol = std::move(protocol);
  node.RawExists = true;
  node.Enabled = true;
  node.raw = std::move(trimmed);
  out.accepted = true;
  return out;
}

}  // namespace zantrivola::profile
