// The lenient reader of the JSON unit: turns a text into a tape (qvnJSON_Tape.h) in one pass,
// without making a single node object. The rules are those of TqvnJSON::Read; a rule that fails
// anywhere fails every rule around it, so the first fault ends the read and what was taken before
// it stays, the containers still open being closed where the text stopped.
#include <algorithm>
#include <climits>
#include <cstring>

#include "json/qvnJSON_Tape.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qvn {

namespace {

// Bytes of zeros kept after the copied text: a scan may load a whole block that starts before the
// end without looking past the buffer.
constexpr size_t kTail = 64;

// Whitespace of the skip rule (TAB, LF, FF, CR, space) and the comment mark.
struct TSkipTable {
  bool At[256] = {};
  constexpr TSkipTable() {
    At[static_cast<unsigned char>('\t')] = At[static_cast<unsigned char>('\n')] = true;
    At[static_cast<unsigned char>('\f')] = At[static_cast<unsigned char>('\r')] = true;
    At[static_cast<unsigned char>(' ')] = At[static_cast<unsigned char>('#')] = true;
  }
};
constexpr TSkipTable kSkip;

inline bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// The first '"' or '\' at or after q, or e. Relies on kTail readable bytes after e.
inline const char* FindQuoteOrBackslash(const char* q, const char* e) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (q < e) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const unsigned m = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
    if (m) {
      q += __builtin_ctz(m);
      return q < e ? q : e;
    }
    q += 16;
  }
  return e;
#else
  while (q < e && *q != '"' && *q != '\\') ++q;
  return q;
#endif
}

}  // namespace

class TqvnJSONTapeReader {
 public:
  TqvnJSONTapeReader(TqvnJSONTape& aTape, size_t aSize)
      : B(aTape.FText.data()), E(B + aSize), P(B), Out(aTape.FEntries) {}

  void Run(bool aAsArray) {
    Out.push_back({0, 0, 0, 0});
    FDepth = 0;
    FStack[0] = {0, 0, !aAsArray, true, false};
    if (!aAsArray) {
      Skip(FStack[0]);
      if (P >= E || *P != '{') return Fail();
    }
    Out[0].Value = Offset(P);
    FStack[0].Compact = true;  // what stood before the top-level bracket is not part of its text
    ++P;
    Items();
  }

 private:
  struct TFrame {
    uint32_t Entry;
    uint32_t Count;
    bool Object;
    bool Compact;
    bool Comma;  // the last item was followed by a comma
  };

  uint32_t Offset(const char* p) const { return static_cast<uint32_t>(p - B); }

  // Skips whitespace and comments; any of them means the container's text is not compact.
  inline void Skip(TFrame& f) {
    if (P < E && kSkip.At[static_cast<unsigned char>(*P)]) {
      f.Compact = false;
      SkipSlow();
    }
  }
  void SkipSlow() {
    while (P < E) {
      const char c = *P;
      if (c == '#') {
        const void* lf = std::memchr(P, '\n', static_cast<size_t>(E - P));
        P = lf ? static_cast<const char*>(lf) : E;
      } else if (kSkip.At[static_cast<unsigned char>(c)]) {
        ++P;
      } else {
        break;
      }
    }
  }

  // The items of the container on top of the stack, then of the ones around it as they close.
  void Items() {
    for (;;) {
      TFrame& f = FStack[FDepth];
      if (P >= E) return Fail();
      Skip(f);
      const char close = f.Object ? '}' : ']';
      if (P < E && *P == close) {
        if (f.Comma) f.Compact = false;
        ++P;
        CloseTop(f.Compact ? qvnTapeClosed | qvnTapeCompact : uint32_t(qvnTapeClosed));
        if (FDepth < 0) return;
        TFrame& parent = FStack[FDepth];
        parent.Compact = parent.Compact && f.Compact;
        AfterValue(parent);
        continue;
      }
      if (f.Count > 0 && !f.Comma) f.Compact = false;
      uint32_t nameBegin = 0, nameLength = 0;
      if (f.Object) {
        const char* s;
        const char* e;
        if (!String(s, e)) return Fail();
        nameBegin = Offset(s);
        nameLength = static_cast<uint32_t>(e - s);
        Skip(f);
        if (P >= E || *P != ':') return Fail();
        ++P;
        Skip(f);
      }
      Skip(f);
      if (P >= E) return Fail();
      const char* v = P;
      switch (*P) {
        case '"': {
          const char* s;
          const char* e;
          if (!String(s, e)) return Fail();
          Out.push_back({nameBegin, nameLength, Offset(v), static_cast<uint32_t>(e - s)});
          break;
        }
        case '+': case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
          if (!Number()) return Fail();
          Out.push_back({nameBegin, nameLength, Offset(v), static_cast<uint32_t>(P - v)});
          break;
        case 'f': case 'F':
          if (!Word(f, "false", 5)) return Fail();
          Out.push_back({nameBegin, nameLength, Offset(v), 5});
          break;
        case 't': case 'T':
          if (!Word(f, "true", 4)) return Fail();
          Out.push_back({nameBegin, nameLength, Offset(v), 4});
          break;
        case 'n': case 'N':
          if (!Word(f, "null", 4)) return Fail();
          Out.push_back({nameBegin, nameLength, Offset(v), 4});
          break;
        case '[': case '{': {
          if (FDepth >= qvnJSONMaxDepth) return Fail();
          // The node counts in its parent whether or not its own text can be read.
          ++f.Count;
          const uint32_t entry = static_cast<uint32_t>(Out.size());
          Out.push_back({nameBegin, nameLength, Offset(v), 0});
          FStack[++FDepth] = {entry, 0, *P == '{', true, false};
          ++P;
          continue;
        }
        default:
          return Fail();
      }
      ++f.Count;
      AfterValue(f);
    }
  }

