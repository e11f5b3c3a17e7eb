/*
 * Creates and removes the rig's named network namespaces through the ip command, and runs code
 * inside one. Ip runs each command with a ten-second bound and turns a nonzero exit into an error
 * that carries the command line and its output. NetnsPair::Create builds a joined pair step by
 * step, and the destructor deletes whatever names the object holds. Every name starts with kPrefix
 * followed by the creating pid, which is what RemoveStaleNamespaces reads to find the leftovers of
 * dead runs. RunInNetns enters a namespace on a throwaway thread, so the caller's thread keeps its
 * own.
 */
#include "rig/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "rig/process.h"

namespace zantrivola::rig {
namespace {

constexpr const char* kPrefix = "zvt-";

base::Status Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunCommand(argv, std::filesystem::temp_directory_path(),
                      base::Context::Background().WithTimeout(std::chrono::seconds(10)));
  if (!r.ok()) return r.error();
  if (r->exit_code != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    return base::Error(cmd + ": " + r->output);
  }
  return base::Ok();
}

void DeleteNetns(const std::string& name) {
  // Errors are dropped because deletion is best effort. An empty name, as held by a moved-from or
  // half-built pair, is skipped.
  if (!name.empty()) (void)Ip({"netns", "delete", name});
}

}  // namespace

base::Status RunInNetns(const std::string& netns, const std::function<void()>& fn) {
  std::string error;
  // setns changes only the calling thread, so a separate thread enters the namespace and ends with
  // it. `error` is read only after join.
  std::thread t([&] {
    std::string path = "/run/netns/" + netns;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error = "open " + path + ": " + std::strerror(errno);
      return;
    }
    if (::setns(fd, CLONE_NEWNET) != 0) {
      error = "enter network namespace " + netns + ": " + std::strerror(errno);
      ::close(fd);
      return;
    }
    ::close(fd);
    fn();
  });
  t.join();
  if (!error.empty()) return base::Error(error);
  return base::Ok();
}

std::string NetnsUnavailableReason() {
  if (::geteuid() != 0) return "network namespaces need root";
  if (FindProgram("ip").empty()) return "the ip command (iproute2) is not installed";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is not available";
  auto r = RunCommand({"ip", "netns", "list"}, std::filesystem::temp_directory_path(),
                      base::Context::Background().WithTimeout(std::chrono::seconds(10)));
  if (!r.ok() || r->exit_code != 0) return "`ip netns` does not work here";
  return "";
}

void RemoveStaleNamespaces() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(kPrefix, 0) != 0) continue;
    // Names are zvt-<pid>-<n>-<side>: a namespace whose maker is gone is stale.
    pid_t pid = static_cast<pid_t>(std::atoi(name.c_str() + std::strlen(kPrefix)));
    // For zvt-1234-0-c, atoi reads 1234 and stops at the dash. Only ESRCH counts as gone: a kill
    // that fails with EPERM means the process still exists. The current process's own namespaces
    // are never touched.
    if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) DeleteNetns(name);
  }
}

base::Result<NetnsPair> NetnsPair::Create() {
  RemoveStaleNamespaces();
  // The counter keeps names unique when one process creates several pairs.
  static std::atomic<int> counter{0};
  std::string base = kPrefix + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  NetnsPair pair;
  // Names are kept in the object as soon as each exists, so a failure below still cleans up.
  if (auto st = Ip({"netns", "add", base + "-c"}); !st.ok()) return st.error();
  pair.client_ = base + "-c";
  if (auto st = Ip({"netns", "add", base + "-s"}); !st.ok()) return st.error();
  pair.server_ = base + "-s";
  // The veth ends are made inside the namespaces: nothing appears on the host even briefly.
  const std::string c = pair.client_, s = pair.server_;
  // The steps run in order and the first failure stops the list. The default routes come after the
  // client address and link they go through.
  const std::vector<std::vector<std::string>> steps = {
      {"link", "add", "zvc0", "netns", c, "type", "veth", "peer", "name", "zvs0", "netns", s},
      {"-n", c, "link", "set", "lo", "up"},
      {"-n", s, "link", "set", "lo", "up"},
      {"-n", c, "addr", "add", std::string(kClientIP) + "/30", "dev", "zvc0"},
      {"-n", s, "addr", "add", std::string(kServerIP) + "/30", "dev", "zvs0"},
      {"-n", s, "addr", "add", std::string(kSiteIP) + "/32", "dev", "lo"},
      // No duplicate detection: the addresses are usable at once.
      {"-n", c, "-6", "addr", "add", std::string(kClientIP6) + "/64", "dev", "zvc0", "nodad"},
      {"-n", s, "-6", "addr", "add", std::string(kServerIP6) + "/64", "dev", "zvs0", "nodad"},
      {"-n", c, "link", "set", "zvc0", "up"},
      {"-n", s, "link", "set", "zvs0", "up"},
      {"-n", c, "route", "add", "default", "via", kServerIP, "dev", "zvc0"},
      {"-n", c, "-6", "route", "add", "default", "via", kServerIP6, "dev", "zvc0"},
  };
  for (const auto& step : steps) {
    if (auto st = Ip(step); !st.ok()) return base::Wrap("set up namespaces", st.error());
  }
  return pair;
}

NetnsPair::NetnsPair(NetnsPair&& other) noexcept
    : client_(std::move(other.client_)), server_(std::move(other.server_)) {
  // Clearing the moved-from names keeps its destructor from deleting the namespaces that are now
  // owned here.
  other.client_.clear();
  other.server_.clear();
}

NetnsPair::~NetnsPair() {
  DeleteNetns(client_);
  DeleteNetns(server_);
}

}  // namespace zantrivola::rig
