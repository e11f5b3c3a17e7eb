// Sign-in and the stored session.
// Called by: subscribe and plan (the session's token) and app.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "auth/secret_store.h"
#include "base/timestamp.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace zantrivola::auth {

using base::Timestamp;

// The signed-in session. Token and AuthData never leave the back end: ToJSON omits them.
struct Session {
  std::string Email;
  std::string Token;     // from "token"/"access_token" (the auth data when neither was sent)
  std::string AuthData;  // from "auth_data"/"authData"/"authorization" (else the token)
  bool LoggedIn = false;
  Timestamp SavedAt;

  // The credential: AuthData, else Token, trimmed and without one "Bearer "/"bearer ".
  std::string BearerToken() const;
  // The Authorization header as the panel asks for it: its auth data word for word when it
  // sent one apart from the token (Xboard: "Bearer ..."; V2Board: a bare JWT read verbatim),
  // else "Bearer " + BearerToken(); empty when signed out.
  std::string Authorization() const;
  // {"email", "loggedIn", "savedAt"} for the page.
  base::OrderedJSON ToJSON() const;
};

// Token and auth data found in a sign-in answer.
struct LoginCredentials {
  std::string token;
  std::string authData;
};

// The credentials of a sign-in payload (raw JSON) at any depth, or the payload itself when it
// is a JSON string. Error: "登录成功但响应中缺少 token/auth_data".
base::Result<LoginCredentials> extractLoginCredentials(std::string_view payload);
// The trimmed text of the first member (at any depth, document order, own members before
// nested ones) whose name matches one of `keys` and whose value is a non-blank string.
std::string findString(std::string_view text, const std::vector<std::string>& keys);
// The decoded, trimmed JSON string; empty for anything else.
std::string rawString(std::string_view text);
// True when the trimmed, lower-cased name equals one of the keys lower-cased.
bool keyMatches(std::string_view name, const std::vector<std::string>& keys);

// auth.json in the platform's per-user data folder for `appName`.
std::string defaultStorePath(std::string_view appName);

// The sign-in service. The session file holds the e-mail address and the time; the
// credentials go to the secret store when one answers, else (owner-only) into the file.
class Service {
 public:
  Service(std::string appName, std::shared_ptr<api::Client> api,
          std::shared_ptr<SecretStore> secrets);

  // Signs in, saves the session and arms the client's token. Errors: "请输入邮箱",
  // "请输入密码", "api client is not configured", the client's errors, the store's errors.
  base::Result<Session> Login(const base::Context& ctx, std::string_view email,
                              std::string_view password);
  // The stored session (empty, without error, when there is none); re-arms the client's token.
  base::Result<Session> CurrentSession(const base::Context& ctx);
  // Forgets the session (file and secret) and clears the client's token. No panel request.
  // A secret store that holds the session's credentials and cannot clear them is an error
  // ("clear session credentials from the secret store: ..."), though the file and the token
  // are gone.
  base::Status Logout(const base::Context& ctx);

 private:
  base::Status save(const base::Context& ctx, const std::string& email, const std::string& token,
                    const std::string& authData, const Timestamp& time);

  const std::string appName_;
  const std::string storePath_;
  std::shared_ptr<api::Client> api_;
  std::shared_ptr<SecretStore> secrets_;  // may be null: credentials then stay in the file
  std::mutex mu_;
};

// The service with the desktop's keyring as the secret store.
std::unique_ptr<Service> NewService(std::string appName, std::shared_ptr<api::Client> api);
// The service with the given secret store (null: credentials in the file only).
std::unique_ptr<Service> NewServiceWithSecretStore(std::string appName,
                                                   std::shared_ptr<api::Client> api,
                                                   std::shared_ptr<SecretStore> secrets);

}  // namespace zantrivola::auth
