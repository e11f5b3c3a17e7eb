// The panel client: request building, the response envelope rules and the subscription
// download. The wire itself is http_curl.cc's.
#include "api/client.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "api/http.h"
#include "api/json_view.h"
#include "redact/redact.h"
#include "base/log.h"
#include "base/text.h"

namespace zantrivola::api {

// Holds the settings that every request of one client shares: timeout, connection cache and CA
// bundle.
struct Client::Transport {
  HttpSettings settings;
};

namespace {

bool IsBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// "null" (after trimming) counts as absent for the raw members.
bool Meaningful(std::string_view raw) { return !raw.empty() && base::TrimSpace(raw) != "null"; }

// The decoded envelope. Absent members have no raw text.
struct xBoardEnvelope {
  // These point into the parsed document, so that document must outlive the envelope; requestJSON
  // keeps both in the same scope.
  const json::Value* Status = nullptr;  // absent or null: none
  const json::Value* Code = nullptr;    // absent or null: none
  std::string Message;
  // Data, Error and Errors hold the member's raw JSON text, so a string keeps its quotes. An
  // absent member leaves the text empty, and a literal null stays as "null", which Meaningful
  // treats as absent.
  std::string Data;
  std::string Error;
  std::string Errors;
};

// Reads the envelope from a parsed body; fails when "message" is neither string nor null.
base::Status ReadEnvelope(const json::Value& root, xBoardEnvelope& env) {
  // A body of JSON null reads as an empty envelope, which envelopeOK accepts.
  if (root.is_null()) return base::Ok();
  if (!root.is_object()) {
    return base::Error("cannot read JSON " +
                       std::string(root.is_array()    ? "array"
                                   : root.is_string() ? "string"
                                   : root.is_number() ? "number"
                                                      : "boolean") +
                       " as the response object");
  }
  // Maps a JSON null to nullptr, so that "status": null behaves as if the member were absent.
  auto present = [](const json::Value* v) { return v != nullptr && !v->is_null() ? v : nullptr; };
  env.Status = present(root.Find("status"));
  env.Code = present(root.Find("code"));
  if (const json::Value* m = root.Find("message")) {
    if (m->is_string()) {
      env.Message = m->str();
    } else if (!m->is_null()) {
      return base::Error("member \"message\" is not a string");
    }
  }
  auto raw = [&](std::string_view key) {
    const json::Value* v = root.Find(key);
    return v == nullptr ? std::string() : std::string(v->raw());
  };
  env.Data = raw("data");
  env.Error = raw("error");
  env.Errors = raw("errors");
  return base::Ok();
}

// Accepts true; the numbers 0, 1 and 200; and, after trimming and lowercasing, "", "success",
// "ok", "true", "1" and "200". Objects and arrays pass. For example, "status": 500 or "status":
// "fail" fails.
bool statusOK(const json::Value* v) {
  if (v == nullptr) return true;
  switch (v->kind()) {
    case json::Kind::kBool:
      return v->boolean();
    case json::Kind::kNumber: {
      auto d = v->number();
      return d && (*d == 0 || *d == 1 || *d == 200);
    }
    case json::Kind::kString: {
      std::string s = base::ToLowerASCII(base::TrimSpace(v->str()));
      return s.empty() || s == "success" || s == "ok" || s == "true" || s == "1" || s == "200";
    }
    default:
      return true;
  }
}

// Unlike statusOK, every boolean passes, including false, and the string "true" fails.
bool codeOK(const json::Value* v) {
  if (v == nullptr) return true;
  switch (v->kind()) {
    case json::Kind::kBool:
      return true;
    case json::Kind::kNumber: {
      auto d = v->number();
      return d && (*d == 0 || *d == 1 || *d == 200);
    }
    case json::Kind::kString: {
      std::string s = base::ToLowerASCII(base::TrimSpace(v->str()));
      return s.empty() || s == "0" || s == "1" || s == "200" || s == "success" || s == "ok";
    }
    default:
      return true;
  }
}

// Only null, false or a string reading "false" count as false. Empty or unparsable text does not.
bool dataIsFalse(std::string_view data) {
  if (data.empty()) return false;
  auto doc = json::Parse(data);
  if (!doc.ok()) return false;
  const json::Value& v = doc->root();
  if (v.is_null()) return true;
  if (v.is_bool()) return !v.boolean();
  if (v.is_string()) return base::ToLowerASCII(base::TrimSpace(v.str())) == "false";
  return false;
}

// Status alone decides when it is present; otherwise code decides. With neither, only a non-empty
// message together with false data fails. For example, {"message":"x","data":false} fails, while
// {"message":"x","data":{}} passes.
bool envelopeOK(const xBoardEnvelope& env) {
  if (env.Status != nullptr) return statusOK(env.Status);
  if (env.Code != nullptr) return codeOK(env.Code);
  return env.Message.empty() || !dataIsFalse(env.Data);
}

// The first reason of a Laravel validation answer ({"errors": {"field": ["reason", ...]}}).
std::string firstValidationError(std::string_view errors) {
  if (!Meaningful(errors)) return {};
  auto doc = json::Parse(errors);
  if (!doc.ok() || !doc->root().is_object()) return {};
  for (const auto& m : doc->root().members()) {
    const json::Value* v = &m.value;
    if (v->is_array() && !v->items().empty()) v = &v->items().front();
    if (v->is_string() && !IsBlank(v->str())) return v->str();
  }
  return {};
}

// Picks the first of these: the validation reason behind Laravel's generic sentence, the message,
// then the raw error, errors or data text, then the whole body, then a fixed text. Every choice
// passes through sanitizeMessage.
std::string responseMessage(const xBoardEnvelope& env, std::string_view body) {
  // Laravel 8 (V2Board) says only this on a 422; the reason sits in "errors".
  if (env.Message == "The given data was invalid.") {
    if (std::string reason = firstValidationError(env.Errors); !reason.empty())
      return redact::sanitizeMessage(reason);
  }
  if (!env.Message.empty()) return redact::sanitizeMessage(env.Message);
  for (const std::string* raw : {&env.Error, &env.Errors, &env.Data}) {
    if (Meaningful(*raw)) return redact::sanitizeMessage(*raw);
  }
  if (!body.empty()) return redact::sanitizeMessage(body);
  return "request failed";
}

// nlohmann's messages start with "[json.exception.type_error.316] "; keep the sentence.
std::string JSONExceptionText(const std::exception& e) {
  // Drops everything up to and including the first "] ", and only when the text starts with '['.
  std::string_view w = e.what();
  if (!w.empty() && w.front() == '[') {
    if (size_t close = w.find("] "); close != std::string_view::npos) w.remove_prefix(close + 2);
  }
  return std::string(w);
}

// Status 0 makes APIError::Error render "network error" in place of an HTTP code.
base::Error NetworkError(std::string method, std::string path, const HttpFailure& failure) {
  return MakeAPIError(
      APIError{std::move(method), std::move(path), 0, redact::sanitizeMessage(failure.message)},
      failure.kind);
}

// True when the text starts with a URL scheme ("x:" with x = ALPHA *(ALPHA / DIGIT / "+" / "-" /
// ".")).
bool HasScheme(std::string_view s) {
  // Needs a letter first and a colon after at least one character. For example, "ftp:x" has a
  // scheme and "1a:x" does not.
  size_t colon = s.find(':');
  if (colon == 0 || colon == std::string_view::npos ||
      !std::isalpha(static_cast<unsigned char>(s[0])))
    return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = s[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  }
  return true;
}

}  // namespace

// For example: "GET /user/info failed: HTTP 401: token expired".
std::string APIError::Error() const {
  std::string status = StatusCode > 0 ? "HTTP " + std::to_string(StatusCode) : "network error";
  return Method + " " + Path + " failed: " + status + ": " + Message;
}

base::Error MakeAPIError(APIError e, base::ErrorKind kind) {
  std::string text = e.Error();
  // Keeps the whole APIError as the error's detail, beside its text and kind.
  return base::Error::WithDetail(std::move(text), std::move(e), kind);
}

Client::Client(std::string baseURL, const ClientOptions& options) : baseURL_(std::move(baseURL)) {
  auto transport = std::make_shared<Transport>();
  transport->settings.timeout = options.timeout;
  // One cache per client: the panel's connections are reused from call to call.
  transport->settings.connections = std::make_shared<ConnectionCache>();
  if (!options.extra_ca_file.empty()) {
    std::ifstream in(options.extra_ca_file, std::ios::binary);
    std::ostringstream pem;
    pem << in.rdbuf();
    // A file that is missing, unreadable or empty leaves the bundle unset; the failure is logged
    // and the client carries on.
    if (!in || pem.str().empty()) {
      base::Log("zantrivola: cannot read the added CA file; using the system trust store only");
    } else {
      transport->settings.ca_bundle_pem = CombinedTrustBundle(pem.str());
    }
  }
  httpClient_ = std::move(transport);
}

// The verbatim flag decides how authorization() treats the stored value. SetToken makes it a token
// that gets "Bearer " added; SetAuthorization sends the value as it is.
void Client::SetToken(std::string token) {
  std::unique_lock lock(mu_);
  token_ = std::move(token);
  verbatim_ = false;
}

void Client::SetAuthorization(std::string value) {
  std::unique_lock lock(mu_);
  token_ = std::move(value);
  verbatim_ = true;
}

// Strips a Bearer prefix whichever setter stored the value.
std::string Client::bearerToken() const {
  std::string token;
  {
    std::shared_lock lock(mu_);
    token = token_;
  }
  return StripBearer(token);
}

// Removes one "Bearer " and then one "bearer ", and other casings stay. For example, "  Bearer abc
// " becomes "abc".
std::string StripBearer(std::string_view token) {
  std::string t = base::TrimSpace(token);
  if (t.starts_with("Bearer ")) t.erase(0, 7);
  if (t.starts_with("bearer ")) t.erase(0, 7);
  return base::TrimSpace(t);
}

std::string Client::authorization() const {
  std::string token;
  bool verbatim = false;
  {
    std::shared_lock lock(mu_);
    token = token_;
    verbatim = verbatim_;
  }
  if (verbatim) return base::TrimSpace(token);
  std::string bare = StripBearer(token);
  // An empty or prefix-only token sends no Authorization header.
  return bare.empty() ? "" : "Bearer " + bare;
}

base::Status Client::requestJSON(const base::Context& ctx, std::string_view method,
                                 std::string_view path, const base::OrderedJSON* body,
                                 std::string* payload) const {
  if (baseURL_.empty()) return base::Error("api base url is empty");

  HttpRequest req;
  req.method = std::string(method);
  if (body != nullptr) {
    try {
      // The strict handler throws on invalid UTF-8 in a string, and that becomes an encode error
      // instead of a request.
      req.body = body->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const std::exception& e) {
      return base::Wrap("encode request body", base::Error(JSONExceptionText(e)));
    }
    req.has_body = true;
  }

  // Leading slashes collapse to one: "//user/info" becomes "/user/info", and "" becomes "/". The
  // base URL is joined as it stands.
  size_t first = path.find_first_not_of('/');
  std::string normalized =
      "/" + std::string(first == std::string_view::npos ? "" : path.substr(first));
  req.url = baseURL_ + normalized;
  if (auto parsed = ParseURL(req.url); !parsed.ok()) {
    return base::Wrap("create request", parsed.error());
  } else if (parsed->scheme != "http" && parsed->scheme != "https") {
    return base::Wrap("create request",
                      base::Error("unsupported protocol scheme \"" + parsed->scheme + "\""));
  }

  req.headers.emplace_back("Accept", "application/json");
  if (req.has_body) req.headers.emplace_back("Content-Type", "application/json");
  if (std::string auth = authorization(); !auth.empty())
    req.headers.emplace_back("Authorization", std::move(auth));
  req.max_body_bytes = kMaxResponseBytes;

  HttpOutcome outcome = Perform(ctx, httpClient_->settings, req);
  // No HTTP answer arrived, so the error carries status 0 and the normalized path.
  if (!outcome.answered) return NetworkError(req.method, normalized, outcome.failure);
  const std::string& text = outcome.response.body;
  int status = static_cast<int>(outcome.response.status);

  xBoardEnvelope env;
  std::optional<json::Document> doc;
  if (!IsBlank(text)) {
    auto parsed = json::Parse(text);
    // Decoding comes before the status check, so a non-JSON body fails as a decode error even on a
    // 4xx or 5xx answer.
    if (!parsed.ok()) return base::Wrap("decode response body", parsed.error());
    doc.emplace(std::move(parsed).value());
    if (auto st = ReadEnvelope(doc->root(), env); !st.ok())
      return base::Wrap("decode response body", st.error());
  }

  // Runs after the envelope is read, so the error message can come from the body.
  if (status < 200 || status > 299)
    return MakeAPIError(APIError{req.method, normalized, status, responseMessage(env, text)});
  // A 2xx answer can still fail on what its envelope says.
  if (!envelopeOK(env))
    return MakeAPIError(APIError{req.method, normalized, status, responseMessage(env, text)});

  if (payload != nullptr) {
    // The payload is the "data" member when it is meaningful, otherwise the whole document. For
    // example, {"data":{"a":1}} gives {"a":1}, and {"a":1} gives itself.
    if (Meaningful(env.Data)) {
      *payload = env.Data;
    } else if (doc) {
      *payload = std::string(doc->text());
    } else {
      // A blank body has no payload; decoding it is what fails.
      auto parsed = json::Parse(text);
      // Reports the parser's own error for the blank text, or a fixed end-of-input error if the
      // parser accepts it.
      return base::Wrap("decode response body",
                        parsed.ok() ? base::Error("unexpected end of JSON input") : parsed.error());
    }
  }
  return base::Ok();
}

base::Status Client::GetJSON(const base::Context& ctx, std::string_view path,
                             std::string* payload) const {
  return requestJSON(ctx, "GET", path, nullptr, payload);
}

base::Status Client::PostJSON(const base::Context& ctx, std::string_view path,
                              const base::OrderedJSON& body, std::string* payload) const {
  return requestJSON(ctx, "POST", path, &body, payload);
}

// Downloads a subscription body: no Authorization header, no envelope, and a 2xx body returned as
// it came.
base::Result<std::string> Client::GetRawURL(const base::Context& ctx, std::string_view url) const {
  std::string link(url);
  auto parsed = ParseURL(link);
  if (!parsed.ok()) {
    // Text with no scheme at all gets the fixed scheme error, so that a bare token or path is
    // never echoed back.
    if (!HasScheme(link)) return base::Error("unsupported subscription url scheme");
    return base::Wrap("parse subscription url",
                      base::Error(redact::sanitizeMessage(parsed.error().text())));
  }
  if (parsed->scheme != "https" && parsed->scheme != "http")
    return base::Error("unsupported subscription url scheme");

  HttpRequest req;
  req.method = "GET";
  req.url = link;
  req.headers.emplace_back("Accept", "text/plain, application/octet-stream, */*");
  // This cap is kMaxSubscriptionBytes, separate from the JSON calls' kMaxResponseBytes.
  req.max_body_bytes = kMaxSubscriptionBytes;

  // The link's path may be its credential (Xboard: "/s/<token>"): errors name it redacted, and
  // texts that echo it (an error page, a transport message) lose it too.
  const std::string shownPath = redact::redactLinkPath(parsed->path);
  HttpOutcome outcome = Perform(ctx, httpClient_->settings, req);
  if (!outcome.answered) {
    // Transport messages can quote the URL, so the raw path is replaced in them before they are
    // reported.
    outcome.failure.message = redact::redactLinkPathIn(outcome.failure.message, parsed->path);
    return NetworkError("GET", shownPath, outcome.failure);
  }
  int status = static_cast<int>(outcome.response.status);
  if (status < 200 || status > 299) {
    // Error pages can echo the request path, so it is redacted before the text is sanitized.
    std::string body = redact::redactLinkPathIn(outcome.response.body, parsed->path);
    return MakeAPIError(APIError{"GET", shownPath, status, redact::sanitizeMessage(body)});
  }
  return std::move(outcome.response.body);
}

std::shared_ptr<Client> NewClient(std::string baseURL, const ClientOptions& options) {
  return std::make_shared<Client>(std::move(baseURL), options);
}

}  // namespace zantrivola::api
