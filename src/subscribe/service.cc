/*
 * Turns the panel's getSubscribe JSON answer into a Subscription record with ready-made display
 * texts, and fetches that answer through a shared API client. FetchSubscription or GetSubscription
 * first sets a credential on the client, then fetch requests the endpoint, ParseSubscription reads
 * the payload and attachNodes downloads the subscription link's content into nodes. Parsing is
 * lenient throughout: members may be numbers or numeric strings, several key spellings are tried
 * in a fixed order, and the first non-empty or positive value wins. Setting the credential and
 * making the request are separate calls on the shared client.
 */
#include "subscribe/service.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <utility>

#include "base/text.h"
#include "profile/profile.h"

namespace zantrivola::subscribe {

namespace {

namespace json = api::json;

// Used both as the failure record's status text and as the prefix of its SyncError.
constexpr const char* kSyncFailed = "订阅信息同步失败，可点击刷新重试";

// Truncates toward zero and clamps to the int64 range, with NaN read as 0; the bound is 2^63, so
// the cast never sees an out-of-range value. Examples: 3.9 gives 3, -3.9 gives -3, 1e19 gives the
// int64 maximum.
int64_t truncToInt64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);  // toward zero
}

// A null or non-object parent yields null, so lookups on an absent "plan" can be chained without
// checks.
const json::Value* member(const json::Value* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  return object->Find(key);
}

// Zero and negatives are skipped; when no value is positive the result is 0.
int64_t firstPositiveInt64(std::initializer_list<int64_t> values) {
  for (int64_t v : values) {
    if (v > 0) return v;
  }
  return 0;
}

// A plan's "transfer_enable" is in GB in both panels (the user's own is in bytes); a value of
// 2^20 or more is taken as bytes already, as the store reads plans.
int64_t planTransferBytes(int64_t value) {
  // 100 becomes 100 * 2^30 = 107374182400 bytes, while 1048576 is kept as is. Zero and negatives
  // pass through unchanged, so firstPositiveInt64 skips them. Any value below 2^20 times 2^30
  // stays below 2^50 and cannot overflow.
  constexpr int64_t kGiB = int64_t{1} << 30;
  if (value <= 0 || value >= (int64_t{1} << 20)) return value;
  return value * kGiB;
}

// "reset_day" counts the days until the next traffic reset (0 on the day itself); null, absent
// or not a number means the plan has none.
std::optional<int64_t> daysAt(const json::Value* object, std::string_view key) {
  const json::Value* v = member(object, key);
  if (v == nullptr || (!v->is_number() && !v->is_string())) return std::nullopt;
  if (v->is_string() && base::TrimSpace(v->str()).empty()) return std::nullopt;
  // numberAt gives 0 both for "0" and for text it cannot read, so a string reading 0 counts only
  // if it parses as a decimal. "n/a" is therefore absent rather than "today", and negative counts
  // are also absent.
  int64_t days = numberAt(object, key);
  if (days < 0 || (days == 0 && v->is_string() && !base::ParseDecimal(base::TrimSpace(v->str()))))
    return std::nullopt;
  return days;
}

std::string localDate(int64_t unixSeconds) {
  auto t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  // Uses the process's local time zone; the result is YYYY-MM-DD, or empty when strftime returns
  // 0.
  localtime_r(&t, &local);
  char buf[32];
  // strftime answers 0 (and leaves buf undefined) when the text does not fit.
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return std::string(buf, n);
}

// The shortest digits that read back as the same value, written without an exponent
// (1e30 -> "1000000000000000000000000000000", 2.5e-7 -> "0.00000025").
std::string plainDecimal(double v) {
  char buf[64];
  // Shortest round-trip digits, for example 1234.5 as "1.2345e+03"; on failure the caller gets an
  // empty string.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return {};
  std::string sci(buf, end);
  std::string sign;
  // The sign is set aside so the digit positions start at index 0; it is put back at the end.
  if (sci[0] == '-') sign = "-", sci.erase(0, 1);
  size_t e = sci.find('e');
  // to_chars writes the exponent with its sign ("e+30"); a double's is within +-324.
  int exp = static_cast<int>(base::ParseInt64(std::string_view(sci).substr(e + 1)).value_or(0));
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  // digits = d1 d2 ... dn with the point after d1, shifted by exp.
  int point = 1 + exp;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." +
          digits.substr(static_cast<size_t>(point));
  }
  // The sign is dropped on "0", so -0.0 (digits "0", point 1) prints as "0" instead of "-0".
  return out == "0" ? out : sign + out;
}

}  // namespace

