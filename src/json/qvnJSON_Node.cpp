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
      doc->Free();  // waits for `child` and any other handle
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
        s.Type == Tape->Kind(s.Entry)) {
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
  // Kept by one more while the others go: destroying one node's child may drop the last handle
  // to another node of this level.
  Refs.store(held + 1, std::memory_order_release);
  for (uint32_t i = 0; i < Count; ++i)
    if (Counts()[i].Held() == 0) DropNode(i);
  Unref();
}

void TqvnJSONLevel::Destroy() {
  for (TqvnJSONNodeSide& s : Sides) DropChild(s);
  TqvnJSONTape* tape = Tape;
  this->~TqvnJSONLevel();
  ::operator delete(this, std::align_val_t(16));
  if (tape) tape->Release();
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
  s.Type = level->Tape->Kind(entry);
  s.PendingChild = IsContainerKind(s.Type);
  const_cast<TqvnObjectJSON*>(this)->FData = kSide | index;
  return s;
}

TqvnJSONtype TqvnObjectJSON::JSONType() const {
  if (const TqvnJSONNodeSide* s = Side()) return s->Type;
  return Level()->Tape->Kind(FData);
}

std::string_view TqvnObjectJSON::NameView() const {
  if (const TqvnJSONNodeSide* s = Side()) {
    if (s->NameText || s->Entry == qvnNoEntry) return s->Name();
    return Level()->Tape->Name(s->Entry);
  }
  return Level()->Tape->Name(FData);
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
      const TqvnJSONTape& tape = *Level()->Tape;
      if (s.Entry != qvnNoEntry && !tape.IsContainer(s.Entry)) return TqvnJSONValue(tape.ValueText(s.Entry));
      return TqvnJSONValue();  // an object or array has no value of its own
    }
  }
}

std::optional<std::string_view> TqvnObjectJSON::StoredText() const {
  const TqvnJSONNodeSide* s = Side();
  if (!s) {
    const TqvnJSONTape& tape = *Level()->Tape;
    if (tape.IsContainer(FData)) return std::nullopt;
    return tape.ValueText(FData);
  }
  if (s->ValueIs == TqvnJSONNodeSide::kTextValue) return s->Text();
  if (s->ValueIs == TqvnJSONNodeSide::kObjectValue) {
    if (const std::string* text = s->Value->Text()) return std::string_view(*text);
    return std::nullopt;
  }
  const TqvnJSONTape& tape = *Level()->Tape;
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
  if (!s && !level->Tape->IsContainer(FData)) return nullptr;
  // Before another child is made, the ones no one uses any more go: a visit of the whole
  // document keeps only the documents on its path.
  level->GiveBackUnused();
  TqvnJSONNodeSide& side = OwnSide();
  side.PendingChild = false;
  // A child document is not an array until it is made one, whatever the brackets of its text.
  TqvnJSON* child = TqvnJSON::NewChild();
  TqvnJSONTape* tape = level->Tape;
  tape->AddRef();
  child->FTape = tape;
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
  const TqvnJSONtype kind = s ? s->Type : Level()->Tape->Kind(FData);
  if (kind == qvnJSONObject) return TqvnJSONValue(JSONObject()->Text());
  if (kind == qvnJSONList) {
    IqvnJSON child = JSONObject();
    child->SetIsArray(true);
    return TqvnJSONValue(child->Text());
  }
  if (!s) return TqvnJSONValue(Level()->Tape->ValueText(FData));
  return ValueOf(*s);
}

int TqvnObjectJSON::Count() const {
  const TqvnJSONNodeSide* s = Side();
  if (!s) {
    const TqvnJSONTape& tape = *Level()->Tape;
    return tape.IsContainer(FData) ? static_cast<int>(tape.ChildCount(FData)) : 0;
  }
  if (s->PendingChild) return static_cast<int>(Level()->Tape->ChildCount(s->Entry));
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
