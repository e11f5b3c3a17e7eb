/*
 * Turns subscription content plus a chosen node, mode and proxy mode into a generated draft for
 * the `draft` and `config` subcommands. Parse fills DraftArgs from the command line, then Generate
 * reads the content from FILE or stdin, loads the deployment beside the executable and runs the
 * generator. RunDraft prints the draft's JSON record with a newline, while RunConfig prints the
 * configuration document exactly as generated. Generate reports failure through its `status`
 * out-parameter: kExitUsage for a bad command line, kExitFailure for an unreadable file or a
 * failed generation.
 */
#include <optional>
#include <ostream>

#include "appmeta/deployment.h"
#include "base/json.h"
#include "cli/commands.h"
#include "profile/profile.h"
#include "singbox/config.h"

namespace zantrivola::cli {

namespace {

constexpr const char* kDraftUsage = "draft --node ID [--mode MODE] [--proxy-mode PROXYMODE] [FILE]";
constexpr const char* kConfigUsage =
    "config --node ID [--mode MODE] [--proxy-mode PROXYMODE] [FILE]";

// Options left out keep these defaults; `node` stays empty until a `--node` appears, which is how
// Parse tells that it is required and missing.
struct DraftArgs {
  std::optional<std::string> node;
  std::string mode = "local_proxy";
  std::string proxyMode = "global";
  std::string file;
};

// Parses the shared options; returns an error text for a usage error, or nothing.
std::optional<std::string> Parse(const std::vector<std::string>& args, DraftArgs& out) {
  // Only the options with plain string fields are in this table; `--node` is matched separately
  // because its field is an optional.
  const std::pair<const char*, std::string*> options[] = {{"--mode", &out.mode},
                                                          {"--proxy-mode", &out.proxyMode}};
  bool haveFile = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" counts as FILE, so ReadContent then reads stdin; for example ["--node", "a", "-"]
    // sets file to "-".
    if (arg.size() < 2 || arg[0] != '-') {
      if (haveFile) return "more than one FILE";
      out.file = arg;
      haveFile = true;
      continue;
    }
    // Both "--mode=tun" and "--mode tun" are accepted: with no '=', substr(0, npos) makes the
    // whole argument the name.
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    std::string* target = nullptr;
    // The value is collected here first and copied into the optional only once a value has been
    // found.
    std::string nodeValue;
    if (name == "--node") target = &nodeValue;
    for (const auto& [option, field] : options) {
      if (name == option) target = field;
    }
    if (target == nullptr) return "unknown option " + name;
    if (eq != std::string::npos) {
      *target = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      *target = args[++i];
    } else {
      return "option " + name + " needs a value";
    }
    // A repeated option overwrites the earlier value, so the last one wins.
    if (name == "--node") out.node = nodeValue;
  }
  if (!out.node) return "--node is required";
  return std::nullopt;
}

// Parses, reads and generates; on failure prints the error and sets `status`.
std::optional<singbox::Draft> Generate(const std::vector<std::string>& args, IO& io,
                                       const char* usage, int& status) {
  DraftArgs parsed;
  if (auto problem = Parse(args, parsed)) {
    status = UsageError(io, *problem, usage);
    return std::nullopt;
  }
  std::string content;
  if (!ReadContent(io, parsed.file, content)) {
    status = kExitFailure;
    return std::nullopt;
  }
  // The deployment beside the executable shapes the document exactly as it does in the app.
  const auto options = singbox::configOptionsFor(appmeta::LoadDeployment(appmeta::ExecutableDir()));
  auto draft = singbox::GenerateDraftWithModeAndProxyMode(
      profile::ParseSubscriptionContent(content), *parsed.node, parsed.mode, parsed.proxyMode,
      options);
  if (!draft.ok()) {
    io.err << draft.error().text() << "\n";
    status = kExitFailure;
    return std::nullopt;
  }
  // This is the only path that sets success; every failure path returns nullopt with its own
  // status.
  status = kExitOK;
  return std::move(draft.value());
}

}  // namespace

int RunDraft(const std::vector<std::string>& args, IO& io) {
  int status = kExitOK;
  auto draft = Generate(args, io, kDraftUsage, status);
  if (draft) io.out << base::DumpCompact(draft->ToJSON()) << "\n";
  return status;
}

int RunConfig(const std::vector<std::string>& args, IO& io) {
  int status = kExitOK;
  auto draft = Generate(args, io, kConfigUsage, status);
  // No newline is added here, unlike RunDraft, so the output matches the configuration document
  // byte for byte.
  if (draft) io.out << draft->ConfigJSON();
  return status;
}

}  // namespace zantrivola::cli
