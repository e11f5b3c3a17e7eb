// Sign-in answers, bearer tokens and the session's time stamps.
#include <gtest/gtest.h>

#include "auth/service.h"

namespace zantrivola::auth {
namespace {

// Where the answer holds only one credential, token and auth data both take it.
TEST(ExtractLoginCredentials, FindsCredentialsInAnyShape) {
  struct Case {
    const char* payload;
    const char* token;
    const char* authData;
  };
  // Values are trimmed, a number under a credential key is passed over for a string deeper down,
  // and a blank string counts as absent. Keys match in any case and with spaces around them, and a
  // bare JSON string is the token itself.
  const Case cases[] = {
      {R"({"token": "t1", "auth_data": "Bearer a1"})", "t1", "Bearer a1"},
      {R"({"access_token": " t2 "})", "t2", "t2"},
      {R"({"authData": "a3"})", "a3", "a3"},
      {R"({"user": {"id": 1}, "list": [1, {"deep": [{"AUTHORIZATION": "Bearer a4"}]}]})",
       "Bearer a4", "Bearer a4"},
      {R"({"token": 5, "nested": {"token": "t5"}})", "t5", "t5"},
      {R"({"token": "  ", "inner": {"access_token": "t6"}})", "t6", "t6"},
      {R"("  bare-token  ")", "bare-token", "bare-token"},
      // Own members before nested ones; among an object's members, document order.
      {R"({"a": {"token": "deep"}, "access_token": "top", "token": "second"})", "top", "top"},
      {R"({" Token ": "spaced-key"})", "spaced-key", "spaced-key"},
  };
  for (const auto& c : cases) {
    auto creds = extractLoginCredentials(c.payload);
    ASSERT_TRUE(creds.ok()) << c.payload;
    EXPECT_EQ(creds->token, c.token) << c.payload;
    EXPECT_EQ(creds->authData, c.authData) << c.payload;
  }
  // Every failure gives the same error text, whether or not the input parses as JSON.
  for (const char* bad :
       {R"({"token": 12345})", R"({})", R"("   ")", "null", "[]", "not json", ""}) {
    auto creds = extractLoginCredentials(bad);
    ASSERT_FALSE(creds.ok()) << bad;
    EXPECT_EQ(creds.error().text(), "登录成功但响应中缺少 token/auth_data");
  }
  // Matching trims and ignores case, but an underscore is not a capital: "auth_data" fails against
  // "authData".
  EXPECT_FALSE(keyMatches("auth_data", {"authData"}));
  EXPECT_TRUE(keyMatches(" AuthDATA ", {"authData"}));
}

TEST(Session, BearerToken) {
  struct Case {
    const char* token;
    const char* authData;
    const char* want;
  };
  // Non-blank auth data wins, blank auth data falls back to the token, and surrounding spaces go.
  // "Bearer" and "bearer" are dropped while "BEARER" is kept; "Bearer Bearer a" keeps its second
  // word, while "Bearer bearer a" loses both.
  const Case cases[] = {
      {"t", "Bearer a", "a"},
      {"t", "  ", "t"},
      {" Bearer  t ", "", "t"},
      {"", "bearer a", "a"},
      {"", "BEARER a", "BEARER a"},
      {"", "Bearer bearer a", "a"},
      {"", "Bearer Bearer a", "Bearer a"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    Session s;
    s.Token = c.token;
    s.AuthData = c.authData;
    EXPECT_EQ(s.BearerToken(), c.want) << c.token << " | " << c.authData;
  }
}

// The header as the panel asks for it: its own auth data word for word, else "Bearer " + token.
TEST(Session, Authorization) {
  struct Case {
    const char* token;
    const char* authData;
    const char* want;
  };
  // A token alone, or auth data equal to the token, gets one "Bearer " in front; nothing stored
  // gives an empty header.
  const Case cases[] = {
      {"0123abcd", "Bearer 1|sanctum", "Bearer 1|sanctum"},  // Xboard
      {"0123abcd", " eyJ0.eyJp.c2ln ", "eyJ0.eyJp.c2ln"},    // V2Board's JWT, read verbatim
      {"tok", "tok", "Bearer tok"},                          // one credential, sent once
      {"Bearer tok", "Bearer tok", "Bearer tok"},
      {"", "bearer tok", "bearer tok"},  // a stored file with auth data only
      {"tok", "", "Bearer tok"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    Session s;
    s.Token = c.token;
    s.AuthData = c.authData;
    EXPECT_EQ(s.Authorization(), c.want) << c.token << " | " << c.authData;
  }
}

// Only email, loggedIn and savedAt are written, and the fraction and the +08:00 offset print as
// they were parsed.
TEST(Session, JSONCarriesNoCredential) {
  Session s;
  s.Email = "a@example.com";
  s.Token = "secret-token";
  s.AuthData = "Bearer secret-auth";
  s.LoggedIn = true;
  s.SavedAt = *Timestamp::ParseRFC3339("2026-12-15T11:55:21.5+08:00");
  EXPECT_EQ(s.ToJSON().dump(),
            R"({"email":"a@example.com","loggedIn":true,"savedAt":"2026-12-15T11:55:21.5+08:00"})");
  EXPECT_EQ(Session{}.ToJSON().dump(),
            R"({"email":"","loggedIn":false,"savedAt":"0001-01-01T00:00:00Z"})");
}

TEST(Timestamp, RoundTripsRFC3339) {
  // Each text must print back exactly, so the offset and the fraction digits are kept as written.
  const char* valid[] = {"0001-01-01T00:00:00Z", "2026-12-15T11:55:21+08:00",
                         "1969-12-31T23:59:59.000000001Z", "2024-02-29T12:00:00.123456789-05:30",
                         "2026-01-01T00:00:00.1Z"};
  for (const char* text : valid) {
    auto t = Timestamp::ParseRFC3339(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(t->RFC3339(), text);
  }
  // The +08:00 offset is subtracted, so the count is that of 03:55:21 UTC.
  EXPECT_EQ(Timestamp::ParseRFC3339("2026-12-15T11:55:21+08:00")->unixSeconds, 1797306921);
  // Trailing zeros of a fraction are dropped on output.
  EXPECT_EQ(Timestamp::ParseRFC3339("2026-12-15T03:55:21.100Z")->RFC3339(),
            "2026-12-15T03:55:21.1Z");
  // Refused: no date-time at all, a space in place of T, month 13, a leap day in a common year, no
  // zone, an offset without a colon, and a dot with no digits.
  for (const char* bad :
       {"", "2026-12-15", "2026-12-15 11:55:21Z", "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z",
        "2026-12-15T11:55:21", "2026-12-15T11:55:21+0800", "2026-12-15T11:55:21.Z"}) {
    EXPECT_FALSE(Timestamp::ParseRFC3339(bad).has_value()) << bad;
  }
  // Now must survive printing and parsing, so every fractional digit it holds is written.
  Timestamp now = Timestamp::Now();
  EXPECT_EQ(Timestamp::ParseRFC3339(now.RFC3339()), now);
}

}  // namespace
}  // namespace zantrivola::auth
