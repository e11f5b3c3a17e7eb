// The panel's addresses, which the block lets through so a connect can still fetch the
// subscription while everything else is blocked.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <charconv>
#include <memory>

#include "killswitch/killswitch.h"
#include "profile/url.h"

namespace zantrivola::killswitch {

// Returns the panel's addresses on the URL's explicit port, or else 443 for https and 80 for http.
// A host that is already an IP literal becomes the single endpoint without a lookup. A name is
// resolved for TCP in both families, each result is canonicalized through MakeEndpoint, and
// duplicates are dropped in first-seen order.
base::Result<std::vector<Endpoint>> ResolvePanel(std::string_view baseUrl) {
  auto url = profile::ParseURL(baseUrl);
  if (!url.ok()) return base::Wrap("panel address", url.error());
  if (url->scheme != "https" && url->scheme != "http") {
    return base::Error("panel address: scheme must be http or https");
  }
  const std::string host = url->Hostname();
  if (host.empty()) return base::Error("panel address: no host");
  uint16_t port = url->scheme == "https" ? 443 : 80;
  if (const std::string p = url->Port(); !p.empty()) {
    // from_chars into a uint16_t fails on values above 65535, such as "70000", so such ports take
    // the error path.
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (ec != std::errc() || ptr != p.data() + p.size() || port == 0) {
      return base::Error("panel address: bad port");
    }
  }
  if (auto literal = MakeEndpoint(host, port); literal.ok()) return std::vector{*literal};

  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return base::Error("panel address: cannot resolve " + host);
  }
  // Frees the getaddrinfo list on every return from here on.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
  std::vector<Endpoint> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST];
    // A result that cannot be written as numeric text, or that MakeEndpoint rejects, is skipped
    // rather than failing the whole lookup.
    if (getnameinfo(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), text, sizeof text, nullptr,
                    0, NI_NUMERICHOST) != 0) {
      continue;
    }
    auto endpoint = MakeEndpoint(text, port);
    if (endpoint.ok() && std::find(out.begin(), out.end(), *endpoint) == out.end()) {
      out.push_back(std::move(*endpoint));
    }
  }
  if (out.empty()) return base::Error("panel address: no address for " + host);
  return out;
}

}  // namespace zantrivola::killswitch
