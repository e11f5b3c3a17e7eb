/*
 * Signs users in against the panel, keeps the resulting session on disk, and restores or removes
 * it later. Login posts the credentials, finds token and auth_data in whatever JSON shape the
 * reply takes, saves them, and sets the API client's Authorization header. save writes auth.json
 * in the per-user data folder. When a secret store accepts the credentials they are kept there,
 * and the file holds only the email and the time. CurrentSession and Logout read that file to find
 * where the credentials are, and save, CurrentSession and Logout all hold mu_ so their file and
 * keyring steps never interleave.
 */
#include "auth/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "api/json_view.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/system.h"

namespace zantrivola::auth {

namespace {

namespace json = api::json;

// Member names searched for in a sign-in reply, matched through keyMatches. "authorization" also
// counts as auth_data.
const std::vector<std::string> kTokenKeys = {"token", "access_token"};
const std::vector<std::string> kAuthDataKeys = {"auth_data", "authData", "authorization"};

// Names a JSON kind for error texts, as in "cannot read a JSON array as a session".
std::string kindName(json::Kind k) {
  switch (k) {
    case json::Kind::kNull:
      return "null";
    case json::Kind::kBool:
      return "bool";
    case json::Kind::kNumber:
      return "number";
    case json::Kind::kString:
      return "string";
    case json::Kind::kObject:
      return "object";
    case json::Kind::kArray:
      return "array";
  }
  return "value";
}

// What auth.json holds. Members are matched without regard to case and the last one wins,
// as the file has always been read; text members take strings or null only.
struct StoredSession {
  std::string email;
  std::string token;
  std::string authData;
  Timestamp savedAt;
};

base::Result<StoredSession> decodeStored(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc.ok()) return doc.error();
  const json::Value& root = doc->root();
  StoredSession s;
  // A null document gives an empty session; any other non-object fails.
  if (root.is_null()) return s;
  if (!root.is_object())
    return base::Error("cannot read a JSON " + kindName(root.kind()) + " as a session");
  for (const auto& m : root.members()) {
    std::string key = base::ToLowerASCII(m.key);
    std::string* field = key == "email"       ? &s.email
                         : key == "token"     ? &s.token
                         : key == "auth_data" ? &s.authData
                                              : nullptr;
    // Unknown members are skipped before their value is checked, so only the known members must be
    // strings or null.
    if (field == nullptr && key != "savedat") continue;
    // A null value leaves the field at its earlier value, or empty.
    if (m.value.is_null()) continue;
    if (!m.value.is_string()) {
      return base::Error("cannot read a JSON " + kindName(m.value.kind()) + " as the text of \"" +
                         m.key + "\"");
    }
    if (field != nullptr) {
      *field = m.value.str();
    } else {
      auto t = Timestamp::ParseRFC3339(m.value.str());
      // A savedAt that is not RFC 3339 rejects the whole file.
      if (!t) return base::Error("savedAt is not an RFC 3339 time");
      s.savedAt = *t;
    }
  }
  return s;
}

std::string encodeStored(const StoredSession& s) {
  base::OrderedJSON doc;
  doc["email"] = s.email;
  // Empty credentials are left out, so a file written after the keyring took them holds only email
  // and savedAt. Read back, such a file has empty credentials, which CurrentSession and Logout
  // take to mean the credentials are in the secret store.
  if (!s.token.empty()) doc["token"] = s.token;
  if (!s.authData.empty()) doc["auth_data"] = s.authData;
  doc["savedAt"] = s.savedAt.RFC3339();
  return base::DumpIndented(doc);
}

// The secret-store item: both credentials in one compact JSON object.
std::string encodeSecret(const std::string& token, const std::string& authData) {
  // Both members are always written, even when empty.
  return base::DumpCompact(base::OrderedJSON{{"token", token}, {"auth_data", authData}});
}

std::optional<LoginCredentials> decodeSecret(std::string_view text) {
  auto doc = json::Parse(text);
  // Anything other than a JSON object gives nullopt. Missing or non-string members leave that
  // credential empty.
  if (!doc.ok() || !doc->root().is_object()) return std::nullopt;
  LoginCredentials c;
  if (const auto* v = doc->root().Find("token"); v && v->is_string()) c.token = v->str();
  if (const auto* v = doc->root().Find("auth_data"); v && v->is_string()) c.authData = v->str();
  return c;
}

// NOLINTNEXTLINE(misc-no-recursion): as deep as the parser's nesting limit allows
std::string findStringIn(const json::Value& v, const std::vector<std::string>& keys) {
  // A depth-first search. At each object, its own matching members are tried in order before the
  // search descends into its values, so {"token":"a","data":{"token":"b"}} yields "a". Blank
  // strings are passed over, and the result is empty when nothing matches.
  if (v.is_object()) {
    for (const auto& m : v.members()) {
      if (!keyMatches(m.key, keys) || !m.value.is_string()) continue;
      std::string t = base::TrimSpace(m.value.str());
      if (!t.empty()) return t;
    }
    for (const auto& m : v.members()) {
      std::string found = findStringIn(m.value, keys);
      if (!found.empty()) return found;
    }
  } else if (v.is_array()) {
    for (const auto& item : v.items()) {
      std::string found = findStringIn(item, keys);
      if (!found.empty()) return found;
    }
  }
  return {};
}

}  // namespace

