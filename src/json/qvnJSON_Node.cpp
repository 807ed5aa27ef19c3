// The nodes of a JSON document: 16-byte cells in the arrays of qvnJSON_Nodes.h, answering from
// the tape until something about them changes, and from their side record after.
#include "json/qvnJSON.h"
#include "json/qvnJSON_Nodes.h"

namespace qvn {

static_assert(sizeof(TqvnObjectJSON) == 16, "a node is a pointer and two indices");

thread_local char qvnJSONThreadMark __attribute__((tls_model("initial-exec")));

// ---------------------------------------------------------------------------------------------
// TqvnJSONLevel

void TqvnJSONLevel::DropChild(TqvnJSONNodeSide& aSide) {
  TqvnJSON* doc = aSide.ChildDoc();
  IqvnJSON child = std::move(aSide.Child);
  aSide.ChildIsOurs = false;
  if (std::exchange(aSide.OwnsChild, false) && doc) {
    doc->FParent = nullptr;
    if (doc->RefCount() == 1 && doc->Reusable()) {
      doc->DropContent();
      doc->LastHandle(std::move(child));
      doc->Recycle();
    } else {
      doc->OwnTape();  // it may outlive what lent it the tape
      doc->Free();     // waits for `child` and any other handle
    }
  }
}

void TqvnJSONLevel::SetValue(TqvnJSONNodeSide& aSide, const TqvnJSONValue& aValue) {
  if (const std::string* text = aValue.Text()) {
    Texts.Store(aSide.ValueText, aSide.ValueLength, aSide.ValueRoom, *text);
    aSide.ValueIs = TqvnJSONNodeSide::kTextValue;
    aSide.Value.reset();
  } else {
    aSide.Value = std::make_unique<TqvnJSONValue>(aValue);
    aSide.ValueIs = TqvnJSONNodeSide::kObjectValue;
  }
}

void TqvnJSONLevel::GiveBackUnused() {
  for (uint32_t i : Transient) {
    TqvnJSONNodeSide& s = Sides[i];
    TqvnJSON* child = s.ChildDoc();
    if (!child || !s.OwnsChild || child->FTape != Tape || child->FTapeEntry != s.Entry || !child->Unused()) continue;
    s.ChildIsArray = child->FIsArray;
    DropChild(s);
    s.PendingChild = true;
    if (!s.NameText && s.ValueIs == TqvnJSONNodeSide::kTapeValue && s.Quoted && !s.ChildIsArray &&
        s.Type == View.Kind(s.Entry)) {
      Cell(s.Cell)->FData = s.Entry;
      FreeSides.push_back(i);
    }
  }
  Transient.clear();
}

void TqvnJSONLevel::DropNode(uint32_t i) {
  if (TqvnJSONNodeSide* s = Cell(i)->Side()) DropChild(*s);
}

void TqvnJSONLevel::LetGo() {
  Doc.store(nullptr, std::memory_order_release);
  int64_t held = 0;
  for (uint32_t i = 0; i < Count; ++i)
    if (Counts()[i].Held() > 0) ++held;
  if (!held) return Destroy();
  // It outlives its document, which held the tape for it.
  if (Tape) {
    Tape->AddRef();
    OwnsTape = true;
  }
  // Kept by one more while the others go: destroying one node's child may drop the last handle
  // to another node of this level.
  Refs.store(held + 1, std::memory_order_release);
  for (uint32_t i = 0; i < Count; ++i)
    if (Counts()[i].Held() == 0) DropNode(i);
  Unref();
}

// Levels this thread let go, kept with their lists for the next ones it makes: a visit makes and
// lets go one per object or array it passes.
struct TSpareLevels {
  static constexpr int kMost = 16;
  static constexpr uint32_t kLargest = 1024;  // nodes; larger levels go back to the heap
  TqvnJSONLevel* Levels[kMost];
  int Count = 0;
  bool Alive = true;  // false once the thread's objects are destroyed: later levels go to the heap
  ~TSpareLevels() {
    Alive = false;
    while (Count) Free(Levels[--Count]);
  }
  static void Free(TqvnJSONLevel* aLevel) {
    aLevel->~TqvnJSONLevel();
    ::operator delete(aLevel, std::align_val_t(16));
  }
  // A spare with room for aCapacity nodes and not much more.
  TqvnJSONLevel* Take(uint32_t aCapacity) {
    if (!Alive) return nullptr;
    for (int i = Count - 1; i >= 0; --i) {
      TqvnJSONLevel* level = Levels[i];
      if (level->Capacity >= aCapacity && level->Capacity <= 2 * aCapacity + 8) {
        Levels[i] = Levels[--Count];
        return level;
      }
    }
    return nullptr;
  }
  bool Keep(TqvnJSONLevel* aLevel) {
    if (!Alive || aLevel->Capacity > kLargest) return false;
    if (Count == kMost) Free(Levels[--Count]);
    Levels[Count++] = aLevel;
    return true;
  }
};
namespace {
thread_local TSpareLevels gSpareLevels;
}  // namespace

TqvnJSONLevel* TqvnJSONLevel::New(TqvnJSON* aDoc, TqvnJSONTape* aTape, uint32_t aCapacity) {
  TqvnJSONLevel* level = gSpareLevels.Take(aCapacity);
  if (!level) level = new (::operator new(Bytes(aCapacity), std::align_val_t(16))) TqvnJSONLevel(aCapacity);
  level->Start(aDoc, aTape);
  return level;
}

void TqvnJSONLevel::Start(TqvnJSON* aDoc, TqvnJSONTape* aTape) {
  Doc.store(aDoc, std::memory_order_relaxed);
  Owner = &qvnJSONThreadMark;
  // The tape is its document's, which holds it while the level is attached.
  Tape = aTape;
  OwnsTape = false;
  View = Tape ? Tape->View() : TqvnJSONTapeView{};
  Count = 0;
  Refs.store(0, std::memory_order_relaxed);
}

void TqvnJSONLevel::Destroy() {
  for (TqvnJSONNodeSide& s : Sides) DropChild(s);
  TqvnJSONTape* tape = std::exchange(Tape, nullptr);
  const bool owned = std::exchange(OwnsTape, false);
  // A spare keeps small lists only.
  if (Sides.capacity() > 16) std::vector<TqvnJSONNodeSide>().swap(Sides);
  else Sides.clear();
  if (Transient.capacity() > 16) std::vector<uint32_t>().swap(Transient);
  else Transient.clear();
  if (FreeSides.capacity() > 16) std::vector<uint32_t>().swap(FreeSides);
  else FreeSides.clear();
  Texts.Clear();
  if (!gSpareLevels.Keep(this)) TSpareLevels::Free(this);
  if (tape && owned) tape->Release();
}

// ---------------------------------------------------------------------------------------------
// TqvnObjectJSONList

TqvnObjectJSONList::~TqvnObjectJSONList() {
  while (!FItems.empty()) FItems.pop_back();
}

TqvnObjectJSON* TqvnObjectJSONList::Items(int aIndex) const {
  if (aIndex < 0 || aIndex >= Count()) throw EListError(Format("List index out of bounds (%d)", aIndex));
  return FItems[static_cast<size_t>(aIndex)].Get();
}

void TqvnObjectJSONList::Put(int aIndex, TqvnObjectJSON* aNode) {
  if (aIndex < 0 || aIndex >= Count()) throw EListError(Format("List index out of bounds (%d)", aIndex));
  FItems[static_cast<size_t>(aIndex)] = TInterfaceHandle<TqvnObjectJSON>(aNode);
}

void TqvnObjectJSONList::Add(TqvnObjectJSON* aNode) {
  if (FItems.empty()) FItems.reserve(8);  // most objects have a few members: skip the smallest steps
  FItems.emplace_back(aNode);
}

// ---------------------------------------------------------------------------------------------
// TqvnObjectJSON

namespace {
bool IsContainerKind(TqvnJSONtype k) { return k == qvnJSONObject || k == qvnJSONList; }
}  // namespace

TqvnJSONNodeSide& TqvnObjectJSON::OwnSide() const {
  if (TqvnJSONNodeSide* s = Side()) return *s;
  TqvnJSONLevel* level = Level();
  const uint32_t entry = FData;
  const uint32_t index = level->NewSide(FIndex);
  TqvnJSONNodeSide& s = level->Sides[index];
  s = TqvnJSONNodeSide();
  s.Entry = entry;
  s.Cell = FIndex;
  s.Type = level->View.Kind(entry);
  s.PendingChild = IsContainerKind(s.Type);
  const_cast<TqvnObjectJSON*>(this)->FData = kSide | index;
  return s;
}

TqvnJSONtype TqvnObjectJSON::JSONType() const {
  if (const TqvnJSONNodeSide* s = Side()) return s->Type;
  return Level()->View.Kind(FData);
}

std::string_view TqvnObjectJSON::NameView() const {
  if (const TqvnJSONNodeSide* s = Side()) {
    if (s->NameText || s->Entry == qvnNoEntry) return s->Name();
    return Level()->View.Name(s->Entry);
  }
  return Level()->View.Name(FData);
}

bool TqvnObjectJSON::Quoted() const {
  const TqvnJSONNodeSide* s = Side();
  return !s || s->Quoted;
}

TqvnJSONValue TqvnObjectJSON::ValueOf(const TqvnJSONNodeSide& s) const {
  switch (s.ValueIs) {
    case TqvnJSONNodeSide::kTextValue: return TqvnJSONValue(s.Text());
    case TqvnJSONNodeSide::kObjectValue: return *s.Value;
    default: {
      const TqvnJSONTapeView& tape = Level()->View;
      if (s.Entry != qvnNoEntry && !tape.IsContainer(s.Entry)) return TqvnJSONValue(tape.ValueText(s.Entry));
      return TqvnJSONValue();  // an object or array has no value of its own
    }
  }
}

std::optional<std::string_view> TqvnObjectJSON::StoredText() const {
  const TqvnJSONNodeSide* s = Side();
  if (!s) {
    const TqvnJSONTapeView& tape = Level()->View;
    if (tape.IsContainer(FData)) return std::nullopt;
    return tape.ValueText(FData);
  }
  if (s->ValueIs == TqvnJSONNodeSide::kTextValue) return s->Text();
  if (s->ValueIs == TqvnJSONNodeSide::kObjectValue) {
    if (const std::string* text = s->Value->Text()) return std::string_view(*text);
    return std::nullopt;
  }
  const TqvnJSONTapeView& tape = Level()->View;
  if (s->Entry == qvnNoEntry || tape.IsContainer(s->Entry)) return std::nullopt;
  return tape.ValueText(s->Entry);
}

const TqvnJSONValue& TqvnObjectJSON::StoredValue() const {
  TqvnJSONNodeSide& s = OwnSide();
  if (s.ValueIs != TqvnJSONNodeSide::kObjectValue) {
    s.Value = std::make_unique<TqvnJSONValue>(ValueOf(s));
    s.ValueIs = TqvnJSONNodeSide::kObjectValue;
  }
  return *s.Value;
}

TqvnJSON* TqvnObjectJSON::ReadChild() const {
  TqvnJSONNodeSide* s = Side();
  if (s && !s->PendingChild) return s->ChildDoc();
  TqvnJSONLevel* level = Level();
  if (!s && !level->View.IsContainer(FData)) return nullptr;
  // Before another child is made, the ones no one uses any more go: a visit of the whole
  // document keeps only the documents on its path.
  level->GiveBackUnused();
  TqvnJSONNodeSide& side = OwnSide();
  side.PendingChild = false;
  // A child document is not an array until it is made one, whatever the brackets of its text.
  TqvnJSON* child = TqvnJSON::NewChild();
  TqvnJSONTape* tape = level->Tape;
  // Lent: the tape outlives the child while the child hangs here (see OwnTape).
  child->FTape = tape;
  child->FTapeBorrowed = true;
  child->FTapeEntry = side.Entry;
  child->FChanged = false;
  child->FIsArray = side.ChildIsArray;
  child->FParent = const_cast<TqvnObjectJSON*>(this);
  side.Child = child->FirstHandle();
  side.ChildIsOurs = true;
  side.OwnsChild = true;
  level->Transient.push_back(FData & ~kSide);
  return child;
}

TqvnJSON* TqvnObjectJSON::Child() {
  if (TqvnJSON* read = ReadChild()) return read;
  TqvnJSONNodeSide& s = OwnSide();
  if (!s.Child) {
    TqvnJSON* child = TqvnJSON::NewChild();
    child->FParent = this;
    s.Child = IqvnJSON(child);
    s.ChildIsOurs = true;
    s.OwnsChild = true;
    if (s.Type != qvnJSONList) s.Type = qvnJSONObject;
    Changed();
  }
  return s.ChildDoc();
}

IqvnJSON TqvnObjectJSON::JSONObject() {
  Child();
  return Side()->Child;
}

IqvnJSONInterface* TqvnObjectJSON::ChildDocument() const {
  // Whoever holds the child without a handle expects it to last as long as the node.
  if (TqvnJSON* read = ReadChild()) {
    read->Keep();
    return read;
  }
  const TqvnJSONNodeSide* s = Side();
  return s ? s->Child.Get() : nullptr;
}

void TqvnObjectJSON::SetJSONObject(const IqvnJSON& aValue) {
  TqvnJSONNodeSide& s = OwnSide();
  s.PendingChild = false;
  if (aValue.Get() != s.Child.Get()) {
    TqvnJSONLevel::DropChild(s);
    s.SetChild(aValue);
  }
  Changed();
}

void TqvnObjectJSON::Changed() {
  if (TqvnJSON* doc = Level()->Doc.load(std::memory_order_relaxed)) doc->Changed();
}

void TqvnObjectJSON::SetJSONType(TqvnJSONtype aValue) {
  if (aValue == JSONType()) return;
  OwnSide().Type = aValue;
  Changed();
}

void TqvnObjectJSON::SetValue(const TqvnJSONValue& aValue) {
  Level()->SetValue(OwnSide(), aValue);
  Changed();
}

void TqvnObjectJSON::SetName(const std::string& aValue) {
  Level()->SetName(OwnSide(), aValue);
  Changed();
}

void TqvnObjectJSON::SetQuoted(bool v) {
  if (v == Quoted()) return;
  OwnSide().Quoted = v;
  Changed();
}

void TqvnObjectJSON::Clear() {
  TqvnJSONNodeSide& s = OwnSide();
  s.PendingChild = false;
  TqvnJSONLevel::DropChild(s);
  Changed();
}

IqvnObjectJSON TqvnObjectJSON::GetNode(const std::string& aName) { return JSONObject()->GetNode(aName); }
void TqvnObjectJSON::SetNode(const std::string& aName, const IqvnObjectJSON& aValue) {
  JSONObject()->SetNode(aName, aValue);
}
IqvnObjectJSON TqvnObjectJSON::GetItem(int aIndex) { return JSONObject()->GetItem(aIndex); }
void TqvnObjectJSON::SetItem(int aIndex, const IqvnObjectJSON& aValue) { JSONObject()->SetItem(aIndex, aValue); }

TqvnJSONValue TqvnObjectJSON::Value() {
  const TqvnJSONNodeSide* s = Side();
  if (!s) {
    // A read scalar's text, with the kind known from its first character.
    const TqvnJSONTapeView& tape = Level()->View;
    if (!tape.IsContainer(FData)) return TqvnJSONValue(tape.ValueText(FData));
  }
  const TqvnJSONtype kind = s ? s->Type : Level()->View.Kind(FData);
  if (kind == qvnJSONObject) return TqvnJSONValue(JSONObject()->Text());
  if (kind == qvnJSONList) {
    IqvnJSON child = JSONObject();
    child->SetIsArray(true);
    return TqvnJSONValue(child->Text());
  }
  return ValueOf(*s);
}

int TqvnObjectJSON::Count() const {
  const TqvnJSONNodeSide* s = Side();
  if (!s) {
    const TqvnJSONTapeView& tape = Level()->View;
    return tape.IsContainer(FData) ? static_cast<int>(tape.ChildCount(FData)) : 0;
  }
  if (s->PendingChild) return static_cast<int>(Level()->View.ChildCount(s->Entry));
  return s->Child ? s->Child->Count() : 0;
}

bool TqvnObjectJSON::QueryInterface(const TGUID& IID, void** Obj) {
  if (IsEqualGUID(IID, IID_IqvnObjectJSON)) {
    *Obj = static_cast<IqvnObjectJSONInterface*>(this);
    _AddRef();
    return true;
  }
  if (Obj) *Obj = nullptr;
  return false;
}

int32_t TqvnObjectJSON::_AddRef() { return Level()->AddRef(FIndex); }
int32_t TqvnObjectJSON::_Release() { return Level()->Release(FIndex); }

}  // namespace qvn
