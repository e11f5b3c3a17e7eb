// A stand-in xBoard-style panel for tests and the demo: the four endpoints the client uses,
// subscription links on the same server, and failures on demand, all from a scenario file.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace httplib {
class Server;
}

namespace zantrivola::paneldouble {

// One request as the double saw it.
struct RecordedRequest {
  std::string method;
  std::string path;           // without the query
  std::string query;          // raw query text, without "?"
  std::string authorization;  // the Authorization header, empty when absent
  std::string accept;
  std::string content_type;
  std::string body;
};

// Where to listen and whether to speak TLS.
struct ListenOptions {
  std::string host = "127.0.0.1";
  int port = 0;           // 0: any free port
  std::string cert_file;  // with key_file: serve HTTPS
  std::string key_file;
};

// The running double. Thread-safe; stops on destruction.
class PanelDouble {
 public:
  // Checks the scenario (JSON text) and returns a double ready to Start; the error names the
  // member at fault.
  static base::Result<std::unique_ptr<PanelDouble>> New(const std::string& scenario_json);
  ~PanelDouble();
  PanelDouble(const PanelDouble&) = delete;
  PanelDouble& operator=(const PanelDouble&) = delete;

  // Binds and serves on a thread of its own; returns once the socket accepts connections.
  base::Status Start(const ListenOptions& options = {});
  // Stops serving; answers held back by "hang" or "delayMs" end at once. Idempotent.
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://..." without a trailing slash.
  std::string base_url() const;
  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;

 private:
  explicit PanelDouble(nlohmann::ordered_json scenario);
  void Route();
  bool WaitOrStop(int ms);

  nlohmann::ordered_json scenario_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;
  std::string host_;

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, int> passwordErrors_;  // failed sign-ins a real panel has counted
};

}  // namespace zantrivola::paneldouble