std::string Session::BearerToken() const {
  // AuthData is tried before Token. The first one that is not blank is returned through
  // api::StripBearer.
  for (const std::string* candidate : {&AuthData, &Token}) {
    if (!base::TrimSpace(*candidate).empty()) return api::StripBearer(*candidate);
  }
  return {};
}

std::string Session::Authorization() const {
  std::string auth = base::TrimSpace(AuthData);
  // Equal texts are one credential the panel sent once (sign-in copies it into both).
  if (!auth.empty() && auth != base::TrimSpace(Token)) return auth;
  std::string bearer = BearerToken();
  // Otherwise the header is "Bearer " followed by BearerToken, or empty when there are no
  // credentials.
  return bearer.empty() ? std::string() : "Bearer " + bearer;
}

base::OrderedJSON Session::ToJSON() const {
  // Only the email, the sign-in state and the time are exposed; the credentials never appear in
  // this JSON.
  return base::OrderedJSON{
      {"email", Email}, {"loggedIn", LoggedIn}, {"savedAt", SavedAt.RFC3339()}};
}

bool keyMatches(std::string_view name, const std::vector<std::string>& keys) {
  // The name is trimmed and both sides are lower-cased, so " Access_Token " matches
  // "access_token".
  std::string n = base::ToLowerASCII(base::TrimSpace(name));
  for (const auto& k : keys) {
    if (n == base::ToLowerASCII(k)) return true;
  }
  return false;
}

std::string findString(std::string_view text, const std::vector<std::string>& keys) {
  auto doc = json::Parse(text);
  // Unparseable text gives an empty string rather than an error.
  if (!doc.ok()) return {};
  return findStringIn(doc->root(), keys);
}

std::string rawString(std::string_view text) { return json::TrimmedStringValue(text); }

base::Result<LoginCredentials> extractLoginCredentials(std::string_view payload) {
  LoginCredentials c;
  c.token = findString(payload, kTokenKeys);
  c.authData = findString(payload, kAuthDataKeys);
  // Each credential fills in for a missing other, so a reply holding only "token":"t" yields "t"
  // for both.
  if (c.token.empty()) c.token = c.authData;
  if (c.authData.empty()) c.authData = c.token;
  if (c.token.empty() && c.authData.empty()) {
    // When neither is found anywhere, whatever rawString reads from the reply as a bare string is
    // used for both.
    std::string bare = rawString(payload);
    c.token = bare;
    c.authData = bare;
  }
  if (c.token.empty() && c.authData.empty())
    return base::Error("登录成功但响应中缺少 token/auth_data");
  return c;
}

