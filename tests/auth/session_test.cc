// Sign-in against the HTTPS panel double and the session file, with credentials kept in the
// file (no secret store): the form used where no keyring answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "auth/https_panel.h"
#include "api/json_view.h"
#include "auth/service.h"
#include "base/text.h"

namespace zantrivola::auth {
namespace {

using testing::ReadFile;
using testing::WriteFile;

const base::Context kCtx = base::Context::Background();

// Each test gets a fresh panel double and client from HttpsPanelTest, and the service keeps
// credentials in auth.json because it is built with no secret store.
class SessionTest : public testing::HttpsPanelTest {
 protected:
  // faults_ is spliced in after the users array, so a non-empty value must begin with a comma; an
  // empty one leaves only the users.
  std::string Scenario() const override {
    return R"({"users": [
      {"email": "a@example.com", "password": "pw-a", "token": "tok-a"},
      {"email": "b@example.com", "password": " ", "token": "tok-b", "loginShape": "nested"},
      {"email": "c@example.com", "password": "pw-c", "token": "tok-c", "loginShape": "access_token"},
      {"email": "d@example.com", "password": "pw-d", "token": "tok-d", "loginShape": "bare"}])" +
           faults_ + "}";
  }
  std::string faults_;

  std::filesystem::path file() const { return config_home() / "zantrivola" / "auth.json"; }
  // A new service on each call, all sharing client_, so arming or clearing its token is visible
  // across services.
  std::unique_ptr<Service> NewSvc() {
    return NewServiceWithSecretStore("zantrivola", client_, nullptr);
  }
};

TEST_F(SessionTest, StoresEveryAnswerShapeAndArmsTheClient) {
  struct Case {
    const char* email;  // as typed
    const char* password;
    const char* token;
    const char* authData;
    const char* bearer;
  };
  // The typed e-mail is trimmed, and a password of one space still counts as given. Where only one
  // credential comes back, both fields repeat it, and the bearer drops any "Bearer " prefix.
  const Case cases[] = {
      {"  a@example.com ", "pw-a", "tok-a", "Bearer tok-a", "tok-a"},
      {"b@example.com", " ", "Bearer tok-b", "Bearer tok-b", "tok-b"},
      {"c@example.com", "pw-c", "tok-c", "tok-c", "tok-c"},
      {"d@example.com", "pw-d", "tok-d", "tok-d", "tok-d"},
  };
  for (const auto& c : cases) {
    auto svc = NewSvc();
    auto s = svc->Login(kCtx, c.email, c.password);
    ASSERT_TRUE(s.ok()) << c.email << ": " << s.error().text();
    std::string email = base::TrimSpace(c.email);
    EXPECT_EQ(s->Email, email);
    EXPECT_EQ(s->Token, c.token);
    EXPECT_EQ(s->AuthData, c.authData);
    EXPECT_TRUE(s->LoggedIn);
    // The client is armed with BearerToken, not the full header.
    EXPECT_EQ(client_->bearerToken(), c.bearer);

    // With no secret store, both credentials sit in the file beside the e-mail.
    auto stored = api::json::Parse(ReadFile(file()));
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->root().Find("email")->str(), email);
    EXPECT_EQ(stored->root().Find("token")->str(), c.token);
    EXPECT_EQ(stored->root().Find("auth_data")->str(), c.authData);
    EXPECT_EQ(stored->root().Find("savedAt")->str(), s->SavedAt.RFC3339());

    // A fresh service (a restart) reads the same session and arms its own client.
    auto client = NewClient();
    // A new client and service that know only the file.
    auto again = NewServiceWithSecretStore("zantrivola", client, nullptr)->CurrentSession(kCtx);
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(again->ToJSON(), s->ToJSON());
    EXPECT_EQ(client->bearerToken(), c.bearer);
  }
  // One request per case; the body is compact JSON carrying the trimmed e-mail, with email before
  // password.
  auto login = RequestsTo("/api/v1/passport/auth/login");
  ASSERT_EQ(login.size(), 4u);
  EXPECT_EQ(login[0].body, R"({"email":"a@example.com","password":"pw-a"})");
  EXPECT_EQ(login[0].content_type, "application/json");
}

