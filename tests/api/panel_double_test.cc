// The stand-in panel as the account services will meet it: login shapes, subscription and
// its link, plan list shapes, refusals, and the command-line form.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <httplib.h>

#include "api/client.h"
#include "api/json_view.h"
#include "panel_double.h"
#include "real_panels.h"
#include "support/sandbox.h"

namespace zantrivola::api {
namespace {

using nlohmann::json;

// Each test gets a sandbox and a running panel with five users, one per login shape. Only the
// first user has a subscription and content.
class PanelDoubleTest : public testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // Clearing these means no proxy named in the environment can sit between the client and the
    // local panel.
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy"}) ::unsetenv(v);
    json users = json::array();
    for (const char* shape : {"token", "auth_data", "access_token", "nested", "bare"}) {
      users.push_back({{"email", std::string(shape) + "@x.test"},
                       {"password", "pw"},
                       {"token", std::string("T-") + shape},
                       {"loginShape", shape}});
    }
    // Only the token T-token can reach a subscription with content.
    users[0]["subscription"] = {
        {"plan", {{"name", "标准"}}}, {"u", 1}, {"d", 2}, {"transfer_enable", 1073741824}};
    users[0]["content"] = json::array({"trojan://pw@127.0.0.1:1#a", "vless://id@127.0.0.1:2#b"});
    // Plan 2 is listed before plan 1, so the checks below show the panel keeps list order rather
    // than sorting by id.
    json plans = json::array(
        {{{"id", 2}, {"name", "B"}, {"month_price", 1500}}, {{"id", 1}, {"name", "A"}}});
    // The guest list is set to the "single" shape, and the guest check below shows it answers with
    // the first plan object alone.
    auto panel = paneldouble::PanelDouble::New(json{
        {"users", users},
        {"plans", plans},
        {"plansShape", "data.plans"},
        {"guestPlansShape", "single"},
        {"guestPlans", plans}}.dump());
    ASSERT_TRUE(panel.ok()) << panel.error().text();
    panel_ = std::move(panel).value();
    ASSERT_TRUE(panel_->Start().ok());
    client_ = NewClient(panel_->base_url());
  }

  // On failure this returns "ERR " plus the error text, so errors can be compared as plain
  // strings.
  std::string Login(const std::string& email, const std::string& password) {
    std::string payload;
    auto st =
        client_->PostJSON(base::Context::Background(), "/api/v1/passport/auth/login",
                          base::OrderedJSON{{"email", email}, {"password", password}}, &payload);
    return st.ok() ? payload : "ERR " + st.error().text();
  }

  std::unique_ptr<paneldouble::PanelDouble> panel_;
  std::shared_ptr<Client> client_;
};

TEST_F(PanelDoubleTest, LoginShapes) {
  struct Case {
    std::string email, payload;
  };
  // Each loginShape places the user's token in a different response layout; "bare" answers with
  // just a JSON string.
  for (const Case& c : std::vector<Case>{
           {"token@x.test", R"({"token":"T-token","is_admin":0,"auth_data":"Bearer T-token"})"},
           {"auth_data@x.test", R"({"auth_data":"Bearer T-auth_data"})"},
           {"access_token@x.test", R"({"access_token":"T-access_token"})"},
           {"nested@x.test",
            R"({"user":{"id":7,"credentials":[{"Authorization":"Bearer T-nested"}]}})"},
           {"bare@x.test", R"("T-bare")"},
       }) {
    // Parsing without exceptions turns an "ERR ..." reply into a discarded value, so a failed
    // login becomes a mismatch instead of a thrown exception.
    auto got = json::parse(Login(c.email, "pw"), nullptr, false);
    EXPECT_EQ(got, json::parse(c.payload)) << c.email;
  }
  // The client's error text carries the method, path, HTTP status and the panel's message.
  EXPECT_EQ(Login("token@x.test", "wrong"),
            "ERR POST /api/v1/passport/auth/login failed: HTTP 422: 邮箱或密码错误");
}