// Order: a JSON number is truncated; a string is trimmed and read as an integer first, which keeps
// integers too large for exact double precision, then as a decimal ("12.9" gives 12). Booleans,
// null, arrays and objects give 0, as does an absent key, so 0 cannot tell absent from zero.
int64_t numberAt(const json::Value* object, std::string_view key) {
  const json::Value* v = member(object, key);
  if (v == nullptr) return 0;
  if (v->is_number()) {
    auto d = v->number();
    return d ? truncToInt64(*d) : 0;
  }
  if (v->is_string()) {
    std::string t = base::TrimSpace(v->str());
    if (auto n = base::ParseInt64(t)) return *n;
    if (auto d = base::ParseDecimal(t)) return truncToInt64(*d);
  }
  return 0;
}

// Numbers go through plainDecimal, so 2024 reads "2024" and 2.5e-7 reads "0.00000025".
std::string stringAt(const json::Value* object, std::string_view key) {
  const json::Value* v = member(object, key);
  if (v == nullptr) return {};
  if (v->is_string()) return base::TrimSpace(v->str());
  if (v->is_number()) {
    auto d = v->number();
    if (!d) return {};
    return plainDecimal(*d);
  }
  return {};
}

// Below 1024 the count is exact; above, the value is divided by 1024 until it is under 1024 or
// reaches PB, then printed with two decimals. 1536 gives "1.50 KB", while anything from 1024 PB
// upward stays in PB, such as "5120.00 PB".
std::string formatBytes(int64_t n) {
  if (n <= 0) return "0 B";
  if (n < 1024) return std::to_string(n) + " B";
  static const char* kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB"};
  auto value = static_cast<double>(n);
  size_t unit = 0;
  while (value >= 1024 && unit < 5) {
    value /= 1024;
    ++unit;
  }
  char buf[64];
  int len = std::snprintf(buf, sizeof buf, "%.2f %s", value, kUnits[unit]);
  return len > 0 ? std::string(buf, static_cast<size_t>(len)) : std::string();
}

std::string formatExpiredText(int64_t expiredAt, int64_t nowUnixSeconds, int32_t nowNanos) {
  if (expiredAt <= 0) return "未提供到期时间";
  std::string date = localDate(expiredAt);
  // Subtracting the elapsed fraction of the current second keeps this text consistent with the
  // IsExpired test in ParseSubscription.
  double untilSeconds = static_cast<double>(expiredAt - nowUnixSeconds) - nowNanos / 1e9;
  if (untilSeconds < 0) return "已于 " + date + " 过期";
  // Rounded up, so one second left counts as 1 day and 36 hours as 2 days; days is 0 only when
  // untilSeconds is exactly 0, meaning expiry at this very instant.
  auto days = static_cast<int64_t>(std::ceil(untilSeconds / 3600 / 24));
  if (days <= 0) return "今日到期";
  return date + " 到期，剩余 " + std::to_string(days) + " 天";
}

// subscribeURL is never written, and each node serialises itself through its own ToJSON.
base::OrderedJSON Subscription::ToJSON() const {
  base::OrderedJSON j;
  j["planName"] = PlanName;
  j["statusText"] = StatusText;
  j["usedBytes"] = UsedBytes;
  j["totalBytes"] = TotalBytes;
  j["remainingBytes"] = RemainingBytes;
  j["usedText"] = UsedText;
  j["totalText"] = TotalText;
  j["remainingText"] = RemainingText;
  j["expiredAt"] = ExpiredAt;
  j["expiredText"] = ExpiredText;
  j["resetDay"] = ResetDay;
  j["resetText"] = ResetText;
  j["subscribeUrlExists"] = SubscribeURLExists;
  j["hasActivePlan"] = HasActivePlan;
  j["isExpired"] = IsExpired;
  j["isTrafficExhausted"] = IsTrafficExhausted;
  j["syncFailed"] = SyncFailed;
  if (!SyncError.empty()) j["syncError"] = SyncError;
  j["nodeSyncFailed"] = NodeSyncFailed;
  if (!NodeSyncError.empty()) j["nodeSyncError"] = NodeSyncError;
  j["nodes"] = base::OrderedJSON::array();
  for (const auto& node : Nodes) j["nodes"].push_back(node.ToJSON());
  j["placeholder"] = Placeholder;
  return j;
}

