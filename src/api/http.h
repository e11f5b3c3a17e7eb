// The HTTP transport behind the panel client. Only http_curl.cc knows libcurl.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace zantrivola::api {

// Connections kept between the transfers of one client: libcurl's connection cache, TLS
// sessions and name lookups, shared by every transfer given the same cache. Thread-safe.
class ConnectionCache {
 public:
  ConnectionCache();
  ~ConnectionCache();
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// How every transfer is made.
struct HttpSettings {
  std::chrono::milliseconds timeout{15000};  // overall limit per transfer
  int max_redirects = 10;                    // redirects followed before giving up
  std::string ca_bundle_pem;  // when set, the whole trust store (see CombinedTrustBundle)
  std::shared_ptr<ConnectionCache> connections;  // reused between transfers; null: none kept
};

// One request.
struct HttpRequest {
  std::string method;                                        // "GET", "POST", ...
  std::string url;                                           // absolute http(s) URL
  std::vector<std::pair<std::string, std::string>> headers;  // exactly the headers sent
  std::string body;                                          // sent when has_body
  bool has_body = false;
  size_t max_body_bytes = 0;  // bytes kept; the rest is not read
};

// One answer that arrived.
struct HttpResponse {
  long status = 0;           // HTTP status code of the final answer
  std::string body;          // at most max_body_bytes of the body
  bool truncated = false;    // the body went on beyond the limit
  long new_connections = 0;  // connections opened for this transfer (0: an open one was reused)
};

// Why no answer arrived: the transport's text and what kind of failure it was (kTimeout
// for the transport's own time-out, kCanceled / kDeadlineExceeded for the context's end).
struct HttpFailure {
  std::string message;
  base::ErrorKind kind = base::ErrorKind::kGeneric;
};

// A transfer's outcome: the answer, or the reason none arrived.
struct HttpOutcome {
  bool answered = false;
  HttpResponse response;
  HttpFailure failure;
};

// Runs one transfer, ending early when `ctx` ends. Never throws.
HttpOutcome Perform(const base::Context& ctx, const HttpSettings& settings,
                    const HttpRequest& request);

// The parts of an absolute URL that callers look at.
struct URLParts {
  std::string scheme;  // lower-cased
  std::string path;    // decoded, without query or fragment
};

// Parses an absolute URL (any scheme); the error text says what is wrong with it.
base::Result<URLParts> ParseURL(const std::string& url);

// The PEM bundle that holds the system's trust anchors followed by `extra_pem`.
std::string CombinedTrustBundle(const std::string& extra_pem);

}  // namespace zantrivola::api
