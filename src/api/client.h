// The panel client: every call to the panel service and the subscription download go
// through one Client shared by the account services.
// Called by: auth, subscribe, plan and app; nothing else talks to the panel.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace zantrivola::api {

// A failed panel call: the answer's HTTP status (0 when none arrived) and a redacted message.
// Failed calls return a base::Error whose detail is this record (`err.As<APIError>()`).
struct APIError {
  std::string Method;
  std::string Path;
  int StatusCode = 0;
  std::string Message;  // already redacted

  // "<method> <path> failed: HTTP <code>: <message>", or "... failed: network error: ..."
  // when no answer arrived.
  std::string Error() const;
};

// A base::Error carrying `e` as its detail, with `e.Error()` as its text. `kind` lets callers
// recognise a time-out (kTimeout, kDeadlineExceeded) or a cancellation behind the record.
base::Error MakeAPIError(APIError e, base::ErrorKind kind = base::ErrorKind::kGeneric);

// `token` trimmed, without one leading "Bearer " and then one leading "bearer ", trimmed again:
// the credential as the Authorization header carries it after its own "Bearer ".
std::string StripBearer(std::string_view token);

// How the HTTP transport is set up. Defaults are the product's: nothing needs changing
// outside tests and private deployments.
struct ClientOptions {
  // Overall limit per request: connection, headers and body together.
  std::chrono::milliseconds timeout = std::chrono::seconds(15);
  // PEM file with trust anchors added to (never replacing) the system's; empty for none.
  std::string extra_ca_file;
};

// Upper bounds on what a single answer may make us hold; the rest is left unread.
inline constexpr size_t kMaxResponseBytes = 1 << 20;      // panel answers
inline constexpr size_t kMaxSubscriptionBytes = 4 << 20;  // subscription content

// The panel client. Thread-safe: the token is the only mutable state, under a read-write
// lock; each request reads it once when its headers are set.
class Client {
 public:
  Client(std::string baseURL, const ClientOptions& options);
  ~Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Stores the token unchanged (it may carry "Bearer " and white space); empty means none.
  // Requests then carry "Bearer " + bearerToken().
  void SetToken(std::string token);
  // Stores the Authorization header's whole value as the panel handed it out (V2Board reads
  // its auth data verbatim; Xboard's already starts with "Bearer "). Requests carry it trimmed;
  // empty means none.
  void SetAuthorization(std::string value);

  // The stored credential trimmed, without one leading "Bearer " and then one leading
  // "bearer ", trimmed again.
  std::string bearerToken() const;
  // The Authorization header requests carry; empty for none.
  std::string authorization() const;

  // One panel call: sends `body` (when given) as compact JSON to baseURL + path, decodes the
  // response envelope and, when `payload` is given, stores the payload there as raw JSON
  // text (the "data" member byte for byte, or the whole body). Errors: plain errors with
  // the fixed prefixes ("decode response body: ...", ...) or an APIError detail.
  base::Status requestJSON(const base::Context& ctx, std::string_view method, std::string_view path,
                           const base::OrderedJSON* body, std::string* payload) const;

  // requestJSON with "GET" and no body.
  base::Status GetJSON(const base::Context& ctx, std::string_view path, std::string* payload) const;
  // requestJSON with "POST" and the body.
  base::Status PostJSON(const base::Context& ctx, std::string_view path,
                        const base::OrderedJSON& body, std::string* payload) const;

  // Downloads an absolute http(s) URL without the bearer token, at most 4 MiB (cut there
  // without error). Non-2xx answers fail with an APIError carrying the redacted body.
  base::Result<std::string> GetRawURL(const base::Context& ctx, std::string_view url) const;

  // The base URL as given to NewClient.
  const std::string& baseURL() const { return baseURL_; }

 private:
  struct Transport;

  std::string baseURL_;
  mutable std::shared_mutex mu_;
  std::string token_;
  bool verbatim_ = false;  // token_ is the header's whole value (SetAuthorization)
  std::shared_ptr<const Transport> httpClient_;
};

// Makes the client with that base URL (stored unchanged), an empty token and a transport
// with a 15 s overall time-out, verified certificates, redirects followed and proxies only
// from the standard proxy environment variables.
std::shared_ptr<Client> NewClient(std::string baseURL, const ClientOptions& options = {});

}  // namespace zantrivola::api
