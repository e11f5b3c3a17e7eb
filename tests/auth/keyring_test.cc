// The session credentials in the Secret Service: a private bus with GNOME Keyring, a bus with
// no keyring, a keyring that stops answering, and no bus at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "auth/https_panel.h"
#include "auth/private_keyring.h"
#include "api/json_view.h"
#include "auth/service.h"

namespace zantrivola::auth {
namespace {

using testing::ReadFile;
using testing::WriteFile;

const base::Context kCtx = base::Context::Background();

class KeyringTest : public testing::HttpsPanelTest {
 protected:
  std::string Scenario() const override {
    return R"({"users": [{"email": "a@example.com", "password": "pw-a", "token": "tok-a"},
                         {"email": "c@example.com", "password": "pw-c", "token": "tok-c", "loginShape": "access_token"}]})";
  }
  void StartKeyring() {
    std::string error;
    ASSERT_TRUE(keyring_.Start(&error)) << error;
  }
  std::filesystem::path file() const { return config_home() / "zantrivola" / "auth.json"; }
  std::unique_ptr<Service> NewSvc(std::shared_ptr<api::Client> client = nullptr) {
    return NewService("zantrivola", client ? client : client_);
  }
  std::optional<std::string> StoredSecret() {
    auto secret = NewSecretServiceStore("zantrivola")->Lookup(kCtx, file().string());
    EXPECT_TRUE(secret.ok()) << secret.error().text();
    return secret.ok() ? *secret : std::nullopt;
  }

  testing::PrivateKeyring keyring_;
};

TEST_F(KeyringTest, CredentialsLiveInTheKeyringNotTheFile) {
  StartKeyring();
  ::testing::internal::CaptureStderr();
  auto s = NewSvc()->Login(kCtx, "a@example.com", "pw-a");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // nothing to report

  std::string text = ReadFile(file());
  EXPECT_EQ(text, "{\n  \"email\": \"a@example.com\",\n  \"savedAt\": \"" + s->SavedAt.RFC3339() +
                      "\"\n}");
  EXPECT_EQ(StoredSecret(), R"({"token":"tok-a","auth_data":"Bearer tok-a"})");

  // A restart finds the session through the keyring.
  auto client = NewClient();
  auto again = NewSvc(client)->CurrentSession(kCtx);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_TRUE(again->LoggedIn);
  EXPECT_EQ(again->Token, "tok-a");
  EXPECT_EQ(again->AuthData, "Bearer tok-a");
  EXPECT_EQ(client->bearerToken(), "tok-a");

  // Signing in as someone else replaces the secret; signing out removes it.
  ASSERT_TRUE(NewSvc()->Login(kCtx, "c@example.com", "pw-c").ok());
  EXPECT_EQ(StoredSecret(), R"({"token":"tok-c","auth_data":"tok-c"})");
  ASSERT_TRUE(NewSvc()->Logout(kCtx).ok());
  EXPECT_EQ(StoredSecret(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(KeyringTest, LegacyFileIsReadAndMovedAtTheNextSave) {
  StartKeyring();
  WriteFile(file(), R"({"email": "a@example.com", "token": "old", "auth_data": "Bearer old"})");
  auto s = NewSvc()->CurrentSession(kCtx);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_TRUE(s->LoggedIn);
  EXPECT_EQ(s->BearerToken(), "old");

  ASSERT_TRUE(NewSvc()->Login(kCtx, "a@example.com", "pw-a").ok());
  EXPECT_EQ(ReadFile(file()).find("token"), std::string::npos);
  EXPECT_EQ(StoredSecret(), R"({"token":"tok-a","auth_data":"Bearer tok-a"})");
}

// Logs in with no usable keyring and checks the fallback: one log line without credentials,
// the credentials in the owner-only file, and the session readable again.
void ExpectFileFallback(Service& svc, Service& reader, const std::filesystem::path& file) {
  std::filesystem::remove(file);
  ::testing::internal::CaptureStderr();
  auto s = svc.Login(kCtx, "a@example.com", "pw-a");
  std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_NE(logged.find("secret store unavailable"), std::string::npos) << logged;
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  EXPECT_EQ(logged.find("tok-a"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("pw-a"), std::string::npos) << logged;

  auto stored = api::json::Parse(ReadFile(file));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->root().Find("token")->str(), "tok-a");
  auto again = reader.CurrentSession(kCtx);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_TRUE(again->LoggedIn);
  EXPECT_EQ(again->BearerToken(), "tok-a");
}

TEST_F(KeyringTest, NoBusOrNoKeyringFallsBackToTheFile) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root() / "no-bus").string()).c_str(), 1);
  ExpectFileFallback(*NewSvc(), *NewSvc(), file());
  // A bus on which no Secret Service runs.
  StartKeyring();
  keyring_.StopKeyring();
  ExpectFileFallback(*NewSvc(), *NewSvc(), file());
}

// Signing out must not claim success while the credentials stay in a keyring that cannot be
// reached; a keyring that never held them (the file did) is no reason to fail.
TEST_F(KeyringTest, SignOutReportsCredentialsLeftInTheKeyring) {
  StartKeyring();
  ASSERT_TRUE(NewSvc()->Login(kCtx, "a@example.com", "pw-a").ok());
  ASSERT_EQ(StoredSecret(), R"({"token":"tok-a","auth_data":"Bearer tok-a"})");
  keyring_.StopKeyring();
  auto out = NewSvc()->Logout(kCtx);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text().rfind("clear session credentials from the secret store: ", 0), 0u)
      << out.error().text();
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(client_->bearerToken(), "");

  // Credentials in the file (no keyring answered at sign-in): signing out succeeds.
  ExpectFileFallback(*NewSvc(), *NewSvc(), file());
  EXPECT_TRUE(NewSvc()->Logout(kCtx).ok());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(KeyringTest, KeyringThatStopsAnsweringIsNotWaitedFor) {
  StartKeyring();
  keyring_.FreezeKeyring(true);
  auto started = std::chrono::steady_clock::now();
  ExpectFileFallback(*NewSvc(), *NewSvc(), file());
  // The keyring is given up on after one 2 s wait per sign-in (reading needs none: the file
  // holds the credentials); a hang would run into the test's own time-out instead.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace zantrivola::auth
