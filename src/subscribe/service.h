// Subscription status: the signed-in user's plan, traffic, expiry and nodes, with display texts.
// Called by: app only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/json_view.h"
#include "auth/service.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "profile/node.h"

namespace zantrivola::subscribe {

// The subscription as the page shows it. The link stays in memory only.
struct Subscription {
  std::string PlanName;
  std::string StatusText;
  int64_t UsedBytes = 0;
  int64_t TotalBytes = 0;
  int64_t RemainingBytes = 0;
  std::string UsedText;
  std::string TotalText;
  std::string RemainingText;
  int64_t ExpiredAt = 0;
  std::string ExpiredText;
  int64_t ResetDay = 0;
  std::string ResetText;
  bool SubscribeURLExists = false;
  bool HasActivePlan = false;
  bool IsExpired = false;
  bool IsTrafficExhausted = false;
  bool SyncFailed = false;
  std::string SyncError;
  bool NodeSyncFailed = false;
  std::string NodeSyncError;
  std::vector<profile::Node> Nodes;  // each keeps its share link in memory only
  bool Placeholder = false;
  std::string subscribeURL;  // never serialised

  // The page's record in field order; empty sync errors left out; nodes without links.
  base::OrderedJSON ToJSON() const;
};

// Reads the panel's subscription answer (numbers as doubles); nodes are not attached.
// Error: "decode subscription: ...".
base::Result<Subscription> ParseSubscription(std::string_view payload);
// The placeholder shown when fetching failed ("同步失败", ...), with the error's text.
Subscription FailureSubscription(const base::Error* error);

// A member's whole number: numbers truncated toward zero, numeric strings read; else 0.
int64_t numberAt(const api::json::Value* object, std::string_view key);
// A member's text: strings trimmed, numbers in plain decimal; else empty.
std::string stringAt(const api::json::Value* object, std::string_view key);
// "0 B", "512 B", "1.50 KB", ... "PB".
std::string formatBytes(int64_t n);
// "未提供到期时间", "已于 <date> 过期", "今日到期" or "<date> 到期，剩余 N 天" (local dates).
std::string formatExpiredText(int64_t expiredAt, int64_t nowUnixSeconds, int32_t nowNanos = 0);

// The subscription service; keeps no state, sets the shared client's token before its request.
class Service {
 public:
  explicit Service(std::shared_ptr<api::Client> api) : api_(std::move(api)) {}

  // The signed-in user's subscription with its nodes. Errors: "请先登录", "当前会话缺少 token",
  // "api client is not configured", the client's errors, "decode subscription: ...". A failed
  // node download is reported in the record (NodeSyncFailed), not as an error.
  base::Result<Subscription> FetchSubscription(const base::Context& ctx,
                                               const auth::Session& session);
  // The same for a bare token. Error for a blank one: "token is empty".
  base::Result<Subscription> GetSubscription(const base::Context& ctx, std::string_view token);

 private:
  // The request and the nodes, with the client's credential already set.
  base::Result<Subscription> fetch(const base::Context& ctx);
  void attachNodes(const base::Context& ctx, Subscription& sub);

  std::shared_ptr<api::Client> api_;
};

// A service on the shared client (which may be null).
std::unique_ptr<Service> NewService(std::shared_ptr<api::Client> api);

}  // namespace zantrivola::subscribe
