// The panel client against the panel double over real loopback sockets, HTTP and HTTPS.
#include "api/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "api/http.h"
#include "panel_double.h"
#include "support/sandbox.h"
#include "support/test_ca.h"

namespace zantrivola::api {
namespace {

using nlohmann::json;
using paneldouble::PanelDouble;
using Clock = std::chrono::steady_clock;

// Builds a panel double from a JSON scenario, starts it with the given listen options and hands
// ownership to the caller. EXPECT is used instead of ASSERT because gtest's ASSERT macros can only
// return from functions that return void.
std::unique_ptr<PanelDouble> StartDouble(const json& scenario,
                                         const paneldouble::ListenOptions& opts = {}) {
  auto panel = PanelDouble::New(scenario.dump());
  EXPECT_TRUE(panel.ok()) << panel.error().text();
  auto st = (*panel)->Start(opts);
  EXPECT_TRUE(st.ok()) << st.error().text();
  return std::move(panel).value();
}

class ClientTest : public testing::SandboxTest {
 protected:
  void SetUp() override {
    // The sandbox fixture's own setup runs before the proxy variables are cleared.
    SandboxTest::SetUp();
    // Loopback only: no proxy from the machine's environment may sit in between.
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"})
      ::unsetenv(v);
  }
};

// One answer of the panel and what the client must make of it.
struct EnvelopeCase {
  // The name also serves as the path segment: the fault is keyed "/c/<name>", and the expected
  // error texts repeat that path.
  const char* name;
  int status;
  std::string body;
  // When a case has an API status, this is compared whole. Otherwise only its start is checked,
  // because the JSON reader supplies the rest.
  std::string want_error;    // exact error text; empty: success
  std::string want_payload;  // checked on success
  // The default of -1 selects the prefix-only check for plain decoding errors.
  int want_api_status = -1;  // APIError status when an APIError is expected
};

// Transfers given one connection cache reuse the panel's open connection; without one, each
// transfer opens its own.
TEST_F(ClientTest, OneCacheReusesThePanelsConnection) {
  // Every request to /c/ok gets status 200 and the body {"data":1}, so each transfer is answered.
  auto panel = StartDouble({{"faults", {{"/c/ok", {{"status", 200}, {"body", R"({"data":1})"}}}}}});
  HttpRequest req;
  req.method = "GET";
  req.url = panel->base_url() + "/c/ok";
  req.max_body_bytes = 1024;
  for (bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "one cache" : "no cache");
    HttpSettings settings;
    // The three Performs share one cache. In the uncached run, settings.connections is left unset.
    if (cached) settings.connections = std::make_shared<ConnectionCache>();
    std::vector<long> opened;
    for (int i = 0; i < 3; ++i) {
      HttpOutcome out = Perform(base::Context::Background(), settings, req);
      ASSERT_TRUE(out.answered) << out.failure.message;
      EXPECT_EQ(out.response.status, 200);
      // new_connections counts the connections opened by that one transfer. With the cache the
      // pattern is 1,0,0: the first transfer opens one and the next two reuse it. Without the
      // cache each transfer opens its own, giving 1,1,1.
      opened.push_back(out.response.new_connections);
    }
    const std::vector<long> want = cached ? std::vector<long>{1, 0, 0} : std::vector<long>{1, 1, 1};
    EXPECT_EQ(opened, want);
  }
}

TEST_F(ClientTest, EnvelopeRules) {
  // The odd spacing and a number too large for 64 bits make the data-raw-bytes case show that the
  // payload is the body's own bytes, not a re-serialized value.
  const std::string obj = R"({"a": 1 , "b":[1, 2] ,"n":12345678901234567890123})";
  // The table covers these rules: status 0, 1, 200, true or "  OK " means success. Status "fail",
  // false or 2 means failure. A status object is ignored, so the whole body becomes the payload.
  // "code" and "message"/"data" follow similar rules, and non-object or malformed bodies fail to
  // decode.
  const std::vector<EnvelopeCase> cases = {
      {"blank-200", 200, " \n", "decode response body: unexpected end of JSON input", ""},
      {"blank-500", 500, "  ", "GET /c/blank-500 failed: HTTP 500: ", "", 500},
      {"empty-500", 500, "", "GET /c/empty-500 failed: HTTP 500: request failed", "", 500},
      {"status-fail", 200, R"({"status":"fail","message":"bad things"})",
       "GET /c/status-fail failed: HTTP 200: bad things", "", 200},
      {"status-0", 200, R"({"status":0,"data":{"x":1}})", "", R"({"x":1})"},
      {"status-1", 200, R"({"status":1,"data":{"x":1}})", "", R"({"x":1})"},
      {"status-200", 200, R"({"status":200,"data":{"x":1}})", "", R"({"x":1})"},
      {"status-true", 200, R"({"status":true,"data":{"x":1}})", "", R"({"x":1})"},
      {"status-ok-spaces", 200, R"({"status":"  OK ","data":{"x":1}})", "", R"({"x":1})"},
      {"status-false", 200, R"({"status":false})",
       "GET /c/status-false failed: HTTP 200: "
       R"({"status":false})",
       "", 200},
      {"status-2", 200, R"({"status":2,"message":"m"})", "GET /c/status-2 failed: HTTP 200: m", "",
       200},
      {"status-object", 200, R"({"status":{"x":1},"message":"m"})", "",
       R"({"status":{"x":1},"message":"m"})"},
      {"status-null-code-422", 200, R"({"status":null,"code":422,"message":"m"})",
       "GET /c/status-null-code-422 failed: HTTP 200: m", "", 200},
      {"code-1", 200, R"({"code":1,"data":[1]})", "", "[1]"},
      {"code-string-0", 200, R"({"code":"0","data":[1]})", "", "[1]"},
      {"code-422", 200, R"({"code":422,"message":"m"})", "GET /c/code-422 failed: HTTP 200: m", "",
       200},
      {"code-string-true", 200, R"({"code":"true","message":"m"})",
       "GET /c/code-string-true failed: HTTP 200: m", "", 200},
      {"code-false", 200, R"({"code":false,"data":[1]})", "", "[1]"},
      {"message-data-false", 200, R"({"message":"nope","data":false})",
       "GET /c/message-data-false failed: HTTP 200: nope", "", 200},
      {"message-data-null", 200, R"({"message":"nope","data":null})",
       "GET /c/message-data-null failed: HTTP 200: nope", "", 200},
      {"message-data-FALSE", 200, R"({"message":"nope","data":" FALSE "})",
       "GET /c/message-data-FALSE failed: HTTP 200: nope", "", 200},
      {"message-no-data", 200, R"({"message":"hello"})", "", R"({"message":"hello"})"},
      {"data-raw-bytes", 200, R"({"data": )" + obj + R"( })", "", obj},
      {"data-null-payload-is-body", 200, R"({"status":"success","data":null})", "",
       R"({"status":"success","data":null})"},
      {"body-null", 200, "null", "", "null"},
      {"error-string-401", 401, R"({"error":"denied"})",
       R"(GET /c/error-string-401 failed: HTTP 401: "denied")", "", 401},
      {"errors-object-422", 422, R"({"errors":{"email":["bad"]}})",
       R"(GET /c/errors-object-422 failed: HTTP 422: {"email":["bad"]})", "", 422},
      // Laravel 8 (V2Board) names only the failure; the first reason in "errors" is shown.
      {"laravel8-422", 422,
       R"({"message":"The given data was invalid.","errors":{"password":["\u5bc6\u7801\u5fc5\u987b\u5927\u4e8e 8 \u4e2a\u5b57\u7b26"]}})",
       "GET /c/laravel8-422 failed: HTTP 422: 密码必须大于 8 个字符", "", 422},
      {"laravel8-422-no-reason", 422,
       R"({"message":"The given data was invalid.","errors":{"email":[]}})",
       "GET /c/laravel8-422-no-reason failed: HTTP 422: The given data was invalid.", "", 422},
      {"laravel-pretty-403", 403,
       "{\n    \"message\": \"\\u672a\\u767b\\u5f55\\u6216\\u767b\\u9646\\u5df2\\u8fc7\\u671f\"\n}",
       "GET /c/laravel-pretty-403 failed: HTTP 403: 未登录或登陆已过期", "", 403},
      {"error-null-falls-to-data", 500, R"({"error":null,"data":"x"})",
       R"(GET /c/error-null-falls-to-data failed: HTTP 500: "x")", "", 500},
      {"redacted-message", 400, R"({"message":"bad token=abc123 for vless://u@h:1"})",
       "GET /c/redacted-message failed: HTTP 400: bad token=[redacted] for [redacted-node-link]",
       "", 400},
      {"html-502", 502, "<html><body>Bad Gateway</body></html>", "decode response body: ", ""},
      {"message-number", 200, R"({"message":42})", "decode response body: ", ""},
      {"json-list", 200, "[1,2]", "decode response body: ", ""},
      {"json-string", 200, R"("token")", "decode response body: ", ""},
      {"trailing-garbage", 200, R"({"data":1} x)", "decode response body: ", ""},
  };
  // Each case gets its own fault under "/c/" + name, so a single double serves the whole table.
  json faults = json::object();
  for (const auto& c : cases)
    faults[std::string("/c/") + c.name] = {{"status", c.status}, {"body", c.body}};
  auto panel = StartDouble({{"faults", faults}});
  auto client = NewClient(panel->base_url());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string payload;
    // The path is given without a leading slash, yet the expected errors show "/c/...". The client
    // supplies the slash.
    auto st = client->GetJSON(base::Context::Background(), std::string("c/") + c.name, &payload);
    if (c.want_error.empty()) {
      ASSERT_TRUE(st.ok()) << st.error().text();
      EXPECT_EQ(payload, c.want_payload);
      continue;
    }
    ASSERT_FALSE(st.ok());
    // This is null unless the error carries an APIError.
    const APIError* api = st.error().As<APIError>();
    // Cases that expect an APIError must match the exact text, the HTTP status and the method.
    if (c.want_api_status >= 0) {
      EXPECT_EQ(st.error().text(), c.want_error);
      ASSERT_NE(api, nullptr);
      EXPECT_EQ(api->StatusCode, c.want_api_status);
      EXPECT_EQ(api->Method, "GET");
    } else {
      // Plain decoding errors: the fixed prefix and a cause from the JSON reader.
      EXPECT_EQ(api, nullptr) << st.error().text();
      EXPECT_TRUE(st.error().text().starts_with(c.want_error)) << st.error().text();
      // A prefix ending in ": " must be followed by a cause, so the text has to be longer than the
      // prefix.
      if (c.want_error.ends_with(": ")) {
        EXPECT_GT(st.error().text().size(), c.want_error.size()) << "no cause";
      }
    }
  }
}

