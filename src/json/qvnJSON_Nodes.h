// Where the nodes of a JSON document live. Internal to the JSON unit.
//
// A document's nodes are an array of 16-byte TqvnObjectJSON cells behind a small header (a
// level). The nodes made from a read text are one level, made when one of them is first reached,
// one cell per value in text order; nodes added later go to levels of their own. A cell that
// still says exactly what the tape says holds its tape entry; a cell that was changed, was built
// by the add operations, or whose child document was made, holds the index of a side record in
// its level. Each node counts its handles; a level lives while its document holds it or one of
// its nodes has a handle.
#pragma once
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "json/qvnJSON.h"
#include "json/qvnJSON_Tape.h"

namespace qvn {

inline constexpr uint32_t qvnNoEntry = 0xFFFFFFFFu;

// One per thread; its address tells the thread that made a level from the others.
extern thread_local char qvnJSONThreadMark __attribute__((tls_model("initial-exec")));

// A node's handles. While the node's document holds it, the thread that made the level counts in
// Local without a locked instruction and every other thread in Shared; once the document let go,
// every thread counts in Shared. Only the sum means anything.
struct TqvnJSONNodeCount {
  std::atomic<int32_t> Local{0};
  std::atomic<int32_t> Shared{0};
  int32_t Held() const { return Local.load(std::memory_order_relaxed) + Shared.load(std::memory_order_acquire); }
};

// Texts a level keeps for its nodes: names and text values set since they were read. A text set
// again reuses its place when it fits; places come in powers of two, so a node whose text is set
// over and over takes at most twice its longest text.
class TqvnJSONArena {
 public:
  void Store(const char*& aText, uint32_t& aLength, uint8_t& aRoom, std::string_view aValue) {
    if (!aText || aValue.size() > (size_t(1) << aRoom)) {
      const size_t room = std::bit_ceil(std::max<size_t>(aValue.size(), 8));
      aRoom = static_cast<uint8_t>(std::countr_zero(room));
      aText = Allocate(room);
    }
    if (!aValue.empty()) std::memcpy(const_cast<char*>(aText), aValue.data(), aValue.size());
    aLength = static_cast<uint32_t>(aValue.size());
  }

 private:
  char* Allocate(size_t aSize) {
    if (FLeft < aSize) {
      const size_t size = std::max(aSize, FChunks.empty() ? size_t(64) : std::min<size_t>(FSize * 2, 64 << 10));
      FChunks.emplace_back(new char[size]);
      FSize = size;
      FNext = FChunks.back().get();
      FLeft = size;
    }
    char* p = FNext;
    FNext += aSize;
    FLeft -= aSize;
    return p;
  }
  std::vector<std::unique_ptr<char[]>> FChunks;
  char* FNext = nullptr;

 public:
  void Clear() {
    FChunks.clear();
    FNext = nullptr;
    FLeft = FSize = 0;
  }

 private:
  size_t FLeft = 0;
  size_t FSize = 0;
};

// What a node holds beyond its tape entry.
struct TqvnJSONNodeSide {
  enum : uint8_t { kTapeValue, kTextValue, kObjectValue };
  uint32_t Entry = qvnNoEntry;  // the tape entry it was read from
  uint32_t Cell = 0;            // the node's place in its level
  TqvnJSONtype Type = qvnJSONUndefined;
  uint32_t NameLength = 0;
  uint32_t ValueLength = 0;
  uint8_t NameRoom = 0, ValueRoom = 0;  // log2 of the arena places the texts have
  uint8_t ValueIs = kTapeValue;
  bool Quoted = true;
  bool PendingChild = false;  // the child is the tape's container at Entry, its document not made
  bool OwnsChild = false;     // the child document was made by this node and goes with it
  bool ChildIsOurs = false;   // the child document is a TqvnJSON
  bool ChildIsArray = false;  // what IsArray of the child is when it is made again
  const char* NameText = nullptr;   // the name set since, in the level's arena (nullptr: the tape's)
  const char* ValueText = nullptr;  // a text value set since, in the arena (kTextValue)
  std::unique_ptr<TqvnJSONValue> Value;  // a value of another kind, or one handed out (kObjectValue)
  IqvnJSON Child;                        // the child document's handle

