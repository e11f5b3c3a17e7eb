// The subscription record: readers, display texts and flags, and fetching with nodes over HTTPS.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "auth/https_panel.h"
#include "subscribe/service.h"

namespace zantrivola::subscribe {
namespace {

const base::Context kCtx = base::Context::Background();
// 1073741824 bytes; 2 * kGiB is the 2.00 GB row.
constexpr int64_t kGiB = 1LL << 30;

// Wall-clock seconds, so the display test can put an expiry 30 days ahead of, or one day behind,
// the moment it runs.
int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Dates in these tests are read in UTC.
class SubscriptionTest : public ::testing::Test {
 protected:
  // tzset makes the C library reread TZ, so formatExpiredText and the payload dates give the same
  // day on any machine.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

// Below 1024 the count is printed as whole bytes, and negatives clamp to 0 B. From 1024 up it is
// divided by 1024 per unit and shown with two decimals, stopping at PB, so 2^60 reads 1024.00 PB.
// Example: 1536 / 1024 = 1.5, shown as 1.50 KB.
TEST_F(SubscriptionTest, FormatBytes) {
  struct Case {
    int64_t n;
    const char* want;
  };
  const Case cases[] = {{-5, "0 B"},
                        {0, "0 B"},
                        {512, "512 B"},
                        {1023, "1023 B"},
                        {1024, "1.00 KB"},
                        {1536, "1.50 KB"},
                        {1048576, "1.00 MB"},
                        {2 * kGiB, "2.00 GB"},
                        {1LL << 50, "1.00 PB"},
                        {1LL << 60, "1024.00 PB"}};
  for (const auto& c : cases) EXPECT_EQ(formatBytes(c.n), c.want) << c.n;
}

// An expiry of zero or below means none was given. An expiry equal to now counts as today only
// when the sub-second part is zero; half a second later it is already past. Future expiries round
// partial days up: 1 s left is 1 day, 36 h is 2, exactly 48 h is 2, and 48 h plus 1 s is 3. Each
// text shows the expiry's own date.
TEST_F(SubscriptionTest, FormatExpiredText) {
  const int64_t now = 1797306921;  // 2026-12-15T03:55:21Z
  struct Case {
    int64_t expiry;
    // Sub-second part of now, so a row can sit just after the whole second.
    int32_t nowNanos;
    const char* want;
  };
  const Case cases[] = {
      {0, 0, "未提供到期时间"},
      {-10, 0, "未提供到期时间"},
      {now - 1, 0, "已于 2026-12-15 过期"},
      {now - 86400 * 20, 0, "已于 2026-11-25 过期"},
      {now, 0, "今日到期"},
      {now, 500000000, "已于 2026-12-15 过期"},
      {now + 1, 0, "2026-12-15 到期，剩余 1 天"},
      {now + 36 * 3600, 0, "2026-12-16 到期，剩余 2 天"},
      {now + 48 * 3600, 0, "2026-12-17 到期，剩余 2 天"},
      {now + 48 * 3600 + 1, 0, "2026-12-17 到期，剩余 3 天"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatExpiredText(c.expiry, now, c.nowNanos), c.want) << c.expiry;
}

// numberAt truncates toward zero (12.9 gives 12, -3.7 gives -3) and parses trimmed numeric strings
// ("7.9" gives 7). It saturates at INT64_MAX for 1e30 and gives 0 for booleans, null, text that is
// not a number and missing keys. stringAt trims strings and prints numbers without an exponent or
// trailing zeros, with -0.0 as 0. It gives empty text for booleans, null and missing keys.
TEST_F(SubscriptionTest, Readers) {
  auto doc =
      api::json::Parse(R"({"n": 12.9, "neg": -3.7, "s": " 42 ", "f": "7.9", "bad": "x", "big": 1e30,
                                  "b": true, "nil": null, "name": " 套餐 ", "num": 100, "frac": 0.25,
                                  "tiny": 2.5e-7, "negf": -12.5, "zero": -0.0})");
  ASSERT_TRUE(doc.ok());
  // o points into doc, which must outlive every read below.
  const auto* o = &doc->root();
  struct NumberCase {
    const char* key;
    int64_t want;
  };
  for (const auto& c : std::initializer_list<NumberCase>{{"n", 12},
                                                         {"neg", -3},
                                                         {"s", 42},
                                                         {"f", 7},
                                                         {"bad", 0},
                                                         {"big", INT64_MAX},
                                                         {"b", 0},
                                                         {"nil", 0},
                                                         {"missing", 0}}) {
    EXPECT_EQ(numberAt(o, c.key), c.want) << c.key;
  }
  struct StringCase {
    const char* key;
    const char* want;
  };
  for (const auto& c : std::initializer_list<StringCase>{{"name", "套餐"},
                                                         {"num", "100"},
                                                         {"frac", "0.25"},
                                                         {"big", "1000000000000000000000000000000"},
                                                         {"tiny", "0.00000025"},
                                                         {"negf", "-12.5"},
                                                         {"zero", "0"},
                                                         {"b", ""},
                                                         {"nil", ""},
                                                         {"missing", ""}}) {
    EXPECT_EQ(stringAt(o, c.key), c.want) << c.key;
  }
  // A null object reads as 0 instead of failing.
  EXPECT_EQ(numberAt(nullptr, "n"), 0);
}

// Each payload goes through ParseSubscription, and every display text and flag is compared.
// Expiries are computed from the real clock, so the rows hold on any run date.
TEST_F(SubscriptionTest, DisplayTextsAndFlags) {
  const int64_t future = NowSeconds() + 30 * 86400;
  const int64_t past = NowSeconds() - 86400;
  struct Case {
    std::string payload;
    const char* planName;
    const char* status;
    const char* used;
    const char* total;
    const char* remaining;
    const char* reset;
    // Expected HasActivePlan, IsExpired, IsTrafficExhausted and SubscribeURLExists, in that order.
    bool active, expired, exhausted, link;
  };
  // Spliced as a bare number into the payloads that need a live plan.
  const std::string futureText = std::to_string(future);
  // Used is u plus d, with a negative u counted as zero: -500 and 100 give 100 B. Remaining is
  // total minus used, floored at 0 B. 5000 bytes shows as 4.88 KB. A plan's own transfer_enable of
  // 100 reads as 100 GB, while 1073741824 reads as bytes, and 1 GB minus 1 B shows as 1024.00 MB.
  // A non-zero top-level transfer_enable wins over the plan's. reset_day 0 means today, even with
  // resetDay 9, whereas expired_at 0 falls through to expiredAt.
  const Case cases[] = {
      {R"({"plan": {"name": "标准"}, "u": 1073741824, "d": 1073741824, "transfer_enable": 10737418240,
           "expired_at": )" +
           futureText + R"(, "reset_day": 5})",
       "标准", "套餐有效", "2.00 GB", "10.00 GB", "8.00 GB", "5 天后重置流量", true, false, false,
       false},
      {R"({"plan_name": "P", "u": -500, "d": 100, "transfer_enable": 50})", "P",
       "流量已耗尽，请续费或重置", "100 B", "50 B", "0 B", "未提供重置时间", false, false, true,
       false},
      // A plan's own transfer_enable is in GB in both panels.
      {R"({"plan": {"transfer_enable": 100, "reset_day": "3"}, "transferEnable": 0})", "暂无套餐",
       "套餐有效", "0 B", "100.00 GB", "100.00 GB", "3 天后重置流量", true, false, false, false},
      {R"({"plan": {"transfer_enable": 1073741824}, "u": 1})", "暂无套餐", "套餐有效", "1 B",
       "1.00 GB", "1024.00 MB", "未提供重置时间", true, false, false, false},
      {R"({"name": "X", "expired_at": ")" + std::to_string(past) +
           R"(", "u": 99, "transfer_enable": 10})",
       "X", "套餐已过期，请续费", "99 B", "10 B", "0 B", "未提供重置时间", false, true, true,
       false},
      {R"({"expired_at": 0, "expiredAt": )" + std::to_string(past) + "}", "暂无套餐",
       "套餐已过期，请续费", "0 B", "0 B", "0 B", "未提供重置时间", false, true, false, false},
      {"{}", "暂无套餐", "暂无有效套餐，请购买订阅", "0 B", "0 B", "0 B", "未提供重置时间", false,
       false, false, false},
      {"null", "暂无套餐", "暂无有效套餐，请购买订阅", "0 B", "0 B", "0 B", "未提供重置时间", false,
       false, false, false},
      {R"({"subUrl": " https://x/s?token=1 "})", "暂无套餐", "套餐有效", "0 B", "0 B", "0 B",
       "未提供重置时间", true, false, false, true},
      {R"({"planName": "  ", "plan": "not an object", "u": 5000, "d": 0, "reset_day": 0, "resetDay": 9})",
       "暂无套餐", "暂无有效套餐，请购买订阅", "4.88 KB", "0 B", "0 B", "今日重置流量", false,
       false, false, false},
      // Both panels send every user a link; a null plan id without a plan object is no plan
      // (Xboard on PHP 8, V2Board on PHP 7 with numbers as strings).
      {R"({"plan_id": null, "token": "t", "expired_at": null, "u": 0, "d": 0, "transfer_enable": 0,
           "subscribe_url": "https:\/\/p.example\/s\/0123456789abcdef0123456789abcdef", "reset_day": null})",
       "暂无套餐", "暂无有效套餐，请购买订阅", "0 B", "0 B", "0 B", "未提供重置时间", false, false,
       false, true},
      {R"({"plan_id": "0", "expired_at": "0", "u": "0", "d": "0", "transfer_enable": "1073741824",
           "subscribe_url": "https://p.example/api/v1/client/subscribe?token=t", "reset_day": 365})",
       "暂无套餐", "暂无有效套餐，请购买订阅", "0 B", "1.00 GB", "1.00 GB", "365 天后重置流量",
       false, false, false, true},
      {R"({"plan_id": 1, "plan": {"id": 1, "name": "标准", "transfer_enable": 100}, "transfer_enable": 10737418240,
           "expired_at": )" +
           futureText + R"(, "subscribe_url": "https://p.example/s/x", "reset_day": null})",
       "标准", "套餐有效", "0 B", "10.00 GB", "10.00 GB", "未提供重置时间", true, false, false,
       true},
  };
  // Expiry outranks exhaustion in the status text: the row that is both expired and over quota
  // reports expiry. A null or "0" plan_id with no plan object means no plan, even when a link
  // exists. A blank name and a plan that is not an object also give no plan.
  for (const auto& c : cases) {
    auto s = ParseSubscription(c.payload);
    ASSERT_TRUE(s.ok()) << c.payload << ": " << s.error().text();
    EXPECT_EQ(s->PlanName, c.planName) << c.payload;
    EXPECT_EQ(s->StatusText, c.status) << c.payload;
    EXPECT_EQ(s->UsedText, c.used) << c.payload;
    EXPECT_EQ(s->TotalText, c.total) << c.payload;
    EXPECT_EQ(s->RemainingText, c.remaining) << c.payload;
    EXPECT_EQ(s->ResetText, c.reset) << c.payload;
    EXPECT_EQ(s->HasActivePlan, c.active) << c.payload;
    EXPECT_EQ(s->IsExpired, c.expired) << c.payload;
    EXPECT_EQ(s->IsTrafficExhausted, c.exhausted) << c.payload;
    EXPECT_EQ(s->SubscribeURLExists, c.link) << c.payload;
    // A parsed payload never sets a sync failure or a placeholder; FailureSubscription below is
    // what sets syncFailed.
    EXPECT_FALSE(s->SyncFailed || s->NodeSyncFailed || s->Placeholder);
  }
  // The first row expires 30 days ahead, and partial days round up, so a second or two of test
  // time still leaves 30 days. Only the suffix is compared because the date changes with the run.
  auto first = ParseSubscription(cases[0].payload);
  EXPECT_EQ(first->ExpiredText.substr(first->ExpiredText.size() - std::string("剩余 30 天").size()),
            "剩余 30 天");

  // Non-object JSON and text that does not parse are rejected, while "null" above is taken as an
  // empty record.
  for (const char* bad : {"[]", "\"text\"", "{", "<html>"}) {
    auto s = ParseSubscription(bad);
    ASSERT_FALSE(s.ok()) << bad;
    // rfind from position 0 only tests whether the text starts with the prefix.
    EXPECT_EQ(s.error().text().rfind("decode subscription: ", 0), 0u) << s.error().text();
  }
}