TEST_F(ClientTest, RequestShapeAndBearerToken) {
  // Every request to /x gets a success envelope, so each call below succeeds and only the recorded
  // request is checked.
  auto panel = StartDouble({{"faults", {{"/x", {{"json", {{"status", "success"}}}}}}}});
  auto client = NewClient(panel->base_url());

  struct TokenCase {
    std::string stored, header;
  };
  // Each stored token maps to a header. Whitespace is trimmed, a lower-case scheme becomes
  // "Bearer", and a doubled "Bearer bearer" collapses to one. "BEARER" is not treated as the
  // scheme and is prefixed again. A blank token sends no header.
  const std::vector<TokenCase> tokens = {
      {"", ""},
      {"  Bearer abc.def  ", "Bearer abc.def"},
      {"bearer abc", "Bearer abc"},
      {"Bearer bearer abc", "Bearer abc"},
      {"BEARER abc", "Bearer BEARER abc"},
      {" \t ", ""},
  };
  for (const auto& t : tokens) {
    client->SetToken(t.stored);
    // The path "///x" arrives as "/x", as checked on the next line.
    ASSERT_TRUE(client->GetJSON(base::Context::Background(), "///x", nullptr).ok());
    auto rec = panel->Requests().back();
    EXPECT_EQ(rec.path, "/x");
    EXPECT_EQ(rec.authorization, t.header) << "stored: [" << t.stored << "]";
    EXPECT_EQ(rec.accept, "application/json");
    // A GET carries neither a content type nor a body.
    EXPECT_EQ(rec.content_type, "");
    EXPECT_EQ(rec.body, "");
  }

  // A credential set as the panel handed it out goes word for word (V2Board reads its JWT
  // verbatim; Xboard's auth data already says "Bearer ").
  for (const TokenCase& t : std::vector<TokenCase>{{" eyJ0.eyJp.c2ln ", "eyJ0.eyJp.c2ln"},
                                                   {"Bearer x|y", "Bearer x|y"},
                                                   {"bearer abc", "bearer abc"},
                                                   {"  ", ""}}) {
    // SetAuthorization only trims the value. It neither adds nor normalizes a scheme, and a blank
    // value sends no header.
    client->SetAuthorization(t.stored);
    ASSERT_TRUE(client->GetJSON(base::Context::Background(), "x", nullptr).ok());
    EXPECT_EQ(panel->Requests().back().authorization, t.header) << "stored: [" << t.stored << "]";
  }
  // A later SetToken replaces the verbatim credential, and the "Bearer " prefix returns.
  client->SetToken("after");
  ASSERT_TRUE(client->GetJSON(base::Context::Background(), "x", nullptr).ok());
  EXPECT_EQ(panel->Requests().back().authorization, "Bearer after");

  // OrderedJSON keeps insertion order, so the sent body can be compared byte for byte.
  base::OrderedJSON body = {{"email", "a@b.c"}, {"password", "p w"}};
  ASSERT_TRUE(client->PostJSON(base::Context::Background(), "x", body, nullptr).ok());
  auto rec = panel->Requests().back();
  EXPECT_EQ(rec.method, "POST");
  EXPECT_EQ(rec.content_type, "application/json");
  EXPECT_EQ(rec.body, R"({"email":"a@b.c","password":"p w"})");

  // The bytes 0xff 0xfe are not valid UTF-8. The request therefore fails while its body is being
  // encoded.
  base::OrderedJSON bad = {{"password", std::string("\xff\xfe")}};
  auto st = client->PostJSON(base::Context::Background(), "x", bad, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().text().starts_with("encode request body: ")) << st.error().text();

  // A client with an empty base URL fails with fixed text and makes no call.
  auto empty = NewClient("");
  st = empty->GetJSON(base::Context::Background(), "x", nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "api base url is empty");
}

