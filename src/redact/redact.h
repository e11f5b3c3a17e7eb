// Redaction of credentials and share links from texts that may reach the user.
// Called by: api, plan, runner and app, wherever outside text goes into an error, a log or a
// notification.
#pragma once

#include <string>
#include <string_view>

namespace zantrivola::redact {

// Panel texts: trims, truncates to 1200 bytes, then redacts bearer tokens, credential values
// (token, password, subscription link, ...) and share links.
std::string sanitizeMessage(std::string_view text);

// Plan descriptions: redacts credential values (the wide key set) and share links; no trimming.
std::string sanitizePlanText(std::string_view text);

// Core output and runtime errors: trims, truncates, then redacts bearer tokens, credential
// values of the wide key set and share links including "hy2".
std::string sanitizeRuntimeText(std::string_view text);

// A subscription link's path with every segment that may be its credential replaced by
// "[redacted]": panels put the token there ("/s/<token>", "/sub/<id>", "/link/<token>"). Kept
// are only short lower-case words and version parts ("api", "v1", "client", "subscribe").
std::string redactLinkPath(std::string_view path);

// `text` with every occurrence of a subscription link's path (as given) replaced by its
// redacted form, for texts such as error pages that echo the requested path.
std::string redactLinkPathIn(std::string_view text, std::string_view path);

}  // namespace zantrivola::redact
