// The client against Xboard and V2Board as they answer (the panel double's real-panel
// scenarios, which cite the panels' files), through the real zantrivola-cli over HTTPS: sign-in,
// home, store, the draft of a connection and, with the real core, a local-proxy connection
// through a real Trojan server. Nothing secret may show in any answer, error or log.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "integration/cli_runner.h"
#include "panel_double.h"
#include "real_panels.h"
#include "rig/check_server.h"
#include "rig/core.h"
#include "rig/net.h"
#include "support/sandbox.h"
#include "support/test_ca.h"

namespace zantrivola::integration {
namespace {

using json = nlohmann::ordered_json;

// Checks the client against Xboard and V2Board through the real CLI: signing in, loading home and
// store, drafting a connection, and connecting through a real Trojan core. Scenario builds one
// JSON world for a Flavour: six users with a shared password and plans priced the way that panel
// stores them. The RealPanels fixture serves that world from a TLS panel double and points the CLI
// at it with environment variables. Batch sends one stdin batch per process and scans everything
// the process printed for every known secret. Each test is run once per Flavour listed at the
// bottom of the file.
constexpr const char* kPassword = "correct horse";
constexpr const char* kSubToken =
    "0123456789abcdef0123456789abcdef";  // users.token: the subscription credential
constexpr const char* kUserUUID = "9f3c2a10-5b7e-4c1d-8e2f-6a4b3c2d1e0f";

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Xboard's and V2Board's own share links (app/Protocols/General.php): a vmess link is Base64 of
// json_encode'd settings, Trojan names are rawurlencode'd, Xboard's VLESS names urlencode'd.
std::vector<std::string> Links(const std::string& trojanAt) {
  // The vmess settings are PHP-style JSON, then Base64, so the node's name, server and port can
  // only be read back by decoding the blob.
  json vmess = {{"v", "2"},      {"ps", "日本 02"}, {"add", "vm.example.net"},
                {"port", "443"}, {"id", kUserUUID}, {"aid", "0"},
                {"net", "ws"},   {"type", "none"},  {"host", ""},
                {"path", "/ws"}, {"tls", "tls"}};
  // The Trojan address is the only part that varies, which lets the connection test aim the first
  // link at a live server.
  return {"trojan://" + std::string(kUserUUID) + "@" + trojanAt +
              "?allowInsecure=0&peer=localhost&sni=localhost#%E4%B8%9C%E4%BA%AC%2001",
          "vmess://" + base::EncodeBase64(paneldouble::PhpJSON(vmess)),
          "vless://" + std::string(kUserUUID) +
              "@127.0.0.1:8443?type=tcp&encryption=none&security=tls&sni=localhost#%E9%A6%99%E6%B8%"
              "AF+03"};
}

// One panel flavour under test: the panel's name, as Scenario and xboard() compare it, and the PHP
// major version, passed through to the double.
struct Flavour {
  const char* panel;
  int php;
};

// Used by gtest to print the parameter in failure messages.
void PrintTo(const Flavour& f, std::ostream* os) { *os << f.panel << " on PHP " << f.php; }

json Scenario(const Flavour& f, const std::vector<std::string>& links) {
  const bool xboard = std::string(f.panel) == "xboard";
  // Every user starts with the shared password, a token of the first 32 hex digits of SHA-256 of
  // the email, and the same links as content. Tests change individual fields afterwards.
  auto user = [&](const std::string& email, json row) {
    return json{{"email", email},
                {"password", kPassword},
                {"token", base::Sha256Hex(email).substr(0, 32)},
                {"subscription", std::move(row)},
                {"content", links}};
  };
  // Used bytes are u + d = 2 GiB + 1 GiB = 3 GiB, which is the expected "3.00 GB". transfer_enable
  // is 100 GiB, which is the expected "100.00 GB". reset_day 12 is the 12 in the expected reset
  // text.
  json active = {{"plan_id", 2},
                 {"u", 2147483648LL},
                 {"d", 1073741824LL},
                 {"transfer_enable", 107374182400LL},
                 {"expired_at", Now() + 40 * 86400},
                 {"reset_day", 12}};
  json rider = user("rider@example.com", active);
  // Only rider's token is replaced with kSubToken, so the stored session and the /s/ link can be
  // checked against a fixed value.
  rider["token"] = kSubToken;
  json noPlan = user("noplan@example.com", {{"plan_id", nullptr},
                                            {"u", 0},
                                            {"d", 0},
                                            {"transfer_enable", 0},
                                            {"expired_at", nullptr},
                                            {"reset_day", nullptr}});
  // expired copies the subscription row rather than a user. It is wrapped by user() when the users
  // list is built below.
  json expired = active;
  expired["expired_at"] = Now() - 86400;
  expired["reset_day"] = nullptr;
  json banned = user("banned@example.com", active);
  banned["banned"] = true;
  json locked = user("locked@example.com", active);
  // These three flags make the double answer the way a banned account, a locked-out account and an
  // expired session are refused.
  locked["passwordErrors"] = 5;
  json stale = user("stale@example.com", active);
  stale["sessionExpired"] = true;

  json plans;
  if (xboard) {
    // Xboard app/Models/Plan.php: yuan per period in "prices"; PlanResource turns them into
    // the legacy "*_price" floats.
    auto plan = [](int id, const char* name, json prices, bool show) {
      return json{{"id", id},
                  {"group_id", 1},
                  {"transfer_enable", id * 100},
                  {"name", name},
                  {"speed_limit", nullptr},
                  {"show", show},
                  {"sort", id},
                  {"renew", true},
                  {"content", "每月流量\n- 全部线路"},
                  {"prices", std::move(prices)},
                  {"sell", true},
                  {"reset_traffic_method", nullptr},
                  {"capacity_limit", nullptr},
                  {"device_limit", 3},
                  {"tags", json::array({"热门"})},
                  {"created_at", 1700000000},
                  {"updated_at", 1700000000}};
    };
    // Plan 1's 0.57 and plan 2's 19.99 are stored as floats, and "55.5" is stored as a string.
    // Plan 3 has show false, so only two plans may reach the store.
    plans = json::array(
        {plan(1, "体验版", {{"monthly", 0.57}}, true),
         plan(2, "标准版", {{"monthly", 19.99}, {"quarterly", "55.5"}, {"reset_traffic", 5}}, true),
         plan(3, "隐藏版", {{"monthly", 1}}, false)});
  } else {
    // V2Board database/install.sql v2_plan: cents as integers.
    auto plan = [](int id, const char* name, json month, int show) {
      return json{{"id", id},
                  {"group_id", 1},
                  {"transfer_enable", id * 100},
                  {"name", name},
                  {"speed_limit", nullptr},
                  {"show", show},
                  {"sort", id},
                  {"renew", 1},
                  {"content", "每月流量\n- 全部线路"},
                  {"month_price", std::move(month)},
                  {"quarter_price", nullptr},
                  {"half_year_price", nullptr},
                  {"year_price", nullptr},
                  {"two_year_price", nullptr},
                  {"three_year_price", nullptr},
                  {"onetime_price", nullptr},
                  {"reset_price", 500},
                  {"reset_traffic_method", nullptr},
                  {"capacity_limit", nullptr},
                  {"created_at", 1700000000},
                  {"updated_at", 1700000000}};
    };
    // The same three plans in cents: 57 and 1999 must display as ¥0.57 and ¥19.99. reset_price 500
    // must display as ¥5. Plan 3 has show 0.
    plans = json::array(
        {plan(1, "体验版", 57, 1), plan(2, "标准版", 1999, 1), plan(3, "隐藏版", 100, 0)});
  }
  return json{{"panel", f.panel},
              {"php", f.php},
              {"users", json::array({rider, noPlan, user("expired@example.com", expired), banned,
                                     locked, stale})},
              {"plans", plans}};
}

class RealPanels : public testing::SandboxTest, public ::testing::WithParamInterface<Flavour> {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // A fresh CA and server certificate for each test. The panel and the check server both use it,
    // and the CLI trusts it through ZANTRIVOLA_CA_FILE.
    pki = testing::MakeTestPKI(root() / "pki", "panels");
  }

