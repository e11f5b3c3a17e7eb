#include "panel_double.h"

#include <httplib.h>

#include <chrono>
#include <utility>
#include <set>

#include "base/encoding.h"
#include "real_panels.h"

namespace zantrivola::paneldouble {
namespace {

// Ordered, so a real panel's rows keep their columns in the scenario's order.
using json = nlohmann::ordered_json;

// The only member names accepted at each level; the top and user levels may also take names that
// the real-panel predicates accept.
const std::set<std::string> kTopKeys = {"users",      "plans",           "plansShape",
                                        "guestPlans", "guestPlansShape", "faults"};
const std::set<std::string> kUserKeys = {"email",           "password",      "token",
                                         "loginShape",      "subscription",  "content",
                                         "contentEncoding", "subscribeToken"};
const std::set<std::string> kFaultKeys = {"status",  "body",   "json",      "contentType",
                                          "delayMs", "hang",   "bodyBytes", "bodyBase64",
                                          "repeat",  "headers"};
const std::set<std::string> kLoginShapes = {"token", "auth_data", "access_token", "nested", "bare"};
const std::set<std::string> kPlanShapes = {"list",     "plans",  "data.plans", "items",
                                           "list_key", "single", "bare"};

// Refuses a non-object and reports the first unknown member, checking `allowed` first and then the
// optional predicate.
base::Status CheckKeys(const json& obj, const std::set<std::string>& allowed,
                       const std::string& where,
                       bool (*alsoAllowed)(const std::string&) = nullptr) {
  if (!obj.is_object()) return base::Error(where + " must be an object");
  for (const auto& [key, _] : obj.items()) {
    if (!allowed.contains(key) && !(alsoAllowed && alsoAllowed(key))) {
      // NOLINTNEXTLINE(performance-inefficient-string-concatenation): once, on the way out
      return base::Error(where + ": unknown member \"" + key + "\"");
    }
  }
  return base::Ok();
}

// Only member names are checked inside each fault, not the types of their values.
base::Status Validate(const json& s) {
  if (auto st = CheckKeys(s, kTopKeys, "scenario", IsRealPanelTopKey); !st.ok()) return st;
  if (s.contains("users")) {
    if (!s["users"].is_array()) return base::Error("scenario: \"users\" must be a list");
    for (size_t i = 0; i < s["users"].size(); ++i) {
      const json& u = s["users"][i];
      std::string where = "users[" + std::to_string(i) + "]";
      if (auto st = CheckKeys(u, kUserKeys, where, IsRealPanelUserKey); !st.ok()) return st;
      if (!u.contains("email") || !u["email"].is_string() || !u.contains("password") ||
          !u["password"].is_string()) {
        return base::Error(where + ": \"email\" and \"password\" must be strings");
      }
      if (u.contains("loginShape") && !kLoginShapes.contains(u.value("loginShape", ""))) {
        return base::Error(where + ": unknown \"loginShape\"");
      }
      if (u.contains("content") && !u["content"].is_string() && !u["content"].is_array()) {
        return base::Error(where + ": \"content\" must be a string or a list of lines");
      }
    }
  }
  if (auto st = ValidateRealPanel(s); !st.ok()) return st;
  for (const char* key : {"plansShape", "guestPlansShape"}) {
    if (s.contains(key) && !kPlanShapes.contains(s.value(key, "")))
      return base::Error(std::string("scenario: unknown \"") + key + "\"");
  }
  if (s.contains("faults")) {
    if (!s["faults"].is_object())
      return base::Error("scenario: \"faults\" must be an object of paths");
    for (const auto& [path, fault] : s["faults"].items()) {
      if (auto st = CheckKeys(fault, kFaultKeys, "faults[\"" + path + "\"]"); !st.ok()) return st;
    }
  }
  return base::Ok();
}

json Envelope(json data) {
  return json{{"status", "success"}, {"message", "操作成功"}, {"data", std::move(data)}};
}
json Refusal(const std::string& message) {
  return json{{"status", "fail"}, {"message", message}, {"data", nullptr}};
}

// Compact output with non-ASCII text left as UTF-8; invalid UTF-8 in a string is replaced rather
// than making dump throw.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

void SendJSON(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(Dump(body), "application/json");
}

// A list of lines is joined with a newline after each one, so ["a","b"] becomes "a\nb\n". The text
// is Base64-encoded only when contentEncoding is "base64".
std::string SubscriptionContent(const json& user) {
  std::string text;
  if (user["content"].is_string()) {
    text = user["content"].get<std::string>();
  } else {
    for (const auto& line : user["content"]) text += line.get<std::string>() + "\n";
  }
  if (user.value("contentEncoding", "plain") == "base64") text = base::EncodeBase64(text);
  return text;
}

// Unless the user sets one, the token is "sub-" followed by the first 16 hex digits of the SHA-256
// of the email, the same on every run.
std::string SubscribeToken(const json& user) {
  return user.value("subscribeToken",
                    "sub-" + base::Sha256Hex(user["email"].get<std::string>()).substr(0, 16));
}

// Wraps the plan list the way the shape names. For example, "data.plans" with [p] gives
// {"data":{"plans":[p]}}. "single" gives the first plan, or {} when there are none. "list" and any
// other shape give the list itself.
json ShapePlans(const json& plans, const std::string& shape) {
  if (shape == "plans") return json{{"plans", plans}};
  if (shape == "data.plans") return json{{"data", json{{"plans", plans}}}};
  if (shape == "items") return json{{"items", plans}};
  if (shape == "list_key") return json{{"list", plans}};
  if (shape == "single") return plans.empty() ? json::object() : plans[0];
  return plans;
}

}  // namespace

base::Result<std::unique_ptr<PanelDouble>> PanelDouble::New(const std::string& scenario_json) {
  // Parsing does not throw; bad JSON comes back as a discarded value.
  json scenario = json::parse(scenario_json, nullptr, false);
  if (scenario.is_discarded()) return base::Error("scenario is not valid JSON");
  if (auto st = Validate(scenario); !st.ok()) return st.error();
  return std::unique_ptr<PanelDouble>(new PanelDouble(std::move(scenario)));
}

// Each email's error counter starts at the user's "passwordErrors" or 0; with a repeated email,
// the later user's value wins.
PanelDouble::PanelDouble(json scenario) : scenario_(std::move(scenario)) {
  if (scenario_.contains("users")) {
    for (const auto& u : scenario_["users"])
      passwordErrors_[u["email"].get<std::string>()] = u.value("passwordErrors", 0);
  }
}

PanelDouble::~PanelDouble() { Stop(); }

std::string PanelDouble::base_url() const {
  return std::string(tls_ ? "https://" : "http://") + host_ + ":" + std::to_string(port_);
}

std::vector<RecordedRequest> PanelDouble::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// True when the whole wait ran out; false as soon as Stop has been called, including when it
// already had been before the wait.
bool PanelDouble::WaitOrStop(int ms) {
  std::unique_lock lock(mu_);
  return !stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

base::Status PanelDouble::Start(const ListenOptions& options) {
  // A second Start is refused, so server_ and thread_ are set only once.
  if (server_) return base::Error("panel double already started");
  // Giving either file selects TLS; a missing or bad partner file then fails the validity check.
  if (!options.cert_file.empty() || !options.key_file.empty()) {
    auto ssl =
        std::make_unique<httplib::SSLServer>(options.cert_file.c_str(), options.key_file.c_str());
    if (!ssl->is_valid()) return base::Error("cannot load the TLS certificate or key");
    server_ = std::move(ssl);
    tls_ = true;
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  host_ = options.host;
  Route();
  // Port 0 lets the system choose and returns the chosen port; a fixed port that cannot be bound
  // gives -1.
  int port = options.port == 0 ? server_->bind_to_any_port(host_)
                               : (server_->bind_to_port(host_, options.port) ? options.port : -1);
  if (port <= 0)
    return base::Error("cannot listen on " + host_ + ":" + std::to_string(options.port));
  port_ = port;
  // listen_after_bind blocks this thread until server_->stop() is called.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket is bound already, so early connections queue; this only waits for the loop.
  for (int i = 0; i < 2000 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return base::Ok();
}

void PanelDouble::Stop() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock before notifying, so a handler in WaitOrStop either sees it or is woken.
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (server_) server_->stop();
  // The thread is joined only while joinable, so the destructor's second call after an explicit
  // Stop does not join again.
  if (thread_.joinable()) thread_.join();
}

void PanelDouble::Route() {
  // Handlers run on many threads: they only read the scenario, through a const view.
  auto handle = [this, &scenario = std::as_const(scenario_)](const httplib::Request& req,
                                                             httplib::Response& res) {
    // Recorded before any fault is served, so hanging and delayed requests still show up in
    // Requests().
    RecordedRequest rec{req.method,
                        req.path,
                        "",
                        req.get_header_value("Authorization"),
                        req.get_header_value("Accept"),
                        req.get_header_value("Content-Type"),
                        req.body};
    // The query is the raw text after '?', so "/x?token=a" records "token=a".
    if (size_t q = req.target.find('?'); q != std::string::npos)
      rec.query = req.target.substr(q + 1);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(rec);
    }

    // Failures on demand come first, for any path.
    if (scenario.contains("faults") && scenario["faults"].contains(req.path)) {
      const json& f = scenario["faults"][req.path];
      if (f.value("hang", false)) {
        // Hangs until Stop, then answers 503.
        while (WaitOrStop(1000)) {
        }
        res.status = 503;
        return;
      }
      // When Stop cuts the delay short, the handler returns without setting a status or body.
      if (int delay = f.value("delayMs", 0); delay > 0 && !WaitOrStop(delay)) return;
      res.status = f.value("status", 200);
      if (f.contains("headers")) {
        for (const auto& [name, value] : f["headers"].items())
          res.set_header(name, value.get<std::string>());
      }
      // Later sources replace earlier ones, in this order: json, body, bodyBase64, repeat.
      std::string body;
      if (f.contains("json")) body = Dump(f["json"]);
      if (f.contains("body")) body = f["body"].get<std::string>();
      // Bytes that JSON strings cannot carry (invalid UTF-8) come Base64-encoded.
      if (f.contains("bodyBase64")) {
        // Undecodable Base64 gives an empty body.
        body = base::DecodeBase64(f["bodyBase64"].get<std::string>(),
                                  base::Base64Alphabet::kStandard, true)
                   .value_or("");
      }
      // Huge bodies are generated here rather than carried in the scenario.
      if (f.contains("repeat")) {
        const json& r = f["repeat"];
        std::string item = r.value("item", "");
        // For example, prefix "[", item "x,", count 3 and suffix "]" give "[x,x,x,]".
        size_t count = r.value("count", size_t{0});
        body = r.value("prefix", "");
        body.reserve(body.size() + item.size() * count + 64);
        for (size_t i = 0; i < count; ++i) body += item;
        body += r.value("suffix", "");
      }
      if (size_t n = f.value("bodyBytes", size_t{0}); n > 0) {
        // The body is repeated or cut to exactly n bytes: "ab" with n 5 gives "ababa", and
        // "abcdef" with n 4 gives "abcd". An empty body is filled with 'a'.
        std::string filler = body.empty() ? std::string(4096, 'a') : body;
        body.clear();
        body.reserve(n);
        while (body.size() < n) body.append(filler, 0, std::min(filler.size(), n - body.size()));
      }
      // Without contentType, a body starting with '<' is sent as HTML and anything else as JSON.
      std::string type = f.value(
          "contentType", !body.empty() && body[0] == '<' ? "text/html" : "application/json");
      res.set_content(body, type);
      return;
    }

    if (scenario.contains("panel")) {
      // Reads an email's error count, or increments it and returns the new value, under mu_,
      // because handlers run on several threads at once.
      auto errors = [this](const std::string& email, bool add) {
        std::lock_guard lock(mu_);
        return add ? ++passwordErrors_[email] : passwordErrors_[email];
      };
      return ServeRealPanel(scenario, base_url(), errors, req, res);
    }

    // A static empty list, so `users` stays a valid reference when the scenario has no users.
    static const json kNone = json::array();
    const json& users = scenario.contains("users") ? scenario["users"] : kNone;
    // Matches only the exact header "Bearer <token>"; users without a token never match.
    auto find_by_token = [&](const std::string& auth) -> const json* {
      for (const auto& u : users) {
        if (!u.contains("token")) continue;
        if (auth == "Bearer " + u["token"].get<std::string>()) return &u;
      }
      return nullptr;
    };

    if (req.method == "POST" && req.path == "/api/v1/passport/auth/login") {
      json body = json::parse(req.body, nullptr, false);
      // A body that is not an object with string email and password gets 422 before any user is
      // compared.
      if (!body.is_object() || !body.contains("email") || !body["email"].is_string() ||
          !body.contains("password") || !body["password"].is_string()) {
        return SendJSON(
            res, 422, json{{"message", "请求参数有误"}, {"errors", {{"email", {"邮箱不能为空"}}}}});
      }
      // The first user whose email and password both equal the request's is answered in that
      // user's loginShape.
      for (const auto& u : users) {
        if (u["email"] != body["email"] || u["password"] != body["password"]) continue;
        std::string token = u.value("token", "");
        std::string shape = u.value("loginShape", "token");
        json data;
        if (shape == "token")
          data = {{"token", token}, {"is_admin", 0}, {"auth_data", "Bearer " + token}};
        if (shape == "auth_data") data = {{"auth_data", "Bearer " + token}};
        if (shape == "access_token") data = {{"access_token", token}};
        if (shape == "nested")
          data = {{"user",
                   {{"id", 7},
                    {"credentials", json::array({{{"Authorization", "Bearer " + token}}})}}}};
        // For "bare", data is the token string itself, still inside the envelope.
        if (shape == "bare") data = token;
        return SendJSON(res, 200, Envelope(data));
      }
      return SendJSON(res, 422, Refusal("邮箱或密码错误"));
    }

    if (req.method == "GET" && req.path == "/api/v1/user/getSubscribe") {
      const json* u = find_by_token(rec.authorization);
      if (u == nullptr) return SendJSON(res, 403, Refusal("未登录或登陆已过期"));
      json sub = u->value("subscription", json::object());
      // subscribe_url is added only for users with content, and never replaces one the scenario
      // already gives.
      if (u->contains("content") && !sub.contains("subscribe_url")) {
        sub["subscribe_url"] = base_url() + "/api/v1/client/subscribe?token=" + SubscribeToken(*u);
      }
      return SendJSON(res, 200, Envelope(sub));
    }

    if (req.method == "GET" &&
        (req.path == "/api/v1/user/plan/fetch" || req.path == "/api/v1/guest/plan/fetch")) {
      bool guest = req.path == "/api/v1/guest/plan/fetch";
      if (!guest && find_by_token(rec.authorization) == nullptr)
        return SendJSON(res, 403, Refusal("未登录或登陆已过期"));
      // A guest request uses guestPlans and guestPlansShape only when the scenario has guestPlans;
      // otherwise it gets plans and plansShape.
      const char* key = guest && scenario.contains("guestPlans") ? "guestPlans" : "plans";
      const char* shape_key =
          guest && scenario.contains("guestPlans") ? "guestPlansShape" : "plansShape";
      json plans = scenario.value(key, json::array());
      std::string shape = scenario.value(shape_key, "list");
      // "bare" sends the plan list with no envelope at all.
      if (shape == "bare") return SendJSON(res, 200, plans);
      return SendJSON(res, 200, Envelope(ShapePlans(plans, shape)));
    }

    if (req.method == "GET" && req.path == "/api/v1/client/subscribe") {
      std::string token = req.get_param_value("token");
      for (const auto& u : users) {
        // Only users with content can match, compared by their subscribe token.
        if (u.contains("content") && SubscribeToken(u) == token) {
          res.status = 200;
          res.set_content(SubscriptionContent(u), "text/plain; charset=utf-8");
          return;
        }
      }
      res.status = 404;
      res.set_content("subscription not found", "text/plain");
      return;
    }

    // Any other method and path pair gets a JSON 404 in the refusal envelope.
    SendJSON(res, 404, Refusal("not found"));
  };
  // The ".*" pattern sends every path of these four methods to the one handler.
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  server_->Put(".*", handle);
  server_->Delete(".*", handle);
}

}  // namespace zantrivola::paneldouble
