// One running instance per user: a flock'ed lock file plus a Unix socket for the hand-off.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace zantrivola::desktop {

// What a second launch hands to the running instance.
struct LaunchRequest {
  std::vector<std::string> args;
  std::string cwd;
};

// The running instance's hold on the identifier: the lock, and a listener that accepts
// hand-offs from later launches of the same user. Releases both on destruction.
class SingleInstance {
 public:
  // Becomes the running instance, or hands `request` to the instance that runs and answers
  // a null pointer (the caller then ends with status 0). `on_second_launch` runs on the
  // listener's thread for every accepted hand-off. A socket left by a crashed instance is
  // replaced: only the lock says whether an instance runs.
  static base::Result<std::unique_ptr<SingleInstance>> Acquire(
      const std::string& id, const LaunchRequest& request,
      std::function<void(LaunchRequest)> on_second_launch);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Stops accepting hand-offs and removes the socket, keeping the lock (used while shutting
  // down, so a new launch waits for the lock instead of waking a dying instance).
  void StopListening();

  // $XDG_RUNTIME_DIR, else the user's cache folder; where the lock and socket live.
  static std::filesystem::path Folder();
  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  SingleInstance() = default;
  void Listen();

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::filesystem::path socket_path_;
  std::function<void(LaunchRequest)> on_second_launch_;
  std::thread listener_;
};

}  // namespace zantrivola::desktop