  bool xboard() const { return std::string(GetParam().panel) == "xboard"; }

  void StartPanel(const std::vector<std::string>& links) {
    // The scenario goes to the double as JSON text. The links are chosen per test, so the Trojan
    // one can point at a live listener.
    auto p = paneldouble::PanelDouble::New(Scenario(GetParam(), links).dump());
    ASSERT_TRUE(p.ok()) << p.error().text();
    panel = std::move(*p);
    auto st =
        panel->Start({.cert_file = pki.server_cert.string(), .key_file = pki.server_key.string()});
    ASSERT_TRUE(st.ok()) << st.error().text();
    // The connectivity URL here is a placeholder that the connection test replaces. The session
    // bus address points into the sandbox.
    env = {{"ZANTRIVOLA_API_BASE_URL", panel->base_url()},
           {"ZANTRIVOLA_CONNECTIVITY_URL", "https://127.0.0.1:9/generate_204"},
           {"ZANTRIVOLA_CA_FILE", pki.ca_cert.string()},
           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root() / "no-bus").string()}};
  }

  // One CLI batch; every answer line parsed. The whole output and the log are checked for secrets.
  std::vector<json> Batch(const std::vector<json>& calls) {
    // One call per line in a single CLI process, so that login, session and later calls all share
    // that process's state.
    std::string input;
    for (const json& c : calls) input += c.dump() + "\n";
    CliOutcome got = RunChild({ZANTRIVOLA_CLI_BIN, "batch"}, env, input);
    EXPECT_EQ(got.exit_code, 0) << got.err;
    ExpectNoSecret(got.out + got.err);
    std::vector<json> answers;
    // Parsed answers must match the calls one to one. resize pads with null JSON or trims, so
    // callers can index a[i] without going out of bounds even after a failed count check.
    for (const std::string& line : Lines(got.out)) answers.push_back(json::parse(line));
    EXPECT_EQ(answers.size(), calls.size()) << got.out << got.err;
    answers.resize(calls.size());
    return answers;
  }

  void ExpectNoSecret(const std::string& text) {
    // Secrets covered: the subscription token, the UUID, the password, the start of any JWT, and
    // the rider's subscription path.
    std::vector<std::string> secrets = {kSubToken, kUserUUID, kPassword, "eyJ0eXAi",
                                        "/s/" + std::string(kSubToken)};
    // The token of every user this file logs in as, besides rider, is derived exactly as
    // Scenario's user() derives it.
    for (const char* email : {"noplan@example.com", "expired@example.com"})
      secrets.push_back(base::Sha256Hex(email).substr(0, 32));
    secrets.push_back(
        base::Sha256Hex("session:rider@example.com").substr(0, 40));  // the double's session secret
    for (const auto& line : Links("127.0.0.1:1"))
      secrets.push_back(line.substr(0, line.find('?')).substr(8, 30));
    for (const auto& s : secrets)
      EXPECT_EQ(text.find(s), std::string::npos) << s << " in:\n" << text;
  }

  std::string AuthorizationSent(const std::string& path) const {
    for (const auto& r : panel->Requests()) {
      if (r.path == path) return r.authorization;
    }
    return "<none>";
  }

  testing::TestPKI pki;
  std::unique_ptr<paneldouble::PanelDouble> panel;
  std::map<std::string, std::string> env;
};