TEST_F(PanelDoubleTest, SubscriptionLinkAndPlans) {
  auto ctx = base::Context::Background();
  std::string payload;
  auto st = client_->GetJSON(ctx, "/api/v1/user/getSubscribe", &payload);
  // Without a token the panel refuses with 403, which the client reports through APIError.
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().As<APIError>()->StatusCode, 403);

  client_->SetToken("Bearer T-token");
  ASSERT_TRUE(client_->GetJSON(ctx, "/api/v1/user/getSubscribe", &payload).ok());
  auto doc = api::json::Parse(payload);
  ASSERT_TRUE(doc.ok());
  const api::json::Value* link = doc->root().Find("subscribe_url");
  ASSERT_NE(link, nullptr);
  // The subscribe_url points back into the panel, and GetRawURL returns its body unparsed: the
  // content lines, each ending in a newline.
  auto content = client_->GetRawURL(ctx, link->str());
  ASSERT_TRUE(content.ok()) << content.error().text();
  EXPECT_EQ(*content, "trojan://pw@127.0.0.1:1#a\nvless://id@127.0.0.1:2#b\n");

  ASSERT_TRUE(client_->GetJSON(ctx, "/api/v1/user/plan/fetch", &payload).ok());
  // Only the prefix is checked: it shows the "data.plans" wrapping and that plan 2 stays first.
  EXPECT_TRUE(payload.starts_with(R"({"data":{"plans":[{"id":2)")) << payload;
  client_->SetToken("");
  ASSERT_TRUE(client_->GetJSON(ctx, "/api/v1/guest/plan/fetch", &payload).ok());
  // The keys come out alphabetically because the scenario was built with nlohmann::json, which
  // sorts object keys.
  EXPECT_EQ(payload, R"({"id":2,"month_price":1500,"name":"B"})");
}

// The real panels' answers are PHP's json_encode: the client must read these bytes.
TEST(PanelDoubleScenario, WritesJSONAsPHPDoes) {
  // ordered_json fixes the key order. The double 0.57 * 100 is really 56.99999999999999, and the
  // expected output keeps those digits. 1500.0 is written without a fraction.
  nlohmann::ordered_json v = {{"url", "https://a/s/t"},
                              {"name", "日本 😀"},
                              {"price", 0.57 * 100},
                              {"whole", 1500.0},
                              {"n", 3},
                              {"none", nullptr},
                              {"list", nlohmann::ordered_json::array()},
                              {"ctl", "a\"b\\\n\x01"}};
  EXPECT_EQ(
      paneldouble::PhpJSON(v),
      R"({"url":"https:\/\/a\/s\/t","name":"\u65e5\u672c \ud83d\ude00","price":56.99999999999999,"whole":1500,)"
      R"("n":3,"none":null,"list":[],"ctl":"a\"b\\\n\u0001"})");
  // With both flags set, the output is indented by four spaces and '/' is left unescaped, but
  // non-ASCII text is still escaped.
  EXPECT_EQ(
      paneldouble::PhpJSON(nlohmann::ordered_json{{"message", "未登录/x"}, {"o", {{"a", 1}}}}, true,
                           true),
      "{\n    \"message\": \"\\u672a\\u767b\\u5f55/x\",\n    \"o\": {\n        \"a\": 1\n    }\n}");
  // The escaped output parses back to the original strings.
  auto back = json::parse(paneldouble::PhpJSON(v));
  EXPECT_EQ(back["name"], "日本 😀");
  EXPECT_EQ(back["url"], "https://a/s/t");
}

