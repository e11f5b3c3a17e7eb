/*
 * Reads and writes the settings file as JSON and keeps no settings in memory. Every Load and every
 * setter reads the file again through loadLocked. Each setter changes one member and writes the
 * whole record back with saveLocked while holding mu_. Proxy modes pass through ValidateProxyMode
 * or NormalizeProxyMode on the way in and out, so the file and the returned Settings carry only
 * "global" or "rule". A missing or malformed file reads as the default Settings; only write
 * failures come back as errors.
 */
#include "settings/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/text.h"
#include "platform/system.h"

namespace zantrivola::settings {

namespace {

constexpr const char* kInvalidMode = "代理模式无效，请选择全局模式或规则模式";

}  // namespace

// Trims, then lower-cases ASCII before comparing. So "  Rule " gives "rule" with no error, while
// "tun" gives "global" together with the invalid-mode error.
ValidatedMode ValidateProxyMode(std::string_view text) {
  std::string mode = base::ToLowerASCII(base::TrimSpace(text));
  if (mode == kProxyModeRule) return {std::string(kProxyModeRule), std::nullopt};
  if (mode == kProxyModeGlobal) return {std::string(kProxyModeGlobal), std::nullopt};
  return {std::string(kProxyModeGlobal), base::Error(kInvalidMode)};
}

// Drops the error: "RULE" gives "rule", while "" or "auto" give "global".
ProxyMode NormalizeProxyMode(std::string_view text) {
  auto v = ValidateProxyMode(text);
  return v.error ? std::string(kProxyModeGlobal) : v.mode;
}

std::string defaultStorePath(std::string_view appName) {
  return (std::filesystem::path(platform::DataDir(std::string(appName))) / "settings.json")
      .string();
}

// Takes mu_ and then defers to loadLocked. Code that already holds mu_ must call loadLocked
// directly, because std::mutex is not recursive.
Settings Service::Load() {
  std::lock_guard<std::mutex> lock(mu_);
  return loadLocked();
}

Settings Service::loadLocked() {
  Settings out;
  // A file that is missing or cannot be opened is not an error; it yields the defaults.
  std::ifstream in(storePath_, std::ios::binary);
  if (!in) return out;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return out;
  // Parses without exceptions, so bad JSON becomes a discarded value and falls back to the
  // defaults instead of throwing.
  base::JSON doc = base::JSON::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return out;
  // Member names match without regard to case and the last match wins, as the stored form
  // has always been read; a proxy mode that is neither text nor null makes the file
  // unreadable. The later members are optional (files of earlier versions lack them) and a
  // value of the wrong type reads as absent.
  std::string stored;
  // Members are collected in read rather than out, so the early return below drops any members
  // already read and the caller gets pure defaults.
  Settings read;
  if (doc.is_object()) {
    for (const auto& [key, value] : doc.items()) {
      const std::string name = base::ToLowerASCII(key);
      if (name == "proxymode") {
        if (value.is_string()) {
          stored = value.get<std::string>();
        } else if (!value.is_null()) {
          return out;
        }
      } else if (name == "launchatlogin") {
        // A value that is not a boolean reads as false, the same as an absent member.
        read.LaunchAtLogin = value.is_boolean() && value.get<bool>();
      } else if (name == "connectatstart") {
        read.ConnectAtStart = value.is_boolean() && value.get<bool>();
      } else if (name == "lastnodeid") {
        read.LastNodeId = value.is_string() ? value.get<std::string>() : std::string();
      } else if (name == "killswitch") {
        read.KillSwitch = value.is_boolean() && value.get<bool>();
      }
    }
  }
  // stored stays empty when the member is absent or null, and NormalizeProxyMode turns that into
  // "global"; a stored "Rule" comes back as "rule".
  read.ProxyMode = NormalizeProxyMode(stored);
  return read;
}

SetResult Service::SetProxyMode(std::string_view mode) {
  auto validated = ValidateProxyMode(mode);
  // Validation needs no lock. Load takes mu_ itself, so it must run outside the locked block
  // below.
  if (validated.error) return {Load(), *validated.error};
  base::Status saved;
  Settings s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Reading, changing and writing under a single hold of mu_ stops another in-process setter
    // from slipping in between and losing its change.
    s = loadLocked();
    s.ProxyMode = validated.mode;
    saved = saveLocked(s);
  }
  // Settings{} carries the default "global" mode, not whatever the file holds.
  if (!saved.ok()) return {Settings{}, saved};
  return {s, base::Ok()};
}

base::Status Service::SetLaunchAtLogin(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  // Reloads under the lock so that members written by other setters survive; the setters below
  // follow the same pattern.
  Settings s = loadLocked();
  s.LaunchAtLogin = on;
  return saveLocked(s);
}

base::Status Service::SetConnectAtStart(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  Settings s = loadLocked();
  s.ConnectAtStart = on;
  return saveLocked(s);
}

base::Status Service::SetLastNodeId(std::string_view nodeId) {
  std::lock_guard<std::mutex> lock(mu_);
  Settings s = loadLocked();
  s.LastNodeId = std::string(nodeId);
  return saveLocked(s);
}

base::Status Service::SetKillSwitch(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  Settings s = loadLocked();
  s.KillSwitch = on;
  return saveLocked(s);
}

base::Status Service::saveLocked(const Settings& s) {
  std::filesystem::path path(storePath_);
  // Creates the parent folder first, so the first save to a new path can succeed.
  if (auto st = base::MkdirAllPrivate(path.parent_path()); !st.ok()) {
    return base::Wrap("create settings store directory", st.error());
  }
  std::string data;
  // Encoding runs inside try, so an exception from building or dumping the JSON becomes an error
  // status instead of leaving saveLocked. The mode is normalised again, so a Settings holding
  // "tun" still writes "global".
  try {
    // Members at their defaults are left out, so a file that only ever held the proxy mode
    // keeps its earlier form.
    base::OrderedJSON doc{{"proxyMode", NormalizeProxyMode(s.ProxyMode)}};
    if (s.LaunchAtLogin) doc["launchAtLogin"] = true;
    if (s.ConnectAtStart) doc["connectAtStart"] = true;
    if (!s.LastNodeId.empty()) doc["lastNodeId"] = s.LastNodeId;
    if (s.KillSwitch) doc["killSwitch"] = true;
    data = base::DumpIndented(doc);
  } catch (const std::exception& e) {
    return base::Error(std::string("encode settings store: ") + e.what());
  }
  if (auto st = base::ReplacePrivateFile(storePath_, data); !st.ok()) {
    return base::Wrap("write settings store", st.error());
  }
  return base::Ok();
}

std::unique_ptr<Service> NewService(std::string_view appName) {
  return NewServiceWithPath(defaultStorePath(appName));
}

std::unique_ptr<Service> NewServiceWithPath(std::string path) {
  return std::make_unique<Service>(std::move(path));
}

}  // namespace zantrivola::settings
