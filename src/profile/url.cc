/*
 * Parses URLs into scheme, opaque text, user information, host, path, raw query and fragment, and
 * checks and decodes percent escapes per component. ParseURLInto cuts the text at '#', then the
 * scheme, '?' and the '//' authority. It runs ParseHost and Unescape on each part with a Mode that
 * picks which characters may stand bare or escaped. Hostname and Port split the stored host on
 * each call. SplitPortList cuts a port list such as ':443,8000-9000' out of a link before parsing,
 * and Query::Get rescans the '&'-separated pairs on every lookup.
 */
#include "profile/url.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>

namespace zantrivola::profile {

namespace {

// The parts of a URL whose escaping rules differ.
enum class Mode { kPath, kUserPassword, kQueryComponent, kFragment, kHost, kZone };

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character IsHex accepts; anything else is read as if it were an upper-case letter.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether `c` must be escaped in a component of kind `mode`: letters, digits and "-_.~" never;
// RFC 3986's reserved characters depending on the component.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  // Host and zone text may show the sub-delimiters, ':' and the brackets bare; '<', '>' and '"'
  // are let through too.
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // The reserved set depends on the component. A path escapes only '?', user information
      // escapes '@', '/', '?' and ':', a query component escapes all of them and a fragment none.
      // Host and zone fall through to the last rule.
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  // Everything else is escaped, except that a fragment keeps '!', '(', ')' and '*' bare. For
  // example, ' ' in a path returns true.
  return mode != Mode::kFragment || (c != '!' && c != '(' && c != ')' && c != '*');
}

// Validates and decodes escapes in one component; false when the component is malformed.
bool Unescape(std::string_view s, Mode mode, std::string& out) {
  // Most components hold nothing to decode or check: copy them whole.
  if (mode != Mode::kHost && mode != Mode::kZone &&
      std::none_of(s.begin(), s.end(), [mode](char c) {
        return c == '%' || (c == '+' && mode == Mode::kQueryComponent);
      })) {
    out.assign(s);
    return true;
  }
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      // A '%' needs two hex digits after it, so 'a%2' or 'a%zz' fails the whole component.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      const auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      const bool pct25 = s.substr(i, 3) == "%25";
      // A host may escape only non-ASCII bytes, and "%25" that starts an IPv6 zone.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && !pct25) return false;
      // In a zone, an escape other than '%25' must decode to a space or to an ASCII byte a host
      // may show bare; escaped bytes of 0x80 and above are refused.
      if (mode == Mode::kZone && !pct25 && v != ' ' && ShouldEscape(v, Mode::kHost)) return false;
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    const auto u = static_cast<unsigned char>(c);
    // Bare bytes of 0x80 and above pass unchecked in a host or zone, while bare ASCII must be a
    // character ShouldEscape lets through.
    if ((mode == Mode::kHost || mode == Mode::kZone) && u < 0x80 && ShouldEscape(u, mode)) {
      return false;
    }
    // '+' turns into a space only in a query component.
    out.push_back(c == '+' && mode == Mode::kQueryComponent ? ' ' : c);
    ++i;
  }
  return true;
}

