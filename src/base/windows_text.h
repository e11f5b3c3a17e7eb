// Text at the Windows API boundary, for every Windows backend from base up: UTF-8 (the
// program's text) to and from UTF-16 (the wide calls), and the system's text and error for an
// error code. Windows builds only.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zantrivola::base::win {

// UTF-16 of UTF-8 text; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view utf8);
// UTF-8 of UTF-16 text; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view utf16);

// The system's message for an error code (a DWORD), without the trailing line break; a generic
// text naming the code when the system has none.
std::string ErrorText(unsigned long code);

// "what: <system text>", NotFound for the file-not-found family of codes.
Error SystemError(const std::string& what, unsigned long code);

}  // namespace zantrivola::base::win
