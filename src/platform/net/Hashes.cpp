/*
 * Computes digests and HMACs through OpenSSL's EVP interface and converts bytes to hexadecimal and
 * to and from Base64 text. A digest call looks its algorithm up in a small per-thread list, then
 * in a locked process-wide map, and only then asks the provider; an HMAC call uses one shared MAC
 * object and passes its digest by name. Both Base64 variants go through the same encoder and
 * decoder and differ only in the alphabet or lookup table handed in. Failures leave as exceptions,
 * so a caller gets a whole result or none.
 */
#include "platform/net/Hashes.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace qvn::net {

namespace {

// Guards gLibPath; the getter returns a copy made under the lock, so a later change cannot touch
// text a caller already holds.
std::mutex gLibPathMutex;
std::string gLibPath;

// Reports the oldest error in this thread's OpenSSL queue and drops the rest, so leftovers are not
// blamed on a later, unrelated failure.
std::string OpenSSLErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Deleters for unique_ptr, so a context is freed on the throwing paths as well as on return.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};

// Fetching an algorithm from the provider is costly next to hashing a short message, so each
// is fetched once and kept for the life of the process (fetched EVP objects are thread-safe).
// An algorithm the provider lacks is asked for again next time.
const EVP_MD* FetchDigest(const char* algorithm) {
  // Each thread remembers the digests it used last, so the hashing of every handshake (SHA-1)
  // takes no process-wide lock: many event-loop workers hashing at once would queue on it.
  struct TRecent {
    const char* Name;
    const EVP_MD* Md;
  };
  // A ring of four: a fifth distinct digest on this thread overwrites the first slot, and the
  // overwritten one is found again through the shared map.
  thread_local TRecent recent[4] = {};
  thread_local unsigned next = 0;
  for (const TRecent& r : recent)
    if (r.Md && std::strcmp(r.Name, algorithm) == 0) return r.Md;
  // Never destroyed: the digests stay usable by code running during process exit.
  static auto* m = new std::mutex;
  // Entries are never erased and map nodes do not move, so the name and digest pointers kept in
  // each thread's ring stay valid. The transparent std::less<> lets find take a string_view
  // without building a string.
  static auto* cache = new std::map<std::string, EVP_MD*, std::less<>>;
  std::lock_guard<std::mutex> g(*m);
  auto it = cache->find(std::string_view(algorithm));
  if (it == cache->end()) {
    EVP_MD* md = EVP_MD_fetch(nullptr, algorithm, nullptr);
    if (!md) {
      ERR_clear_error();
      return nullptr;
    }
    it = cache->emplace(algorithm, md).first;
  }
  // The name kept is the cache's own copy (the caller's may not live as long).
  recent[next++ % 4] = {it->first.c_str(), it->second};
  return it->second;
}

EVP_MAC* FetchHmac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

}  // namespace

bool LoadOpenSSLLibrary() { return true; }

void SetOpenSSLLibPath(std::string_view folder) {
  std::lock_guard<std::mutex> g(gLibPathMutex);
  gLibPath = std::string(folder);
}

std::string OpenSSLLibPath() {
  std::lock_guard<std::mutex> g(gLibPathMutex);
  return gLibPath;
}