TEST_F(SessionTest, FileFormatAndPermissions) {
  ASSERT_TRUE(NewSvc()->Login(kCtx, "a@example.com", "pw-a").ok());
  std::string text = ReadFile(file());
  // Two-space indent, keys in the order email, token, auth_data, savedAt, and no newline after the
  // closing brace.
  EXPECT_EQ(text.rfind("{\n  \"email\": \"a@example.com\",\n  \"token\": \"tok-a\",\n  "
                       "\"auth_data\": \"Bearer tok-a\",\n"
                       "  \"savedAt\": \"",
                       0),
            0u)
      << text;
  EXPECT_EQ(text.back(), '}');
  // The file is owner read-write only, and its folder is owner-only.
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);

  // A file left world-readable is narrowed at the next save.
  ::chmod(file().c_str(), 0644);
  // The save after chmod 0644 sets the mode back to 0600.
  ASSERT_TRUE(NewSvc()->Login(kCtx, "a@example.com", "pw-a").ok());
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(SessionTest, RefusalsLeaveThePreviousSession) {
  auto svc = NewSvc();
  ASSERT_TRUE(svc->Login(kCtx, "a@example.com", "pw-a").ok());
  std::string before = ReadFile(file());

  struct Case {
    const char* email;
    const char* password;
    const char* want;
  };
  // A blank e-mail is refused before the password is looked at. A wrong password surfaces as the
  // panel's HTTP 422 message with method and path, and no case echoes the password.
  const Case cases[] = {
      {"   ", "", "请输入邮箱"},
      {"a@example.com", "", "请输入密码"},
      {"a@example.com", "wrong-password",
       "POST /api/v1/passport/auth/login failed: HTTP 422: 邮箱或密码错误"},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    auto s = svc->Login(kCtx, c.email, c.password);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.want);
    EXPECT_EQ(s.error().text().find("wrong-password"), std::string::npos);
  }
  // Nothing logged on refusal contains the token.
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(logged.find("tok-a"), std::string::npos) << logged;
  // No refusal rewrites the file or disarms the client.
  EXPECT_EQ(ReadFile(file()), before);
  EXPECT_EQ(client_->bearerToken(), "tok-a");
  // A service with a null client reports it from Login.
  EXPECT_EQ(NewServiceWithSecretStore("zantrivola", nullptr, nullptr)
                ->Login(kCtx, "a@x", "p")
                .error()
                .text(),
            "api client is not configured");
}

