// The two panels the client meets in the field, answered the way their PHP code answers. Each
// answer names the file of the panel it follows: Xboard is github.com/cedar2025/Xboard,
// V2Board is github.com/v2board/v2board (its common fork wyx2685/v2board answers alike on
// these routes).
#include "real_panels.h"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <set>

#include "base/encoding.h"

namespace zantrivola::paneldouble {
namespace {

using json = nlohmann::ordered_json;

// Both panels lock sign-in after this many wrong passwords (admin default password_limit_count).
constexpr int kPasswordLimit = 5;
// Both panels' zh-CN texts (resources/lang/zh-CN.json).
constexpr const char* kTooManyErrors = "密码错误次数过多，请 60 分钟后再试";
constexpr const char* kWrongPassword = "邮箱或密码错误";
constexpr const char* kSuspended = "该账户已被停止使用";
constexpr const char* kNotSignedIn = "未登录或登陆已过期";
constexpr const char* kNoSuchPlan = "订阅计划不存在";

void AppendCodeUnit(std::string& out, unsigned unit) {
  static const char* kHex = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// php_json_escape_string without flags: control characters, quotes, backslashes, "/" and
// every non-ASCII character (as UTF-16, lower-case hex) escaped.
void AppendString(std::string& out, const std::string& s, bool unescaped_slashes) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '/':
          out += unescaped_slashes ? "/" : "\\/";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            AppendCodeUnit(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
    unsigned cp = c & (0x3F >> extra);
    for (int k = 1; k <= extra && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += static_cast<size_t>(extra) + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      AppendCodeUnit(out, 0xD800 + (cp >> 10));
      AppendCodeUnit(out, 0xDC00 + (cp & 0x3FF));
    } else {
      AppendCodeUnit(out, cp);
    }
  }
  out += '"';
}

// NOLINTNEXTLINE(misc-no-recursion): as deep as the scenario file
void Encode(std::string& out, const json& v, bool pretty, bool slashes, int depth) {
  auto newline = [&](int d) {
    if (!pretty) return;
    out += '\n';
    out.append(static_cast<size_t>(d) * 4, ' ');
  };
  switch (v.type()) {
    case json::value_t::null:
      out += "null";
      return;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case json::value_t::number_float: {
      // serialize_precision -1: the shortest digits that read back; 1500.0 is written "1500".
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<double>());
      out.append(buf, r.ptr);
      return;
    }
    case json::value_t::string:
      AppendString(out, v.get<std::string>(), slashes);
      return;
    case json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        Encode(out, item, pretty, slashes, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendString(out, it.key(), slashes);
        out += pretty ? ": " : ":";
        Encode(out, it.value(), pretty, slashes, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
    default:
      out += "null";
      return;
  }
}

bool IsXboard(const json& s) { return s.value("panel", "") == "xboard"; }

// V2Board on PHP 7 reads every integer column as a string (PDO without native types); the
// timestamp casts of its models stay numbers.
json DbRow(const json& s, json row) {
  if (IsXboard(s) || s.value("php", 8) != 7 || !row.is_object()) return row;
  for (auto it = row.begin(); it != row.end(); ++it) {
    if (it.key() == "created_at" || it.key() == "updated_at") continue;
    if (it->is_number_integer() || it->is_number_unsigned()) *it = it->dump();
  }
  return row;
}

void Send(httplib::Response& res, int status, const std::string& body,
          const char* type = "application/json") {
  res.status = status;
  res.set_content(body, type);
}

// Xboard app/Helpers/ApiResponse.php: success() and fail() (status from the code's first three
// digits), written by response()->json with default options.
void XboardSuccess(httplib::Response& res, json data) {
  Send(res, 200,
       PhpJSON(json{{"status", "success"},
                    {"message", "操作成功"},
                    {"data", std::move(data)},
                    {"error", nullptr}}));
}
void XboardFail(httplib::Response& res, int code, const std::string& message) {
  Send(res, code,
       PhpJSON(
           json{{"status", "fail"}, {"message", message}, {"data", nullptr}, {"error", nullptr}}));
}
// V2Board app/Http/Controllers/*: response(['data' => ...]), json_encode'd by Laravel.
void V2boardData(httplib::Response& res, json data) {
  Send(res, 200, PhpJSON(json{{"data", std::move(data)}}));
}
// abort(code, message) as Laravel's exception handler renders it for a JSON request
// (V2Board app/Exceptions/Handler.php convertExceptionToArray): pretty, slashes unescaped.
void LaravelAbort(httplib::Response& res, int code, const std::string& message) {
  Send(res, code, PhpJSON(json{{"message", message}}, true, true));
}
// Either panel's answer to a refused request of the signed-in area or the sign-in.
void Refuse(const json& s, httplib::Response& res, int xboardCode, const std::string& message) {
  if (IsXboard(s)) return XboardFail(res, xboardCode, message);
  LaravelAbort(res, xboardCode == 403 ? 403 : 500, message);
}

std::string Secret(const json& user) {
  return base::Sha256Hex("session:" + user["email"].get<std::string>()).substr(0, 40);
}

std::string Base64URL(std::string_view bytes) {
  std::string b = base::EncodeBase64(bytes);
  for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  b.erase(std::remove(b.begin(), b.end(), '='), b.end());
  return b;
}

// What the sign-in hands out as "auth_data": Xboard app/Services/AuthService.php sends
// "Bearer " + the Sanctum token without its id prefix; V2Board app/Services/AuthService.php
// sends a bare HS256 JWT of the user id and a session id.
std::string AuthData(const json& s, const json& user, size_t id) {
  if (IsXboard(s)) return "Bearer " + Secret(user);
  return "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9." +
         Base64URL(R"({"id":)" + std::to_string(id) + R"(,"session":")" +
                   Secret(user).substr(0, 32) + "\"}") +
         "." + Base64URL(base::Sha256Hex(Secret(user)).substr(0, 32));
}

// The user's own subscription token (users.token, 32 hex digits from Helper::guid()).
std::string SubscribeToken(const json& user) {
  return user.value("token",
                    base::Sha256Hex("token:" + user["email"].get<std::string>()).substr(0, 32));
}

std::string UUID(const json& user) {
  std::string h = base::Sha256Hex("uuid:" + user["email"].get<std::string>());
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

const json& Users(const json& s) {
  static const json kNone = json::array();
  return s.contains("users") ? s["users"] : kNone;
}

// The signed-in user of a request, or null. Xboard app/Http/Middleware/User.php checks the
// Sanctum guard, which takes the text after the last "Bearer " (any case) of the header;
// V2Board app/Http/Middleware/User.php hands the header (or an "auth_data" parameter) to
// AuthService::decryptAuthData verbatim.
const json* SignedIn(const json& s, const httplib::Request& req) {
  std::string header = req.has_param("auth_data") && !IsXboard(s)
                           ? req.get_param_value("auth_data")
                           : req.get_header_value("Authorization");
  std::string credential = header;
  if (IsXboard(s)) {
    std::string lower = header;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    size_t at = lower.rfind("bearer ");
    if (at == std::string::npos) return nullptr;
    credential = header.substr(at + 7);
    credential = credential.substr(0, credential.find(','));
  }
  const json& users = Users(s);
  for (size_t i = 0; i < users.size(); ++i) {
    const json& u = users[i];
    if (u.value("sessionExpired", false)) continue;
    std::string want = IsXboard(s) ? Secret(u) : AuthData(s, u, i + 1);
    if (!credential.empty() && credential == want) return &u;
  }
  return nullptr;
}

const json* PlanByID(const json& s, const json& id) {
  if (!s.contains("plans")) return nullptr;
  for (const auto& p : s["plans"]) {
    if (p.contains("id") && p["id"] == id) return &p;
  }
  return nullptr;
}

size_t CodePoints(const std::string& s) {
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// POST /api/v1/passport/auth/login: Xboard app/Http/Controllers/V1/Passport/AuthController.php
// with app/Services/Auth/LoginService.php; V2Board
// app/Http/Controllers/Passport/AuthController.php. Both validate with
// app/Http/Requests/Passport/AuthLogin.php first.
void Login(const json& s, const PasswordErrorCounter& errors, const httplib::Request& req,
           httplib::Response& res) {
  json body = json::parse(req.body, nullptr, false);
  auto field = [&](const char* key) {
    return body.is_object() && body.contains(key) && body[key].is_string()
               ? body[key].get<std::string>()
               : std::string();
  };
  const std::string email = field("email"), password = field("password");
  json invalid = json::object();
  if (email.empty()) {
    invalid["email"] = json::array({"邮箱不能为空"});
  } else if (email.find('@') == std::string::npos || email.front() == '@' || email.back() == '@') {
    invalid["email"] = json::array({"邮箱格式不正确"});
  }
  if (password.empty()) {
    invalid["password"] = json::array({"密码不能为空"});
  } else if (CodePoints(password) < 8) {
    invalid["password"] = json::array({"密码必须大于 8 个字符"});
  }
  if (!invalid.empty()) {
    // Laravel's ValidationException as JSON: Laravel 8 (V2Board) says only "The given data was
    // invalid."; Laravel 10 and later (Xboard) lead with the first reason.
    std::string message = "The given data was invalid.";
    if (IsXboard(s)) {
      message = invalid.begin().value()[0].get<std::string>();
      if (invalid.size() > 1) message += " (and 1 more error)";
    }
    return Send(res, 422, PhpJSON(json{{"message", message}, {"errors", invalid}}));
  }

  if (errors(email, false) >= kPasswordLimit) return Refuse(s, res, 429, kTooManyErrors);
  const json& users = Users(s);
  for (size_t i = 0; i < users.size(); ++i) {
    const json& u = users[i];
    if (u["email"] != email) continue;
    if (u["password"] != password) {
      errors(email, true);
      return Refuse(s, res, 400, kWrongPassword);
    }
    if (u.value("banned", false)) return Refuse(s, res, 400, kSuspended);
    if (IsXboard(s)) {
      return XboardSuccess(res, json{{"token", SubscribeToken(u)},
                                     {"auth_data", AuthData(s, u, i + 1)},
                                     {"is_admin", false}});
    }
    json isAdmin = s.value("php", 8) == 7 ? json("0") : json(0);
    return V2boardData(res, json{{"token", SubscribeToken(u)},
                                 {"is_admin", isAdmin},
                                 {"auth_data", AuthData(s, u, i + 1)}});
  }
  return Refuse(s, res, 400, kWrongPassword);
}

// GET /api/v1/user/getSubscribe: Xboard app/Http/Controllers/V1/User/UserController.php,
// V2Board app/Http/Controllers/User/UserController.php. "reset_day" is the days until the next
// reset as app/Services/UserService.php getResetDay() computes it, given by the scenario.
void GetSubscribe(const json& s, const std::string& base_url, const json& u,
                  httplib::Response& res) {
  const json row = u.value("subscription", json::object());
  json data;
  data["plan_id"] = row.value("plan_id", json());
  data["token"] = SubscribeToken(u);
  data["expired_at"] = row.value("expired_at", json());
  data["u"] = row.value("u", json(0));
  data["d"] = row.value("d", json(0));
  data["transfer_enable"] = row.value("transfer_enable", json(0));
  data["email"] = u["email"];
  data["uuid"] = UUID(u);
  if (IsXboard(s)) {
    data["device_limit"] = row.value("device_limit", json());
    data["speed_limit"] = row.value("speed_limit", json());
    data["next_reset_at"] = row.value("next_reset_at", json());
  }
  data = DbRow(s, data);
  const json& planID = row.contains("plan_id") ? row["plan_id"] : json();
  if (!planID.is_null() && planID != 0) {
    const json* plan = PlanByID(s, planID);
    if (plan == nullptr) return Refuse(s, res, 400, kNoSuchPlan);
    data["plan"] = DbRow(s, *plan);
  }
  // Xboard app/Utils/Helper.php getSubscribeUrl(): the route "/{subscribe_path}/{token}" of
  // routes/web.php (path "s" by default); V2Board: "/api/v1/client/subscribe?token=".
  data["subscribe_url"] =
      base_url + (IsXboard(s) ? "/s/" : "/api/v1/client/subscribe?token=") + SubscribeToken(u);
  data["reset_day"] = row.value("reset_day", json());
  if (IsXboard(s)) return XboardSuccess(res, std::move(data));
  V2boardData(res, std::move(data));
}

double PriceValue(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return std::strtod(v.get<std::string>().c_str(), nullptr);
  return 0;
}

// Xboard app/Http/Resources/PlanResource.php: the legacy "*_price" keys are the "prices"
// member's yuan as a float times 100, so 0.57 becomes 56.99999999999999.
json XboardPlanResource(const json& p) {
  static const std::pair<const char*, const char*> kLegacy[] = {
      {"month_price", "monthly"},         {"quarter_price", "quarterly"},
      {"half_year_price", "half_yearly"}, {"year_price", "yearly"},
      {"two_year_price", "two_yearly"},   {"three_year_price", "three_yearly"},
      {"onetime_price", "onetime"},       {"reset_price", "reset_traffic"}};
  json r;
  for (const char* key : {"id", "group_id", "name", "tags", "content"})
    r[key] = p.value(key, json());
  if (r["content"].is_null()) r["content"] = "";
  const json prices = p.value("prices", json::object());
  for (const auto& [legacy, period] : kLegacy) {
    r[legacy] = prices.contains(period) && !prices[period].is_null()
                    ? json(PriceValue(prices[period]) * 100)
                    : json();
  }
  r["capacity_limit"] = p.value("capacity_limit", json());
  for (const char* key : {"transfer_enable", "speed_limit", "device_limit"})
    r[key] = p.value(key, json());
  for (const char* key : {"show", "sell", "renew"}) r[key] = p.value(key, false);
  for (const char* key : {"reset_traffic_method", "sort", "created_at", "updated_at"})
    r[key] = p.value(key, json());
  return r;
}

bool Truthy(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty() && v.get<std::string>() != "0";
  return false;
}

// GET /api/v1/{user,guest}/plan/fetch. Xboard:
// app/Http/Controllers/V1/{User,Guest}/PlanController.php with app/Services/PlanService.php
// getAvailablePlans() (shown and sold, by "sort"). V2Board:
// app/Http/Controllers/{User,Guest}/PlanController.php (shown; the user's by "sort").
void Plans(const json& s, bool guest, httplib::Response& res) {
  std::vector<json> plans;
  if (s.contains("plans")) {
    for (const auto& p : s["plans"]) {
      if (Truthy(p.value("show", json(false))) &&
          (!IsXboard(s) || Truthy(p.value("sell", json(false)))))
        plans.push_back(p);
    }
  }
  if (IsXboard(s) || !guest) {
    // MySQL sorts NULL first in ascending order.
    std::stable_sort(plans.begin(), plans.end(), [](const json& a, const json& b) {
      auto rank = [](const json& p) {
        return p.contains("sort") && p["sort"].is_number() ? p["sort"].get<int64_t>() : INT64_MIN;
      };
      return rank(a) < rank(b);
    });
  }
  json list = json::array();
  for (const auto& p : plans) list.push_back(IsXboard(s) ? XboardPlanResource(p) : DbRow(s, p));
  if (IsXboard(s)) return XboardSuccess(res, std::move(list));
  V2boardData(res, std::move(list));
}

// The subscription content. Xboard app/Http/Middleware/Client.php and
// app/Http/Controllers/V1/Client/ClientController.php (403 with an empty body for a user who
// may not use it) with app/Protocols/General.php (Base64, "subscription-userinfo");
// V2Board app/Http/Middleware/Client.php and app/Http/Controllers/Client/ClientController.php
// (an empty 200 for such a user) with Protocols/General.php.
void Content(const json& s, const std::string& token, httplib::Response& res) {
  if (token.empty())
    return IsXboard(s) ? XboardFail(res, 403, "token is null")
                       : LaravelAbort(res, 403, "token is null");
  for (const auto& u : Users(s)) {
    if (SubscribeToken(u) != token) continue;
    const json row = u.value("subscription", json::object());
    const json expired = row.value("expired_at", json());
    // app/Services/UserService.php isAvailable(): not banned, some traffic, not expired.
    bool available =
        !u.value("banned", false) && Truthy(row.value("transfer_enable", json(0))) &&
        (expired.is_null() || PriceValue(expired) > static_cast<double>(std::time(nullptr)));
    const char* type = IsXboard(s) ? "text/plain" : "text/html; charset=UTF-8";
    if (!available) return Send(res, IsXboard(s) ? 403 : 200, "", type);
    std::string links;
    if (u.contains("content")) {
      if (u["content"].is_string()) {
        links = u["content"].get<std::string>();
      } else {
        for (const auto& line : u["content"]) links += line.get<std::string>() + "\r\n";
      }
    }
    if (IsXboard(s)) {
      auto text = [&](const char* key) {
        const json v = row.value(key, json(key == std::string("expired_at") ? json() : json(0)));
        return v.is_null() ? std::string() : v.is_string() ? v.get<std::string>() : v.dump();
      };
      res.set_header("subscription-userinfo", "upload=" + text("u") + "; download=" + text("d") +
                                                  "; total=" + text("transfer_enable") +
                                                  "; expire=" + text("expired_at"));
    }
    return Send(res, 200, base::EncodeBase64(links), type);
  }
  return IsXboard(s) ? XboardFail(res, 403, "token is error")
                     : LaravelAbort(res, 403, "token is error");
}

}  // namespace

std::string PhpJSON(const json& value, bool pretty, bool unescaped_slashes) {
  std::string out;
  Encode(out, value, pretty, unescaped_slashes, 0);
  return out;
}

bool IsRealPanelTopKey(const std::string& key) { return key == "panel" || key == "php"; }
bool IsRealPanelUserKey(const std::string& key) {
  return key == "banned" || key == "passwordErrors" || key == "sessionExpired";
}

base::Status ValidateRealPanel(const json& s) {
  if (s.contains("panel")) {
    std::string panel = s["panel"].is_string() ? s["panel"].get<std::string>() : "";
    if (panel != "xboard" && panel != "v2board")
      return base::Error("scenario: \"panel\" must be \"xboard\" or \"v2board\"");
  }
  if (s.contains("php") && s["php"] != 7 && s["php"] != 8)
    return base::Error("scenario: \"php\" must be 7 or 8");
  for (const auto& u : Users(s)) {
    if (u.contains("passwordErrors") && !u["passwordErrors"].is_number_integer()) {
      return base::Error("users: \"passwordErrors\" must be a whole number");
    }
    for (const char* key : {"banned", "sessionExpired"}) {
      if (u.contains(key) && !u[key].is_boolean())
        return base::Error(std::string("users: \"") + key + "\" must be true or false");
    }
  }
  return base::Ok();
}

void ServeRealPanel(const json& s, const std::string& base_url, const PasswordErrorCounter& errors,
                    const httplib::Request& req, httplib::Response& res) {
  if (req.method == "POST" && req.path == "/api/v1/passport/auth/login")
    return Login(s, errors, req, res);
  bool userArea = req.path == "/api/v1/user/getSubscribe" || req.path == "/api/v1/user/plan/fetch";
  if (req.method == "GET" && userArea) {
    const json* u = SignedIn(s, req);
    if (u == nullptr) return Refuse(s, res, 403, kNotSignedIn);
    if (req.path == "/api/v1/user/getSubscribe") return GetSubscribe(s, base_url, *u, res);
    return Plans(s, false, res);
  }
  if (req.method == "GET" && req.path == "/api/v1/guest/plan/fetch") return Plans(s, true, res);
  if (req.method == "GET" && req.path == "/api/v1/client/subscribe")
    return Content(s, req.get_param_value("token"), res);
  if (req.method == "GET" && IsXboard(s) && req.path.rfind("/s/", 0) == 0)
    return Content(s, req.path.substr(3), res);
  LaravelAbort(res, 404, "");
}

}  // namespace zantrivola::paneldouble
