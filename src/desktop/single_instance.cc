/*
 * Keeps one instance per user and identifier. Acquire takes a non-blocking flock on "<id>.lock".
 * While another process holds that lock, Acquire tries to hand this launch's arguments and working
 * folder over "<id>.sock" as compact JSON and waits for the reply "ok", giving up after five
 * seconds. The winning process replaces any old socket, listens on it, and runs Listen on its own
 * thread. Listen accepts same-user peers, acknowledges well-formed requests and passes them to the
 * callback. An eventfd wakes the listener so StopListening can join it; the destructor then closes
 * the eventfd and the lock file.
 */
#include "desktop/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>

#include "appmeta/meta.h"
#include "base/files.h"
#include "base/json.h"

namespace zantrivola::desktop {
namespace {

using Clock = std::chrono::steady_clock;
// Caps a request's size: ReadAll fails once more than this has arrived.
constexpr size_t kMaxRequestBytes = size_t{64} * 1024;
// Bounds both the listener's read of a request and the launcher's wait for the "ok".
constexpr int kPeerTimeoutMs = 2000;
// How long a new launch keeps trying while the running instance starts or ends.
constexpr auto kHandOffWindow = std::chrono::seconds(5);

std::string Errno(const char* what) { return std::string(what) + ": " + base::ErrnoText(errno); }

// SO_PEERCRED gives the credentials of the connected process; they are compared with this
// process's effective uid.
bool PeerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid();
}

// Reads until EOF, the size limit or the time-out; false on time-out, error or overflow.
bool ReadAll(int fd, std::string& out, int timeout_ms) {
  // The deadline is fixed once, so several partial reads share one budget; with 2000 ms, a peer
  // sending slowly still fails after two seconds in total.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    // An interrupted poll is retried, and the remaining time is recomputed first.
    if (r < 0 && errno == EINTR) continue;
    // r == 0 means poll timed out.
    if (r <= 0) return false;
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // EOF: the peer has shut down its write side, as TryHandOver does after sending.
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
    // Checked after appending: exactly 65536 bytes passes, 65537 fails.
    if (out.size() > kMaxRequestBytes) return false;
  }
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE.
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte send counts as failure, so the loop cannot spin without progress.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

base::Result<sockaddr_un> AddressOf(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  // The path plus its terminating zero must fit in sun_path.
  if (p.size() >= sizeof(addr.sun_path)) {
    return base::Error("single instance socket path is too long: " + p);
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// One attempt to hand the request over. Ok when the running instance acknowledged it.
base::Status TryHandOver(const std::filesystem::path& socket_path, const LaunchRequest& request) {
  auto addr = AddressOf(socket_path);
  if (!addr.ok()) return addr.error();
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error(Errno("socket"));
  // NOLINTNEXTLINE(cppcoreguidelines-special-member-functions): a local guard, never copied
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  if (connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    return base::Error(Errno("connect"));
  }
  // The arguments are never sent to a socket whose listener runs as another user.
  if (!PeerIsSameUser(fd)) return base::Error("single instance socket belongs to another user");
  base::OrderedJSON message = {{"args", request.args}, {"cwd", request.cwd}};
  if (!WriteAll(fd, base::DumpCompact(message))) return base::Error(Errno("send"));
  // The half-close lets the listener's ReadAll see EOF and know the request is complete, while
  // this side can still read the reply.
  shutdown(fd, SHUT_WR);
  std::string reply;
  // Anything but exactly "ok" counts as a failed attempt, which Acquire retries.
  if (!ReadAll(fd, reply, kPeerTimeoutMs) || reply != "ok") {
    return base::Error("the running instance did not acknowledge the launch");
  }
  return base::Ok();
}

}  // namespace

// The runtime folder is used only if it is an absolute path to an existing directory. Otherwise
// the cache folder is XDG_CACHE_HOME, then ~/.cache, then the temporary folder, with the app's
// name appended.
std::filesystem::path SingleInstance::Folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    std::error_code ec;
    if (std::filesystem::is_directory(runtime, ec)) return runtime;
  }
  std::filesystem::path cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg == '/') {
    cache = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    cache = std::filesystem::path(home) / ".cache";
  } else {
    cache = std::filesystem::temp_directory_path();
  }
  return cache / appmeta::kAppName;
}

