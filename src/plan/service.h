// Store plans: the plans the panel sells, as display records for the store page.
// Called by: app only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/json_view.h"
#include "auth/service.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace zantrivola::plan {

// One plan as the store page shows it.
struct StorePlan {
  int64_t ID = 0;
  std::string Name;
  std::string GroupName;
  std::string TransferText;
  std::string DeviceLimitText;
  std::string PriceText;
  std::string ResetPriceText;
  std::string PeriodText;
  std::string Description;
  std::vector<std::string> Tags;
  bool IsAvailable = false;
  bool IsRecommended = false;

  // The page's record, members in field order.
  base::OrderedJSON ToJSON() const;
};

// A plan with what ordering and recommendation need.
struct parsedPlan {
  StorePlan plan;
  int64_t sortRank = 0;  // "sort", 0 when missing or negative
  double priceYuan = 0;  // the selected period's price, 0 when none
};

// Reads one plan object; every unusable value falls back to its display default.
parsedPlan mapStorePlan(const api::json::Value& object);
// The plan objects of a payload: a list, or an object holding one under data/plans/list/items
// (searched recursively), or a single plan object.
std::vector<const api::json::Value*> planItemsFromValue(const api::json::Value& value);
// Marks at most one plan recommended: the first named "标准"/"全能", else the cheapest
// available priced plan, else the first available one.
void markRecommended(std::vector<parsedPlan>& sorted);
// Decodes, maps, drops nameless plans, orders by "sort" then ID and marks the recommendation.
// Errors: "decode plans: ...".
base::Result<std::vector<StorePlan>> ParseStorePlans(std::string_view payload);

// The plan service; keeps no state, but sets the shared client's token during a fetch.
class Service {
 public:
  explicit Service(std::shared_ptr<api::Client> api) : api_(std::move(api)) {}

  // Signed-in plans when the session has a token, else (or when that fails) the guest list.
  // The client's token is the session's again when this returns.
  base::Result<std::vector<StorePlan>> FetchStorePlans(const base::Context& ctx,
                                                       const auth::Session& session);

 private:
  base::Result<std::vector<StorePlan>> fetchPath(const base::Context& ctx, std::string_view path);

  std::shared_ptr<api::Client> api_;
};

// A service on the shared client (which may be null).
std::unique_ptr<Service> NewService(std::shared_ptr<api::Client> api);

}  // namespace zantrivola::plan
