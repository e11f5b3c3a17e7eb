// Ports, readiness and plain HTTP requests for tests.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace zantrivola::rig {

enum class Transport { kTCP, kUDP };

// A port on 127.0.0.1 that is free for both TCP and UDP right now (the kernel picks it).
int FreePort();

// True when process `pid` itself holds a socket listening on `port` (TCP) or bound to it (UDP),
// seen in the process's own network namespace.
bool Listens(pid_t pid, int port, Transport transport);

// Polls `ready` every 20 ms until it is true; fails when the context ends first or when
// `alive` (if given) turns false, with `what` in the message.
base::Status WaitUntil(const base::Context& ctx, const std::string& what,
                       const std::function<bool()>& ready,
                       const std::function<bool()>& alive = nullptr);

// How a request reaches its target.
struct Via {
  enum Kind { kDirect, kSocks5h, kHTTPProxy } kind = kDirect;
  std::string proxy;  // "127.0.0.1:2081" etc.
  static Via Direct() { return {}; }
  static Via Socks5h(std::string hostport) { return {kSocks5h, std::move(hostport)}; }
  static Via HTTPProxy(std::string hostport) { return {kHTTPProxy, std::move(hostport)}; }
};

// What came back. `status` is 0 when no HTTP answer arrived; `error` then says why.
struct HttpAnswer {
  long status = 0;
  std::string body;
  std::string error;
};

// GET `url` through `via`, bounded by the context (at most 10 s). Environment proxy variables
// are ignored: the route is exactly the one given. `ca_file` adds trust for https URLs.
HttpAnswer HttpGet(const std::string& url, const Via& via, const base::Context& ctx,
                   const std::string& ca_file = "");

// `n` random lower-case hex digits: tokens, passwords, short ids.
std::string RandomHex(size_t n);
// A random version-4 UUID in its textual form.
std::string RandomUUID();

}  // namespace zantrivola::rig
