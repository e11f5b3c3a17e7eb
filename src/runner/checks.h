// Environment checks that guard a core start: rights, the core file, free ports, the core's
// own check of a document, and where the core and the data folder are.
#pragma once

#include <functional>
#include <string>

#include "appmeta/platform_texts.h"
#include "base/context.h"
#include "base/result.h"
#include "platform/process.h"

namespace zantrivola::runner {

inline constexpr std::string_view kNotAdminText = appmeta::Texts().needAdmin;
inline constexpr std::string_view kCoreMissingText = appmeta::Texts().coreMissing;

// Whether this user can start TUN with the core at `corePath`: the platform's administrator
// check, or (Linux) a core that itself carries the rights TUN needs. Starts no process.
bool defaultAdminChecker(const std::string& corePath);

// True when `path` names an existing entry that is not a folder.
bool coreInstalled(const std::string& path);

// Fails with the user sentence when the core file is missing or is a folder.
base::Status ensureCoreExists(const std::string& path);

// Fails naming the first of the three loopback proxy addresses that cannot be bound.
base::Status ensureProxyPortsAvailable();

// A loopback TCP port the system reports free right now; 0 when none can be had.
int freeLoopbackPort();

// Has the core check `file` within 10 s of `ctx`; fails with the time-out or refusal sentence.
base::Status runSingBoxCheck(platform::Launcher& launcher, const base::Context& ctx,
                             const std::string& corePath, const std::string& file);

// The per-user data folder for `name` (not created).
std::string defaultDataDir(const std::string& name);

// The core beside the running executable, or empty when the executable's path is unknown.
std::string programCorePath(const std::function<base::Result<std::string>()>& executablePath);

// Picks the core: the program folder's when installed, else the data folder's when installed,
// else the one on the search path, else the program folder's (so a missing core is reported
// at the place it is shipped).
std::string selectCorePath(const std::string& programCandidate, const std::string& dataDir);

// Marks a prepared command to start without a console window.
void hideCommandWindow(platform::LaunchOptions& options);

}  // namespace zantrivola::runner
