/*
 * Converts between bytes and text. It offers a strict, table-driven Base64 decoder for the
 * standard and URL alphabets, a padded standard-alphabet encoder and lower-case hex. It also
 * computes SHA-256 and SHA-1 digests rendered through HexEncode, using CNG on Windows and
 * OpenSSL's one-shot functions elsewhere.
 */
#include "base/encoding.h"

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/sha.h>
#endif

#include <array>

namespace zantrivola::base {

namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte value to its index in the alphabet and every other byte to -1, which DecodeBase64
// treats as an invalid symbol. DecodeBase64 builds each table once, as a function static.
std::array<int, 256> MakeTable(std::string_view alphabet) {
  std::array<int, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = int(i);
  return t;
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view in, Base64Alphabet alphabet, bool padded) {
  static const auto kStdTable = MakeTable(kStd);
  static const auto kURLTable = MakeTable(kURL);
  const auto& table = alphabet == Base64Alphabet::kStandard ? kStdTable : kURLTable;

  size_t body = in.size();
  // With padding, the length must be a multiple of 4, and at most two trailing '=' are cut from
  // the body. Without padding, a length of 4n+1 can never decode.
  if (padded) {
    if (in.size() % 4 != 0) return std::nullopt;
    while (body > 0 && in.size() - body < 2 && in[body - 1] == '=') --body;
  } else if (in.size() % 4 == 1) {
    return std::nullopt;
  }

  // Written into a sized buffer: subscription bodies run to megabytes.
  std::string out(body / 4 * 3 + 3, '\0');
  size_t written = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    // '=' has no entry in either table, so padding left inside the body, or given when `padded` is
    // false, is refused here.
    int v = table[static_cast<unsigned char>(in[i])];
    if (v < 0) return std::nullopt;
    // Each symbol adds 6 bits, and a byte is emitted once 8 are pending. Only the low 14 bits of
    // acc are ever read, so bits shifted out of the top do not matter.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[written++] = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  out.resize(written);
  // A last quantum of 2 or 3 symbols is accepted whatever its unused bits hold; a single
  // symbol cannot carry a byte and is refused.
  size_t rem = body % 4;
  if (rem == 1) return std::nullopt;
  // The padding count must complete the last quantum: a body of 2 symbols needs "==", 3 symbols
  // need "=", and a multiple of 4 needs none.
  if (padded && (in.size() - body) != (rem == 0 ? 0u : 4 - rem)) return std::nullopt;
  return out;
}

std::string EncodeBase64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Whole groups of three bytes become four symbols. One leftover byte yields two symbols and
  // "==", and two leftover bytes yield three symbols and "=".
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n =
        uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    out += kStd[(n >> 18) & 63];
    out += kStd[(n >> 12) & 63];
    out += kStd[(n >> 6) & 63];
    out += kStd[n & 63];
  }
  if (i < in.size()) {
    uint32_t n = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) n |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kStd[(n >> 18) & 63];
    out += kStd[(n >> 12) & 63];
    out += i + 1 < in.size() ? kStd[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string HexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    // High nibble first, so byte 0x3c becomes "3c".
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

#ifdef _WIN32
namespace {

// One CNG provider per algorithm for the process: opening one is far dearer than hashing a
// share link, and a provider handle may be shared between threads.
std::string cngDigestHex(LPCWSTR algorithm, std::string_view data) {
  struct Provider {
    BCRYPT_ALG_HANDLE handle = nullptr;
    explicit Provider(LPCWSTR name) { ::BCryptOpenAlgorithmProvider(&handle, name, nullptr, 0); }
  };
  static Provider sha256(BCRYPT_SHA256_ALGORITHM);
  static Provider sha1(BCRYPT_SHA1_ALGORITHM);
  // Any algorithm name other than SHA-256 takes the SHA-1 provider; the 32-byte buffer holds
  // either digest.
  const bool isSha256 = std::wstring_view(algorithm) == BCRYPT_SHA256_ALGORITHM;
  BCRYPT_ALG_HANDLE alg = isSha256 ? sha256.handle : sha1.handle;
  unsigned char digest[32];
  const ULONG size = isSha256 ? 32 : 20;
  // A system without SHA-2 cannot run this program at all; an empty digest never matches.
  if (alg == nullptr ||
      !BCRYPT_SUCCESS(::BCryptHash(alg, nullptr, 0,
                                   reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                                   static_cast<ULONG>(data.size()), digest, size))) {
    return "";
  }
  return HexEncode(std::string_view(reinterpret_cast<char*>(digest), size));
}

}  // namespace

std::string Sha256Hex(std::string_view data) { return cngDigestHex(BCRYPT_SHA256_ALGORITHM, data); }

std::string Sha1Hex(std::string_view data) { return cngDigestHex(BCRYPT_SHA1_ALGORITHM, data); }
#else
std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return HexEncode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

std::string Sha1Hex(std::string_view data) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return HexEncode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

#endif

}  // namespace zantrivola::base
