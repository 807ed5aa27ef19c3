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
// The tape is shared, with an atomic count, by the document that read it and by every child
// document and node array that outlived the one that lent it the tape (while they hang under it
// they borrow it without a count), so node and child-document handles outlive the document that
// read the text, as the model requires.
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

// Reading a tape through its two arrays, for code that reads many entries: one load less per
// question than through the tape. Valid while the tape lives (a shared tape is not read again).
struct TqvnJSONTapeView {
  const TqvnJSONTapeEntry* E = nullptr;
  const char* T = nullptr;

  char Lead(uint32_t i) const { return T[E[i].Value]; }
  bool IsContainer(uint32_t i) const {
    const char c = Lead(i);
    return c == '{' || c == '[';
  }
  uint32_t Next(uint32_t i) const { return IsContainer(i) ? i + E[i].Aux + 1 : i + 1; }
  uint32_t ChildCount(uint32_t i) const { return E[i + E[i].Aux].Value; }
  std::string_view Name(uint32_t i) const { return {T + E[i].NameBegin, E[i].NameLength}; }
  TqvnJSONtype Kind(uint32_t i) const {
    switch (Lead(i)) {
      case '"': return qvnJSONString;
      case '{': return qvnJSONObject;
      case '[': return qvnJSONList;
      case 't': case 'T': case 'f': case 'F': return qvnJSONBoolean;
      case 'n': case 'N': return qvnJSONNull;
      default: return qvnJSONNumber;
    }
  }
  // A scalar's value text as the model keeps it (words in lower case).
  std::string_view ValueText(uint32_t i) const {
    const TqvnJSONTapeEntry& e = E[i];
    switch (T[e.Value]) {
      case '"': return {T + e.Value + 1, e.Aux};
      case 't': case 'T': return "true";
      case 'f': case 'F': return "false";
      case 'n': case 'N': return "null";
      default: return {T + e.Value, e.Aux};
    }
  }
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
  TqvnJSONTapeView View() const { return {FEntries.data(), FText.data()}; }
  uint32_t ChildCount(uint32_t i) const { return View().ChildCount(i); }
  // The entry after i and everything below it.
  uint32_t Next(uint32_t i) const { return View().Next(i); }
  char Lead(uint32_t i) const { return View().Lead(i); }
  bool IsContainer(uint32_t i) const { return View().IsContainer(i); }
  TqvnJSONtype Kind(uint32_t i) const { return View().Kind(i); }
  std::string_view Name(uint32_t i) const { return View().Name(i); }
  // A scalar's value text as the model keeps it (words in lower case).
  std::string_view ValueText(uint32_t i) const { return View().ValueText(i); }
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
