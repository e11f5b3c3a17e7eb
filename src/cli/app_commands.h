// zantrivola-cli subcommands that run the application's bound operations in-process, with the
// same data folder and deployment settings as the desktop program.
#pragma once

#include <string>
#include <vector>

#include "cli/commands.h"

namespace zantrivola::cli {

// `call OPERATION [ARG...]`: the JSON result and a newline (exit 0); the error text alone on
// stderr (exit 1); an unknown operation or a wrong argument count is a usage error (exit 2).
int RunCall(const std::vector<std::string>& args, IO& io);

// `connect NODE_ID`: the one-click connection; prints its status and stays in the foreground
// until SIGINT or SIGTERM, then disconnects (recovering the network) and exits 0.
int RunConnect(const std::vector<std::string>& args, IO& io);

// `local-proxy NODE_ID`: the same for the local proxy on 127.0.0.1:2080-2082.
int RunLocalProxy(const std::vector<std::string>& args, IO& io);

// `latency [NODE_ID...]`: times the named nodes (none named: every node of the subscription)
// through a short-lived test core and prints their results; SIGINT or SIGTERM stops the run.
int RunLatency(const std::vector<std::string>& args, IO& io);

// `batch`: one JSON array ["Operation", "arg", ...] per input line, run in order in one
// process; one line {"ok":true,"result":...} or {"ok":false,"error":"..."} per call. At the
// end of input everything that runs is stopped (with network recovery after TUN); exit 0.
int RunBatch(const std::vector<std::string>& args, IO& io);

}  // namespace zantrivola::cli
