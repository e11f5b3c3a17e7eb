/*
 * Runs an HTTP or HTTPS test site on httplib whose one catch-all GET handler records every request
 * and picks its reply from a list of answers, shared under a mutex with SetAnswer, Requests and
 * Find. Start builds the server, registers the handler, binds (inside a network namespace when
 * asked) and only then runs listen_after_bind on a background thread. The destructor stops the
 * server and joins that thread, which keeps the handler's raw pointer to the object valid for as
 * long as requests can arrive.
 */
#include "rig/check_server.h"

#include <httplib.h>

#include "rig/net.h"
#include "rig/netns.h"

namespace zantrivola::rig {

base::Result<std::unique_ptr<CheckServer>> CheckServer::Start(Options options) {
  std::unique_ptr<CheckServer> s(new CheckServer());
  s->host_ = options.host;
  s->tls_ = options.tls.has_value();
  if (options.tls) {
    auto ssl =
        std::make_unique<httplib::SSLServer>(options.tls->cert.c_str(), options.tls->key.c_str());
    if (!ssl->is_valid()) return base::Error("check server: cannot load the TLS certificate");
    s->server_ = std::move(ssl);
  } else {
    s->server_ = std::make_unique<httplib::Server>();
  }
  // The built-in answer goes in first, so any later SetAnswer for /generate_204 or for "*" is
  // found before it.
  s->answers_.push_back({"/generate_204", {204, ""}});
  CheckServer* self = s.get();
  s->server_->Get(".*", [self](const httplib::Request& req, httplib::Response& res) {
    std::string query;
    // The query is rebuilt from the parsed parameters rather than copied, so it holds decoded
    // values joined with "&" in the order req.params yields them.
    for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
    Answer answer{404, "not found"};
    {
      std::lock_guard lock(self->mu_);
      self->seen_.push_back({req.path, query, req.remote_addr});
      // Searching newest first makes the latest matching SetAnswer win; a path with no entry and
      // no "*" entry gets 404 "not found".
      for (auto it = self->answers_.rbegin(); it != self->answers_.rend(); ++it) {
        if (it->first == req.path || it->first == "*") {
          answer = it->second;
          break;
        }
      }
    }
    res.status = answer.status;
    if (!answer.body.empty()) res.set_content(answer.body, "text/plain");
  });

  bool bound = false;
  auto bind = [&] {
    // Outside a namespace a port is chosen up front with FreePort; inside one, port 0 is left for
    // bind_to_any_port to pick in that namespace.
    if (options.port == 0 && options.netns.empty()) options.port = FreePort();
    if (options.port == 0) {
      int p = s->server_->bind_to_any_port(options.host);
      bound = p > 0;
      options.port = p;
    } else {
      bound = s->server_->bind_to_port(options.host, options.port);
    }
  };
  if (options.netns.empty()) {
    bind();
  } else if (auto st = RunInNetns(options.netns, bind); !st.ok()) {
    return base::Wrap("check server", st.error());
  }
  if (!bound) return base::Error("check server: cannot listen on " + options.host);
  s->port_ = options.port;
  // The thread starts only after a successful bind, so port() and Url() are final once Start
  // returns.
  s->thread_ = std::thread([self] { self->server_->listen_after_bind(); });
  return s;
}

CheckServer::~CheckServer() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

void CheckServer::SetAnswer(const std::string& path, int status, const std::string& body) {
  std::lock_guard lock(mu_);
  answers_.push_back({path, {status, body}});
}

std::vector<SeenRequest> CheckServer::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::optional<SeenRequest> CheckServer::Find(const std::string& token) const {
  std::lock_guard lock(mu_);
  for (const auto& r : seen_) {
    if (r.query.find(token) != std::string::npos) return r;
  }
  return std::nullopt;
}

std::string CheckServer::Url(const std::string& path) const {
  return std::string(tls_ ? "https://" : "http://") + host_ + ":" + std::to_string(port_) + path;
}

}  // namespace zantrivola::rig
