#include "redact/redact.h"

#include <re2/re2.h>

#include <memory>

#include "base/text.h"

namespace zantrivola::redact {

namespace {

constexpr size_t kMaxBytes = 1200;
constexpr std::string_view kTruncated = "...(truncated)";

// One pattern compiled twice: for valid UTF-8, and byte-wise for texts that are not, so an
// invalid byte inside a secret cannot stop the match early and leave the rest of it visible.
class Rule {
 public:
  Rule(const char* pattern, const char* replacement)
      : utf8_(pattern, RE2::Quiet), latin1_(pattern, Latin1()), replacement_(replacement) {}

  void Apply(std::string& text, bool validUTF8) const {
    RE2::GlobalReplace(&text, validUTF8 ? utf8_ : latin1_, replacement_);
  }

 private:
  static RE2::Options Latin1() {
    RE2::Options o(RE2::Quiet);
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
  }
  RE2 utf8_;
  RE2 latin1_;
  const char* replacement_;
};

// The patterns are fixed; they are compiled once, on first use, and never change after.
struct Rules {
  Rule key{
      R"re((?i)((?:"?(?:token|auth_data|password|authorization|subscribe_url|subscribeUrl|sub_url|subUrl)"?\s*[:=]\s*)"?)[^",}\s]+)re",
      R"(\1[redacted])"};
  Rule wideKey{
      R"re((?i)((?:"?(?:token|auth_data|password|authorization|subscribe_url|subscribeUrl|sub_url|subUrl|uuid|private_key|privateKey|short_id|shortId|raw)"?\s*[:=]\s*)"?)[^",}\s]+)re",
      R"(\1[redacted])"};
  // "hy2" is hysteria2's short scheme and carries the same password, so every text hides it.
  Rule link{R"re((?i)\b(?:ss|ssr|vmess|vless|trojan|hysteria2|hy2|tuic)://[^\s"',}]+)re",
            "[redacted-node-link]"};
  Rule bearer{R"re((?i)\bBearer\s+[A-Za-z0-9._~+/=-]+)re", "Bearer [redacted]"};
};

const Rules& TheRules() {
  static const Rules rules;
  return rules;
}

std::string TrimAndTruncate(std::string_view text) {
  std::string out = base::TrimSpace(text);
  if (out.size() > kMaxBytes) {
    // Never inside a character: a split one makes the text invalid UTF-8, which D-Bus and
    // JSON consumers refuse whole. Back up over at most three continuation bytes.
    size_t cut = kMaxBytes;
    while (cut > kMaxBytes - 3 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    if ((static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) cut = kMaxBytes;  // not UTF-8
    out.resize(cut);
    out += kTruncated;
  }
  return out;
}

// A path segment that names a place rather than a person: a short lower-case word, or a
// version such as "v1". Tokens are longer, mixed-case or carry digits.
bool plainSegment(std::string_view seg) {
  if (seg.empty()) return true;
  if (seg.size() >= 2 && seg.size() <= 3 && seg[0] == 'v') {
    bool digits = true;
    for (char c : seg.substr(1)) digits = digits && c >= '0' && c <= '9';
    if (digits) return true;
  }
  if (seg.size() > 12) return false;
  for (char c : seg) {
    if (!((c >= 'a' && c <= 'z') || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

}  // namespace

std::string redactLinkPath(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view seg = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    out += plainSegment(seg) ? std::string(seg) : std::string("[redacted]");
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string redactLinkPathIn(std::string_view text, std::string_view path) {
  std::string out(text);
  const std::string redacted = redactLinkPath(path);
  if (path.empty() || redacted == path) return out;
  for (size_t at = out.find(path); at != std::string::npos;
       at = out.find(path, at + redacted.size())) {
    out.replace(at, path.size(), redacted);
  }
  return out;
}

std::string sanitizeMessage(std::string_view text) {
  const Rules& r = TheRules();
  std::string out = TrimAndTruncate(text);
  const bool valid = base::ValidUTF8(out);
  // Bearer first, so "Authorization: Bearer xyz" loses the token, not just the word "Bearer".
  r.bearer.Apply(out, valid);
  r.key.Apply(out, valid);
  r.link.Apply(out, valid);
  return out;
}

std::string sanitizePlanText(std::string_view text) {
  const Rules& r = TheRules();
  std::string out(text);
  const bool valid = base::ValidUTF8(out);
  r.wideKey.Apply(out, valid);
  r.link.Apply(out, valid);
  return out;
}

std::string sanitizeRuntimeText(std::string_view text) {
  const Rules& r = TheRules();
  std::string out = TrimAndTruncate(text);
  const bool valid = base::ValidUTF8(out);
  r.bearer.Apply(out, valid);
  r.wideKey.Apply(out, valid);
  r.link.Apply(out, valid);
  return out;
}

}  // namespace zantrivola::redact