// The fallback record for a failed fetch has zero counts, 0 B texts, syncFailed true and an empty
// node list. A cause's text follows the retry message after a full-width colon; with no cause the
// message stands alone.
TEST_F(SubscriptionTest, FailurePlaceholder) {
  base::Error cause("GET /api/v1/user/getSubscribe failed: network error: timeout");
  // Comparing the whole dump pins the key names and their order, and shows that nodeSyncError is
  // absent when nodes did not fail.
  EXPECT_EQ(
      FailureSubscription(&cause).ToJSON().dump(),
      R"({"planName":"同步失败","statusText":"订阅信息同步失败，可点击刷新重试","usedBytes":0,"totalBytes":0,)"
      R"("remainingBytes":0,"usedText":"0 B","totalText":"0 B","remainingText":"0 B","expiredAt":0,)"
      R"("expiredText":"同步失败","resetDay":0,"resetText":"同步失败","subscribeUrlExists":false,)"
      R"("hasActivePlan":false,"isExpired":false,"isTrafficExhausted":false,"syncFailed":true,)"
      R"("syncError":"订阅信息同步失败，可点击刷新重试：GET /api/v1/user/getSubscribe failed: network error: timeout",)"
      R"("nodeSyncFailed":false,"nodes":[],"placeholder":false})");
  EXPECT_EQ(FailureSubscription(nullptr).SyncError, "订阅信息同步失败，可点击刷新重试");
}

