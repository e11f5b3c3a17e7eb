// Windows-only seams of the system facilities: the administrator check and the DNS flush run
// their commands through a runner that tests replace to watch the exact command.
#pragma once

#include <functional>

#include "base/context.h"
#include "platform/process.h"

namespace zantrivola::platform {

// Runs one auxiliary command to its end within `ctx` (killing it when `ctx` ends first).
using CommandRunner =
    std::function<RunResult(const base::Context& ctx, const LaunchOptions& options)>;

// The real runner: output per `options.output` (discarded output is never read).
RunResult RunHidden(const base::Context& ctx, const LaunchOptions& options);

// Administrator exactly when "net session", run hidden with output discarded within 2 s of a
// fresh context, exits with status 0; a launch failure, another status or the deadline is not.
bool IsAdministratorWith(const CommandRunner& run);

// "ipconfig /flushdns", hidden, within `ctx`: its combined output as received and its error.
RunResult FlushDNSWith(const CommandRunner& run, const base::Context& ctx);

}  // namespace zantrivola::platform
