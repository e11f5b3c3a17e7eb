// The Windows secret store: secrets sealed with the Data Protection API for the current user.
#pragma once

#include <memory>
#include <string>

#include "auth/secret_store.h"

namespace zantrivola::auth {

// Keeps each secret in its own file in `folder` (created when first needed), sealed with
// CryptProtectData for the current user and bound to its id, so only this user on this
// machine can open it and a file copied to another id's place does not open there.
std::shared_ptr<SecretStore> NewDPAPIStore(std::string folder);

}  // namespace zantrivola::auth