// Fetching from the panel double over HTTPS, nodes from the subscription link.
class FetchSubscriptionTest : public testing::HttpsPanelTest {
 protected:
  // User a has a plan and base64 content with two links and one line that is not a link; user b
  // has a plan name but no link. faults_ is spliced in before the closing brace, so a test that
  // sets it must call SetUp again to rebuild the panel.
  std::string Scenario() const override {
    return R"({"users": [{"email": "a@example.com", "password": "pw", "token": "tok-a",
      "subscription": {"plan": {"name": "标准"}, "u": 1, "d": 2, "transfer_enable": 1073741824},
      "content": ["trojan://secret-pass@127.0.0.1:8443?sni=example.com#节点一",
                  "hysteria2://hy-pass@127.0.0.1:9443/?sni=example.com#节点二", "not a link"],
      "contentEncoding": "base64"},
      {"email": "b@example.com", "password": "pw", "token": "tok-b", "subscription": {"plan_name": "无节点"}}])" +
           faults_ + "}";
  }
  // Either empty or a JSON fragment starting with a comma.
  std::string faults_;

  // A logged-in session whose token appears both raw and in the bearer header value. The email
  // stays user a's even for a token the panel rejects.
  auth::Session SessionFor(const std::string& token) const {
    auth::Session s;
    s.Email = "a@example.com";
    s.AuthData = "Bearer " + token;
    s.Token = token;
    s.LoggedIn = true;
    return s;
  }
};