base::Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(
    const std::string& id, const LaunchRequest& request,
    std::function<void(LaunchRequest)> on_second_launch) {
  const std::filesystem::path folder = Folder();
  std::error_code ec;
  // An existing folder is not an error.
  if (std::filesystem::create_directories(folder, ec); ec) {
    return base::Error("create single instance folder failed: " + ec.message());
  }
  const std::filesystem::path lock_path = folder / (id + ".lock");
  const std::filesystem::path socket_path = folder / (id + ".sock");

  // O_NOFOLLOW refuses a symbolic link at the lock path. The file itself is never written; only
  // its flock matters.
  const int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return base::Error(Errno("open single instance lock failed"));

  const auto deadline = Clock::now() + kHandOffWindow;
  std::string last_error;
  for (;;) {
    // LOCK_NB lets the loop attempt a hand-off between tries instead of blocking on the lock.
    if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const std::string cause = Errno("lock single instance failed");
      close(lock_fd);
      return base::Error(cause);
    }
    // The holder may still be starting (no socket yet) or ending (socket removed), so failures are
    // retried every 50 ms until the five-second deadline, giving about 100 attempts plus the time
    // each one takes.
    const base::Status handed = TryHandOver(socket_path, request);
    if (handed.ok()) {
      close(lock_fd);
      // A null pointer tells the caller the launch was handed over.
      return std::unique_ptr<SingleInstance>();
    }
    last_error = handed.error().text();
    if (Clock::now() >= deadline) {
      close(lock_fd);
      return base::Error("hand over to the running instance failed: " + last_error);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // From here self owns lock_fd, so every early return closes the lock and the socket through the
  // destructor.
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->lock_fd_ = lock_fd;
  self->socket_path_ = socket_path;
  self->on_second_launch_ = std::move(on_second_launch);

  auto addr = AddressOf(socket_path);
  if (!addr.ok()) return addr.error();
  // Holding the lock means any socket there is a leftover of a crashed instance.
  unlink(socket_path.c_str());
  self->listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (self->listen_fd_ < 0) return base::Error(Errno("single instance socket failed"));
  // Owner-only from the start: no window in which another user could connect.
  fchmod(self->listen_fd_, 0600);
  if (bind(self->listen_fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    return base::Error(Errno("bind single instance socket failed"));
  }
  // The socket file's mode is set again on the path itself once bind has created it.
  chmod(socket_path.c_str(), 0600);
  if (listen(self->listen_fd_, 8) != 0)
    return base::Error(Errno("listen on single instance socket failed"));
  self->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (self->wake_fd_ < 0) return base::Error(Errno("eventfd failed"));
  // The thread starts last, so Listen sees every descriptor already set. It captures a raw pointer
  // that stays valid because the destructor joins the thread before the members go.
  self->listener_ = std::thread([s = self.get()] { s->Listen(); });
  return self;
}

void SingleInstance::Listen() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int r = poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // Readiness on the wake descriptor, or any poll failure other than EINTR, ends the thread.
    if (r < 0 || (fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string text;
    LaunchRequest request;
    bool ok = PeerIsSameUser(fd) && ReadAll(fd, text, kPeerTimeoutMs);
    if (ok) {
      const auto json = base::JSON::parse(text, nullptr, false);
      // Both fields must have the right types, but non-string entries inside args are skipped
      // rather than rejected.
      ok = json.is_object() && json.contains("args") && json["args"].is_array() &&
           json.contains("cwd") && json["cwd"].is_string();
      if (ok) {
        for (const auto& arg : json["args"]) {
          if (arg.is_string()) request.args.push_back(arg.get<std::string>());
        }
        request.cwd = json["cwd"].get<std::string>();
      }
    }
    // The reply is sent and the connection closed before the callback runs, so the launching
    // process is not kept waiting on it.
    if (ok) WriteAll(fd, "ok");
    close(fd);
    if (ok && on_second_launch_) on_second_launch_(std::move(request));
  }
}

void SingleInstance::StopListening() {
  if (listener_.joinable()) {
    const uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof(one));
    listener_.join();
  }
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    // The socket path is removed only when this instance created the listening socket.
    unlink(socket_path_.c_str());
  }
}

SingleInstance::~SingleInstance() {
  StopListening();
  if (wake_fd_ >= 0) close(wake_fd_);
  if (lock_fd_ >= 0) close(lock_fd_);  // closing releases the flock
}

}  // namespace zantrivola::desktop