std::string BytesToHex(const TBytes& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  s.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // High nibble first: 0xA9 gives "A" and then "9".
    s[2 * i] = kDigits[bytes[i] >> 4];
    s[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return s;
}

namespace detail {

bool DigestAvailable(const char* algorithm) { return FetchDigest(algorithm) != nullptr; }

TBytes Digest(const char* algorithm, const void* data, size_t size) {
  const EVP_MD* md = FetchDigest(algorithm);
  if (!md) throw EHashError(std::string(algorithm) + " digest is not available: " + OpenSSLErrorText());
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  TBytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int len = 0;
  // The steps run in order and stop at the first failure. Empty input skips the update, so its
  // possibly null data pointer is not passed on, and the result is the digest of the empty
  // message.
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      (size > 0 && EVP_DigestUpdate(ctx.get(), data, size) != 1) ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1)
    throw EHashError(std::string(algorithm) + " digest failed: " + OpenSSLErrorText());
  out.resize(len);
  return out;
}

TBytes Hmac(const char* digest, const void* key, size_t keySize, const void* data, size_t size) {
  EVP_MAC* mac = FetchHmac();
  if (!mac) throw EHashError(std::string("HMAC is not available: ") + OpenSSLErrorText());
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac));
  // The length 0 makes OpenSSL measure the digest name itself. The const_cast is there only
  // because the constructor takes a non-const pointer.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end(),
  };
  // EVP_MAC_init treats a null key as "keep the previous key"; an empty key must still be a key.
  static const unsigned char kEmpty[1] = {0};
  // keySize is still passed as 0 for an empty key, so the placeholder byte does not become part of
  // the key.
  const auto* k = keySize > 0 ? static_cast<const unsigned char*>(key) : kEmpty;
  if (!ctx || EVP_MAC_init(ctx.get(), k, keySize, params) != 1)
    throw EHashError(std::string("HMAC-") + digest + " failed: " + OpenSSLErrorText());
  // The size depends on the digest, so it can be asked for only after EVP_MAC_init has set that
  // parameter.
  size_t outLen = EVP_MAC_CTX_get_mac_size(ctx.get());
  TBytes out(outLen);
  if ((size > 0 && EVP_MAC_update(ctx.get(), static_cast<const unsigned char*>(data), size) != 1) ||
      EVP_MAC_final(ctx.get(), out.data(), &outLen, out.size()) != 1)
    throw EHashError(std::string("HMAC-") + digest + " failed: " + OpenSSLErrorText());
  out.resize(outLen);
  return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Base64

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The markers are negative so that they cannot collide with the sextet values 0 to 63.
constexpr int8_t kInvalid = -1;
constexpr int8_t kSkip = -2;
constexpr int8_t kFill = -3;