TEST_F(ClientTest, TransportFailuresEndWithinTheDeadline) {
  // /hang never answers, so in each case below the call ends only through its deadline,
  // cancellation, time-out or a refused connection.
  auto panel = StartDouble({{"faults", {{"/hang", {{"hang", true}}}}}});
  auto client = NewClient(panel->base_url());

  // The context's deadline.
  auto start = Clock::now();
  // The 300 ms context deadline yields an APIError with status 0 and the kind kDeadlineExceeded.
  // The 2 s bound leaves room for a slow machine.
  auto st = client->GetJSON(base::Context::Background().WithTimeout(std::chrono::milliseconds(300)),
                            "hang", nullptr);
  auto took = Clock::now() - start;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "GET /hang failed: network error: context deadline exceeded");
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kDeadlineExceeded));
  ASSERT_NE(st.error().As<APIError>(), nullptr);
  EXPECT_EQ(st.error().As<APIError>()->StatusCode, 0);
  EXPECT_LT(took, std::chrono::seconds(2));

  // Cancellation from another thread.
  auto ctx = base::Context::Background().WithCancel();
  // The context is cancelled after 200 ms from another thread. That thread is joined before the
  // checks, so ctx outlives it.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.Cancel();
  });
  start = Clock::now();
  st = client->GetJSON(ctx, "hang", nullptr);
  took = Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kCanceled)) << st.error().text();
  EXPECT_LT(took, std::chrono::seconds(2));

  // The transport's own overall time-out.
  auto quick =
      NewClient(panel->base_url(), ClientOptions{.timeout = std::chrono::milliseconds(300)});
  // The client's own 300 ms timeout is reported as kTimeout, a different kind from the context
  // deadline above.
  st = quick->GetJSON(base::Context::Background(), "hang", nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kTimeout)) << st.error().text();
  EXPECT_TRUE(st.error().text().starts_with("GET /hang failed: network error: "))
      << st.error().text();

  // Nobody listening.
  int dead_port = panel->port();
  panel->Stop();
  auto gone = NewClient("http://127.0.0.1:" + std::to_string(dead_port));
  // The query's token must not leak into the error. Only the path /s/x appears in the message.
  auto raw = gone->GetRawURL(base::Context::Background(),
                             "http://127.0.0.1:" + std::to_string(dead_port) + "/s/x?token=secret");
  ASSERT_FALSE(raw.ok());
  EXPECT_TRUE(raw.error().text().starts_with("GET /s/x failed: network error: "))
      << raw.error().text();
  EXPECT_EQ(raw.error().text().find("secret"), std::string::npos);
}

