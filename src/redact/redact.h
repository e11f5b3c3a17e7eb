// Redaction of credentials and share links from texts that may reach the user.
#pragma once

#include <string>
#include <string_view>

namespace zantrivola::api {

// Panel texts: trims, truncates to 1200 bytes, then redacts bearer tokens, credential values
// (token, password, subscription link, ...) and share links.
std::string sanitizeMessage(std::string_view text);

// Plan descriptions: redacts credential values (the wide key set) and share links; no trimming.
std::string sanitizePlanText(std::string_view text);

// Core output and runtime errors: trims, truncates, then redacts bearer tokens, credential
// values of the wide key set and share links including "hy2".
std::string sanitizeRuntimeText(std::string_view text);

}  // namespace zantrivola::api
