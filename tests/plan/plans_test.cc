// Reading whole plan lists, their order and recommendation, and fetching them from the panel.
#include <gtest/gtest.h>

#include "auth/https_panel.h"
#include "plan/service.h"

namespace zantrivola::plan {
namespace {

// IDs are kept in result order, so the comparisons check order as well as membership.
std::vector<int64_t> IDs(const std::vector<StorePlan>& plans) {
  std::vector<int64_t> ids;
  for (const auto& p : plans) ids.push_back(p.ID);
  return ids;
}

// -1 means none. A second recommended plan fails the expectation, and the ID of the last
// recommended plan is returned.
int64_t RecommendedID(const std::vector<StorePlan>& plans) {
  int64_t id = -1;
  for (const auto& p : plans) {
    if (p.IsRecommended) {
      EXPECT_EQ(id, -1) << "more than one recommended plan";
      id = p.ID;
    }
  }
  return id;
}

// A list is looked for under data.plans, plans or items, and an empty list is passed over for the
// next key. A null data falls back to the top-level plans. A bare array or a single object also
// works. Non-object entries and nested arrays are skipped, as is a plan whose name or title is
// blank. Text after the JSON is ignored. An input with no plan objects still parses, as an empty
// vector.
TEST(ParseStorePlans, AcceptsEveryShape) {
  struct Case {
    const char* payload;
    std::vector<int64_t> ids;
  };
  const Case cases[] = {
      {R"({"data": {"plans": [{"id": 1, "name": "A"}]}})", {1}},
      {R"([{"id": 2, "name": "B"}, 7, [{"id": 9, "name": "nested"}], {"id": 3, "title": "C"}])",
       {2, 3}},
      {R"({"id": 4, "name": "single"})", {4}},
      {R"({"list": [], "items": [{"id": 5, "name": "E"}]})", {5}},
      {R"({"data": null, "plans": [{"id": 6, "name": "F"}]} trailing text)", {6}},
      {R"([{"id": 7, "name": "  "}, {"id": 8, "name": "H"}])", {8}},
      {R"([1, 2, 3])", {}},
      {R"({"data": {"other": 1}})", {}},
  };
  for (const auto& c : cases) {
    auto plans = ParseStorePlans(c.payload);
    ASSERT_TRUE(plans.ok()) << c.payload << ": " << plans.error().text();
    EXPECT_EQ(IDs(*plans), c.ids) << c.payload;
  }
  auto bad = ParseStorePlans("<html>");
  ASSERT_FALSE(bad.ok());
  // rfind(prefix, 0) == 0 checks for a prefix: the decode error must begin with "decode plans: ".
  EXPECT_EQ(bad.error().text().rfind("decode plans: ", 0), 0u) << bad.error().text();
}

// Positive sort values come first in ascending order. Zero and negative values count as unsorted
// and come after them. Ties go by ascending ID, and the string "1" counts as 1. Traced, sorts 1,
// 1, 2, then 0, 0, -4 give IDs 2, 6, 4, 1, 3, 5.
TEST(ParseStorePlans, OrdersBySortThenID) {
  auto plans =
      ParseStorePlans(R"([{"id": 4, "name": "d", "sort": 2}, {"id": 3, "name": "c", "sort": 0},
                                   {"id": 2, "name": "b", "sort": 1}, {"id": 1, "name": "a", "sort": 0},
                                   {"id": 5, "name": "e", "sort": -4}, {"id": 6, "name": "f", "sort": "1"}])");
  ASSERT_TRUE(plans.ok());
  EXPECT_EQ(IDs(*plans), (std::vector<int64_t>{2, 6, 4, 1, 3, 5}));
}

// In the first case plan 1 is the first available plan with a positive price, so the cheapest such
// plan, 2 (1000), replaces it. Between two named matches the first in sort order wins: 标准 has sort
// 1 and comes before 全能 with sort 2. When no plan is available and no name matches, nothing is
// recommended.
TEST(ParseStorePlans, Recommendation) {
  struct Case {
    const char* payload;
    int64_t recommended;  // -1: none
  };
  const Case cases[] = {
      // Cheapest available plan with a price above 0; a hidden cheaper one is not taken.
      {R"([{"id": 1, "name": "大", "month_price": 3000}, {"id": 2, "name": "小", "month_price": 1000},
          {"id": 3, "name": "隐藏", "month_price": 500, "show": false}, {"id": 4, "name": "免费", "month_price": 0}])",
       2},
      // A name with 标准 or 全能 wins, even hidden.
      {R"([{"id": 1, "name": "便宜", "month_price": 100}, {"id": 2, "name": "标准版", "month_price": 9900, "show": false}])",
       2},
      {R"([{"id": 1, "name": "全能", "sort": 2}, {"id": 2, "name": "标准", "sort": 1}])", 2},
      // The first available plan stays when it costs 0 or has no price.
      {R"([{"id": 1, "name": "免费", "month_price": 0}, {"id": 2, "name": "付费", "month_price": 1000}])",
       1},
      {R"([{"id": 1, "name": "无价"}, {"id": 2, "name": "付费", "month_price": 1000}])", 1},
      {R"([{"id": 1, "name": "停售", "sell": "no"}, {"id": 2, "name": "下架", "show": 0}])", -1},
  };
  for (const auto& c : cases) {
    auto plans = ParseStorePlans(c.payload);
    ASSERT_TRUE(plans.ok()) << c.payload;
    EXPECT_EQ(RecommendedID(*plans), c.recommended) << c.payload;
  }
}

