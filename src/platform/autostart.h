// Start at login: the per-user entry that starts the program hidden in the tray.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zantrivola::platform {

// The argument the entry passes: start with no window mapped, the tray registered.
inline constexpr std::string_view kHiddenArgument = "--hidden";

// Whether the entry for `appName` exists and is in force (a user who removed or disabled it
// sees false).
bool AutostartEnabled(std::string_view appName);

// Writes the entry that starts `executable` with kHiddenArgument at login, or removes it.
// Removing an absent entry succeeds. On Linux a path that reads "... (deleted)" (the program
// replaced by an upgrade) is written as the installed file, or as the bare command name when
// PATH finds the program; never as a path to nothing.
base::Status SetAutostart(std::string_view appName, bool on, const std::string& executable);

}  // namespace zantrivola::platform