  void AfterValue(TFrame& f) {
    Skip(f);
    f.Comma = P < E && *P == ',';
    if (f.Comma) ++P;
  }

  // Writes the end entry of the container on top and pops it.
  void CloseTop(uint32_t aFlags) {
    const TFrame& f = FStack[FDepth];
    const uint32_t end = static_cast<uint32_t>(Out.size());
    Out.push_back({Offset(P), aFlags, f.Count, 0});
    Out[f.Entry].Aux = end - f.Entry;
    --FDepth;
  }

  // Every open container ends where the text stopped.
  void Fail() {
    while (FDepth >= 0) CloseTop(0);
  }

  // At a double quote: [s, e) is the text between the quotes as it stands; P is past the closing
  // quote. A quote right after a backslash (the end of an escaped backslash, or of a \u unit)
  // ends the string only when "}", "]" or "," follows at once.
  bool String(const char*& s, const char*& e) {
    if (P >= E || *P != '"') return false;
    s = P + 1;
    const char* q = s;
    for (;;) {
      q = FindQuoteOrBackslash(q, E);
      if (q >= E) return false;
      if (*q == '"') {
        if (q[-1] != '\\') break;
        if (q + 1 < E && (q[1] == '}' || q[1] == ']' || q[1] == ',')) break;
        ++q;
      } else if (q + 1 < E && q[1] == 'u') {
        if (E - q < 6) return false;
        q += 6;
      } else if (q + 1 < E) {
        q += 2;
      } else {
        ++q;
      }
    }
    e = q;
    P = q + 1;
    return true;
  }

  bool Number() {
    const char* p = P;
    if (*p == '+' || *p == '-') ++p;
    if (p >= E || !IsDigit(*p)) return false;
    while (p < E && IsDigit(*p)) ++p;
    if (p < E && *p == '.') {
      ++p;
      if (p >= E || !IsDigit(*p)) return false;
      while (p < E && IsDigit(*p)) ++p;
    }
    if (p < E && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < E && (*p == '+' || *p == '-')) ++p;
      if (p >= E || !IsDigit(*p)) return false;
      while (p < E && IsDigit(*p)) ++p;
    }
    P = p;
    return true;
  }

  // Compared without regard to case; the position moves past the word's length either way.
  bool Word(TFrame& f, const char* aWord, size_t aLength) {
    const size_t left = static_cast<size_t>(E - P);
    bool match = left >= aLength;
    if (match) {
      for (size_t i = 0; i < aLength; ++i) {
        const char c = P[i];
        if (c != aWord[i]) {
          f.Compact = false;
          if ((c | 0x20) != aWord[i]) match = false;
        }
      }
    }
    P += left < aLength ? left : aLength;
    return match;
  }

  const char* B;
  const char* E;
  const char* P;
  std::vector<TqvnJSONTapeEntry>& Out;
  int FDepth = 0;
  TFrame FStack[qvnJSONMaxDepth + 1];
};

void TqvnJSONTape::Read(std::string_view aText, bool aAsArray) {
  const size_t size = aText.size() < static_cast<size_t>(INT32_MAX) ? aText.size() : static_cast<size_t>(INT32_MAX);
  FText.resize(size + kTail);
  if (size) std::memcpy(FText.data(), aText.data(), size);
  std::memset(FText.data() + size, 0, kTail);
  FEntries.clear();
  // Most documents need about one entry per eight bytes of text.
  FEntries.reserve(size / 8 + 8);
  TqvnJSONTapeReader(*this, size).Run(aAsArray);
}

std::string_view TqvnJSONTape::CompactSource(uint32_t i) const {
  const TqvnJSONTapeEntry& end = EndOf(i);
  if (!(end.NameLength & qvnTapeCompact)) return {};
  return {FText.data() + FEntries[i].Value, end.NameBegin - FEntries[i].Value};
}

}  // namespace qvn
