// Share-link URL parsing: scheme, user information, host, path, query and fragment, each
// percent-decoded by the rules of its own component, as the panels' share links are written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zantrivola::profile {

// A parsed URL. Components are percent-decoded except `rawQuery`; `host` is decoded but keeps
// its port and an IPv6 literal's brackets.
struct URL {
  std::string scheme;  // lower-cased
  std::string opaque;  // set instead of host and path for "scheme:rest" without "/"
  bool hasUser = false;
  std::string username;
  bool hasPassword = false;  // a ":" was present in the user information
  std::string password;
  std::string host;
  std::string path;
  std::string rawQuery;
  std::string fragment;

  // The host without port; an IPv6 literal without its brackets.
  std::string Hostname() const;
  // The digits after the host's last ":" (empty when none).
  std::string Port() const;
};

// Parses `raw`: a lower-cased scheme before the first ":", then either "//" with user
// information, host and optional port, or an opaque rest; a control character anywhere, an
// invalid escape, a bad port or a bracketed host that is not IPv6 rejects the text. Errors are
// short English phrases naming the fault.
base::Result<URL> ParseURL(std::string_view raw);
// The same, into `url` (for callers that keep the URL inside a larger record).
base::Status ParseURLInto(std::string_view raw, URL& url);

// A link whose port is a list of ports and ranges ("host:443,5000-6000"), which the URL grammar
// has no room for: the link with ":443,5000-6000" taken out, and the list. None when the link's
// port is no such list (a single port, no port, or other text).
struct PortListLink {
  std::string link;
  std::string ports;
};
std::optional<PortListLink> SplitPortList(std::string_view raw);

// A query: pairs split at "&", each at its first "=", "+" read as a space and escapes decoded;
// pairs holding ";" or an undecodable escape are skipped. Values are decoded on demand, since
// callers read only a handful of keys.
class Query {
 public:
  explicit Query(std::string_view rawQuery) : raw_(rawQuery) {}
  // The first value of `key`, or the empty text.
  std::string Get(std::string_view key) const;

 private:
  std::string raw_;
};

// Decodes %XX escapes, and "+" as a space; false on a malformed escape.
bool QueryUnescape(std::string_view in, std::string& out);

}  // namespace zantrivola::profile