TEST_F(SessionTest, AnswersWithoutCredentialsAreRefusedWithoutSaving) {
  // The panel answers success but with a number as the token, which extraction passes over.
  faults_ = R"(, "faults": {"/api/v1/passport/auth/login":
      {"json": {"status": "success", "data": {"token": 42, "user": {"email": "a@example.com"}}}}})";
  // SetUp runs again so the panel and client are rebuilt from the scenario, which now holds
  // faults_.
  SetUp();
  auto s = NewSvc()->Login(kCtx, "a@example.com", "pw-a");
  ASSERT_FALSE(s.ok());
  // The error is the same one extractLoginCredentials gives, and no file is created.
  EXPECT_EQ(s.error().text(), "登录成功但响应中缺少 token/auth_data");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(SessionTest, ReadsStoredFiles) {
  struct Case {
    const char* content;  // nullptr: no file
    bool loggedIn;
    const char* email;
    const char* bearer;  // the client's token afterwards
    const char* error;   // prefix of the error, or nullptr
  };
  // A missing file leaves the client alone, and a readable file with no credential is logged out
  // and clears the client token. Keys match in any case, a null savedAt is accepted, auth_data
  // alone logs in, and JSON null reads as signed out. Bad JSON, wrong types, an unparsable savedAt
  // or an array fail with a decode error and leave the client alone.
  const Case cases[] = {
      {nullptr, false, "", "unchanged", nullptr},
      {R"({"email": "a@example.com"})", false, "a@example.com", "", nullptr},
      {R"({"email": "a@example.com", "savedAt": null})", false, "a@example.com", "", nullptr},
      {R"({"EMAIL": "x@example.com", "Token": "legacy"})", true, "x@example.com", "legacy",
       nullptr},
      {R"({"email": "a@example.com", "auth_data": "Bearer z", "savedAt": "2026-12-15T11:55:21+08:00"})",
       true, "a@example.com", "z", nullptr},
      {"null", false, "", "", nullptr},
      {"not json", false, "", "unchanged", "decode auth store: "},
      {R"({"email": 7})", false, "", "unchanged", "decode auth store: "},
      {R"({"email": "a", "savedAt": "yesterday"})", false, "", "unchanged", "decode auth store: "},
      {"[]", false, "", "unchanged", "decode auth store: "},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file());
    if (c.content) WriteFile(file(), c.content);
    // A sentinel token shows whether CurrentSession touched the client.
    client_->SetToken("unchanged");
    auto s = NewSvc()->CurrentSession(kCtx);
    if (c.error) {
      ASSERT_FALSE(s.ok()) << c.content;
      EXPECT_EQ(s.error().text().rfind(c.error, 0), 0u) << s.error().text();
    } else {
      ASSERT_TRUE(s.ok()) << (c.content ? c.content : "<none>") << ": " << s.error().text();
      EXPECT_EQ(s->LoggedIn, c.loggedIn) << (c.content ? c.content : "<none>");
      EXPECT_EQ(s->Email, c.email);
    }
    EXPECT_EQ(client_->bearerToken(), c.bearer) << (c.content ? c.content : "<none>");
  }
  // A folder where the file should be cannot be read.
  std::filesystem::remove(file());
  // A folder at the file's path, holding a subfolder, makes both reading and removing fail.
  std::filesystem::create_directories(file() / "x");
  auto s = NewSvc()->CurrentSession(kCtx);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text().rfind("read auth store: ", 0), 0u) << s.error().text();
  auto out = NewSvc()->Logout(kCtx);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text().rfind("remove auth store: ", 0), 0u) << out.error().text();
}

TEST_F(SessionTest, LogoutForgetsTheSession) {
  auto svc = NewSvc();
  EXPECT_TRUE(svc->Logout(kCtx).ok());  // nothing stored: no error
  ASSERT_TRUE(svc->Login(kCtx, "a@example.com", "pw-a").ok());
  ASSERT_TRUE(svc->Logout(kCtx).ok());
  EXPECT_FALSE(std::filesystem::exists(file()));
  // Signing out also clears the client's token.
  EXPECT_EQ(client_->bearerToken(), "");
  // The same service then finds no file and reports logged out.
  auto s = svc->CurrentSession(kCtx);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->LoggedIn);
  // No request reaches the panel for signing out.
  EXPECT_EQ(panel_->Requests().size(), 1u);
}

// Four threads share one service; odd threads sign in as a and even ones as c, each reading back
// after every sign-in.
TEST_F(SessionTest, ConcurrentSignInsAndReadsKeepTheFileWhole) {
  auto svc = NewSvc();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto s = t % 2 ? svc->Login(kCtx, "a@example.com", "pw-a")
                       : svc->Login(kCtx, "c@example.com", "pw-c");
        EXPECT_TRUE(s.ok()) << s.error().text();
        auto cur = svc->CurrentSession(kCtx);
        ASSERT_TRUE(cur.ok()) << cur.error().text();
        EXPECT_TRUE(cur->LoggedIn);
        // Each read sees one whole session: the token belongs to the e-mail beside it.
        EXPECT_EQ(cur->BearerToken(), cur->Email == "a@example.com" ? "tok-a" : "tok-c");
      }
    });
  }
  for (auto& th : threads) th.join();
  // After all threads join, a new service must still parse the file.
  auto final = NewSvc()->CurrentSession(kCtx);
  ASSERT_TRUE(final.ok()) << final.error().text();
  EXPECT_TRUE(final->LoggedIn);
}

}  // namespace
}  // namespace zantrivola::auth
