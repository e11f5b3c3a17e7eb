// Network namespaces for TUN tests: the machine's own routes, addresses and DNS stay untouched.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"

namespace zantrivola::rig {

// Runs `fn` on a fresh thread that has entered the named network namespace and waits for it;
// sockets made there belong to that namespace for their whole life.
base::Status RunInNetns(const std::string& netns, const std::function<void()>& fn);

// Empty when namespaces can be made here; otherwise why not (not root, no `ip netns`).
std::string NetnsUnavailableReason();

// Two namespaces joined by a veth pair and nothing else: "client" (10.203.0.1/30 and
// fd00:203::1/64, default routes of both families to the server side, so a TUN core finds a
// default interface) and "server" (10.203.0.2/30 and fd00:203::2/64, no default route, no
// forwarding). The server also holds kSiteIP, which the client reaches only through its default
// route, the way it reaches a site on the internet (a directly connected address would bypass a
// tunnel). Nothing in them has a route off the machine. Both are removed on destruction;
// Create() first removes namespaces left by earlier runs that died.
class NetnsPair {
 public:
  static constexpr const char* kClientIP = "10.203.0.1";
  static constexpr const char* kServerIP = "10.203.0.2";
  static constexpr const char* kSiteIP = "10.204.0.1";
  static constexpr const char* kClientIP6 = "fd00:203::1";
  static constexpr const char* kServerIP6 = "fd00:203::2";

  static base::Result<NetnsPair> Create();
  NetnsPair(NetnsPair&& other) noexcept;
  NetnsPair& operator=(NetnsPair&&) = delete;
  NetnsPair(const NetnsPair&) = delete;
  ~NetnsPair();

  const std::string& client() const { return client_; }
  const std::string& server() const { return server_; }

 private:
  NetnsPair() = default;
  std::string client_;
  std::string server_;
};

// Deletes every namespace named with the rig's prefix whose creating process is gone.
void RemoveStaleNamespaces();

}  // namespace zantrivola::rig