// User a's fetch reports used bytes 1 + 2 = 3 B and two nodes, dropping the line that is not a
// link. The outward JSON must hold no password, token, subscription link or scheme.
TEST_F(FetchSubscriptionTest, AttachesNodesWithoutLeakingLinks) {
  auto sub = NewService(client_)->FetchSubscription(kCtx, SessionFor("tok-a"));
  ASSERT_TRUE(sub.ok()) << sub.error().text();
  EXPECT_EQ(sub->PlanName, "标准");
  EXPECT_EQ(sub->UsedText, "3 B");
  EXPECT_TRUE(sub->SubscribeURLExists);
  EXPECT_FALSE(sub->NodeSyncFailed);
  ASSERT_EQ(sub->Nodes.size(), 2u);
  EXPECT_EQ(sub->Nodes[0].Name, "节点一");
  EXPECT_EQ(sub->Nodes[1].Protocol, "hysteria2");
  EXPECT_FALSE(sub->Nodes[0].raw.empty());  // kept in memory for the connection

  std::string json = sub->ToJSON().dump();
  for (const char* secret : {"secret-pass", "hy-pass", "tok-a", "subscribe?token", "trojan://"}) {
    EXPECT_EQ(json.find(secret), std::string::npos) << secret << " in " << json;
  }
  // With no node failure, the dump has no syncError key at all.
  EXPECT_EQ(json.find("syncError"), std::string::npos);

  // The panel call carries the session's bearer header; the content download carries none.
  auto getSubscribe = RequestsTo("/api/v1/user/getSubscribe");
  ASSERT_EQ(getSubscribe.size(), 1u);
  EXPECT_EQ(getSubscribe[0].authorization, "Bearer tok-a");
  auto content = RequestsTo("/api/v1/client/subscribe");
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(content[0].authorization, "");

  // No link: no download and no failure.
  auto plain = NewService(client_)->GetSubscription(kCtx, " tok-b ");
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_TRUE(plain->Nodes.empty());
  EXPECT_FALSE(plain->NodeSyncFailed);
  // The download count stays at 1, so user b's fetch made no download.
  EXPECT_EQ(RequestsTo("/api/v1/client/subscribe").size(), 1u);
}

