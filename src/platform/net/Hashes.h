// Message digests, HMACs and the MIME Base64 coder of the socket framework, over OpenSSL 3 EVP.
//
// All classes are stateless apart from an HMAC's key, and every operation is safe to call from
// any number of threads at once (each call uses its own OpenSSL context).
//
//   TBytes d  = THashSHA256::HashString("abc");                    // 32 bytes
//   TBytes m  = THMACSHA256::HashBytes(key, data);                  // one-shot HMAC
//   std::string b64 = TEncoderMIME::EncodeBytes(d);                 // "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="
//   TBytes back = TDecoderMIME::DecodeBytes(b64);
//
// Digest failures inside OpenSSL (which a linked, healthy library never reports) raise
// EHashError; callers that must always get a digest check IsAvailable() first and fall back.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/SysUtils.h"

namespace qvn::net {

// An OpenSSL digest or MAC operation failed (unknown algorithm, provider error).
QVN_DECLARE_EXCEPTION(EHashError, Exception);
// Base64 text that cannot be decoded: a character outside the alphabet, data after the "="
// fill, or a lone trailing character. The message names the fault and its position.
QVN_DECLARE_EXCEPTION(EDecoderError, EConvertError);

// ---------------------------------------------------------------------------------------------
// The OpenSSL binding. OpenSSL is linked into the program, so there is nothing to load: the
// library folder is only recorded (for diagnostics and for code that reports where it would
// look). LoadOpenSSLLibrary() always succeeds.
bool LoadOpenSSLLibrary();
// Records the folder the binding would load libcrypto/libssl from; empty text = default search.
void SetOpenSSLLibPath(std::string_view folder);
std::string OpenSSLLibPath();

// Upper-case hexadecimal text of the bytes, two digits per byte ("A9993E36...").
std::string BytesToHex(const TBytes& bytes);

// ---------------------------------------------------------------------------------------------
// Message digests. HashString hashes the bytes of the text as stored (UTF-8 for text).
// IsAvailable() tells whether the OpenSSL provider offers the algorithm (e.g. MD5 is missing
// under a FIPS-only configuration).
namespace detail {
// One-shot digest with the named EVP algorithm ("SHA256", ...); raises EHashError.
TBytes Digest(const char* algorithm, const void* data, size_t size);
bool DigestAvailable(const char* algorithm);
// One-shot HMAC with the named EVP digest; raises EHashError.
TBytes Hmac(const char* digest, const void* key, size_t keySize, const void* data, size_t size);
}  // namespace detail

// A message digest over OpenSSL's EVP interface, named by its OpenSSL algorithm name.
template <const char* Algorithm, size_t Length>
class THashEVP {
 public:
  static constexpr size_t DigestLength = Length;
  static bool IsAvailable() { return detail::DigestAvailable(Algorithm); }
  static TBytes HashBytes(const void* data, size_t size) { return detail::Digest(Algorithm, data, size); }
  static TBytes HashBytes(const TBytes& data) { return HashBytes(data.data(), data.size()); }
  static TBytes HashString(std::string_view s) { return HashBytes(s.data(), s.size()); }
  static std::string HashBytesAsHex(const TBytes& data) { return BytesToHex(HashBytes(data)); }
  static std::string HashStringAsHex(std::string_view s) { return BytesToHex(HashString(s)); }
};

namespace detail {
inline constexpr char kMD5[] = "MD5";
inline constexpr char kSHA1[] = "SHA1";
inline constexpr char kSHA256[] = "SHA256";
inline constexpr char kSHA384[] = "SHA384";
inline constexpr char kSHA512[] = "SHA512";
}  // namespace detail

using THashMD5 = THashEVP<detail::kMD5, 16>;
using THashSHA1 = THashEVP<detail::kSHA1, 20>;
using THashSHA256 = THashEVP<detail::kSHA256, 32>;
using THashSHA384 = THashEVP<detail::kSHA384, 48>;
using THashSHA512 = THashEVP<detail::kSHA512, 64>;

// ---------------------------------------------------------------------------------------------
// HMACs (RFC 2104). Either one-shot with an explicit key (static HashBytes(key, data)) or, as the
// framework's HMAC objects are used, an object whose Key is set once and which then hashes
// any number of messages (HashValue / HashBytes / HashString). Any key length is accepted.
template <const char* DigestName, size_t Length>
class THMACEVP {
 public:
  static constexpr size_t DigestLength = Length;
  THMACEVP() = default;
  explicit THMACEVP(TBytes key) : Key(std::move(key)) {}

  static bool IsAvailable() { return detail::DigestAvailable(DigestName); }
  static TBytes HashBytes(const TBytes& key, const TBytes& data) {
    return detail::Hmac(DigestName, key.data(), key.size(), data.data(), data.size());
  }
  static TBytes HashString(std::string_view key, std::string_view data) {
    return detail::Hmac(DigestName, key.data(), key.size(), data.data(), data.size());
  }

  // The MAC of data under Key.
  TBytes HashValue(const TBytes& data) const { return HashBytes(Key, data); }
  TBytes HashBytes(const TBytes& data) const { return HashBytes(Key, data); }
  TBytes HashString(std::string_view data) const {
    return detail::Hmac(DigestName, Key.data(), Key.size(), data.data(), data.size());
  }

  TBytes Key;
};

using THMACSHA1 = THMACEVP<detail::kSHA1, 20>;
using THMACSHA256 = THMACEVP<detail::kSHA256, 32>;
using THMACSHA384 = THMACEVP<detail::kSHA384, 48>;
using THMACSHA512 = THMACEVP<detail::kSHA512, 64>;

// ---------------------------------------------------------------------------------------------
// MIME Base64 (RFC 2045 / RFC 4648 section 4): the standard alphabet "A-Z a-z 0-9 + /" with "="
// fill. Encoding writes one line without breaks unless LineLength > 0 is given, in which case a
// CR LF follows every LineLength characters (76 is the MIME maximum) except after the last.
class TEncoderMIME {
 public:
  static std::string EncodeBytes(const void* data, size_t size, int LineLength = 0);
  static std::string EncodeBytes(const TBytes& data, int LineLength = 0) {
    return EncodeBytes(data.data(), data.size(), LineLength);
  }
  // Encodes the bytes of the text as stored (UTF-8 for text; convert first for another code page).
  static std::string EncodeString(std::string_view s, int LineLength = 0) {
    return EncodeBytes(s.data(), s.size(), LineLength);
  }
};

// Decoding skips CR, LF, blanks and tabs anywhere (so MIME line breaks are fine). The "=" fill
// may be left out (a final group of 2 or 3 characters decodes to 1 or 2 bytes). A character
// outside the alphabet, anything but fill or white space after the fill, or a final group of
// a single character raises EDecoderError.
class TDecoderMIME {
 public:
  static TBytes DecodeBytes(std::string_view text);
  // The decoded bytes in a std::string (raw bytes, not re-encoded).
  static std::string DecodeString(std::string_view text);
};

// base64url (RFC 4648 section 5, the alphabet of JWT segments): "-" and "_" instead of "+" and
// "/". Encoding leaves out the "=" fill; decoding accepts text with or without it and raises
// EDecoderError like TDecoderMIME (standard "+" and "/" are rejected).
std::string EncodeBase64URL(const void* data, size_t size);
inline std::string EncodeBase64URL(const TBytes& data) { return EncodeBase64URL(data.data(), data.size()); }
inline std::string EncodeBase64URL(std::string_view s) { return EncodeBase64URL(s.data(), s.size()); }
TBytes DecodeBase64URL(std::string_view text);

}  // namespace qvn::net
