// zantrivola-cli subcommands: each takes its own arguments and the three standard streams.
// Called by: its own main.cc only; no module uses cli.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace zantrivola::cli {

// Exit statuses shared by every subcommand.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;  // the operation failed; its error text is on stderr
inline constexpr int kExitUsage = 2;    // the command line was wrong

// The streams a subcommand reads and writes.
struct IO {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// A usage error: prints "zantrivola-cli: <problem>" and the usage line, returns kExitUsage.
int UsageError(IO& io, const std::string& problem, const char* usage);

// Reads subscription content from FILE, or stdin when FILE is absent or "-". False (with the
// error on stderr) when the file cannot be read.
bool ReadContent(IO& io, const std::string& file, std::string& content);

// `nodes [FILE]`: the node list as the page receives it, one JSON array and a newline.
int RunNodes(const std::vector<std::string>& args, IO& io);

// `draft --node ID [--mode MODE] [--proxy-mode PROXYMODE] [FILE]`: the draft's public record.
int RunDraft(const std::vector<std::string>& args, IO& io);

// `config` with draft's options: the configuration document, byte for byte.
int RunConfig(const std::vector<std::string>& args, IO& io);

}  // namespace zantrivola::cli
