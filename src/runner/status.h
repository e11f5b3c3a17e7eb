// Records the runner reports to the page, each with its JSON form in field order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "profile/node.h"
#include "singbox/ports.h"

namespace zantrivola::runner {

// Outcome of one connectivity test.
struct LocalProxyTestResult {
  bool Success = false;
  int StatusCode = 0;           // 0 when no answer arrived
  std::int64_t DurationMS = 0;  // whole milliseconds; 0 when no request was made
  std::string Message;

  base::OrderedJSON ToJSON() const {
    return base::OrderedJSON{{"success", Success},
                             {"statusCode", StatusCode},
                             {"durationMs", DurationMS},
                             {"message", Message}};
  }
};

// The local proxy's state; the three loopback addresses are always reported.
struct LocalProxyStatus {
  bool Running = false;
  std::string Message;
  int PID = 0;
  profile::Node Node;
  std::string MixedAddress = singbox::kMixedAddress;
  std::string SocksAddress = singbox::kSocksAddress;
  std::string HTTPAddress = singbox::kHTTPAddress;
  bool TUNEnabled = false;
  std::string StartedAt;
  bool CoreInstalled = false;

  base::OrderedJSON ToJSON() const {
    base::OrderedJSON j;
    j["running"] = Running;
    j["message"] = Message;
    if (PID != 0) j["pid"] = PID;
    j["node"] = Node.ToJSON();
    j["mixedAddress"] = MixedAddress;
    j["socksAddress"] = SocksAddress;
    j["httpAddress"] = HTTPAddress;
    j["tunEnabled"] = TUNEnabled;
    if (!StartedAt.empty()) j["startedAt"] = StartedAt;
    j["coreInstalled"] = CoreInstalled;
    return j;
  }
};

// The TUN connection's state.
struct TunProxyStatus {
  bool Running = false;
  std::string Message;
  int PID = 0;
  profile::Node Node;
  bool TUNEnabled = false;
  std::string StartedAt;
  bool CoreInstalled = false;
  bool IsAdmin = false;
  bool CheckPassed = false;

  base::OrderedJSON ToJSON() const {
    base::OrderedJSON j;
    j["running"] = Running;
    j["message"] = Message;
    if (PID != 0) j["pid"] = PID;
    j["node"] = Node.ToJSON();
    j["tunEnabled"] = TUNEnabled;
    if (!StartedAt.empty()) j["startedAt"] = StartedAt;
    j["coreInstalled"] = CoreInstalled;
    j["isAdmin"] = IsAdmin;
    j["checkPassed"] = CheckPassed;
    return j;
  }
};

// The one-click view of whatever runs.
struct ConnectionStatus {
  std::string State;
  std::string Message;
  std::string Mode;
  bool Running = false;
  int PID = 0;
  profile::Node Node;
  std::string StartedAt;
  bool CoreInstalled = false;
  bool IsAdmin = false;
  bool CheckPassed = false;
  std::optional<LocalProxyTestResult> Test;  // attached by the one-click connection only

  base::OrderedJSON ToJSON() const {
    base::OrderedJSON j;
    j["state"] = State;
    j["message"] = Message;
    if (!Mode.empty()) j["mode"] = Mode;
    j["running"] = Running;
    if (PID != 0) j["pid"] = PID;
    j["node"] = Node.ToJSON();
    if (!StartedAt.empty()) j["startedAt"] = StartedAt;
    j["coreInstalled"] = CoreInstalled;
    j["isAdmin"] = IsAdmin;
    j["checkPassed"] = CheckPassed;
    if (Test) j["test"] = Test->ToJSON();
    return j;
  }
};

// Whether TUN mode can start on this computer.
struct TunEnvironmentStatus {
  bool IsAdmin = false;
  bool CanStart = false;
  std::string Message;
  bool CoreInstalled = false;

  base::OrderedJSON ToJSON() const {
    return base::OrderedJSON{{"isAdmin", IsAdmin},
                             {"canStart", CanStart},
                             {"message", Message},
                             {"coreInstalled", CoreInstalled}};
  }
};

// Outcome of the network recovery.
struct NetworkRecoveryResult {
  bool Success = false;
  std::string Message;

  base::OrderedJSON ToJSON() const {
    return base::OrderedJSON{{"success", Success}, {"message", Message}};
  }
};

// A record together with the operation's error: status operations report both.
template <class T>
struct Reported {
  T record;
  base::Status error;
};

}  // namespace zantrivola::runner
