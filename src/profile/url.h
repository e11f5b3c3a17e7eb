// Share-link URL parsing with the rules of Go's net/url, which the panel's links are written for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zantrivola::profile {

// A parsed URL. Components are percent-decoded except `host` (Go's Host: decoded, port and
// brackets kept) and `rawQuery`.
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

// Parses `raw` as Go's url.Parse does, except that a control character anywhere (the fragment
// included) rejects the text. Errors are short English phrases naming the fault.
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

// A query read the way Go's url.ParseQuery reads it: pairs split at "&", "+" as a space,
// escapes decoded; pairs holding ";" or an undecodable escape are skipped. Values are decoded
// on demand, since callers read only a handful of keys.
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
