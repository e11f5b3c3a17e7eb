/*
 * Tests SingleInstance::Acquire. The first caller gets a non-null owner that listens on a Unix
 * socket; a later call hands its arguments and working folder to that owner's callback and gets
 * null back. Inbox gathers those hand-offs from the listener thread under a mutex, and the test
 * waits for them for up to 5 s. The cases cover file permissions, socket removal once the owner
 * ends, a stale socket left by a crashed instance, malformed hand-offs, and the cache-folder
 * fallback when there is no runtime folder.
 */
#include "desktop/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "support/sandbox.h"

namespace zantrivola::desktop {
namespace {

// The socket and lock file are named from this id plus ".sock" and ".lock" inside Folder().
constexpr char kId[] = "zantrivola-vpn-single-instance";

class SingleInstanceTest : public testing::SandboxTest {
 protected:
  // Collects hand-offs from the listener thread.
  struct Inbox {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<LaunchRequest> got;
    // The sink captures `this`, so an Inbox must outlive any instance whose listener calls it.
    // Each test declares its Inbox before the instance for that reason.
    std::function<void(LaunchRequest)> Sink() {
      return [this](LaunchRequest r) {
        std::lock_guard lock(mu);
        got.push_back(std::move(r));
        cv.notify_all();
      };
    }
    bool WaitFor(size_t n) {
      std::unique_lock lock(mu);
      // Returns false if n hand-offs have not arrived within 5 s.
      return cv.wait_for(lock, std::chrono::seconds(5), [&] { return got.size() >= n; });
    }
  };
};

TEST_F(SingleInstanceTest, SecondLaunchHandsOverArgumentsAndFolder) {
  Inbox inbox;
  auto first = SingleInstance::Acquire(kId, {}, inbox.Sink());
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_NE(*first, nullptr);
  const auto folder = SingleInstance::Folder();
  EXPECT_EQ(folder, std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")));

  struct stat st {};
  ASSERT_EQ(stat((*first)->socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Only the owner may read or write the socket and the lock file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((folder / (std::string(kId) + ".lock")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A successful result holding null means the request went to the running instance; that is why
  // the sink can be null here.
  auto second = SingleInstance::Acquire(kId, {{"--flag", "值 with space"}, "/some/where"}, nullptr);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(*second, nullptr);
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.got[0].args, (std::vector<std::string>{"--flag", "值 with space"}));
  EXPECT_EQ(inbox.got[0].cwd, "/some/where");

  // Once the first ends, the next launch runs on its own and the socket is gone meanwhile.
  const auto socket_path = (*first)->socket_path();
  // Destroying the owner removes its socket, so a later launch does not find one to connect to.
  first->reset();
  EXPECT_FALSE(std::filesystem::exists(socket_path));
  Inbox inbox2;
  auto third = SingleInstance::Acquire(kId, {}, inbox2.Sink());
  ASSERT_TRUE(third.ok());
  EXPECT_NE(*third, nullptr);
}

TEST_F(SingleInstanceTest, StaleSocketOfACrashedInstanceDoesNotBlock) {
  const auto socket_path = SingleInstance::Folder() / (std::string(kId) + ".sock");
  // A bound socket whose owner is gone: connect() gets ECONNREFUSED.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket_path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  close(fd);
  ASSERT_TRUE(std::filesystem::exists(socket_path));

  Inbox inbox;
  auto first = SingleInstance::Acquire(kId, {}, inbox.Sink());
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_NE(*first, nullptr);
  // This hand-off reaches the first instance, which shows the stale file was replaced by a live
  // socket.
  auto second = SingleInstance::Acquire(kId, {{"x"}, "/"}, nullptr);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(*second, nullptr);
  EXPECT_TRUE(inbox.WaitFor(1));
}

TEST_F(SingleInstanceTest, MalformedHandOffIsRefusedWithoutWakingTheApp) {
  Inbox inbox;
  auto first = SingleInstance::Acquire(kId, {}, inbox.Sink());
  ASSERT_TRUE(first.ok());
  for (const std::string& garbage :
       std::vector<std::string>{"not json", R"({"args":"x","cwd":"/"})", std::string(70000, 'a')}) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (*first)->socket_path().c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    (void)!send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL);
    // SHUT_WR marks the end of the message for the listener.
    shutdown(fd, SHUT_WR);
    char reply[8] = {};
    // A return of 0 or less means the connection was closed without any reply.
    EXPECT_LE(recv(fd, reply, sizeof(reply), 0), 0) << "answered: " << reply;
    close(fd);
  }
  // A well-formed hand-off still works afterwards, and only it reached the app.
  auto second = SingleInstance::Acquire(kId, {{"ok"}, "/"}, nullptr);
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(inbox.WaitFor(1));
  // Exactly one hand-off arrived: none of the malformed ones reached the sink.
  EXPECT_EQ(inbox.got.size(), 1u);
  EXPECT_EQ(inbox.got[0].args, std::vector<std::string>{"ok"});
}

TEST_F(SingleInstanceTest, WithoutRuntimeFolderUsesTheCacheFolder) {
  // Without XDG_RUNTIME_DIR, Folder falls back to XDG_CACHE_HOME plus "zantrivola".
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(SingleInstance::Folder(),
            std::filesystem::path(std::getenv("XDG_CACHE_HOME")) / "zantrivola");
  auto first = SingleInstance::Acquire(kId, {}, nullptr);
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_NE(*first, nullptr);
  EXPECT_TRUE(std::filesystem::exists((*first)->socket_path()));
}

}  // namespace
}  // namespace zantrivola::desktop
