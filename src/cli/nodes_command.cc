/*
 * Implements `nodes`: reads subscription content from FILE or stdin, parses it into nodes and
 * prints their public copies as one compact JSON array on a line.
 */
#include <ostream>

#include "base/json.h"
#include "cli/commands.h"
#include "profile/profile.h"

namespace zantrivola::cli {

namespace {
constexpr const char* kUsage = "nodes [FILE]";
}

int RunNodes(const std::vector<std::string>& args, IO& io) {
  std::string file;
  for (const auto& arg : args) {
    // A lone "-" passes through as FILE, which means stdin; any longer argument that starts with
    // '-' is refused.
    if (arg.size() > 1 && arg[0] == '-') return UsageError(io, "unknown option " + arg, kUsage);
    if (!file.empty()) return UsageError(io, "more than one FILE", kUsage);
    file = arg;
  }
  std::string content;
  if (!ReadContent(io, file, content)) return kExitFailure;
  base::OrderedJSON list = base::OrderedJSON::array();
  for (const auto& node : profile::ParseSubscriptionContent(content)) {
    list.push_back(node.PublicCopy().ToJSON());
  }
  io.out << base::DumpCompact(list) << "\n";
  return kExitOK;
}

}  // namespace zantrivola::cli