std::string defaultStorePath(std::string_view appName) {
  // This path is also the id under which the secret store keeps this session's credentials.
  return (std::filesystem::path(platform::DataDir(std::string(appName))) / "auth.json").string();
}

Service::Service(std::string appName, std::shared_ptr<api::Client> api,
                 std::shared_ptr<SecretStore> secrets)
    : appName_(std::move(appName)),
      storePath_(defaultStorePath(appName_)),
      api_(std::move(api)),
      secrets_(std::move(secrets)) {}

base::Result<Session> Service::Login(const base::Context& ctx, std::string_view emailIn,
                                     std::string_view password) {
  // The email is trimmed, while the password is sent exactly as typed.
  std::string email = base::TrimSpace(emailIn);
  if (email.empty()) return base::Error("请输入邮箱");
  if (password.empty()) return base::Error("请输入密码");
  if (!api_) return base::Error("api client is not configured");

  base::OrderedJSON body{{"email", email}, {"password", std::string(password)}};
  std::string payload;
  if (auto st = api_->PostJSON(ctx, "/api/v1/passport/auth/login", body, &payload); !st.ok())
    return st.error();
  auto creds = extractLoginCredentials(payload);
  if (!creds.ok()) return creds.error();

  Timestamp now = Timestamp::Now();
  // The session is saved before the client is authorised, so a failed save leaves the client's
  // header as it was.
  if (auto st = save(ctx, email, creds->token, creds->authData, now); !st.ok()) return st.error();

  Session s;
  s.Email = email;
  s.Token = creds->token;
  s.AuthData = creds->authData;
  s.LoggedIn = true;
  s.SavedAt = now;
  api_->SetAuthorization(s.Authorization());
  return s;
}

base::Status Service::save(const base::Context& ctx, const std::string& email,
                           const std::string& token, const std::string& authData,
                           const Timestamp& time) {
  // The lock is held for the whole save, so a concurrent CurrentSession or Logout never sees the
  // keyring and the file out of step.
  std::lock_guard<std::mutex> lock(mu_);
  if (auto st = base::MkdirAllPrivate(std::filesystem::path(storePath_).parent_path()); !st.ok()) {
    return base::Wrap("create auth store directory", st.error());
  }

  StoredSession stored{email, token, authData, time};
  std::optional<std::string> previousSecret;
  bool inSecretStore = false;
  if (secrets_) {
    // Kept so that a failed file write can put the keyring back as it was. A keyring that
    // does not answer this is not asked again: one bounded wait per sign-in is enough.
    auto prev = secrets_->Lookup(ctx, storePath_);
    if (prev.ok()) previousSecret = *prev;
    // Store is skipped only when the lookup timed out; other lookup errors still attempt the
    // store. If Store fails, the credentials stay in the file.
    base::Status st = prev.ok() || !prev.error().Is(base::ErrorKind::kTimeout)
                          ? secrets_->Store(ctx, storePath_, encodeSecret(token, authData))
                          : base::Status(prev.error());
    if (st.ok()) {
      // With the keyring holding the credentials, the file is written without them.
      inSecretStore = true;
      stored.token.clear();
      stored.authData.clear();
    } else {
      base::Log("zantrivola: secret store unavailable (" + st.error().text() +
                "); keeping the session credentials in the owner-only session file");
    }
  }

  std::string data;
  try {
    // encodeStored may throw, so the exception is caught here and reported as an error before
    // anything is written.
    data = encodeStored(stored);
  } catch (const std::exception& e) {
    return base::Error(std::string("encode auth store: ") + e.what());
  }
  // If the write fails, the keyring is rolled back to the earlier secret, or cleared when there
  // was none, so the file and the keyring keep agreeing. Rollback results are ignored, and the
  // write error is the one returned.
  if (auto st = base::ReplacePrivateFile(storePath_, data); !st.ok()) {
    if (inSecretStore) {
      (void)(previousSecret ? secrets_->Store(ctx, storePath_, *previousSecret)
                            : secrets_->Clear(ctx, storePath_));
    }
    return base::Wrap("write auth store", st.error());
  }
  return base::Ok();
}

