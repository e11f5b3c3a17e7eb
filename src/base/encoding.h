// Base64 and digests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zantrivola::base {

enum class Base64Alphabet { kStandard, kURL };

// Strict Base64 decoding in one alphabet; `padded` says whether '=' padding is required
// (true) or forbidden (false). Returns nullopt on any invalid input: a symbol outside the
// alphabet, misplaced padding or a last quantum of one symbol.
std::optional<std::string> DecodeBase64(std::string_view in, Base64Alphabet alphabet, bool padded);

// Standard Base64 with padding.
std::string EncodeBase64(std::string_view in);

// Lower-case hex of SHA-256 / SHA-1 of the bytes.
std::string Sha256Hex(std::string_view data);
std::string Sha1Hex(std::string_view data);

// Lower-case hex of raw bytes.
std::string HexEncode(std::string_view data);

}  // namespace zantrivola::base
