// The product record shown by the page.
// Called by: singbox, runner, tray, app, desktop and cli (appmeta reads only base and platform).
#pragma once

#include <string>

#include "base/json.h"

namespace zantrivola::appmeta {

// The program's short name: the folder of every per-user file, the process and desktop names.
inline constexpr char kAppName[] = "zantrivola";

// The five product strings; constants of the program.
struct Info {
  std::string Name;         // "zantrivola VPN"
  std::string ShortName;    // "zantrivola"
  std::string Channel;      // "Windows Beta" on Windows (platform texts)
  std::string Version;      // "0.1.0-beta"
  std::string PackageName;  // "zantrivola-windows-beta-v0.1.0" on Windows
};

// A fresh copy of the product record.
Info Current();

// The record as the page reads it: "name", "shortName", "channel", "version", "packageName".
base::OrderedJSON ToJSON(const Info& info);

}  // namespace zantrivola::appmeta