base::Result<Session> Service::CurrentSession(const base::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  auto text = base::ReadWholeFile(storePath_);
  if (!text.ok()) {
    // No file means signed out: the result is an empty Session, not an error.
    if (text.error().kind() == base::ErrorKind::kNotFound) return Session{};
    return base::Wrap("read auth store", text.error());
  }
  auto stored = decodeStored(*text);
  if (!stored.ok()) return base::Wrap("decode auth store", stored.error());

  Session s;
  s.Email = stored->email;
  s.Token = stored->token;
  s.AuthData = stored->authData;
  s.SavedAt = stored->savedAt;
  // A file without credentials has them in the secret store, or is signed out.
  if (s.Token.empty() && s.AuthData.empty() && secrets_) {
    // A keyring failure is only logged, and the session then comes back signed out.
    auto secret = secrets_->Lookup(ctx, storePath_);
    if (!secret.ok()) {
      base::Log("zantrivola: secret store unavailable (" + secret.error().text() +
                "); the stored session has no usable credentials");
    } else if (*secret) {
      // A secret that cannot be decoded leaves the credentials empty, so LoggedIn becomes false.
      if (auto creds = decodeSecret(**secret)) {
        s.Token = creds->token;
        s.AuthData = creds->authData;
      }
    }
  }
  // Signed in means a non-blank bearer credential, from either the file or the keyring.
  s.LoggedIn = !s.BearerToken().empty();
  // The client header is set for the restored session, or emptied when signed out.
  if (api_) api_->SetAuthorization(s.Authorization());
  return s;
}

base::Status Service::Logout(const base::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  // A session file without credentials (or one that cannot be read) has them in the keyring.
  bool credentialsInStore = false;
  // A file that cannot be read leaves the flag false. An undecodable file, or one without
  // credentials, sets it true.
  if (auto text = base::ReadWholeFile(storePath_); text.ok()) {
    auto stored = decodeStored(*text);
    credentialsInStore = !stored.ok() || (stored->token.empty() && stored->authData.empty());
  }
  // A file that is already gone counts as removed.
  if (::unlink(storePath_.c_str()) != 0 && errno != ENOENT) {
    return base::Wrap("remove auth store", base::ErrnoError("remove " + storePath_, errno));
  }
  // The client's credential is dropped even if the keyring clear below fails.
  if (api_) api_->SetToken("");
  // The file is gone and the client forgets the token either way; credentials left in the
  // keyring are a failure the caller must hear of, not a success. A keyring that never held
  // this session (credentials in the file, or no session) is only noted.
  if (secrets_) {
    if (auto st = secrets_->Clear(ctx, storePath_); !st.ok()) {
      if (credentialsInStore)
        return base::Wrap("clear session credentials from the secret store", st.error());
      base::Log("zantrivola: secret store unavailable at sign-out (" + st.error().text() + ")");
    }
  }
  return base::Ok();
}

std::unique_ptr<Service> NewService(std::string appName, std::shared_ptr<api::Client> api) {
  // Uses whichever NewPlatformSecretStore this build links.
  auto secrets = NewPlatformSecretStore(appName);
  return NewServiceWithSecretStore(std::move(appName), std::move(api), std::move(secrets));
}

std::unique_ptr<Service> NewServiceWithSecretStore(std::string appName,
                                                   std::shared_ptr<api::Client> api,
                                                   std::shared_ptr<SecretStore> secrets) {
  // secrets may be null, in which case the credentials are kept only in the session file.
  return std::make_unique<Service>(std::move(appName), std::move(api), std::move(secrets));
}

}  // namespace zantrivola::auth