// Maps each possible byte to its sextet or to a marker, so the decoder needs one lookup per
// character. Everything starts as invalid, then the alphabet, white space and fill overwrite their
// own entries.
struct DecodeTable {
  int8_t Map[256];
  constexpr explicit DecodeTable(const char* alphabet) : Map() {
    for (int i = 0; i < 256; ++i) Map[i] = kInvalid;
    for (int i = 0; i < 64; ++i) Map[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    Map[static_cast<unsigned char>('\r')] = kSkip;
    Map[static_cast<unsigned char>('\n')] = kSkip;
    Map[static_cast<unsigned char>(' ')] = kSkip;
    Map[static_cast<unsigned char>('\t')] = kSkip;
    Map[static_cast<unsigned char>('=')] = kFill;
  }
};

constexpr DecodeTable kStdTable(kStdAlphabet);
constexpr DecodeTable kUrlTable(kUrlAlphabet);

std::string Encode(const char* alphabet, bool fill, const uint8_t* p, size_t n, int lineLength) {
  const size_t full = n / 3 * 3, rest = n - full;
  // For 5 bytes, full is 3 and rest is 2: 8 characters with fill, 7 without.
  const size_t chars = full / 3 * 4 + (rest == 0 ? 0 : fill ? 4 : rest + 1);
  std::string out(chars, '\0');
  char* o = out.data();
  for (size_t i = 0; i < full; i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    *o++ = alphabet[v & 63];
  }
  if (rest > 0) {
    // The leftover bytes are left-aligned in the 24-bit group with zeros behind them. The single
    // byte 0x4D gives sextets 19 and 16, so "TQ==" with fill and "TQ" without.
    uint32_t v = uint32_t(p[full]) << 16;
    if (rest == 2) v |= uint32_t(p[full + 1]) << 8;
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    if (rest == 2) *o++ = alphabet[(v >> 6) & 63];
    else if (fill) *o++ = '=';
    if (fill) *o++ = '=';
  }
  if (lineLength <= 0 || out.size() <= static_cast<size_t>(lineLength)) return out;
  const size_t line = static_cast<size_t>(lineLength);
  std::string wrapped;
  // Room for two characters per break; there are never more breaks than out.size() / line, so
  // appending does not reallocate.
  wrapped.reserve(out.size() + out.size() / line * 2);
  for (size_t i = 0; i < out.size(); i += line) {
    if (i > 0) wrapped += "\r\n";
    wrapped.append(out, i, line);
  }
  return wrapped;
}

// Collects sextets in acc and passes each decoded byte to sink. Bytes of earlier groups have
// already reached sink when a later character throws, so callers must discard their output then.
template <typename Sink>
void Decode(const DecodeTable& table, std::string_view text, Sink&& sink) {
  uint32_t acc = 0;
  int have = 0;         // sextets in the current group
  bool filled = false;  // "=" seen: only more fill or white space may follow
  for (size_t pos = 0; pos < text.size(); ++pos) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    int8_t v = table.Map[c];
    if (v == kSkip) continue;
    if (v == kFill) {
      // Fill is only meaningful after 2 or 3 characters of a group.
      if (!filled && have < 2)
        throw EDecoderError(Format("Invalid Base64 fill at position %d", static_cast<long long>(pos)));
      filled = true;
      continue;
    }
    if (v == kInvalid)
      throw EDecoderError(Format("Invalid Base64 character (code %d) at position %d", static_cast<int>(c),
                                 static_cast<long long>(pos)));
    if (filled)
      throw EDecoderError(Format("Base64 data after the fill at position %d", static_cast<long long>(pos)));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    // Four sextets make 24 bits, hence three bytes: "TWFu" is 19, 22, 5, 46, which gives 0x4D,
    // 0x61, 0x6E. The casts keep only the low 8 bits of each shift.
    if (++have == 4) {
      sink(static_cast<uint8_t>(acc >> 16));
      sink(static_cast<uint8_t>(acc >> 8));
      sink(static_cast<uint8_t>(acc));
      acc = 0;
      have = 0;
    }
  }
  // One sextet holds 6 bits, too few for a byte.
  if (have == 1) throw EDecoderError("Uneven size in Base64 data");
  // Two sextets hold 12 bits, of which the low 4 are padding: "TQ" gives 0x4D0, and the shift
  // leaves 0x4D. Three hold 18 bits, so two bytes remain after dropping the low 2.
  if (have == 2) {
    sink(static_cast<uint8_t>(acc >> 4));
  } else if (have == 3) {
    sink(static_cast<uint8_t>(acc >> 10));
    sink(static_cast<uint8_t>(acc >> 2));
  }
}

}  // namespace

std::string TEncoderMIME::EncodeBytes(const void* data, size_t size, int LineLength) {
  return Encode(kStdAlphabet, true, static_cast<const uint8_t*>(data), size, LineLength);
}

TBytes TDecoderMIME::DecodeBytes(std::string_view text) {
  TBytes out;
  // Enough for unfilled text too: 7 characters decode to 5 bytes, and 7 / 4 * 3 + 2 is 5.
  out.reserve(text.size() / 4 * 3 + 2);
  Decode(kStdTable, text, [&](uint8_t b) { out.push_back(b); });
  return out;
}

std::string TDecoderMIME::DecodeString(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  Decode(kStdTable, text, [&](uint8_t b) { out.push_back(static_cast<char>(b)); });
  return out;
}

std::string EncodeBase64URL(const void* data, size_t size) {
  // Line length 0 turns wrapping off, so the result is a single unbroken token.
  return Encode(kUrlAlphabet, false, static_cast<const uint8_t*>(data), size, 0);
}

TBytes DecodeBase64URL(std::string_view text) {
  TBytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  Decode(kUrlTable, text, [&](uint8_t b) { out.push_back(b); });
  return out;
}

}  // namespace qvn::net
