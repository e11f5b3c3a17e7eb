// Sparse diagnostic logging to stderr.
#pragma once

#include <string_view>

namespace zantrivola::base {

// Writes "YYYY/MM/DD HH:MM:SS text" (local time) and a newline to stderr, as one write.
// Callers must never pass secrets; redact first.
void Log(std::string_view text);

}  // namespace zantrivola::base
