// Where the session's credentials live when the desktop offers a keyring.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace zantrivola::auth {

// A per-user store for secrets, keyed by an identifier. Implementations never block longer
// than their own bound (a keyring that prompts or does not answer is an error, not a hang).
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Saves `secret` under `id`, replacing an earlier one.
  virtual base::Status Store(const base::Context& ctx, const std::string& id,
                             const std::string& secret) = 0;
  // The secret saved under `id`, or nullopt when there is none.
  virtual base::Result<std::optional<std::string>> Lookup(const base::Context& ctx,
                                                          const std::string& id) = 0;
  // Forgets the secret under `id`; nothing saved is no error.
  virtual base::Status Clear(const base::Context& ctx, const std::string& id) = 0;
};

// How long a secret-store call may take before the caller gives up on it.
inline constexpr std::chrono::seconds kSecretStoreTimeout{2};

// The platform's store for the session's credentials, for `appName`: the desktop keyring on
// Linux, DPAPI-sealed files in the data folder on Windows.
std::shared_ptr<SecretStore> NewPlatformSecretStore(const std::string& appName);

// The desktop's keyring through the Secret Service (libsecret), items labelled for
// `appName`. Every call is bounded by `timeout` (and the caller's context).
std::shared_ptr<SecretStore> NewSecretServiceStore(
    std::string appName, std::chrono::milliseconds timeout = kSecretStoreTimeout);

}  // namespace zantrivola::auth
