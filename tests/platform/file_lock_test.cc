// The runtime folder's lock: one owner at a time across processes and within one, released
// by the owner's end however it ends, never carried by a program the owner starts.
#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "platform/process.h"
#include "support/sandbox.h"

namespace zantrivola::platform {
namespace {
using namespace std::chrono_literals;

class FileLockTest : public zantrivola::testing::SandboxTest {
 protected:
  bool lockable() {
    auto lock = FileLock::TryAcquire(path.string());
    EXPECT_TRUE(lock.ok()) << lock.error().text();
    return lock.ok() && *lock != nullptr;
  }
  std::filesystem::path path = root() / "core.lock";
  Launcher launcher;
};

TEST_F(FileLockTest, OneOwnerWithinTheProcessAndNoneInheritedByItsPrograms) {
  auto held = FileLock::TryAcquire(path.string());
  ASSERT_TRUE(held.ok()) << held.error().text();
  ASSERT_NE(*held, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_FALSE(lockable()) << "a second owner in the same process";

  // Programs started while it is held, plain and guarded, outlive its release without it.
  LaunchOptions guarded{"/bin/sleep", {"30"}};
  guarded.guarded = true;
  auto plain = launcher.Launch({"/bin/sleep", {"30"}});
  auto kept = launcher.Launch(guarded);
  ASSERT_TRUE(plain.ok() && kept.ok());
  held->reset();
  EXPECT_TRUE(lockable());
}

TEST_F(FileLockTest, HeldByAnotherProcessUntilItIsKilled) {
  if (!LookPath("flock")) GTEST_SKIP() << "flock (util-linux) is not installed";
  // --no-fork: the holder is the very process killed and reaped below (a forked command would
  // keep the lock a moment after its parent is reaped).
  auto other =
      launcher.Launch({"flock", {"--exclusive", "--no-fork", path.string(), "/bin/sleep", "30"}});
  ASSERT_TRUE(other.ok()) << other.error().text();
  // The other process takes the lock shortly after it starts.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (lockable() && std::chrono::steady_clock::now() < until) {
    (void)other.value()->Wait(base::Context::Background().WithTimeout(20ms));
  }
  EXPECT_FALSE(lockable());
  ASSERT_TRUE(other.value()->Kill().ok());
  ASSERT_TRUE(other.value()->Wait(base::Context::Background().WithTimeout(3s)).ok());
  EXPECT_TRUE(lockable());
}

}  // namespace
}  // namespace zantrivola::platform