TEST_F(ClientTest, HostileBodiesAreBoundedAndRefused) {
  // The body has 100000 nested arrays, far past the 128-level limit named in the expected error.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The literal is 9 characters before the x's and 2 after, so the body is (1<<20)-9 bytes long.
  // The payload is the quoted string: (1<<20)-20 x's plus 2 quotes, which is (1<<20)-18, as
  // checked at 1021.
  const std::string big_data = R"({"data":")" + std::string((1 << 20) - 20, 'x') + R"("})";
  // The body stays under the response cap, so near-limit must succeed rather than be cut.
  ASSERT_LT(big_data.size(), kMaxResponseBytes);
  // five-mib is oversized, million repeats one key a million times and deep is too deeply nested.
  // deep-ok nests 100 levels, which is within the limit.
  auto panel = StartDouble(
      {{"faults",
        {{"/five-mib", {{"bodyBytes", 5 << 20}}},
         {"/million",
          {{"repeat",
            {{"prefix", "{"}, {"item", "\"k\":1,"}, {"count", 1000000}, {"suffix", "\"k\":1}"}}}}},
         {"/deep", {{"body", deep}}},
         {"/deep-ok",
          {{"body", "{\"data\":" + std::string(100, '[') + std::string(100, ']') + "}"}}},
         // {"message":"\xff\xfe"}
         {"/utf8", {{"bodyBase64", "eyJtZXNzYWdlIjoi//4ifQ=="}}},
         {"/near-limit", {{"body", big_data}}},
         {"/sub5",
          {{"bodyBytes", 5 << 20},
           {"body", "trojan://p@h:1#n\n"},
           {"contentType", "text/plain"}}}}}});
  auto client = NewClient(panel->base_url());
  auto ctx = base::Context::Background();

  struct Case {
    const char* path;
    std::string want_prefix;
  };
  // Each of the four hostile bodies must be refused with the decoding prefix rather than crash or
  // hang the client.
  for (const Case& c :
       std::vector<Case>{{"five-mib", "decode response body: "},
                         {"million", "decode response body: "},
                         {"deep", "decode response body: JSON nesting deeper than 128 levels"},
                         {"utf8", "decode response body: invalid UTF-8 in JSON text"}}) {
    SCOPED_TRACE(c.path);
    std::string payload;
    auto st = client->GetJSON(ctx, c.path, &payload);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().text().starts_with(c.want_prefix)) << st.error().text();
  }
  std::string payload;
  ASSERT_TRUE(client->GetJSON(ctx, "deep-ok", &payload).ok());
  // 200 is the 100 '[' plus the 100 ']' of the nested data.
  EXPECT_EQ(payload.size(), 200u);
  auto st = client->GetJSON(ctx, "near-limit", &payload);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(payload.size(), (1u << 20) - 18);

  // A raw fetch of a 5 MiB text body is cut to kMaxSubscriptionBytes instead of being refused. The
  // start shows two copies of the line, so the double repeats the body to fill the size.
  auto content = client->GetRawURL(ctx, panel->base_url() + "/sub5");
  ASSERT_TRUE(content.ok()) << content.error().text();
  EXPECT_EQ(content->size(), kMaxSubscriptionBytes);
  EXPECT_TRUE(content->starts_with("trojan://p@h:1#n\ntrojan://"));
}