  std::string_view Name() const { return {NameText, NameLength}; }
  std::string_view Text() const { return {ValueText, ValueLength}; }
  // The child document when it is one of ours.
  TqvnJSON* ChildDoc() const { return ChildIsOurs ? static_cast<TqvnJSON*>(Child.Get()) : nullptr; }
  void SetChild(IqvnJSON aChild) {
    ChildIsOurs = dynamic_cast<TqvnJSON*>(aChild.Get()) != nullptr;
    Child = std::move(aChild);
  }
};
static_assert(sizeof(TqvnJSONNodeSide) <= 64, "a side record stays within a cache line");

class alignas(16) TqvnJSONLevel {
 public:
  // A level of aDoc with room for aCapacity nodes or more, read from aTape (aDoc's) if given.
  static TqvnJSONLevel* New(TqvnJSON* aDoc, TqvnJSONTape* aTape, uint32_t aCapacity);
  TqvnObjectJSON* Cells() { return reinterpret_cast<TqvnObjectJSON*>(this + 1); }
  // What the level's memory takes.
  static size_t Bytes(uint32_t aCapacity) {
    return sizeof(TqvnJSONLevel) + size_t(aCapacity) * (sizeof(TqvnObjectJSON) + sizeof(TqvnJSONNodeCount));
  }
  TqvnObjectJSON* Cell(uint32_t i) { return Cells() + i; }
  // Handles to each node (the nodes' own counts, after the cells).
  TqvnJSONNodeCount* Counts() { return reinterpret_cast<TqvnJSONNodeCount*>(Cells() + Capacity); }
  bool Full() const { return Count == Capacity; }
  // Appends a node holding aData (a tape entry or a side index).
  TqvnObjectJSON* Add(uint32_t aData) {
    new (Counts() + Count) TqvnJSONNodeCount();
    return new (Cells() + Count) TqvnObjectJSON(Count++, aData);
  }
  // A new side record; its index for a cell. References to side records of the level do not
  // stay valid past this.
  uint32_t NewSide(uint32_t aCell) {
    uint32_t i;
    if (!FreeSides.empty()) {
      i = FreeSides.back();
      FreeSides.pop_back();
    } else {
      // Most levels need a side or two (for the child being visited); one that needs more
      // than a few usually needs one per node.
      if (Sides.empty()) Sides.reserve(4);
      else if (Sides.size() == Sides.capacity() && Sides.size() < Count) Sides.reserve(Count);
      Sides.emplace_back();
      i = static_cast<uint32_t>(Sides.size() - 1);
    }
    Sides[i].Cell = aCell;
    return i;
  }
  // Gives back the child documents of Transient that nothing uses; a side that then says only
  // what the tape says is given back too.
  void GiveBackUnused();
  // Sets a side's name or text value, kept in the level's arena.
  void SetName(TqvnJSONNodeSide& aSide, std::string_view aName) {
    Texts.Store(aSide.NameText, aSide.NameLength, aSide.NameRoom, aName);
  }
  void SetValue(TqvnJSONNodeSide& aSide, const TqvnJSONValue& aValue);

  // A handle taken or dropped on node i. While the document holds its nodes, it keeps the level;
  // after, the level lives while one of its nodes has a handle, and a node whose last handle goes
  // is destroyed (its own child document with it) as the document would have destroyed it.
  int32_t AddRef(uint32_t i) {
    TqvnJSONNodeCount& c = Counts()[i];
    if (Owner == &qvnJSONThreadMark && Doc.load(std::memory_order_relaxed)) {
      const int32_t n = c.Local.load(std::memory_order_relaxed) + 1;
      c.Local.store(n, std::memory_order_relaxed);
      return n;
    }
    const int32_t n = c.Shared.fetch_add(1, std::memory_order_acq_rel) + 1 + c.Local.load(std::memory_order_relaxed);
    if (n == 1 && !Doc.load(std::memory_order_acquire)) Refs.fetch_add(1, std::memory_order_relaxed);
    return n;
  }
  int32_t Release(uint32_t i) {
    TqvnJSONNodeCount& c = Counts()[i];
    if (Owner == &qvnJSONThreadMark && Doc.load(std::memory_order_relaxed)) {
      const int32_t n = c.Local.load(std::memory_order_relaxed) - 1;
      c.Local.store(n, std::memory_order_relaxed);
      return n;
    }
    const int32_t n = c.Shared.fetch_sub(1, std::memory_order_acq_rel) - 1 + c.Local.load(std::memory_order_relaxed);
    if (n == 0 && !Doc.load(std::memory_order_acquire)) {
      DropNode(i);
      Unref();
    }
    return n;
  }
  // The document lets its nodes go: those without handles go now, the others with their last one.
  void LetGo();
  // Drops a side's child document, destroying it when this node made it (a document nothing
  // else holds is kept for the next child this thread makes).
  static void DropChild(TqvnJSONNodeSide& aSide);