TEST_P(RealPanels, SignInHomeStoreAndDraft) {
  // The Trojan port here is not listened on. This test never connects.
  StartPanel(Links("127.0.0.1:9443"));
  auto a =
      Batch({{"Login", "rider@example.com", kPassword}, {"GetHomeSnapshot"}, {"GetStorePlans"}});
  ASSERT_EQ(a[0]["ok"], true) << a[0].dump();
  EXPECT_EQ(a[0]["result"]["loggedIn"], true);

  // The credential goes back as the panel handed it out: Xboard's "Bearer ..." auth data,
  // V2Board's bare JWT, which it reads verbatim.
  const std::string sent = AuthorizationSent("/api/v1/user/getSubscribe");
  if (xboard()) {
    EXPECT_EQ(sent, "Bearer " + base::Sha256Hex("session:rider@example.com").substr(0, 40));
  } else {
    EXPECT_TRUE(sent.starts_with("eyJ0eXAiOiJKV1Qi")) << sent;
  }
  EXPECT_EQ(AuthorizationSent("/api/v1/user/plan/fetch"), sent);

  ASSERT_EQ(a[1]["ok"], true) << a[1].dump();
  const json& sub = a[1]["result"]["subscribe"];
  EXPECT_EQ(sub["syncFailed"], false) << sub.dump();
  EXPECT_EQ(sub["planName"], "标准版");
  EXPECT_EQ(sub["statusText"], "套餐有效");
  EXPECT_EQ(sub["usedText"], "3.00 GB");
  EXPECT_EQ(sub["totalText"], "100.00 GB");
  EXPECT_EQ(sub["resetText"], "12 天后重置流量");
  EXPECT_EQ(sub["nodeSyncFailed"], false) << sub.dump();
  ASSERT_EQ(sub["nodes"].size(), 3u) << sub.dump();
  // Node order follows the link order in Links(): trojan, vmess, vless.
  EXPECT_EQ(sub["nodes"][0]["name"], "东京 01");
  // vmess: what its encoded settings say, never the blob with the user's id.
  EXPECT_EQ(sub["nodes"][1]["name"], "日本 02");
  EXPECT_EQ(sub["nodes"][1]["server"], "vm.example.net");
  EXPECT_EQ(sub["nodes"][1]["port"], 443);
  // Xboard writes VLESS names form-encoded; the "+" is shown as sent.
  EXPECT_EQ(sub["nodes"][2]["name"], "香港+03");

  ASSERT_EQ(a[2]["ok"], true) << a[2].dump();
  const json& plans = a[2]["result"];
  // Plan 3 is hidden, so two of the three come back.
  ASSERT_EQ(plans.size(), 2u) << plans.dump();
  EXPECT_EQ(plans[0]["name"], "体验版");
  EXPECT_EQ(plans[0]["priceText"], "¥0.57 / 月");  // Xboard: 56.99999999999999
  EXPECT_EQ(plans[0]["transferText"], "100 GB / 月");
  EXPECT_EQ(plans[1]["priceText"], "¥19.99 / 月");  // Xboard: 1998.9999999999998
  EXPECT_EQ(plans[1]["resetPriceText"], "¥5 / 次");
  // The signed-in plan list answered, so the guest plan list must never have been requested.
  EXPECT_EQ(AuthorizationSent("/api/v1/guest/plan/fetch"), "<none>")
      << "the signed-in list answered";

  // A new process reads the stored session and is let in just the same; so is a session file
  // written before the credential was sent verbatim (both credentials stored as they came).
  const std::string id = sub["nodes"][0]["id"];
  // Pass 0 reads the session file as the CLI wrote it. The file is then rewritten without savedAt
  // and pretty-printed, so pass 1 proves a file of that older shape still signs in.
  for (int pass = 0; pass < 2; ++pass) {
    auto b = Batch({{"CurrentSession"}, {"GetHomeSnapshot"}, {"GenerateSingBoxDraft", id}});
    EXPECT_EQ(b[0]["result"]["loggedIn"], true);
    EXPECT_EQ(b[1]["result"]["subscribe"]["statusText"], "套餐有效") << b[1].dump();
    ASSERT_EQ(b[2]["ok"], true) << b[2].dump();
    EXPECT_EQ(b[2]["result"]["node"]["name"], "东京 01");
    const auto file = config_home() / "zantrivola" / "auth.json";
    json stored = json::parse(testing::ReadFile(file));
    EXPECT_EQ(stored["token"], kSubToken);
    stored.erase("savedAt");
    testing::WriteFile(file, stored.dump(2));
  }
}

