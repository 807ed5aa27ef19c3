/*
 * Builds WebSocket frame headers and whole frames, XORs payloads with a 4-byte key, hands out keys
 * from a refilled random block and checks UTF-8 piece by piece. BuildFrame sizes its array first,
 * writes the header and then masks the payload straight into its place. The masking functions
 * return the key position, which the caller passes back for the next piece of the same payload.
 * The key source is shared between threads under a lock; a validator holds the state of one text
 * and has no lock.
 */
#include "websocket/qvnWebSocket_Frame.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qvn {

// Picks the shortest length form: 125 fits in the second byte, 126 becomes 7E 00 7E and 65536
// becomes 7F plus eight bytes, high byte first. The thresholds must stay equal to those of
// FrameHeaderSize, from which BuildFrame sizes its array.
size_t BuildFrameHeader(uint8_t* out, uint8_t byte0, uint64_t payloadLength, const uint8_t* key) {
  size_t n = 0;
  out[n++] = byte0;
  const uint8_t maskBit = key ? wsFlagMask : 0;
  if (payloadLength <= 125) {
    out[n++] = static_cast<uint8_t>(payloadLength) | maskBit;
  } else if (payloadLength <= 0xFFFF) {
    out[n++] = 126 | maskBit;
    out[n++] = static_cast<uint8_t>(payloadLength >> 8);
    out[n++] = static_cast<uint8_t>(payloadLength);
  } else {
    out[n++] = 127 | maskBit;
    for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<uint8_t>(payloadLength >> shift);
  }
  if (key) {
    std::memcpy(out + n, key, 4);
    n += 4;
  }
  return n;
}

namespace {
// The key repeated over a 64-bit word, rotated so that byte 0 of the word lines up with key
// position offset.
uint64_t KeyWord(const uint8_t key[4], size_t offset) {
  // With offset 3 the bytes are k3 k0 k1 k2 k3 k0 k1 k2. Payload words are loaded by memcpy too,
  // so the XOR pairs the right bytes in either byte order.
  uint8_t k[8];
  for (int i = 0; i < 8; ++i) k[i] = key[(offset + i) & 3];
  uint64_t w;
  std::memcpy(&w, k, 8);
  return w;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QVN_WS_MASK_AVX2 1
// 128 bytes per pass in 32-byte lanes; gives how many bytes it did. A payload unmasked in place
// sits in the first-level cache, where the number of stores sets the pace: wide stores halve it.
__attribute__((target("avx2"))) size_t MaskCopyAVX2(uint8_t* dst, const uint8_t* src, size_t size, uint64_t w) {
  const __m256i k = _mm256_set1_epi64x(static_cast<long long>(w));
  size_t i = 0;
  for (; i + 128 <= size; i += 128) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
    __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 64));
    __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 96));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(a, k));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 32), _mm256_xor_si256(b, k));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 64), _mm256_xor_si256(c, k));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 96), _mm256_xor_si256(d, k));
  }
  // What is left, under 128 bytes, goes lane by lane; the last 0 to 31 bytes are the caller's,
  // told by the returned count.
  for (; i + 32 <= size; i += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(a, k));
  }
  return i;
}

bool HasAVX2() {
  // The processor is asked once. MaskCopyAVX2 is compiled for AVX2 whatever the build target, so
  // it may run only after this gave true.
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif
}  // namespace

size_t MaskCopy(uint8_t* dst, const uint8_t* src, size_t size, const uint8_t key[4], size_t offset) {
  offset &= 3;
  const uint64_t w = KeyWord(key, offset);
  // Each loop continues at the i the previous one left. All block sizes are multiples of 8, so w
  // stays lined up with the key. With size 300 and AVX2, the lanes do 288 bytes, the word loop 8
  // and the byte loop 4.
  size_t i = 0;
#if defined(QVN_WS_MASK_AVX2)
  // Below a few lanes the dispatch costs more than it saves.
  if (size >= 128 && HasAVX2()) i = MaskCopyAVX2(dst, src, size, w);
#endif
#if defined(__SSE2__)
  // 64 bytes per pass in 16-byte lanes (SSE2 is part of every x86-64).
  const __m128i k = _mm_set1_epi64x(static_cast<long long>(w));
  for (; i + 64 <= size; i += 64) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 32));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(a, k));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 16), _mm_xor_si128(b, k));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 32), _mm_xor_si128(c, k));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 48), _mm_xor_si128(d, k));
  }
#endif
  // Four words per pass lets the compiler keep the loads and stores wide.
  for (; i + 32 <= size; i += 32) {
    uint64_t a, b, c, d;
    std::memcpy(&a, src + i, 8);
    std::memcpy(&b, src + i + 8, 8);
    std::memcpy(&c, src + i + 16, 8);
    std::memcpy(&d, src + i + 24, 8);
    a ^= w;
    b ^= w;
    c ^= w;
    d ^= w;
    std::memcpy(dst + i, &a, 8);
    std::memcpy(dst + i + 8, &b, 8);
    std::memcpy(dst + i + 16, &c, 8);
    std::memcpy(dst + i + 24, &d, 8);
  }
  for (; i + 8 <= size; i += 8) {
    uint64_t a;
    std::memcpy(&a, src + i, 8);
    a ^= w;
    std::memcpy(dst + i, &a, 8);
  }
  // Here the key is indexed by byte, so offset has to be added again; w already had it built in.
  for (; i < size; ++i) dst[i] = src[i] ^ key[(offset + i) & 3];
  // Offset 3 and 6 bytes give 9 & 3 = 1, the key position of the next piece.
  return (offset + size) & 3;
}

