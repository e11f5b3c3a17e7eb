/*
 * Decodes and encodes UTF-8 one code point at a time and builds trimming, validation, repair,
 * counting and truncation on DecodeRune. DecodeRune reports a failure as U+FFFD with size 1, while
 * a correctly encoded U+FFFD has size 3, so callers test both. Also splits and replaces
 * substrings, lower-cases ASCII and parses strict integer and decimal texts.
 */
#include "base/text.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace zantrivola::base {

// s[i] is read unchecked, so i must be below s.size(). Every refusal, including a sequence cut off
// by the end of s, leaves size at 1, so callers step one byte on. Example: E2 82 AC starts cp at
// 2, then (2<<6)|2 = 130, then (130<<6)|44 = 0x20AC, size 3.
char32_t DecodeRune(std::string_view s, size_t i, size_t& size) {
  constexpr char32_t kBad = 0xFFFD;
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  size = 1;
  unsigned char c0 = b(i);
  if (c0 < 0x80) return c0;
  size_t need;
  char32_t cp;
  char32_t min;
  // C0 and C1 are not accepted as leads because they could only start overlong two-byte forms; F5
  // and above would pass U+10FFFF.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1, cp = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2, cp = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3, cp = c0 & 0x07, min = 0x10000;
  } else {
    return kBad;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return kBad;
    unsigned char ck = b(i + k);
    if ((ck & 0xC0) != 0x80) return kBad;
    cp = (cp << 6) | (ck & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 decodes to 0, below min 0x800), surrogate halves, and values
  // past U+10FFFF such as F4 90 80 80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kBad;
  size = need + 1;
  return cp;
}

void AppendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n;
    char32_t c = DecodeRune(s, start, n);
    // Only a one-byte U+FFFD counts as a decode failure; trimming stops there and keeps the bad
    // bytes.
    bool valid = !(c == 0xFFFD && n == 1);
    if (!valid || !IsUnicodeSpace(c)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    size_t k = end - 1;
    while (k > start && end - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    size_t n;
    char32_t c = DecodeRune(s, k, n);
    // k + n != end means the bytes back to k do not decode as one sequence ending at end, as with
    // a stray continuation byte; trimming stops and keeps them.
    if (k + n != end || (c == 0xFFFD && n == 1) || !IsUnicodeSpace(c)) break;
    end = k;
  }
  return std::string(s.substr(start, end - start));
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// sep must be non-empty, since pos advances by sep.size(). A trailing separator adds an empty last
// part: "a,,b," on "," gives a, "", b, "". The parts view s.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (true) {
    size_t at = s.find(sep, pos);
    if (at == std::string_view::npos) break;
    parts.push_back(s.substr(pos, at - pos));
    pos = at + sep.size();
  }
  parts.push_back(s.substr(pos));
  return parts;
}

// Matches do not overlap: "aaa" with "aa" to "b" gives "ba".
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (true) {
    size_t at = s.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(s.substr(pos, at - pos));
    out.append(to);
    pos = at + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {  // ASCII, the bulk of subscription bodies
      ++i;
      continue;
    }
    size_t n;
    char32_t c = DecodeRune(s, i, n);
    if (c == 0xFFFD && n == 1) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_bad = false;
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t c = DecodeRune(s, i, n);
    // in_bad collapses a run: "a\xFF\xFEb" becomes a, one replacement, b. Valid sequences are
    // copied from s, not re-encoded.
    if (c == 0xFFFD && n == 1) {
      if (!in_bad) out.append(replacement);
      in_bad = true;
    } else {
      out.append(s.substr(i, n));
      in_bad = false;
    }
    i += n;
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    size_t n;
    DecodeRune(s, i, n);
    i += n;
  }
  return count;
}

// The result views s and must not outlive it; n of 0 gives an empty view.
std::string_view TruncateRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    size_t size;
    DecodeRune(s, i, size);
    i += size;
  }
  return s.substr(0, i);
}

std::string firstString(const std::vector<std::string>& values) {
  for (const auto& v : values) {
    std::string t = TrimSpace(v);
    if (!t.empty()) return t;
  }
  return "";
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  // Checking every byte first refuses leading spaces and a second sign, which strtoll would
  // accept, and a lone sign.
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  }
  std::string text(s);
  // errno is cleared because strtoll sets it only on failure; "9223372036854775808" overflows and
  // gives ERANGE.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::optional<double> ParseDecimal(std::string_view s) {
  // The grammar is checked before strtod so that forms strtod accepts, such as leading spaces,
  // "inf", "nan" and "0x1p3", are refused.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // digits counts both sides of the point, so ".5" and "5." pass and "." fails.
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::string text(s);
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // isfinite refuses overflow: "1e400" passes the grammar but strtod returns infinity.
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace zantrivola::base
