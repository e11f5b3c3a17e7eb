// Text helpers: Unicode white space, ASCII case, UTF-8 code points and number texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zantrivola::base {

// Removes leading and trailing Unicode white space (ASCII space, \t\n\v\f\r, U+0085, U+00A0
// and the other Unicode spaces of IsUnicodeSpace). Invalid UTF-8 is kept.
std::string TrimSpace(std::string_view s);

// ASCII lower-casing; other bytes are kept as they are.
std::string ToLowerASCII(std::string_view s);

// True for ASCII space, \t\n\v\f\r, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
bool IsUnicodeSpace(char32_t c);

// Splits on every occurrence of `sep` (non-empty); always at least one element.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);

// Replaces every occurrence of `from` (non-empty) by `to`.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// True when `s` is valid UTF-8.
bool ValidUTF8(std::string_view s);

// Replaces each run of invalid UTF-8 bytes by one `replacement`.
std::string ToValidUTF8(std::string_view s, std::string_view replacement = "\xEF\xBF\xBD");

// Number of code points (invalid bytes count one each).
size_t RuneCount(std::string_view s);

// The first `n` code points of `s` (invalid bytes count one each).
std::string_view TruncateRunes(std::string_view s, size_t n);

// Decodes one UTF-8 sequence at s[i]; returns the code point (U+FFFD for invalid) and
// sets `size` to the bytes consumed (1 for invalid).
char32_t DecodeRune(std::string_view s, size_t i, size_t& size);

// Appends the UTF-8 encoding of `c` to `out`.
void AppendRune(std::string& out, char32_t c);

// The first text whose trimmed form is not empty, trimmed; or the empty text.
std::string firstString(const std::vector<std::string>& values);

// A base-10 integer with an optional sign that fits in 64 bits; nothing else (no spaces,
// points, exponents or a second sign). The panel's counts and sizes are read this way.
std::optional<int64_t> ParseInt64(std::string_view s);

// A decimal floating-point text: sign, digits with an optional point, optional exponent.
// Infinities, NaN and hexadecimal forms are refused: no price or size is written that way.
std::optional<double> ParseDecimal(std::string_view s);

}  // namespace zantrivola::base