TEST_F(ClientTest, GetRawURL) {
  // One user with a subscribe token, whose content the double serves base64-encoded.
  json scenario = {{"users",
                    {{{"email", "a@b.c"},
                      {"password", "pw"},
                      {"token", "tok"},
                      {"subscribeToken", "s3cr3t"},
                      {"content", {"trojan://pw@127.0.0.1:443#a"}},
                      {"contentEncoding", "base64"}}}},
                   {"faults",
                    {{"/gone", {{"status", 404}, {"body", " not here: token=s3cr3t "}}},
                     {"/s/0123456789abcdef0123456789abcdef",
                      {{"status", 404}, {"body", "not here /s/0123456789abcdef0123456789abcdef"}}},
                     {"/sub/AbCdEfGh/info", {{"status", 404}, {"body", "not found"}}}}}};
  auto panel = StartDouble(scenario);
  auto client = NewClient(panel->base_url());
  client->SetToken("tok");
  auto ctx = base::Context::Background();

  std::string link = panel->base_url() + "/api/v1/client/subscribe?token=s3cr3t";
  // The link carries its credential in its query, so no Authorization header is sent even though
  // SetToken("tok") was called.
  auto content = client->GetRawURL(ctx, link);
  ASSERT_TRUE(content.ok()) << content.error().text();
  // The content is expected exactly as the double sent it, still encoded. GetRawURL does not
  // decode it.
  EXPECT_EQ(*content, "dHJvamFuOi8vcHdAMTI3LjAuMC4xOjQ0MyNhCg==");
  auto rec = panel->Requests().back();
  EXPECT_EQ(rec.authorization, "") << "the link carries its own credential";
  // Raw fetches ask for text or bytes rather than JSON.
  EXPECT_EQ(rec.accept, "text/plain, application/octet-stream, */*");
  EXPECT_EQ(rec.query, "token=s3cr3t");

  // An upper-case "HTTP" scheme is also accepted.
  std::string upper = "HTTP" + link.substr(4);
  EXPECT_TRUE(client->GetRawURL(ctx, upper).ok());

  struct Case {
    std::string url, want;
  };
  // Schemes other than http and https, and URLs without a scheme, are rejected. In 404 errors the
  // token is redacted from the query, the body and both path forms.
  for (const Case& c : std::vector<Case>{
           {"ftp://127.0.0.1/sub", "unsupported subscription url scheme"},
           {"file:///etc/passwd", "unsupported subscription url scheme"},
           {"127.0.0.1/sub", "unsupported subscription url scheme"},
           {panel->base_url() + "/gone?token=s3cr3t",
            "GET /gone failed: HTTP 404: not here: token=[redacted]"},
           // Xboard's link carries the credential in its path; so may an error page echoing it.
           {panel->base_url() + "/s/0123456789abcdef0123456789abcdef",
            "GET /s/[redacted] failed: HTTP 404: not here /s/[redacted]"},
           {panel->base_url() + "/sub/AbCdEfGh/info",
            "GET /sub/[redacted]/info failed: HTTP 404: not found"},
       }) {
    auto r = client->GetRawURL(ctx, c.url);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().text(), c.want);
  }
  // An unclosed IPv6 bracket fails while the URL is parsed, before any request is made.
  auto bad = client->GetRawURL(ctx, "http://[::1/sub?token=s3cr3t");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().text().starts_with("parse subscription url: ")) << bad.error().text();
}