TEST_P(RealPanels, EachFailureAUserCanMeet) {
  StartPanel(Links("127.0.0.1:9443"));
  // Bad credentials and banned accounts are refused with 400 by Xboard and 500 by V2Board. The
  // locked row uses 429 and 500 instead.
  const int refused = xboard() ? 400 : 500;  // V2Board abort(500, ...), Xboard fail([400, ...])
  const std::string login = "POST /api/v1/passport/auth/login failed: HTTP ";
  struct Row {
    std::string email, password, want;
  };
  const std::vector<Row> rows = {
      {"rider@example.com", "wrong password", login + std::to_string(refused) + ": 邮箱或密码错误"},
      {"banned@example.com", kPassword, login + std::to_string(refused) + ": 该账户已被停止使用"},
      {"locked@example.com", kPassword,
       login + (xboard() ? "429" : "500") + ": 密码错误次数过多，请 60 分钟后再试"},
      // Laravel's 422: V2Board says only "The given data was invalid."; the reason is shown.
      {"rider@example.com", "short", login + "422: 密码必须大于 8 个字符"},
      {"not-an-email", kPassword, login + "422: 邮箱格式不正确"},
  };
  // Each row runs in a new process, and the first call's error text must match exactly, including
  // the method, path and HTTP status.
  for (const Row& r : rows) {
    auto a = Batch({{"Login", r.email, r.password}});
    EXPECT_EQ(a[0]["ok"], false) << r.email;
    EXPECT_EQ(a[0]["error"], r.want) << r.email;
  }

  // Expired session: the home shows the placeholder with the panel's reason; the store falls
  // back to the guest list.
  auto stale =
      Batch({{"Login", "stale@example.com", kPassword}, {"GetHomeSnapshot"}, {"GetStorePlans"}});
  EXPECT_EQ(stale[0]["ok"], true);
  EXPECT_EQ(stale[1]["result"]["subscribe"]["syncError"],
            "订阅信息同步失败，可点击刷新重试：GET /api/v1/user/getSubscribe failed: HTTP 403: "
            "未登录或登陆已过期");
  // The session was refused, so the store shows the guest list, which still has only the two
  // visible plans.
  EXPECT_EQ(stale[2]["result"].size(), 2u) << stale[2].dump();

  // No plan: said so, although the panel sends a subscription link.
  auto none = Batch({{"Login", "noplan@example.com", kPassword}, {"GetHomeSnapshot"}});
  const json& sub = none[1]["result"]["subscribe"];
  EXPECT_EQ(sub["planName"], "暂无套餐");
  EXPECT_EQ(sub["statusText"], "暂无有效套餐，请购买订阅");
  EXPECT_EQ(sub["hasActivePlan"], false);
  EXPECT_EQ(sub["resetText"], "未提供重置时间");

  // The content refused (Xboard: 403 with an empty body; V2Board: an empty 200) names the link
  // without its credential.
  auto old = Batch({{"Login", "expired@example.com", kPassword}, {"GetHomeSnapshot"}});
  const json& gone = old[1]["result"]["subscribe"];
  EXPECT_EQ(gone["statusText"], "套餐已过期，请续费");
  EXPECT_TRUE(gone["nodes"].empty());
  // Both the plan-less and the expired user are refused node content. Only Xboard reports it, and
  // the /s/ path appears with its token replaced by [redacted].
  for (const json* s : {&sub, &gone}) {
    if (xboard()) {
      EXPECT_EQ((*s)["nodeSyncError"],
                "节点同步失败，可点击刷新重试：GET /s/[redacted] failed: HTTP 403: ")
          << s->dump();
    } else {
      EXPECT_EQ((*s)["nodeSyncFailed"], false) << s->dump();
    }
  }
}

