// Test fixtures: each test gets private HOME and XDG folders in a fresh temp folder.
#pragma once

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zantrivola::testing {

// A fresh temp folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR and TMPDIR into a temp
// folder for the test's life, so no test reads or writes the real user's files.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override;
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path config_home() const { return root() / "config"; }

 private:
  TempDir dir_;
};

// Reads a whole file; fails the test when it cannot.
std::string ReadFile(const std::filesystem::path& path);
// A file's text; empty when it cannot be read (the /proc files of a process that has gone).
std::string ProcFile(const std::filesystem::path& path);
// The ids of the processes for which `match`, given the process's /proc folder, holds.
std::vector<int> FindProcesses(const std::function<bool(const std::filesystem::path&)>& match);
// Writes a whole file, creating folders.
void WriteFile(const std::filesystem::path& path, const std::string& content);

// Ends the calling test for a missing prerequisite, `why`: skipped where the suite may run
// without it, failed in CI (CI=true), which installs every prerequisite first, so that a broken
// install cannot pass as a row of skips. Call it as `return MissingPrerequisite(...);`.
void MissingPrerequisite(const std::string& why);

// Polls `done` every 20 ms until it is true or `timeout` has passed; answers its last value.
template <class F>
bool Eventually(F done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    struct timespec ts {
      0, 20 * 1000 * 1000
    };
    nanosleep(&ts, nullptr);
  }
}

}  // namespace zantrivola::testing