// ToJSON keeps a fixed key order. A quoted id "10" is accepted and a title stands in for a missing
// name. A plan with no price stays available but is not recommended. The description fallback
// differs from the tag fallback.
TEST(ParseStorePlans, FullRecordAndDefaults) {
  auto plans = ParseStorePlans(R"([
    {"id": 9, "name": " 专业 ", "group": {"title": "高级组"}, "month_price": "¥1,500", "reset_price": 1000,
     "transfer_enable": 1024, "device_limit": 3, "content": "- 节点多\n- 速度快", "tags": ["热门", "高级组"],
     "speed_limit": 300, "renew": 1},
    {"id": "10", "title": "空白"}])");
  ASSERT_TRUE(plans.ok());
  ASSERT_EQ(plans->size(), 2u);
  EXPECT_EQ(
      (*plans)[0].ToJSON().dump(),
      R"({"id":9,"name":"专业","groupName":"高级组","transferText":"1 TB / 月","deviceLimitText":"3 台设备",)"
      R"("priceText":"¥15 / 月","resetPriceText":"¥10 / 次","periodText":"月付","description":"节点多 · 速度快",)"
      R"("tags":["热门","高级组","1 TB / 月","3 台设备","流量重置包 ¥10 / 次","限速 300 Mbps","支持续费"],)"
      R"("isAvailable":true,"isRecommended":true})");
  EXPECT_EQ(
      (*plans)[1].ToJSON().dump(),
      R"({"id":10,"name":"空白","groupName":"以套餐权限为准","transferText":"以购买页为准",)"
      R"("deviceLimitText":"以套餐规则为准","priceText":"以购买页为准","resetPriceText":"以购买页为准",)"
      R"("periodText":"以购买页为准","description":"套餐详情以官网购买页为准","tags":["套餐以官网购买页为准"],)"
      R"("isAvailable":true,"isRecommended":false})");
}

// Fetching from the panel over HTTPS: signed in, as a guest, and the fallbacks between them.
class FetchStorePlansTest : public testing::HttpsPanelTest {
 protected:
  // The fake panel knows one token, tok-a. The member and guest lists use different payload
  // shapes, so each path goes through a different branch of ParseStorePlans. faults_ is pasted
  // inside the object and must therefore begin with a comma.
  std::string Scenario() const override {
    return R"({
      "users": [{"email": "a@example.com", "password": "pw", "token": "tok-a"}],
      "plans": [{"id": 1, "name": "会员", "month_price": 1000}],
      "guestPlans": [{"id": 2, "name": "游客", "month_price": 2000}],
      "plansShape": "data.plans", "guestPlansShape": "items"
    )" + faults_ +
           "}";
  }
  std::string faults_ = "";

  // Only "tok-a" is known to the panel, so a session built with any other token is rejected on the
  // user endpoint.
  auth::Session SignedIn(const std::string& token) const {
    auth::Session s;
    s.Email = "a@example.com";
    s.Token = token;
    s.AuthData = "Bearer " + token;
    s.LoggedIn = true;
    return s;
  }
};