base::Result<Subscription> ParseSubscription(std::string_view payload) {
  auto doc = json::Parse(payload);
  if (!doc.ok()) return base::Wrap("decode subscription", doc.error());
  const json::Value& root = doc->root();
  // A literal null root is accepted: every lookup on it returns null, so it yields the no-plan
  // record.
  if (!root.is_object() && !root.is_null()) {
    return base::Error("decode subscription: the subscription is not a JSON object");
  }
  const json::Value* top = &root;
  const json::Value* plan = member(top, "plan");
  // A "plan" of any other type is ignored, as if absent.
  if (plan != nullptr && !plan->is_object()) plan = nullptr;

  Subscription s;
  std::string planName = base::firstString({stringAt(plan, "name"), stringAt(top, "plan_name"),
                                            stringAt(top, "planName"), stringAt(top, "name")});
  // Upload plus download, each negative figure counted as 0.
  int64_t used =
      std::max<int64_t>(numberAt(top, "u"), 0) + std::max<int64_t>(numberAt(top, "d"), 0);
  // The user's own byte figures come first; the plan's figures are converted from GB only when the
  // user's are zero or negative.
  int64_t total =
      firstPositiveInt64({numberAt(top, "transfer_enable"), numberAt(top, "transferEnable"),
                          planTransferBytes(numberAt(plan, "transfer_enable")),
                          planTransferBytes(numberAt(plan, "transferEnable"))});
  int64_t remaining = std::max<int64_t>(total - used, 0);
  // 0 means the key is absent or zero, and either case falls back to the camelCase key.
  int64_t expiredAt = numberAt(top, "expired_at");
  if (expiredAt == 0) expiredAt = numberAt(top, "expiredAt");
  std::optional<int64_t> resetDay;
  for (auto [object, key] :
       {std::pair{top, "reset_day"}, {top, "resetDay"}, {plan, "reset_day"}, {plan, "resetDay"}}) {
    // The assignment tests has_value, so a found 0 ("today") also ends the search.
    if ((resetDay = daysAt(object, key))) break;
  }
  std::string link =
      base::firstString({stringAt(top, "subscribe_url"), stringAt(top, "subscribeUrl"),
                         stringAt(top, "sub_url"), stringAt(top, "subUrl")});

  // One instant is split into seconds and nanoseconds so that IsExpired and ExpiredText agree.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  int64_t nowSec = nowNs / 1000000000;
  auto nowNanos = static_cast<int32_t>(nowNs % 1000000000);

  // Expired when expiry is strictly before now. With expiredAt = 100 and now exactly 100.0 the
  // plan is not expired and the text reads "今日到期"; at 100.3 it is expired.
  s.IsExpired = expiredAt > 0 && (expiredAt < nowSec || (expiredAt == nowSec && nowNanos > 0));
  // A total of 0 means no limit, so such a plan is never exhausted.
  s.IsTrafficExhausted = total > 0 && used >= total;
  // Both panels send the link to every user; a plan id that is null (or 0) with no plan
  // object says outright that the user has no plan.
  const json::Value* planID = member(top, "plan_id");
  // Only a present but non-positive plan_id (null reads as 0) with no plan object counts; a
  // missing plan_id proves nothing.
  bool noPlan = plan == nullptr && planID != nullptr && numberAt(top, "plan_id") <= 0;
  // Any one of name, traffic limit, expiry or link counts as plan information.
  bool planInfo = !noPlan && (!planName.empty() || total > 0 || expiredAt > 0 || !link.empty());
  s.HasActivePlan = planInfo && !s.IsExpired && !s.IsTrafficExhausted;
  s.SubscribeURLExists = !link.empty();

  s.UsedBytes = used;
  s.TotalBytes = total;
  s.RemainingBytes = remaining;
  s.UsedText = formatBytes(used);
  s.TotalText = formatBytes(total);
  s.RemainingText = formatBytes(remaining);
  s.ExpiredAt = expiredAt;
  // ResetDay is 0 both for "none" and for "today"; only ResetText tells the two apart.
  s.ResetDay = resetDay.value_or(0);
  s.ResetText = !resetDay        ? "未提供重置时间"
                : *resetDay == 0 ? "今日重置流量"
                                 : std::to_string(*resetDay) + " 天后重置流量";
  s.ExpiredText = formatExpiredText(expiredAt, nowSec, nowNanos);
  // Precedence: no plan information, then expired, then traffic exhausted, then active.
  if (!planInfo) {
    s.StatusText = "暂无有效套餐，请购买订阅";
  } else if (s.IsExpired) {
    s.StatusText = "套餐已过期，请续费";
  } else if (s.IsTrafficExhausted) {
    s.StatusText = "流量已耗尽，请续费或重置";
  } else {
    s.StatusText = "套餐有效";
  }
  s.PlanName = planName.empty() ? "暂无套餐" : planName;
  s.subscribeURL = link;
  return s;
}