// The content as each panel serves it: Base64 of CRLF-ended lines; Xboard adds the traffic
// header and refuses a user who may not use it with 403, V2Board answers such a user empty.
TEST(PanelDoubleScenario, RealPanelContent) {
  for (const char* panelName : {"xboard", "v2board"}) {
    SCOPED_TRACE(panelName);
    const bool xboard = std::string(panelName) == "xboard";
    json users = json::array();
    // The user with transfer_enable 3 may use the service and the one with 0 may not.
    for (int64_t transfer : {3, 0}) {
      users.push_back(
          {{"email", "u" + std::to_string(transfer) + "@x.test"},
           {"password", "pw"},
           {"token", "tok" + std::to_string(transfer)},
           {"subscription",
            {{"u", 1}, {"d", 2}, {"transfer_enable", transfer}, {"expired_at", nullptr}}},
           {"content", {"trojan://a@h:1#x", "ss://b@h:2#y"}}});
    }
    auto panel = paneldouble::PanelDouble::New(json{{"panel", panelName}, {"users", users}}.dump());
    ASSERT_TRUE(panel.ok()) << panel.error().text();
    ASSERT_TRUE((*panel)->Start().ok());
    // A bare httplib client exposes the status, headers and body directly.
    httplib::Client http("127.0.0.1", (*panel)->port());
    const std::string path = xboard ? "/s/" : "/api/v1/client/subscribe?token=";
    auto ok = http.Get(path + "tok3");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    // "trojan://a@h:1#x\r\nss://b@h:2#y\r\n" as `base64 -w 0` writes it.
    EXPECT_EQ(ok->body, "dHJvamFuOi8vYUBoOjEjeA0Kc3M6Ly9iQGg6MiN5DQo=");
    // The header is built from u, d and transfer_enable, with an empty expire value because
    // expired_at is null. When the header is absent, get_header_value returns "".
    EXPECT_EQ(ok->get_header_value("subscription-userinfo"),
              xboard ? "upload=1; download=2; total=3; expire=" : "");
    auto refused = http.Get(path + "tok0");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, xboard ? 403 : 200);
    EXPECT_EQ(refused->body, "");
    auto unknown = http.Get(path + "nobody");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 403);
    // An unknown token is refused with 403 by both panels, with a compact four-member body on
    // Xboard and an indented one on V2Board.
    EXPECT_EQ(unknown->body,
              xboard ? R"({"status":"fail","message":"token is error","data":null,"error":null})"
                     : "{\n    \"message\": \"token is error\"\n}");
  }
}

TEST(PanelDoubleScenario, RefusesBadScenarios) {
  struct Case {
    std::string scenario, error;
  };
  // Each message names where the problem is, and a misspelled member such as "stauts" is rejected
  // as unknown rather than ignored.
  for (const Case& c : std::vector<Case>{
           {"[", "scenario is not valid JSON"},
           {R"({"user":[]})", "scenario: unknown member \"user\""},
           {R"({"users":[{"email":"a"}]})", "users[0]: \"email\" and \"password\" must be strings"},
           {R"({"users":[{"email":"a","password":"b","loginShape":"jwt"}]})",
            "users[0]: unknown \"loginShape\""},
           {R"({"faults":{"/x":{"stauts":500}}})", "faults[\"/x\"]: unknown member \"stauts\""},
           {R"({"panel":"sspanel"})", "scenario: \"panel\" must be \"xboard\" or \"v2board\""},
           {R"({"panel":"v2board","php":5})", "scenario: \"php\" must be 7 or 8"},
           {R"({"users":[{"email":"a","password":"b","banned":"yes"}]})",
            "users: \"banned\" must be true or false"},
       }) {
    auto panel = paneldouble::PanelDouble::New(c.scenario);
    ASSERT_FALSE(panel.ok()) << c.scenario;
    EXPECT_EQ(panel.error().text(), c.error);
  }
}

// Runs the binary as a child process, waits for it to publish its port, makes one request, and
// requires a clean exit after SIGTERM.
TEST_F(PanelDoubleTest, CommandLineWritesItsPortAndStopsOnSignal) {
  auto scenario = root() / "scenario.json";
  auto port_file = root() / "port";
  testing::WriteFile(scenario, R"({"faults":{"/ping":{"json":{"data":"pong"}}}})");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(PANEL_DOUBLE_BIN, "panel-double", "--scenario", scenario.c_str(), "--port-file",
          port_file.c_str(), nullptr);
    // This is reached only if execl fails. _exit keeps the child from running the test process's
    // cleanup.
    _exit(127);
  }
  std::string port;
  // Polls every 10 ms, up to 500 times, for about 5 seconds in all. The file may exist but still
  // be empty, so the loop continues until some text is read.
  for (int i = 0; i < 500 && port.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (std::filesystem::exists(port_file)) port = testing::ReadFile(port_file);
  }
  ASSERT_FALSE(port.empty());
  // Only the first line of the port file is used.
  auto client = NewClient("http://127.0.0.1:" + std::string(port.substr(0, port.find('\n'))));
  std::string payload;
  // The path has no leading slash, yet the request still reaches the "/ping" entry configured in
  // the scenario.
  auto st = client->GetJSON(base::Context::Background(), "ping", &payload);
  EXPECT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(payload, R"("pong")");
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The child must exit normally with status 0, not be killed by the signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace zantrivola::api
