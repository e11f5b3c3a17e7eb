// Child processes for tests: real children, killed and reaped when their owner goes away.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace zantrivola::rig {

// How to start a child.
struct ProcessOptions {
  std::vector<std::string> argv;           // argv[0] is a path or a name looked up on PATH
  std::filesystem::path cwd;               // empty: the test's own working folder
  std::map<std::string, std::string> env;  // added to (or replacing in) the test's environment
  std::filesystem::path output;            // stdout and stderr both go here (appended); required
  std::string netns;  // run inside this named network namespace (ip netns exec)
};

// One running child in its own process group. The destructor kills the group with SIGKILL and
// reaps it, so a failing test leaves nothing behind. Start it from a thread that outlives it:
// the child also dies with the thread that forked it (PR_SET_PDEATHSIG).
class Process {
 public:
  // Forks and execs; fails when the program cannot be found or the fork fails.
  static base::Result<Process> Start(ProcessOptions options);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  // True while the child has not ended (reaps it when it has).
  bool Running();
  // The exit status (128 + signal for a signal), once ended.
  std::optional<int> ExitCode() const { return exit_code_; }
  // Waits for the end within the context; nullopt when the context ended first.
  std::optional<int> Wait(const base::Context& ctx);
  // Kills the whole process group and reaps the child. Idempotent.
  void Kill();
  // Everything the child has written so far.
  std::string Output() const;
  const std::filesystem::path& output_path() const { return output_; }

 private:
  Process() = default;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::filesystem::path output_;
};

// The outcome of a command run to its end.
struct CommandResult {
  int exit_code = -1;  // 128 + signal when killed
  std::string output;  // stdout and stderr together
};

// Runs a command to its end within the context (killed when the context ends first, which is
// reported as an error). Output goes through a file in `scratch`.
base::Result<CommandResult> RunCommand(const std::vector<std::string>& argv,
                                       const std::filesystem::path& scratch,
                                       const base::Context& ctx,
                                       const std::map<std::string, std::string>& env = {},
                                       const std::filesystem::path& cwd = {});

// Looks a program up on PATH (names with a '/' are returned as they are); empty when missing.
std::string FindProgram(const std::string& name);

}  // namespace zantrivola::rig
