/*
 * Networking helpers for the rig: picking free loopback ports, checking through /proc whether a
 * given process listens on a port, polling until something holds, fetching a URL with curl through
 * an explicit proxy choice, and random hex and UUID strings. Listens joins two /proc views: the
 * socket inodes a process holds under /proc/PID/fd, and the socket tables under /proc/PID/net for
 * that process's network namespace.
 */
#include "rig/net.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

namespace zantrivola::rig {
namespace {

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool BindLoopback(int type, int port, int* chosen) {
  Fd s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return false;
  int one = 1;
  ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  socklen_t len = sizeof a;
  ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
  // When bound to port 0 the kernel picks the port, and getsockname reads it back; the socket is
  // closed on return.
  if (chosen != nullptr) *chosen = ntohs(a.sin_port);
  return true;
}

// Socket inodes the process holds open.
std::set<std::string> SocketInodes(pid_t pid) {
  std::set<std::string> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return out;
  char buf[128];
  while (dirent* e = ::readdir(d.get())) {
    std::string link = dir + "/" + e->d_name;
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    std::string target(buf, static_cast<size_t>(n));
    // Links read like "socket:[12345]"; dropping the eight-character prefix and the closing
    // bracket leaves "12345", the same form as the inode column in /proc/net tables.
    if (target.rfind("socket:[", 0) == 0) out.insert(target.substr(8, target.size() - 9));
  }
  return out;
}

}  // namespace

int FreePort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int port = 0;
    if (!BindLoopback(SOCK_STREAM, 0, &port)) continue;
    // A port is returned only if it is free for both TCP and UDP, so a caller may use it for
    // either; after 50 failed tries this throws.
    if (BindLoopback(SOCK_DGRAM, port, nullptr)) return port;
  }
  throw std::runtime_error("no free loopback port");
}

bool Listens(pid_t pid, int port, Transport transport) {
  std::set<std::string> inodes = SocketInodes(pid);
  if (inodes.empty()) return false;
  // Both the IPv4 and IPv6 tables are read, since a socket bound to an IPv6 address appears only
  // in tcp6 or udp6.
  const char* files[2] = {transport == Transport::kTCP ? "tcp" : "udp",
                          transport == Transport::kTCP ? "tcp6" : "udp6"};
  for (const char* name : files) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + name);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      ls >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // The local address ends in a hex port, for example "0100007F:1F90" is port 8080.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
      // State "0A" is LISTEN; UDP sockets have no listening state, so any bound UDP socket on the
      // port qualifies.
      if (transport == Transport::kTCP && state != "0A") continue;  // LISTEN
      // The table lists every socket in the namespace; a matching inode ties the entry to this
      // process.
      if (inodes.count(inode) != 0) return true;
    }
  }
  return false;
}

base::Status WaitUntil(const base::Context& ctx, const std::string& what,
                       const std::function<bool()>& ready, const std::function<bool()>& alive) {
  for (;;) {
    // Readiness is checked before liveness and before sleeping, so a condition that already holds
    // returns at once; otherwise it polls every 20 ms.
    if (ready()) return base::Ok();
    if (alive && !alive()) return base::Error(what + ": the process ended before it was ready");
    if (!ctx.Sleep(std::chrono::milliseconds(20))) {
      return base::Error(what + ": not ready in time", base::ErrorKind::kTimeout);
    }
  }
}

HttpAnswer HttpGet(const std::string& url, const Via& via, const base::Context& ctx,
                   const std::string& ca_file) {
  HttpAnswer answer;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    answer.error = "curl_easy_init failed";
    return answer;
  }
  long timeout_ms = 10000;
  // The limit is the smaller of 10 s and the context's remaining time, at least 1 ms: 250 ms left
  // gives 250, and none left gives 1.
  if (auto left = ctx.Remaining()) {
    timeout_ms = std::clamp<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(*left).count(), 1, timeout_ms);
  }
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  // An explicit proxy (or none) and an empty NOPROXY: the environment never reroutes a test.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  switch (via.kind) {
    case Via::kDirect:
      // An empty proxy string turns proxying off, including any proxy set in the environment.
      curl_easy_setopt(c, CURLOPT_PROXY, "");
      break;
    case Via::kSocks5h:
      // socks5h makes the proxy resolve the host name, not this process.
      curl_easy_setopt(c, CURLOPT_PROXY, ("socks5h://" + via.proxy).c_str());
      break;
    case Via::kHTTPProxy:
      curl_easy_setopt(c, CURLOPT_PROXY, ("http://" + via.proxy).c_str());
      break;
  }
  if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* user) -> size_t {
        auto* body = static_cast<std::string*>(user);
        // Once the body reaches 1 MiB, later chunks are dropped but still reported as consumed so
        // the transfer is not aborted; the last chunk kept may push the body past 1 MiB.
        if (body->size() < (1u << 20)) body->append(data, size * n);
        return size * n;
      });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    answer.error = curl_easy_strerror(rc);
    return answer;
  }
  // On a transport failure this is skipped and error is set instead, so status keeps its default.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

std::string RandomHex(size_t n) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out;
  while (out.size() < n) out += "0123456789abcdef"[rng() % 16];
  return out;
}

std::string RandomUUID() {
  std::string h = RandomHex(32);
  // Fixed version digit 4 and variant digit a replace hex characters 12 and 16, giving the form
  // xxxxxxxx-xxxx-4xxx-axxx-xxxxxxxxxxxx.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-a" + h.substr(17, 3) +
         "-" + h.substr(20, 12);
}

}  // namespace zantrivola::rig