TEST_F(ClientTest, RedirectsAreFollowedAndDropTheTokenAcrossHosts) {
  // A second double on another port acts as a different origin for the cross-host redirect.
  auto other =
      StartDouble({{"faults", {{"/landing", {{"json", {{"data", {{"where", "other"}}}}}}}}}});
  auto panel = StartDouble(
      {{"faults",
        {{"/same", {{"status", 302}, {"headers", {{"Location", "/here"}}}}},
         {"/here", {{"json", {{"data", {{"where", "here"}}}}}}},
         {"/away", {{"status", 301}, {"headers", {{"Location", other->base_url() + "/landing"}}}}},
         {"/loop", {{"status", 302}, {"headers", {{"Location", "/loop"}}}}}}}});
  auto client = NewClient(panel->base_url());
  client->SetToken("tok");
  auto ctx = base::Context::Background();

  std::string payload;
  // A same-origin 302 is followed, and the bearer token still goes with the request.
  ASSERT_TRUE(client->GetJSON(ctx, "same", &payload).ok());
  EXPECT_EQ(payload, R"({"where":"here"})");
  EXPECT_EQ(panel->Requests().back().authorization, "Bearer tok");

  ASSERT_TRUE(client->GetJSON(ctx, "away", &payload).ok());
  EXPECT_EQ(payload, R"({"where":"other"})");
  // 127.0.0.1 on another port is another origin: the token must not follow.
  EXPECT_EQ(other->Requests().back().authorization, "");

  // /loop redirects to itself. The client gives up with a network error instead of following it
  // forever.
  auto st = client->GetJSON(ctx, "loop", &payload);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().text().starts_with("GET /loop failed: network error: "))
      << st.error().text();
}

