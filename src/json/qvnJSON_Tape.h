// How a read JSON document is held until its nodes are asked for: one copy of the text and a
// tape of entries over it, one per node, in document order. Internal to the JSON unit.
//
// An entry is four offsets into the text (16 bytes). A scalar entry gives its name (empty for
// array elements) and where its value stands; the value's first character tells its kind
// ('"' string, sign or digit number, t/f boolean, n null, in either case). A container entry ('{'
// or '[') is followed by its children and then by an end entry that says how many direct
// children it has, where its source text ends and whether that text is already the document's
// compact form (then writing it is a copy).
//
// The tape is shared, with an atomic count, by every document and node array that still reads
// from it, so node handles and child-document handles outlive the document that read the text,
// as the model requires.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "json/qvnJSON.h"

namespace qvn {

// One value of a read text on the tape: where it stands and what kind it is.
struct TqvnJSONTapeEntry {
  // Scalar and container: the member name (between its quotes, as written).
  // End entry: NameBegin is the offset just past the closing bracket, NameLength the flags.
  uint32_t NameBegin;
  uint32_t NameLength;
  // Scalar: offset of the value's first character (a string's opening quote).
  // Container: offset of its opening bracket. End entry: number of direct children.
  uint32_t Value;
  // Scalar: length of the value text (a string's text between the quotes).
  // Container: distance to its end entry. End entry: 0.
  uint32_t Aux;
};

enum : uint32_t {
  qvnTapeClosed = 1,     // the closing bracket was read
  qvnTapeCompact = 2,    // the source text is the compact form: writing it is a copy
};

// The positions of every value of a read JSON text, from which nodes are made on demand.
class TqvnJSONTape {
 public:
  // Reads aText by the lenient rules into a fresh tape; aAsArray chooses the array rule for the
  // top level. Texts of 4 GiB and more are read as if they ended there.
  void Read(std::string_view aText, bool aAsArray);

  const char* Text() const { return FText.data(); }
  const TqvnJSONTapeEntry& Entry(uint32_t i) const { return FEntries[i]; }
  // The end entry of the container at i.
  const TqvnJSONTapeEntry& EndOf(uint32_t i) const { return FEntries[i + FEntries[i].Aux]; }
  uint32_t ChildCount(uint32_t i) const { return EndOf(i).Value; }
  // The entry after i and everything below it.
  uint32_t Next(uint32_t i) const { return IsContainer(i) ? i + FEntries[i].Aux + 1 : i + 1; }
  char Lead(uint32_t i) const { return FText[FEntries[i].Value]; }
  bool IsContainer(uint32_t i) const {
    const char c = Lead(i);
    return c == '{' || c == '[';
  }
  TqvnJSONtype Kind(uint32_t i) const;
  std::string_view Name(uint32_t i) const { return {FText.data() + FEntries[i].NameBegin, FEntries[i].NameLength}; }
  // A scalar's value text as the model keeps it (words in lower case).
  std::string_view ValueText(uint32_t i) const;
  // The container's source text when it is already compact, else empty.
  std::string_view CompactSource(uint32_t i) const;

  void AddRef(uint64_t aCount = 1) { FRefs.fetch_add(static_cast<int64_t>(aCount), std::memory_order_relaxed); }
  // Destroys the tape with its last reference.
  void Release(uint64_t aCount = 1) {
    if (aCount && FRefs.fetch_sub(static_cast<int64_t>(aCount), std::memory_order_acq_rel) == static_cast<int64_t>(aCount))
      delete this;
  }
  bool Shared() const { return FRefs.load(std::memory_order_acquire) > 1; }

 private:
  friend class TqvnJSONTapeReader;
  std::atomic<int64_t> FRefs{1};
  std::vector<char> FText;  // the text and a zeroed tail, so scans may look ahead a block
  std::vector<TqvnJSONTapeEntry> FEntries;
};

}  // namespace qvn
