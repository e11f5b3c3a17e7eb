// zantrivola-cli: the application's operations for scripts, headless machines and tests.
// JSON on stdout; on failure the error text alone on stderr and exit status 1; usage errors 2.
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/app_commands.h"
#include "cli/commands.h"
#include "cli/console.h"

namespace {

using zantrivola::cli::IO;

// One row of the dispatch table: `run` receives the arguments after the subcommand name, and Usage
// prints `synopsis`.
struct Subcommand {
  std::string_view name;
  int (*run)(const std::vector<std::string>& args, IO& io);
  std::string_view synopsis;
};

// One row per subcommand; new ones are added here.
constexpr Subcommand kSubcommands[] = {
    {"nodes", zantrivola::cli::RunNodes, "nodes [FILE]"},
    {"draft", zantrivola::cli::RunDraft,
     "draft --node ID [--mode MODE] [--proxy-mode PROXYMODE] [FILE]"},
    {"config", zantrivola::cli::RunConfig,
     "config --node ID [--mode MODE] [--proxy-mode PROXYMODE] [FILE]"},
    {"call", zantrivola::cli::RunCall, "call OPERATION [ARG...]"},
    {"connect", zantrivola::cli::RunConnect, "connect NODE_ID"},
    {"local-proxy", zantrivola::cli::RunLocalProxy, "local-proxy NODE_ID"},
    {"latency", zantrivola::cli::RunLatency, "latency [NODE_ID...]"},
    {"batch", zantrivola::cli::RunBatch,
     "batch  < one JSON array [\"Operation\", \"arg\", ...] per line"},
};

// Prints to the stream it is given; an empty problem skips the error line, which is how help goes
// to stdout.
int Usage(std::ostream& err, std::string_view problem) {
  if (!problem.empty()) err << "zantrivola-cli: " << problem << "\n";
  err << "usage:\n";
  for (const auto& sub : kSubcommands) err << "  zantrivola-cli " << sub.synopsis << "\n";
  err << "FILE holds subscription content (plain or Base64); absent or \"-\" reads stdin.\n";
  return zantrivola::cli::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  // Runs before anything is read or written, so every byte passes through the prepared streams.
  zantrivola::cli::PrepareConsole();
  // With C stdio unsynced, output can sit in the C++ buffers, hence the explicit flush after each
  // subcommand.
  std::ios::sync_with_stdio(false);
  IO io{std::cin, std::cout, std::cerr};
  if (argc < 2) return Usage(std::cerr, "missing subcommand");
  const std::string_view name = argv[1];
  // Help prints the full usage on stdout and exits 0, unlike a missing or unknown subcommand,
  // which prints it on stderr and exits 2.
  if (name == "-h" || name == "--help" || name == "help") {
    Usage(std::cout, "");
    return zantrivola::cli::kExitOK;
  }
  for (const auto& sub : kSubcommands) {
    if (sub.name == name) {
      // For "zantrivola-cli call Foo x" the subcommand receives {"Foo", "x"}.
      const int status = sub.run(std::vector<std::string>(argv + 2, argv + argc), io);
      std::cout.flush();
      // A failed write or flush on stdout, such as a closed pipe, turns even a successful status
      // into kExitFailure.
      return std::cout ? status : zantrivola::cli::kExitFailure;
    }
  }
  return Usage(std::cerr, "unknown subcommand " + std::string(name));
}
