// The local proxy's three loopback listeners: the document's inbounds, the free-port check
// before a start and the addresses the status records report all read this one table.
#pragma once

namespace zantrivola::singbox {

struct LocalProxyPort {
  const char* inbound;  // the inbound's type; its tag is "<type>-in"
  int port;
  const char* address;  // "127.0.0.1:<port>", as reported and named in errors
};

inline constexpr char kLocalProxyListen[] = "127.0.0.1";
inline constexpr LocalProxyPort kLocalProxyPorts[] = {
    {"mixed", 2080, "127.0.0.1:2080"},
    {"socks", 2081, "127.0.0.1:2081"},
    {"http", 2082, "127.0.0.1:2082"},
};

inline constexpr const char* kMixedAddress = kLocalProxyPorts[0].address;
inline constexpr const char* kSocksAddress = kLocalProxyPorts[1].address;
inline constexpr const char* kHTTPAddress = kLocalProxyPorts[2].address;

}  // namespace zantrivola::singbox
