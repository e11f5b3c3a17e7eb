/*
 * Waits for a Daemon to become ready and provides the work folders and files that daemon launchers
 * use. WaitReady polls through WaitUntil until the child listens on every expected port and its
 * output holds every expected text, and it gives up when the child exits or the context ends.
 */
#include "rig/daemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>

namespace zantrivola::rig {

base::Status Daemon::WaitReady(const base::Context& ctx) {
  auto st = WaitUntil(
      ctx, name_,
      [&] {
        for (const auto& [port, transport] : ports_) {
          // Listens looks at this pid's own sockets, so a port held by another process does not
          // count as ready.
          if (!Listens(process_.pid(), port, transport)) return false;
        }
        // The child's output is read only when some text is expected, sparing a read on every poll
        // otherwise.
        if (!texts_.empty()) {
          std::string out = process_.Output();
          for (const auto& t : texts_) {
            if (out.find(t) == std::string::npos) return false;
          }
        }
        return true;
      },
      [&] { return process_.Running(); });
  if (!st.ok())
    return base::Error(st.error().text() + "\n--- " + name_ + " output ---\n" + Output());
  return base::Ok();
}

std::filesystem::path MakeWorkDir(const std::filesystem::path& parent, const std::string& label) {
  // One counter shared by all calls and threads, so each label gets distinct folders such as
  // "core-server-0", then "core-server-1".
  static std::atomic<int> counter{0};
  auto dir = parent / (label + "-" + std::to_string(counter++));
  std::filesystem::create_directories(dir);
  return dir;
}

base::Status WriteText(const std::filesystem::path& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error("write " + path.string() + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      // An interrupted write is retried, and a short write continues from off until every byte is
      // written.
      if (errno == EINTR) continue;
      ::close(fd);
      return base::Error("write " + path.string() + ": " + std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return base::Ok();
}

}  // namespace zantrivola::rig
