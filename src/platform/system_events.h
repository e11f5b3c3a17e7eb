// What the machine says about itself that a running tunnel cares about: going to sleep, coming
// back, and changes of its network (links and routes).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace zantrivola::platform {

enum class SystemEvent {
  kSleeping,        // the machine is about to suspend
  kResumed,         // the machine came back from suspend
  kNetworkChanged,  // a link or a route changed (a hint: the network may have moved)
};

// Delivers system events on a thread of its own from Start until Stop or destruction. It only
// listens: with no event, it does nothing and never wakes.
class SystemEventSource {
 public:
  virtual ~SystemEventSource() = default;
  // Begins listening; `sink` is called on the source's thread and must return quickly. Fails
  // when no channel at all can be opened (each one that opens keeps working alone).
  virtual base::Status Start(std::function<void(SystemEvent)> sink) = 0;
  // Stops listening and waits until `sink` is no longer called. Idempotent.
  virtual void Stop() = 0;
};

// Which network changes are no news: those the proxy core's own tunnel causes.
struct SystemEventFilter {
  // Interfaces whose name starts with one of these are ignored (links, and routes through them).
  std::vector<std::string> ignoredInterfacePrefixes;
  // Routes in these routing tables are ignored (Linux; the core's own policy table).
  std::vector<std::uint32_t> ignoredRouteTables;
};

// Whether an interface whose name starts with `prefix` exists and is up. A tunnel whose
// interface went down during a sleep lets traffic pass outside it, so a request that answers
// proves nothing then; this tells.
bool InterfaceUp(const std::string& prefix);

// The platform's source. Linux: logind's PrepareForSleep on the system bus (the address in
// DBUS_SYSTEM_BUS_ADDRESS when set) and rtnetlink link and route notifications. Windows: power
// broadcasts (suspend, resume, time change) and IP interface and route change notifications.
std::unique_ptr<SystemEventSource> NewSystemEventSource(SystemEventFilter filter);

}  // namespace zantrivola::platform
