// The settings store: the user's lasting preferences (the proxy mode of TUN connections, start at
// login, connect at start) and the node of the last successful connection.
// Called by: app, and singbox for the one rule that normalises a proxy mode.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace zantrivola::settings {

// "global" or "rule"; "global" wherever a value is missing or invalid.
using ProxyMode = std::string;

inline constexpr std::string_view kProxyModeGlobal = "global";
inline constexpr std::string_view kProxyModeRule = "rule";

// What the store hands out.
struct Settings {
  settings::ProxyMode ProxyMode = std::string(kProxyModeGlobal);
  // The user's choice of starting at login (the entry itself is the platform's).
  bool LaunchAtLogin = false;
  // Connect to LastNodeId when started hidden at login.
  bool ConnectAtStart = false;
  // The node of the last successful connection; empty when none.
  std::string LastNodeId;
  // Block every direct path out while a TUN connection is wanted (the kill switch).
  bool KillSwitch = false;

  // {"proxyMode": ...} for the page.
  base::OrderedJSON ToJSON() const { return base::OrderedJSON{{"proxyMode", ProxyMode}}; }
};

// The trimmed, lower-cased mode when it is "global" or "rule"; otherwise "global" with the
// error "代理模式无效，请选择全局模式或规则模式".
struct ValidatedMode {
  ProxyMode mode;
  std::optional<base::Error> error;
};
ValidatedMode ValidateProxyMode(std::string_view text);

// The mode ValidateProxyMode accepts, or "global"; never fails.
ProxyMode NormalizeProxyMode(std::string_view text);

// settings.json in the platform's per-user data folder for `appName`.
std::string defaultStorePath(std::string_view appName);

// Settings together with an error: both are meaningful on failure.
struct SetResult {
  Settings settings;
  base::Status status;
};

// The store. Every read goes to the file again; a mutex serialises file access in-process.
class Service {
 public:
  // Touches no file.
  explicit Service(std::string storePath) : storePath_(std::move(storePath)) {}

  // The stored settings; anything missing or broken reads as "global". Never fails.
  Settings Load();

  // Validates and writes the mode. An invalid mode writes nothing and returns the current
  // settings with the validation error; a failed write returns "global" with the write error.
  SetResult SetProxyMode(std::string_view mode);

  // Store one member, keeping the others as the file has them.
  base::Status SetLaunchAtLogin(bool on);
  base::Status SetConnectAtStart(bool on);
  base::Status SetLastNodeId(std::string_view nodeId);
  base::Status SetKillSwitch(bool on);

 private:
  Settings loadLocked();
  base::Status saveLocked(const Settings& s);

  const std::string storePath_;
  std::mutex mu_;
};

// A store at the default path for the application name.
std::unique_ptr<Service> NewService(std::string_view appName);
// A store at the given file path.
std::unique_ptr<Service> NewServiceWithPath(std::string path);

}  // namespace zantrivola::settings