size_t MaskBytes(uint8_t* data, size_t size, const uint8_t key[4], size_t offset) {
  // The same pointer may be source and target because each pass loads its whole block before
  // storing to those same positions.
  return MaskCopy(data, data, size, key, offset);
}

TBytes BuildFrame(uint8_t byte0, const uint8_t* payload, size_t size, const uint8_t* key) {
  TBytes frame(FrameHeaderSize(size, key != nullptr) + size);
  const size_t h = BuildFrameHeader(frame.data(), byte0, size, key);
  // An empty payload is never touched, so its pointer may be null.
  if (size) {
    if (key) MaskCopy(frame.data() + h, payload, size, key);
    else std::memcpy(frame.data() + h, payload, size);
  }
  return frame;
}

void TqvnWSMaskKeySource::Next(uint8_t key[4]) {
  std::lock_guard<std::mutex> g(FLock);
  // FPos starts at kBlock, so the first call fills the buffer; one fill serves 1024 keys. The lock
  // spans refill, copy and advance, so two threads cannot take the same four bytes.
  if (FPos + 4 > kBlock) {
    RandomBytes(FBuffer, kBlock);
    FPos = 0;
  }
  std::memcpy(key, FBuffer + FPos, 4);
  // A key is handed out once: wipe it from the buffer.
  std::memset(FBuffer + FPos, 0, 4);
  FPos += 4;
}

TqvnWSMaskKeySource& TqvnWSMaskKeySource::Default() {
  static TqvnWSMaskKeySource source;
  return source;
}

bool IsAcceptedCloseCode(int code) {
  // Refused are, among others, 1004 to 1006 and 1012 to 2999.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
}

bool TqvnUTF8Validator::Feed(const uint8_t* data, size_t size) {
  // A failure sticks until Reset. An open sequence is kept between calls: E2 82 leaves FNeed at 1,
  // and AC at the start of the next piece completes it.
  if (FFailed) return false;
  size_t i = 0;
  while (i < size) {
    if (FNeed == 0) {
      // ASCII runs four words at a time, then a word at a time.
      while (i + 32 <= size) {
        uint64_t a, b, c, d;
        std::memcpy(&a, data + i, 8);
        std::memcpy(&b, data + i + 8, 8);
        std::memcpy(&c, data + i + 16, 8);
        std::memcpy(&d, data + i + 24, 8);
        // One set high bit in the OR means a non-ASCII byte somewhere in the 32; i stays put so
        // that the slower steps find it.
        if ((a | b | c | d) & 0x8080808080808080ull) break;
        i += 32;
      }
      while (i + 8 <= size) {
        uint64_t w;
        std::memcpy(&w, data + i, 8);
        if (w & 0x8080808080808080ull) break;
        i += 8;
      }
      if (i >= size) break;
      const uint8_t b = data[i++];
      if (b < 0x80) continue;
      FLead = b;
      FSeen = 1;
      // The usual continuation range; the leads below narrow it where the second byte decides
      // validity.
      FLo = 0x80;
      FHi = 0xBF;
      if (b >= 0xC2 && b <= 0xDF) {
        FNeed = 1;
      } else if (b == 0xE0) {
        FNeed = 2;
        // E0 followed by 80..9F would be an overlong form.
        FLo = 0xA0;
      } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
        FNeed = 2;
      } else if (b == 0xED) {
        FNeed = 2;
        // ED followed by A0..BF would encode a surrogate.
        FHi = 0x9F;
      } else if (b == 0xF0) {
        FNeed = 3;
        // F0 followed by 80..8F would be an overlong form.
        FLo = 0x90;
      } else if (b >= 0xF1 && b <= 0xF3) {
        FNeed = 3;
      } else if (b == 0xF4) {
        FNeed = 3;
        // F4 followed by 90 or more would pass U+10FFFF.
        FHi = 0x8F;
      } else {
        // Stray continuation bytes, C0, C1 and F5..FF end up here.
        FFailed = true;
        return false;
      }
    } else {
      const uint8_t b = data[i++];
      if (b < FLo || b > FHi) {
        FFailed = true;
        return false;
      }
      // Only the second byte has narrowed bounds, so the full range returns for the rest.
      FLo = 0x80;
      FHi = 0xBF;
      --FNeed;
      ++FSeen;
    }
  }
  return true;
}

bool TqvnUTF8Validator::Finish() const {
  if (FFailed) return false;
  if (FNeed == 0) return true;
  // FSeen is 1 only while nothing followed the lead, so F4 8F at the end is still refused.
  return FLead == 0xF4 && FSeen == 1;
}

bool IsWellFormedUTF8(const uint8_t* data, size_t size) {
  TqvnUTF8Validator v;
  return v.Feed(data, size) && v.Finish();
}

}  // namespace qvn
