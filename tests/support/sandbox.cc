/*
 * Backs the sandbox helpers. TempDir makes a uniquely named folder under the temp folder the
 * process started with and removes it recursively on destruction. SandboxTest::SetUp fills that
 * folder with home, config, cache, runtime and tmp and points the environment at them. Free
 * functions read and write whole files, list processes under /proc and end a test for a missing
 * prerequisite.
 */
#include "support/sandbox.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace zantrivola::testing {

namespace {
// The temp folder as the process found it: sandboxes point TMPDIR into themselves, so a later
// sandbox in the same process must not nest inside (or after) an earlier one.
const std::filesystem::path& BaseTempDir() {
  // Read once, on first use, before any sandbox has changed TMPDIR.
  static const std::filesystem::path base = std::filesystem::temp_directory_path();
  return base;
}
}  // namespace

TempDir::TempDir() {
  std::string tmpl = (BaseTempDir() / "zantrivola-test-XXXXXX").string();
  // mkdtemp replaces XXXXXX in place and creates the folder with owner-only access. Failure
  // throws, so no fixture runs with an empty path.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Errors go into ec so the destructor never throws.
  std::filesystem::remove_all(path_, ec);
}

void SandboxTest::SetUp() {
  for (const char* sub : {"home", "config", "cache", "runtime", "tmp"}) {
    std::filesystem::create_directories(root() / sub);
  }
  // owner_all alone leaves the runtime folder at 0700.
  std::filesystem::permissions(root() / "runtime", std::filesystem::perms::owner_all);
  ::setenv("HOME", (root() / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root() / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root() / "cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root() / "runtime").c_str(), 1);
  ::setenv("TMPDIR", (root() / "tmp").c_str(), 1);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void MissingPrerequisite(const std::string& why) {
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string(ci) == "true") FAIL() << why << " (CI must provide it)";
  GTEST_SKIP() << why;
}

std::string ProcFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<int> FindProcesses(const std::function<bool(const std::filesystem::path&)>& match) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names are process folders; the rest are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (match(entry.path())) out.push_back(std::stoi(name));
  }
  return out;
}

void WriteFile(const std::filesystem::path& path, const std::string& content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

}  // namespace zantrivola::testing