  std::atomic<TqvnJSON*> Doc;  // the document the nodes belong to, nullptr once it let them go
  const char* Owner = &qvnJSONThreadMark;  // the thread that made the level
  TqvnJSONTape* Tape;          // the tape its nodes were read from, or nullptr
  TqvnJSONTapeView View;       // Tape's arrays
  bool OwnsTape = false;       // a reference taken when the level outlived its document
  uint32_t Count = 0;
  uint32_t Capacity;
  std::vector<TqvnJSONNodeSide> Sides;
  TqvnJSONArena Texts;
  // Sides whose child document was made from the tape and may be given back once nothing holds
  // it or anything in it.
  std::vector<uint32_t> Transient;
  std::vector<uint32_t> FreeSides;

 private:
  explicit TqvnJSONLevel(uint32_t aCapacity) : Doc(nullptr), Tape(nullptr), Capacity(aCapacity) {}
  ~TqvnJSONLevel() = default;
  void Start(TqvnJSON* aDoc, TqvnJSONTape* aTape);
  friend struct TSpareLevels;
  void DropNode(uint32_t i);
  void Unref() {
    if (Refs.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy();
  }
  void Destroy();

  std::atomic<int64_t> Refs{0};  // after LetGo: nodes with handles
};
static_assert(sizeof(TqvnJSONLevel) % alignof(TqvnObjectJSON) == 0);

inline TqvnJSONLevel* TqvnObjectJSON::Level() const {
  return reinterpret_cast<TqvnJSONLevel*>(const_cast<TqvnObjectJSON*>(this - FIndex)) - 1;
}

inline TqvnJSONNodeSide* TqvnObjectJSON::Side() const {
  return FData & kSide ? &Level()->Sides[FData & ~kSide] : nullptr;
}

inline uint32_t TqvnObjectJSON::Entry() const {
  if (FData & kSide) return Level()->Sides[FData & ~kSide].Entry;
  return FData;
}

// Asks for what writing a node will read, a few nodes ahead, in the order it is needed: its side
// record, then its child document, then the child's node array.
inline void PrefetchSide(const TqvnObjectJSON& aNode) {
  if (aNode.FData & TqvnObjectJSON::kSide) __builtin_prefetch(aNode.Level()->Sides.data() + (aNode.FData & ~TqvnObjectJSON::kSide));
}

template <class F>
void TqvnJSON::ForEachNode(F&& aFn) const {
  // Far enough ahead to cover a miss of main memory while the nodes between are written.
  constexpr uint32_t kSideAhead = 8, kChildAhead = 4, kLevelAhead = 2;
  auto walk = [&](uint32_t n, auto&& at, auto&& sideOf) {
    for (uint32_t i = 0; i < n; ++i) {
      if (i + kSideAhead < n) PrefetchSide(at(i + kSideAhead));
      if (i + kChildAhead < n)
        if (const TqvnJSONNodeSide* s = sideOf(i + kChildAhead))
          if (const TqvnJSON* c = s->ChildDoc()) __builtin_prefetch(&c->FLevel);
      if (i + kLevelAhead < n)
        if (const TqvnJSONNodeSide* s = sideOf(i + kLevelAhead))
          if (const TqvnJSON* c = s->ChildDoc())
            if (TqvnJSONLevel* level = c->FLevel) {
              __builtin_prefetch(level->Cells());
              __builtin_prefetch(level->Sides.data());
            }
      aFn(at(i));
    }
  };
  if (FData) {
    const auto items = FData->begin();
    walk(
        static_cast<uint32_t>(FData->Count()), [&](uint32_t i) -> const TqvnObjectJSON& { return *items[i]; },
        [&](uint32_t i) { return items[i]->Side(); });
  } else if (FLevel) {
    TqvnJSONLevel* level = FLevel;
    const TqvnObjectJSON* c = level->Cells();
    // The side records of one array, looked up afresh each time: writing may add one.
    walk(
        level->Count, [&](uint32_t i) -> const TqvnObjectJSON& { return c[i]; },
        [&](uint32_t i) -> const TqvnJSONNodeSide* {
          const uint32_t d = c[i].FData;
          return d & TqvnObjectJSON::kSide ? level->Sides.data() + (d & ~TqvnObjectJSON::kSide) : nullptr;
        });
  }
}

}  // namespace qvn
