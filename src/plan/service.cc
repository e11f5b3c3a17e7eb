/*
 * Turns the panel's plan payloads into display records for the store page. ParseStorePlans decodes
 * the text, planItemsFromValue finds the plan objects, mapStorePlan builds one record per object,
 * and the results are ordered before markRecommended flags one of them. FetchStorePlans tries the
 * signed-in list and then the guest list, each through fetchPath. TokenRestore puts the session's
 * authorization back on the shared client on every return.
 */
#include "plan/service.h"

#include <algorithm>

#include "base/text.h"
#include "plan/format.h"

namespace zantrivola::plan {

namespace {

// fetchPath reports an empty list as an error, so FetchStorePlans falls through to the guest list
// instead of showing nothing.
constexpr const char* kEmptyList = "套餐列表为空";

// Puts the session's credential back on the client however the fetch ends.
class TokenRestore {
 public:
  TokenRestore(api::Client& client, std::string authorization)
      : client_(client), token_(std::move(authorization)) {}
  // Restores the value captured at construction, which undoes the SetToken("") that precedes the
  // guest fetch.
  ~TokenRestore() { client_.SetAuthorization(token_); }
  TokenRestore(const TokenRestore&) = delete;
  TokenRestore& operator=(const TokenRestore&) = delete;

 private:
  api::Client& client_;
  std::string token_;
};

}  // namespace

base::OrderedJSON StorePlan::ToJSON() const {
  return base::OrderedJSON{{"id", ID},
                           {"name", Name},
                           {"groupName", GroupName},
                           {"transferText", TransferText},
                           {"deviceLimitText", DeviceLimitText},
                           {"priceText", PriceText},
                           {"resetPriceText", ResetPriceText},
                           {"periodText", PeriodText},
                           {"description", Description},
                           {"tags", Tags},
                           {"isAvailable", IsAvailable},
                           {"isRecommended", IsRecommended}};
}

parsedPlan mapStorePlan(const api::json::Value& object) {
  parsedPlan out;
  StorePlan& p = out.plan;
  const Value* obj = &object;

  const Value* group = object.Find("group");
  // The top-level group keys come before the nested group object's name or title; a group that is
  // not an object adds only an empty candidate.
  std::string groupName =
      base::firstString({stringAt(obj, {"group_name", "groupName"}),
                         group != nullptr && group->is_object() ? stringAt(group, {"name", "title"})
                                                                : std::string()});
  p.GroupName = groupName.empty() ? kGroupDefault : groupName;

  if (auto price = selectedPlanPrice(obj)) {
    // For example, 15 yuan with suffix " / 月" gives "¥15 / 月".
    p.PriceText = formatPrice(price->yuan) + price->suffix;
    p.PeriodText = price->label;
    out.priceYuan = price->yuan;
  } else {
    p.PriceText = kSeePurchasePage;
    p.PeriodText = kSeePurchasePage;
  }
  auto reset = priceAt(obj, {"reset_price", "resetPrice"});
  p.ResetPriceText = reset ? formatPrice(*reset) + " / 次" : kSeePurchasePage;
  p.TransferText = formatTransfer(object.FindFirst({"transfer_enable", "transferEnable"}));
  p.DeviceLimitText = formatDeviceLimit(object.FindFirst({"device_limit", "deviceLimit"}));
  p.Description = cleanDescription(stringAt(obj, {"content", "description", "desc"}));
  if (p.Description.empty()) p.Description = kDescriptionDefault;
  p.ID = intAt(obj, {"id"});
  p.Name = stringAt(obj, {"name", "title"});
  // Must follow the text fields above, because planTags reads the finished display texts.
  p.Tags = planTags(obj, p.GroupName, p.TransferText, p.DeviceLimitText, p.ResetPriceText);
  // Available unless "show" or "sell" is present and reads false.
  p.IsAvailable = boolDefault(obj, true, {"show", "sell"});
  p.IsRecommended = false;
  // A missing or negative "sort" becomes 0 here, which the ordering treats as "unranked".
  out.sortRank = intAt(obj, {"sort"});
  return out;
}

// NOLINTNEXTLINE(misc-no-recursion): bounded by the parser's nesting limit
std::vector<const api::json::Value*> planItemsFromValue(const api::json::Value& value) {
  std::vector<const Value*> items;
  if (value.is_object()) {
    // Keys are tried in this order, and the first whose contents yield items wins; for example,
    // {"data":{"plans":[...]}} resolves through "data" and then "plans".
    for (std::string_view key : {"data", "plans", "list", "items"}) {
      if (const Value* member = value.Find(key)) {
        items = planItemsFromValue(*member);
        if (!items.empty()) return items;
      }
    }
    // Reached only when no wrapper key yielded items; the object itself then counts as one plan.
    if (value.Find("name") != nullptr || value.Find("id") != nullptr) items.push_back(&value);
  } else if (value.is_array()) {
    for (const auto& item : value.items()) {
      if (item.is_object()) items.push_back(&item);
    }
  }
  return items;
}

void markRecommended(std::vector<parsedPlan>& sorted) {
  for (auto& p : sorted) {
    if (p.plan.Name.find("标准") != std::string::npos ||
        p.plan.Name.find("全能") != std::string::npos) {
      p.plan.IsRecommended = true;
      return;
    }
  }
  // Starts from the first available plan and switches only to a later one whose positive price is
  // below the current candidate's.
  parsedPlan* candidate = nullptr;
  for (auto& p : sorted) {
    if (!p.plan.IsAvailable) continue;
    if (candidate == nullptr || (p.priceYuan > 0 && p.priceYuan < candidate->priceYuan))
      candidate = &p;
  }
  if (candidate != nullptr) candidate->plan.IsRecommended = true;
}

base::Result<std::vector<StorePlan>> ParseStorePlans(std::string_view payload) {
  api::json::ParseOptions options;
  options.first_value_only = true;
  auto doc = api::json::Parse(payload, options);
  if (!doc.ok()) return base::Wrap("decode plans", doc.error());

  std::vector<parsedPlan> plans;
  for (const Value* item : planItemsFromValue(doc->root())) {
    parsedPlan p = mapStorePlan(*item);
    if (!p.plan.Name.empty()) plans.push_back(std::move(p));
  }
  // Ranked plans come first in ascending rank, unranked (0) plans last, and ties go by ID; for
  // example, ranks 0, 2, 1 give 1, 2, 0. A stable sort keeps payload order when rank and ID are
  // both equal.
  std::stable_sort(plans.begin(), plans.end(), [](const parsedPlan& a, const parsedPlan& b) {
    if (a.sortRank == b.sortRank) return a.plan.ID < b.plan.ID;
    return a.sortRank != 0 && (b.sortRank == 0 || a.sortRank < b.sortRank);
  });
  markRecommended(plans);

  std::vector<StorePlan> out;
  out.reserve(plans.size());
  for (auto& p : plans) out.push_back(std::move(p.plan));
  return out;
}

base::Result<std::vector<StorePlan>> Service::FetchStorePlans(const base::Context& ctx,
                                                              const auth::Session& session) {
  if (!api_) return base::Error("api client is not configured");
  std::string token = session.BearerToken();
  // Constructed before any token change, so every return below restores the session's
  // authorization.
  TokenRestore restore(*api_, session.Authorization());

  bool triedSignedIn = false;
  // The signed-in attempt needs both a logged-in session and a bearer token; its error is dropped
  // in favour of the guest attempt.
  if (session.LoggedIn && !token.empty()) {
    triedSignedIn = true;
    api_->SetAuthorization(session.Authorization());
    auto plans = fetchPath(ctx, "/api/v1/user/plan/fetch");
    if (plans.ok()) return plans;
  }
  api_->SetToken("");
  auto guest = fetchPath(ctx, "/api/v1/guest/plan/fetch");
  if (guest.ok()) return guest;
  // The "sync store plans" context is added only when the guest list was a fallback.
  if (triedSignedIn) return base::Wrap("sync store plans", guest.error());
  return guest.error();
}

base::Result<std::vector<StorePlan>> Service::fetchPath(const base::Context& ctx,
                                                        std::string_view path) {
  std::string payload;
  if (auto st = api_->GetJSON(ctx, path, &payload); !st.ok()) return st.error();
  auto plans = ParseStorePlans(payload);
  if (!plans.ok()) return plans.error();
  if (plans->empty()) return base::Error(kEmptyList);
  return plans;
}

std::unique_ptr<Service> NewService(std::shared_ptr<api::Client> api) {
  return std::make_unique<Service>(std::move(api));
}

}  // namespace zantrivola::plan
