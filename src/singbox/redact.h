// The runtime-text redaction, reachable from the runner's namespace.
#pragma once

#include <string>
#include <string_view>

#include "redact/redact.h"

namespace zantrivola::singbox {

// Trims, truncates and redacts bearer tokens, credential values and share links (hy2 too).
inline std::string sanitizeRuntimeText(std::string_view text) {
  return api::sanitizeRuntimeText(text);
}
// Exported form of sanitizeRuntimeText.
inline std::string SanitizeRuntimeText(std::string_view text) {
  return api::sanitizeRuntimeText(text);
}

}  // namespace zantrivola::singbox