TEST_F(ClientTest, HTTPSNeedsATrustedCertificate) {
  // Two separate PKIs are made: the panel's own, and a rogue CA that did not sign the panel's
  // certificate.
  auto pki = testing::MakeTestPKI(root() / "pki", "panel");
  auto rogue = testing::MakeTestPKI(root() / "pki", "rogue");
  // Giving a certificate and key makes the double serve HTTPS, as the base-URL check confirms.
  auto panel =
      StartDouble({{"faults", {{"/ok", {{"json", {{"data", {{"tls", true}}}}}}}}}},
                  {.cert_file = pki.server_cert.string(), .key_file = pki.server_key.string()});
  ASSERT_TRUE(panel->base_url().starts_with("https://127.0.0.1:"));
  auto ctx = base::Context::Background();
  std::string payload;

  // Adding the panel's CA lets both JSON and raw fetches verify the server.
  auto trusted = NewClient(panel->base_url(), ClientOptions{.extra_ca_file = pki.ca_cert.string()});
  auto st = trusted->GetJSON(ctx, "ok", &payload);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(payload, R"({"tls":true})");
  EXPECT_TRUE(trusted->GetRawURL(ctx, panel->base_url() + "/ok").ok());

  // Three clients must each fail with a network error: one using default trust, one trusting the
  // rogue CA and one given a CA file that does not exist.
  for (const auto& client :
       {NewClient(panel->base_url()),
        NewClient(panel->base_url(), ClientOptions{.extra_ca_file = rogue.ca_cert.string()}),
        NewClient(panel->base_url(),
                  ClientOptions{.extra_ca_file = (root() / "missing.pem").string()})}) {
    st = client->GetJSON(ctx, "ok", &payload);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().text().starts_with("GET /ok failed: network error: "))
        << st.error().text();
  }
  // The name must match too: "localhost" is in the certificate, another name is not.
  std::string wrong_name = "https://127.0.0.2:" + std::to_string(panel->port());
  auto wrong = NewClient(wrong_name, ClientOptions{.extra_ca_file = pki.ca_cert.string()});
  EXPECT_FALSE(wrong->GetJSON(ctx, "ok", &payload).ok());
}

TEST_F(ClientTest, TokenIsReadWholeUnderConcurrentUse) {
  auto panel = StartDouble({{"faults", {{"/x", {{"json", {{"status", "success"}}}}}}}});
  auto client = NewClient(panel->base_url());
  const std::vector<std::string> stored = {"Bearer " + std::string(200, 'a'),
                                           " " + std::string(300, 'b') + " ",
                                           "bearer " + std::string(100, 'c')};
  // These are the headers the three stored tokens normalize to. Any other value would mean a token
  // was read while being replaced.
  std::set<std::string> allowed = {"Bearer " + std::string(200, 'a'),
                                   "Bearer " + std::string(300, 'b'),
                                   "Bearer " + std::string(100, 'c')};
  client->SetToken(stored[0]);
  std::atomic<bool> done = false;
  // The setter keeps rotating tokens until every caller has finished.
  std::thread setter([&] {
    for (size_t i = 0; !done; ++i) client->SetToken(stored[i % stored.size()]);
  });
  std::vector<std::thread> callers;
  std::atomic<int> failures = 0;
  // 4 threads times 25 calls gives the 100 requests checked at 1172.
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (!client->GetJSON(base::Context::Background(), "x", nullptr).ok()) ++failures;
      }
    });
  }
  for (auto& c : callers) c.join();
  done = true;
  setter.join();
  EXPECT_EQ(failures, 0);
  auto requests = panel->Requests();
  ASSERT_EQ(requests.size(), 100u);
  // Only the first 20 characters are printed, which keeps a failure message short.
  for (const auto& r : requests)
    EXPECT_TRUE(allowed.count(r.authorization)) << r.authorization.substr(0, 20);
}

}  // namespace
}  // namespace zantrivola::api
