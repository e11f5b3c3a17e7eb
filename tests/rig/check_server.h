// The connectivity-check site: answers /generate_204 with 204 and records who asked what.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "rig/core.h"

namespace httplib {
class Server;
}

namespace zantrivola::rig {

// One request as the site saw it.
struct SeenRequest {
  std::string path;    // without the query
  std::string query;   // the raw query text, "" when none
  std::string remote;  // the peer's address: who really connected
};

// An in-process HTTP (or HTTPS) site on a free port. /generate_204 answers 204 unless told
// otherwise; any path can be given another answer; everything else is 404.
class CheckServer {
 public:
  struct Options {
    std::string host = "127.0.0.1";  // an IP literal
    std::string netns;               // listen inside this namespace
    std::optional<CertPair> tls;     // HTTPS with this certificate
    int port = 0;                    // 0: a free port
  };

  static base::Result<std::unique_ptr<CheckServer>> Start(Options options);
  ~CheckServer();

  // Answers `path` with `status` and `body` from now on ("*" for every path).
  void SetAnswer(const std::string& path, int status, const std::string& body = "");
  // Requests seen so far, in order.
  std::vector<SeenRequest> Requests() const;
  // The request whose query carries `token`, if one arrived.
  std::optional<SeenRequest> Find(const std::string& token) const;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // "http://host:port" + path (https when TLS).
  std::string Url(const std::string& path) const;

 private:
  CheckServer() = default;
  struct Answer {
    int status;
    std::string body;
  };
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string host_;
  int port_ = 0;
  bool tls_ = false;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::vector<std::pair<std::string, Answer>> answers_;
};

}  // namespace zantrivola::rig
