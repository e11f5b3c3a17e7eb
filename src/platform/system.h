// Operating-system facilities the core runner needs: privileges, folders, DNS flush, browsers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/process.h"

namespace zantrivola::platform {

// True when the client may create a virtual network interface (Linux: effective uid 0 or
// CAP_NET_ADMIN in the effective set). Starts no process; answers in microseconds.
bool IsAdministrator();

// The per-user folder for the client's files, joined with `app_name` (not created).
// Linux: $XDG_CONFIG_HOME, else ~/.config, else the temporary folder.
std::string DataDir(const std::string& app_name);

// The running executable's own path.
base::Result<std::string> ExecutablePath();

// Where the core lies relative to a folder ("core/sing-box" on Linux).
std::string CoreRelativePath();

// The core's name on the executable search path, tried when no bundled core exists; empty
// where the platform has no such fallback.
std::string CoreCommandName();

// Flushes the system's DNS cache within `ctx`, returning the command's combined output and
// its error. A system without a resolver cache has nothing to flush and succeeds.
RunResult FlushDNS(Launcher& launcher, const base::Context& ctx);

// Browser commands that take Chromium's flags, Edge first, looked up on PATH in this order.
std::vector<std::string> TestBrowserCommands();

// Fixed install locations of such browsers, tried after the search path.
std::vector<std::string> TestBrowserInstallPaths();

#ifndef _WIN32
// True when running the core at `core_path` gives this user what TUN needs: the file is a
// regular file owned by root on a mount that honours file capabilities, not writable by the
// user, executable by the user, and carries cap_net_admin in its permitted and effective file
// capabilities. Reads the file's attributes only; starts no process.
bool CoreGrantsTun(const std::string& core_path);
#endif

#ifndef _WIN32
// The priorities of the policy routing rules of every address family in this network
// namespace (what `ip rule` and `ip -6 rule` list); nullopt when they cannot be read. Needs no
// privilege.
std::optional<std::vector<int>> PolicyRulePriorities();
#endif

}  // namespace zantrivola::platform
