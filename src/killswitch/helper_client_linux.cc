// The Linux Blocker: the capability-bearing helper does the work; the client has no
// cap_net_admin of its own.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "base/text.h"
#include "killswitch/killswitch.h"
#include "platform/process.h"
#include "platform/system.h"

namespace zantrivola::killswitch {
namespace {

// Each helper call is a few netlink messages; anything slower is a hung system.
constexpr auto kHelperTimeout = std::chrono::seconds(10);

bool IsExecutableFile(const std::string& path) {
  std::error_code ec;
  // Both checks are needed, because access with X_OK also succeeds for a searchable directory. A
  // filesystem error from is_regular_file counts as "not a file".
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

class HelperBlocker : public Blocker {
 public:
  explicit HelperBlocker(std::vector<std::string> dirs) : dirs_(std::move(dirs)) {}

  base::Status Arm(const base::Context& ctx, const ArmRequest& request) override {
    // Only the helper's exit status matters here; its printed "armed" is discarded.
    auto out = run(ctx, ArmArguments(request));
    if (!out.ok()) return out.error();
    return base::Ok();
  }

  base::Status Disarm(const base::Context& ctx) override {
    auto out = run(ctx, {"disarm"});
    if (!out.ok()) return out.error();
    return base::Ok();
  }

  base::Result<bool> Armed(const base::Context& ctx) override {
    auto out = run(ctx, {"status"});
    if (!out.ok()) return out.error();
    // Trimming removes the helper's trailing newline. Any other text, including "disarmed", reads
    // as not armed.
    return base::TrimSpace(*out) == "armed";
  }

 private:
  base::Result<std::string> run(const base::Context& ctx, std::vector<std::string> args) {
    // The helper is searched for again on every run, so a helper installed or removed between
    // calls is noticed.
    const std::optional<std::string> helper = FindHelper(dirs_);
    if (!helper) return base::Error("kill switch helper not found");
    platform::LaunchOptions options;
    options.program = *helper;
    options.args = std::move(args);
    options.output = platform::OutputMode::kCombined;
    // The context is bounded by kHelperTimeout so a hung helper cannot hold the caller, and stdout
    // and stderr come back as one text.
    platform::RunResult result =
        platform::RunCommand(launcher_, ctx.WithTimeout(kHelperTimeout), std::move(options));
    if (result.error) {
      const std::string detail = base::TrimSpace(result.output);
      // When the helper printed anything, that text replaces the launcher's error, because the
      // helper writes its reason to stderr. Either way the error is prefixed with "kill switch
      // helper".
      return base::Wrap("kill switch helper", detail.empty() ? *result.error : base::Error(detail));
    }
    return result.output;
  }

  const std::vector<std::string> dirs_;
  platform::Launcher launcher_;
};

}  // namespace

std::optional<std::string> FindHelper(const std::vector<std::string>& dirs) {
  // A set, non-empty ZANTRIVOLA_KILLSWITCH is final. If it does not name an executable file,
  // nothing else is tried.
  if (const char* named = std::getenv("ZANTRIVOLA_KILLSWITCH"); named != nullptr && *named) {
    if (IsExecutableFile(named)) return std::string(named);
    return std::nullopt;
  }
  std::vector<std::string> candidates;
  // The folder of the running program is tried first; if its path cannot be found, only dirs are
  // searched, in their given order.
  if (auto exe = platform::ExecutablePath(); exe.ok()) {
    candidates.push_back((std::filesystem::path(*exe).parent_path() / kHelperName).string());
  }
  for (const std::string& dir : dirs) {
    candidates.push_back((std::filesystem::path(dir) / kHelperName).string());
  }
  for (const std::string& c : candidates) {
    if (IsExecutableFile(c)) return c;
  }
  return std::nullopt;
}

bool RearmWhenTunnelExists() { return false; }

uint32_t CoreMark() { return kCoreMark; }

std::unique_ptr<Blocker> NewSystemBlocker(std::vector<std::string> helperDirs) {
  // The directories are kept as given and passed to FindHelper on every call.
  return std::make_unique<HelperBlocker>(std::move(helperDirs));
}

}  // namespace zantrivola::killswitch