// Numbers keep their zero defaults; a null error gives the bare message without a cause.
Subscription FailureSubscription(const base::Error* error) {
  Subscription s;
  s.PlanName = s.ExpiredText = s.ResetText = "同步失败";
  s.StatusText = kSyncFailed;
  s.UsedText = s.TotalText = s.RemainingText = "0 B";
  s.SyncFailed = true;
  s.SyncError = error ? std::string(kSyncFailed) + "：" + error->text() : kSyncFailed;
  return s;
}

base::Result<Subscription> Service::FetchSubscription(const base::Context& ctx,
                                                      const auth::Session& session) {
  // Checked in order: logged in, token present, client configured. The client gets the session's
  // Authorization value, not the bearer token itself.
  if (!session.LoggedIn) return base::Error("请先登录");
  std::string token = session.BearerToken();
  if (token.empty()) return base::Error("当前会话缺少 token");
  if (!api_) return base::Error("api client is not configured");
  api_->SetAuthorization(session.Authorization());
  return fetch(ctx);
}

base::Result<Subscription> Service::GetSubscription(const base::Context& ctx,
                                                    std::string_view token) {
  // A token of only whitespace is rejected as empty.
  std::string t = base::TrimSpace(token);
  if (t.empty()) return base::Error("token is empty");
  if (!api_) return base::Error("api client is not configured");
  api_->SetToken(t);
  return fetch(ctx);
}

base::Result<Subscription> Service::fetch(const base::Context& ctx) {
  std::string payload;
  if (auto st = api_->GetJSON(ctx, "/api/v1/user/getSubscribe", &payload); !st.ok())
    return st.error();
  auto sub = ParseSubscription(payload);
  if (!sub.ok()) return sub.error();
  // Node download problems are recorded in the Subscription and never turn the result into an
  // error.
  attachNodes(ctx, *sub);
  return sub;
}

void Service::attachNodes(const base::Context& ctx, Subscription& sub) {
  // With no link nothing is downloaded, and NodeSyncFailed stays false.
  if (sub.subscribeURL.empty()) return;
  auto content = api_->GetRawURL(ctx, sub.subscribeURL);
  if (!content.ok()) {
    sub.NodeSyncFailed = true;
    sub.NodeSyncError = "节点同步失败，可点击刷新重试：" + content.error().text();
    return;
  }
  sub.Nodes = profile::ParseSubscriptionContent(*content);
}

std::unique_ptr<Service> NewService(std::shared_ptr<api::Client> api) {
  return std::make_unique<Service>(std::move(api));
}

}  // namespace zantrivola::subscribe