bool HasControlByte(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // Control bytes below 0x20 and DEL reject the whole URL before any splitting.
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

// ":digits" or nothing.
bool ValidOptionalPort(std::string_view port) {
  // The digits are not range-checked here: ':99999' and a lone ':' both pass.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// '%' is allowed so that Unescape can check the escapes later. '@' is allowed because the
// authority is split at its last '@'.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (IsAlnum(u)) continue;
    switch (u) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

base::Result<std::string> ParseHost(std::string_view host) {
  std::string out;
  // A bracketed host must end, at its last ']', with nothing after it but an optional port.
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return base::Error("missing ']' in host");
    if (!ValidOptionalPort(host.substr(close + 1))) return base::Error("invalid port after host");
    const std::string_view inside = host.substr(1, close - 1);
    // A zone starts at '%25', and the address before it must parse as IPv6; for
    // '[fe80::1%25eth0]:80' the address is 'fe80::1'.
    const size_t zone = inside.find("%25");
    // Only a valid IPv6 address may stand in brackets.
    const std::string addr(inside.substr(0, zone));
    in6_addr parsed{};
    if (inet_pton(AF_INET6, addr.c_str(), &parsed) != 1) return base::Error("invalid IPv6 host");
    if (zone != std::string_view::npos) {
      std::string a, b, c;
      // The text before '%25' and the text from ']' on are checked as host text, and '%25' with
      // the zone name as zone text. '[fe80::1%25eth0]:80' decodes to '[fe80::1%eth0]:80'.
      if (!Unescape(host.substr(0, zone + 1), Mode::kHost, a) ||
          !Unescape(host.substr(zone + 1, close - zone - 1), Mode::kZone, b) ||
          !Unescape(host.substr(close), Mode::kHost, c)) {
        return base::Error("invalid host");
      }
      return a + b + c;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return base::Error("invalid port after host");
  }
  // Bracketed hosts without a zone also end here, so the whole host, port included, is checked and
  // decoded in host mode.
  if (!Unescape(host, Mode::kHost, out)) return base::Error("invalid host");
  return out;
}

// Splits `host` into the name (IPv6 brackets removed) and the digits after its last ":".
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view hostPort) {
  std::string_view host = hostPort, port;
  const size_t colon = host.rfind(':');
  // Only a ':' followed by digits or nothing counts as the port separator. '[::1]:443' gives '::1'
  // and '443', and 'example.com' gives an empty port.
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

}  // namespace

std::string URL::Hostname() const { return std::string(SplitHostPort(host).first); }
std::string URL::Port() const { return std::string(SplitHostPort(host).second); }

base::Result<URL> ParseURL(std::string_view raw) {
  URL url;
  if (auto st = ParseURLInto(raw, url); !st.ok()) return st.error();
  return url;
}

base::Status ParseURLInto(std::string_view raw, URL& url) {
  // The URL is reset first, so no field of an earlier value survives into this parse.
  url = URL();
  if (HasControlByte(raw)) return base::Error("invalid control character in URL");
  // The fragment is cut at the first '#' before anything else, so a '#' inside a query or user
  // information ends it.
  const size_t hash = raw.find('#');
  std::string_view rest = raw.substr(0, hash);

  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A digit, '+', '-' or '.' in first place means there is no scheme, and the text is read
      // from its start.
      if (i == 0) break;
      continue;
    }
    // Text with no ':' in it, or with another character before the ':', also has no scheme.
    if (c == ':') {
      if (i == 0) return base::Error("missing protocol scheme");
      url.scheme.assign(rest.substr(0, i));
      for (char& s : url.scheme) {
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      }
      rest = rest.substr(i + 1);
    }
    break;
  }

  // The query starts at the first '?' after the scheme, whether or not an authority follows.
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // Text after a scheme that does not start with '/' is kept as opaque. Without a scheme, a ':' in
  // the first segment is an error, e.g. '1a:b'.
  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      url.opaque.assign(rest);
    } else if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return base::Error("first path segment in URL cannot contain colon");
    }
  }

  // An authority follows '//'. Without a scheme, '///x' stays a path.
  if (url.opaque.empty() && rest.substr(0, 2) == "//" &&
      (!url.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // The last '@' separates user information from the host, so a password may hold '@'.
    const size_t at = authority.rfind('@');
    auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host.ok()) return host.error();
    url.host = std::move(host.value());
    if (at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return base::Error("invalid userinfo");
      url.hasUser = true;
      // The first ':' splits username from password. hasPassword is set even for 'user:', whose
      // password is empty.
      const size_t colon = userinfo.find(':');
      if (!Unescape(userinfo.substr(0, colon), Mode::kUserPassword, url.username)) {
        return base::Error("invalid escape in userinfo");
      }
      if (colon != std::string_view::npos) {
        url.hasPassword = true;
        if (!Unescape(userinfo.substr(colon + 1), Mode::kUserPassword, url.password)) {
          return base::Error("invalid escape in userinfo");
        }
      }
    }
  }

  // Opaque text stays undecoded, and in that case the path stays empty.
  if (url.opaque.empty() && !Unescape(rest, Mode::kPath, url.path)) {
    return base::Error("invalid escape in path");
  }
  if (hash != std::string_view::npos &&
      !Unescape(raw.substr(hash + 1), Mode::kFragment, url.fragment)) {
    return base::Error("invalid escape in fragment");
  }
  return base::Ok();
}

std::optional<PortListLink> SplitPortList(std::string_view raw) {
  const size_t scheme = raw.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const size_t start = scheme + 3;
  // The authority runs from '://' to the first '/', '?' or '#'. The port follows ']' for a
  // bracketed host, else the host's last ':'.
  const size_t end = std::min(raw.find_first_of("/?#", start), raw.size());
  const std::string_view authority = raw.substr(start, end - start);
  const size_t at = authority.rfind('@');
  const size_t hostStart = at == std::string_view::npos ? 0 : at + 1;
  const std::string_view host = authority.substr(hostStart);
  size_t colon = std::string_view::npos;
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':') {
      colon = close + 1;
    }
  } else {
    colon = host.rfind(':');
  }
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view ports = host.substr(colon + 1);
  const bool listChars = !ports.empty() && std::all_of(ports.begin(), ports.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == ',' || c == '-';
  });
  // Only digits, ',' and '-', with at least one ',' or '-', make a list; a plain ':443' yields
  // nothing.
  if (!listChars || ports.find_first_of(",-") == std::string_view::npos) return std::nullopt;
  const size_t cut = start + hostStart + colon;
  return PortListLink{std::string(raw.substr(0, cut)) + std::string(raw.substr(end)),
                      std::string(ports)};
}

bool QueryUnescape(std::string_view in, std::string& out) {
  return Unescape(in, Mode::kQueryComponent, out);
}

std::string Query::Get(std::string_view key) const {
  std::string_view rest = raw_;
  std::string decodedKey, value;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    // Empty pairs and pairs holding ';' are skipped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    // Keys are decoded before they are compared, so 'a%62=1' matches 'ab'; a badly escaped key is
    // skipped.
    if (!QueryUnescape(pair.substr(0, eq), decodedKey) || decodedKey != key) continue;
    // A matching key without '=' gives an empty value. A matching value that fails to decode lets
    // later pairs be tried.
    if (eq == std::string_view::npos) return "";
    if (QueryUnescape(pair.substr(eq + 1), value)) return value;
  }
  return "";
}

}  // namespace zantrivola::profile