// The connection itself, through a real Trojan server (the core) named by the panel's own link.
TEST_P(RealPanels, ConnectsThroughTheLocalProxy) {
  // Without a core binary the test ends early, through MissingPrerequisite, rather than failing.
  if (rig::CorePath().empty())
    return testing::MissingPrerequisite("the build found no proxy core (ZANTRIVOLA_CORE_BIN)");
  setenv("SSL_CERT_FILE", pki.ca_cert.c_str(), 1);
  // The core is linked at the place under the CLI's config home where this test puts it.
  auto core = config_home() / "zantrivola" / "core" / "sing-box";
  std::filesystem::create_directories(core.parent_path());
  std::filesystem::create_symlink(rig::CorePath(), core);
  std::filesystem::create_directories(root() / "rig");

  std::vector<rig::Listener> listeners{{.protocol = rig::Listener::Protocol::kTrojan,
                                        .secret = kUserUUID,
                                        .tls = rig::CertPair{pki.server_cert, pki.server_key}}};
  // The Trojan listener accepts the user's UUID as its secret, matching the Trojan link the panel
  // hands out.
  auto server = rig::StartCoreServer(listeners, {.dir = root() / "rig"});
  ASSERT_TRUE(server.ok()) << server.error().text();
  auto check = rig::CheckServer::Start({.tls = rig::CertPair{pki.server_cert, pki.server_key}});
  ASSERT_TRUE(check.ok());
  // The panel starts only after the server, because its Trojan link names the listener's port.
  StartPanel(Links("127.0.0.1:" + std::to_string(listeners[0].port)));
  env["ZANTRIVOLA_CONNECTIVITY_URL"] = (*check)->Url("/generate_204");
  env["SSL_CERT_FILE"] = pki.ca_cert.string();
  // Waits up to 10 seconds for the core to be ready, so the proxy test does not race its startup.
  ASSERT_TRUE(
      (*server)->WaitReady(base::Context::Background().WithTimeout(std::chrono::seconds(10))).ok());

  // The first batch only signs in and fetches the node id. The proxy calls run in a second process
  // that relies on the stored session.
  auto a = Batch({{"Login", "rider@example.com", kPassword}, {"GetHomeSnapshot"}});
  ASSERT_EQ(a[1]["ok"], true) << a[1].dump();
  const std::string id = a[1]["result"]["subscribe"]["nodes"][0]["id"];
  auto b = Batch({{"StartLocalProxy", id}, {"TestLocalProxy"}, {"StopLocalProxy"}});
  ASSERT_EQ(b[0]["ok"], true) << b[0].dump();
  EXPECT_EQ(b[0]["result"]["node"]["name"], "东京 01");
  // The test request goes through the local proxy to the check server's /generate_204 and must
  // come back 204. The server's output is shown on failure.
  EXPECT_EQ(b[1]["result"]["success"], true) << b[1].dump() << (*server)->Output();
  EXPECT_EQ(b[1]["result"]["statusCode"], 204);
  EXPECT_EQ(b[2]["result"]["running"], false);
}

// Xboard runs on PHP 8 only, and V2Board on both 7 and 8.
INSTANTIATE_TEST_SUITE_P(Panels, RealPanels,
                         ::testing::Values(Flavour{"xboard", 8}, Flavour{"v2board", 8},
                                           Flavour{"v2board", 7}),
                         [](const auto& info) {
                           // Test names read like xboard_php8 or v2board_php7.
                           return std::string(info.param.panel) + "_php" +
                                  std::to_string(info.param.php);
                         });

}  // namespace
}  // namespace zantrivola::integration