// A 404 on the content download keeps the subscription and its plan but sets nodeSyncFailed. The
// message embeds the HTTP error with the token value in the body replaced, and this time the dump
// does carry nodeSyncError.
TEST_F(FetchSubscriptionTest, FailedNodeDownloadKeepsTheSubscription) {
  faults_ =
      R"(, "faults": {"/api/v1/client/subscribe": {"status": 404, "body": "no such token=abc"}})";
  // Rebuilds the panel double so the fault just set in faults_ takes effect.
  SetUp();
  auto sub = NewService(client_)->FetchSubscription(kCtx, SessionFor("tok-a"));
  ASSERT_TRUE(sub.ok()) << sub.error().text();
  EXPECT_EQ(sub->PlanName, "标准");
  EXPECT_TRUE(sub->NodeSyncFailed);
  EXPECT_TRUE(sub->Nodes.empty());
  EXPECT_EQ(sub->NodeSyncError,
            "节点同步失败，可点击刷新重试：GET /api/v1/client/subscribe failed: HTTP 404: no such "
            "token=[redacted]");
  EXPECT_NE(sub->ToJSON().dump().find("\"nodeSyncError\""), std::string::npos);
}

// Each call must fail with exactly this text: signed out, logged in without a token, no API
// client, a token that is blank after trimming, and a token the panel rejects with 403, whose body
// is passed through.
TEST_F(FetchSubscriptionTest, Errors) {
  auth::Session signedOut;
  auth::Session noToken;
  noToken.LoggedIn = true;
  auto svc = NewService(client_);
  struct Case {
    std::function<base::Result<Subscription>()> call;
    const char* want;
  };
  const Case cases[] = {
      {[&] { return svc->FetchSubscription(kCtx, signedOut); }, "请先登录"},
      {[&] { return svc->FetchSubscription(kCtx, noToken); }, "当前会话缺少 token"},
      {[&] { return NewService(nullptr)->FetchSubscription(kCtx, SessionFor("tok-a")); },
       "api client is not configured"},
      {[&] { return svc->GetSubscription(kCtx, "  "); }, "token is empty"},
      {[&] { return svc->FetchSubscription(kCtx, SessionFor("stale")); },
       "GET /api/v1/user/getSubscribe failed: HTTP 403: 未登录或登陆已过期"},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

}  // namespace
}  // namespace zantrivola::subscribe