TEST_F(FetchStorePlansTest, SignedInUsesTheUserListAndKeepsTheToken) {
  auto svc = NewService(client_);
  auto plans = svc->FetchStorePlans(base::Context::Background(), SignedIn("tok-a"));
  ASSERT_TRUE(plans.ok()) << plans.error().text();
  EXPECT_EQ(IDs(*plans), std::vector<int64_t>{1});
  auto reqs = RequestsTo("/api/v1/user/plan/fetch");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].authorization, "Bearer tok-a");
  EXPECT_TRUE(RequestsTo("/api/v1/guest/plan/fetch").empty());
  EXPECT_EQ(client_->bearerToken(), "tok-a");
}

// The rejected user request falls back to a guest request with no Authorization header. Even so,
// the client still holds the stale token afterwards.
TEST_F(FetchStorePlansTest, StaleTokenFallsBackToGuestWithoutToken) {
  auto svc = NewService(client_);
  auto plans = svc->FetchStorePlans(base::Context::Background(), SignedIn("stale"));
  ASSERT_TRUE(plans.ok()) << plans.error().text();
  EXPECT_EQ(IDs(*plans), std::vector<int64_t>{2});
  auto guest = RequestsTo("/api/v1/guest/plan/fetch");
  ASSERT_EQ(guest.size(), 1u);
  EXPECT_EQ(guest[0].authorization, "");
  EXPECT_EQ(client_->bearerToken(), "stale");
}

// An empty session clears a token left on the client and never calls the user endpoint.
TEST_F(FetchStorePlansTest, EmptySessionFetchesAsGuestAndLeavesNoToken) {
  client_->SetToken("left-over");
  auto plans = NewService(client_)->FetchStorePlans(base::Context::Background(), auth::Session{});
  ASSERT_TRUE(plans.ok()) << plans.error().text();
  EXPECT_EQ(IDs(*plans), std::vector<int64_t>{2});
  EXPECT_TRUE(RequestsTo("/api/v1/user/plan/fetch").empty());
  EXPECT_EQ(client_->bearerToken(), "");
}

// A failure while signed in gets the "sync store plans: " prefix, and the token value in the
// message is redacted. A guest-only failure carries no prefix. An ok response with no plan objects
// is an error here, unlike ParseStorePlans, which returns an empty list for it.
TEST_F(FetchStorePlansTest, Failures) {
  struct Case {
    const char* faults;
    bool signedIn;
    const char* want;  // exact error text
  };
  const Case cases[] = {
      {R"("/api/v1/guest/plan/fetch": {"status": 500, "json": {"message": "维护中 token=abc"}})",
       true,
       "sync store plans: GET /api/v1/guest/plan/fetch failed: HTTP 500: 维护中 token=[redacted]"},
      {R"("/api/v1/guest/plan/fetch": {"status": 500, "json": {"message": "维护中"}})", false,
       "GET /api/v1/guest/plan/fetch failed: HTTP 500: 维护中"},
      {R"("/api/v1/guest/plan/fetch": {"json": {"data": [1, 2]}})", false, "套餐列表为空"},
  };
  for (const auto& c : cases) {
    faults_ = std::string(R"(, "faults": {)") + c.faults + "}";
    // Each case calls SetUp and TearDown itself so the panel restarts with that case's faults.
    SetUp();
    auto plans = NewService(client_)->FetchStorePlans(
        base::Context::Background(), c.signedIn ? SignedIn("stale") : auth::Session{});
    ASSERT_FALSE(plans.ok()) << c.faults;
    EXPECT_EQ(plans.error().text(), c.want);
    // A failed fetch leaves the client's token as it was: "stale" when signed in, empty for a
    // guest.
    EXPECT_EQ(client_->bearerToken(), c.signedIn ? "stale" : "");
    TearDown();
  }
  EXPECT_EQ(NewService(nullptr)
                ->FetchStorePlans(base::Context::Background(), auth::Session{})
                .error()
                .text(),
            "api client is not configured");
}

}  // namespace
}  // namespace zantrivola::plan
