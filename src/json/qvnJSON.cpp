/*
 * Implements the JSON document over three forms of content: the tape a Read leaves, node arrays
 * made from it on first reach, and an explicit node list once the order is edited. Read fills the
 * tape, MakeNodes turns it into nodes, and Data switches to the list, which then decides count,
 * order and lookup. Edits and raw pointers handed out mark the document and those around it
 * through Changed and Keep, which decide whether tape text may be copied and whether a child may
 * be given back. Underneath, TInterfacedComponent joins ownership with handle counts, so Free
 * waits for live handles. Escaping and a locked registry of holders for ownerless documents
 * complete the unit.
 */
#include "json/qvnJSON.h"

#include "json/qvnJSON_Nodes.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <typeinfo>

#include "platform/rtl/CodePages.h"

namespace qvn {

bool IsEqualGUID(const TGUID& a, const TGUID& b) {
  return a.D1 == b.D1 && a.D2 == b.D2 && a.D3 == b.D3 && std::memcmp(a.D4, b.D4, sizeof a.D4) == 0;
}

// ---------------------------------------------------------------------------------------------
// TInterfacedComponent

// Stands in for an interfaced object in a plain owner's component list: when the owner destroys
// it, the object is asked to go (which waits for its handles).
class TqvnInterfacedOwnerLink : public TComponent {
 public:
  TqvnInterfacedOwnerLink(TComponent* AOwner, TInterfacedComponent* ATarget) : TComponent(AOwner), FTarget(ATarget) {}
  ~TqvnInterfacedOwnerLink() override {
    // Both pointers back are cleared before Free, because the target's destructor runs Unlink,
    // which would otherwise delete this link a second time.
    if (TInterfacedComponent* t = std::exchange(FTarget, nullptr)) {
      t->FOwnerLink = nullptr;
      t->FOwner = nullptr;
      t->Free();
    }
  }
  TInterfacedComponent* FTarget;
};

// TComponent is given nullptr, so the base never destroys this object directly with delete. An
// interfaced owner takes it into its own list; a plain owner gets a link component that calls Free
// instead.
TInterfacedComponent::TInterfacedComponent(TComponent* AOwner) : TComponent(nullptr) {
  if (!AOwner) return;
  if (auto* owner = dynamic_cast<TInterfacedComponent*>(AOwner)) {
    LinkTo(owner);
  } else {
    FOwner = AOwner;
    FOwnerLink = new TqvnInterfacedOwnerLink(AOwner, this);
  }
}

TInterfacedComponent::TInterfacedComponent(TInterfacedComponent* AOwner) : TComponent(nullptr) {
  if (AOwner) LinkTo(AOwner);
}

// Appends at the tail, so the owner's list runs in order of creation and the destructor can take
// it from the back. The object must not be in a list yet.
void TInterfacedComponent::LinkTo(TInterfacedComponent* owner) {
  FOwner = owner;
  FOwnerIntf = owner;
  FPrevOwned = owner->FLastOwned;
  if (FPrevOwned) FPrevOwned->FNextOwned = this;
  else owner->FFirstOwned = this;
  owner->FLastOwned = this;
}

TInterfacedComponent::~TInterfacedComponent() {
  // What we own goes first, the last created first.
  while (TInterfacedComponent* c = FLastOwned) {
    // Unlinking first makes the loop advance and detaches a child that live handles keep alive: it
    // outlives this object with no pointer back to it.
    c->Unlink();
    c->Free();
  }
  Unlink();
}

// Takes the object out of either kind of ownership. It may run twice, from the owner's destructor
// and then from the object's own, since each part clears what it has undone.
void TInterfacedComponent::Unlink() {
  if (FOwnerIntf) {
    if (FPrevOwned) FPrevOwned->FNextOwned = FNextOwned;
    else FOwnerIntf->FFirstOwned = FNextOwned;
    if (FNextOwned) FNextOwned->FPrevOwned = FPrevOwned;
    else FOwnerIntf->FLastOwned = FPrevOwned;
    FPrevOwned = FNextOwned = nullptr;
    FOwnerIntf = nullptr;
  }
  if (TComponent* link = std::exchange(FOwnerLink, nullptr)) {
    // Without this the link's destructor would call Free on the object that is just leaving its
    // owner.
    static_cast<TqvnInterfacedOwnerLink*>(link)->FTarget = nullptr;
    delete link;
  }
  FOwner = nullptr;
}

// With two handles live, Free only sets the flag; the releases take the count from 2 to 1 to 0,
// and the last one deletes. With none live the object is deleted here.
void TInterfacedComponent::Free() {
  const int32_t n = FRefCount.load(std::memory_order_acquire);
  if (n < 0) return;  // already being destroyed
  FDestroyObject.store(true, std::memory_order_release);
  if (n > 0) return;
  FRefCount.store(-1, std::memory_order_relaxed);  // a handle taken and dropped while the destructors run destroys nothing
  delete this;
}

bool TInterfacedComponent::QueryInterface(const TGUID&, void** Obj) {
  if (Obj) *Obj = nullptr;
  return false;
}

// Returns the new count. Taking a reference can be relaxed because it orders no other memory; the
// release side does that.
int32_t TInterfacedComponent::_AddRef() { return FRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }

int32_t TInterfacedComponent::_Release() {
  const int32_t n = FRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  // Zero alone destroys nothing, as Free must have been asked for. During destruction the count is
  // parked at -1, so a handle taken and dropped then goes from -1 to 0 and back to -1, never
  // meeting this test again.
  if (n == 0 && FDestroyObject.load(std::memory_order_acquire)) {
    FRefCount.store(-1, std::memory_order_relaxed);
    delete this;
  }
  return n;
}

// ---------------------------------------------------------------------------------------------
// TqvnJSONValue

namespace {
// At most 15 significant digits, independent of the locale: 0.1 gives 0.1 and 1e20 gives 1E+20.
std::string DoubleToText(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
  std::string s(buf, r.ptr);
  // The runtime's general format writes the exponent as E+nn.
  if (auto e = s.find('e'); e != std::string::npos) s[e] = 'E';
  return s;
}
}  // namespace

std::string TqvnJSONValue::AsString() const {
  std::string s;
  AppendTo(s);
  return s;
}

void TqvnJSONValue::AppendTo(std::string& aText) const {
  struct Visitor {
    std::string& out;
    void operator()(std::monostate) const {}
    void operator()(const std::string& v) const { out += v; }
    void operator()(int32_t v) const { out += std::to_string(v); }
    void operator()(int64_t v) const { out += std::to_string(v); }
    void operator()(double v) const { out += DoubleToText(v); }
    void operator()(bool v) const { out += v ? "True" : "False"; }
  };
  std::visit(Visitor{aText}, FData);
}

// ---------------------------------------------------------------------------------------------
// TqvnJSON

TqvnJSON::TqvnJSON(TComponent* AOwner) : TInterfacedComponent(AOwner) {}

TqvnJSON::~TqvnJSON() { DropContent(); }

// The list goes first, as it holds handles to nodes inside the arrays released after it. A
// borrowed tape belongs to the document above, so it is forgotten without a release.
void TqvnJSON::DropContent() {
  FData.reset();
  if (TqvnJSONLevel* level = std::exchange(FLevel, nullptr)) level->LetGo();
  for (TqvnJSONLevel* level : FBuilt) level->LetGo();
  FBuilt.clear();
  if (TqvnJSONTape* t = std::exchange(FTape, nullptr); t && !std::exchange(FTapeBorrowed, false)) t->Release();
  // The test above skips its exchange when there is no tape, so the flag is cleared here for that
  // case.
  FTapeBorrowed = false;
}

void TqvnJSON::OwnTape() {
  if (FTape && std::exchange(FTapeBorrowed, false)) FTape->AddRef();
}

// Climbs from child to parent document and stops at the first one already marked, at the root, or
// where a node's array no longer has a document. Repeated edits therefore cost one test.
void TqvnJSON::Changed() {
  for (TqvnJSON* doc = this; doc && !doc->FChanged;) {
    doc->FChanged = true;
    TqvnObjectJSON* node = doc->FParent;
    doc = node ? node->Level()->Doc.load(std::memory_order_relaxed) : nullptr;
  }
}

void TqvnJSON::SetIsArray(bool aValue) {
  if (aValue == FIsArray) return;
  FIsArray = aValue;
  // A list node writes its brackets whatever its child says; an object node writes its child.
  if (FParent && FParent->JSONType() != qvnJSONList) FParent->Changed();
}

void TqvnJSON::MakeNodesFromTape() const {
  const TqvnJSONTapeView tape = FTape->View();
  const uint32_t count = tape.ChildCount(FTapeEntry);
  TqvnJSONLevel* level = TqvnJSONLevel::New(const_cast<TqvnJSON*>(this), FTape, count);
  // The first child stands right after its container's entry. Next leads from one child to the
  // following one, so the entries of nested containers between them get no node here.
  for (uint32_t k = 0, i = FTapeEntry + 1; k < count; ++k, i = tape.Next(i)) level->Add(i);
  FLevel = level;
}

// Once the list exists it stays the authority on order until the content is dropped. The nodes
// themselves remain in their arrays; only handles to them are copied into the list.
TqvnObjectJSONList& TqvnJSON::Data() {
  MakeNodes();
  if (!FData) {
    FData.emplace();
    if (FLevel) {
      FData->Reserve(static_cast<int>(FLevel->Count));
      for (uint32_t i = 0; i < FLevel->Count; ++i) FData->Add(FLevel->Cell(i));
    }
  }
  return *FData;
}

// Arrays are added, never enlarged, so nodes already handed out keep their address. Capacities run
// 4, 8, 16 and so on up to 1024: the fifth added node opens the array of 8. The caller still has
// to put the node into Data().
TqvnObjectJSON* TqvnJSON::NewNode() {
  if (FBuilt.empty() || FBuilt.back()->Full()) {
    const uint32_t capacity = FBuilt.empty() ? 4 : std::min<uint32_t>(FBuilt.back()->Capacity * 2, 1024);
    FBuilt.push_back(TqvnJSONLevel::New(this, nullptr, capacity));
  }
  TqvnJSONLevel* level = FBuilt.back();
  return level->Add(TqvnObjectJSON::kSide | level->NewSide(level->Count));
}

int TqvnJSON::Count() const { return NodeCount(); }

// Asks the forms in order of precedence: the edited list, the node array, then the tape, so
// counting a document just read makes no nodes.
int TqvnJSON::NodeCount() const {
  if (FData) return FData->Count();
  if (FLevel) return static_cast<int>(FLevel->Count);
  if (FTape) return static_cast<int>(FTape->ChildCount(FTapeEntry));
  return 0;
}

// Climbs like Changed, marking the surrounding documents too, because giving back one of them
// would take this one along.
void TqvnJSON::Keep() const {
  for (const TqvnJSON* doc = this; doc && !doc->FKept;) {
    doc->FKept = true;
    const TqvnObjectJSON* node = doc->FParent;
    doc = node ? node->Level()->Doc.load(std::memory_order_relaxed) : nullptr;
  }
}

bool TqvnJSON::Unused() const {
  // The one handle allowed is the one that keeps the child in place; a second means someone else
  // holds it. A list or added arrays mean it was edited.
  if (FChanged || FKept || FEscapeStrings || FData || !FBuilt.empty() || RefCount() != 1 || DestroyPending()) return false;
  if (!FLevel) return true;
  for (uint32_t i = 0; i < FLevel->Count; ++i)
    if (FLevel->Counts()[i].Held()) return false;
  // A child document that was already made must pass the same test, so one handle deep inside
  // keeps the whole chain above it.
  for (const TqvnJSONNodeSide& s : FLevel->Sides)
    if (s.Child && !(s.OwnsChild && s.ChildDoc() && s.ChildDoc()->Unused())) return false;
  return true;
}

namespace {
// Child documents this thread let go, ready to be made again: a visit makes and lets go one per
// object or array it passes.
struct TSpareDocuments {
  static constexpr int kMost = 16;
  TqvnJSON* Docs[kMost];
  int Count = 0;
  bool Alive = true;  // false once the thread's objects are destroyed: later documents are freed
  ~TSpareDocuments() {
    Alive = false;
    while (Count) static_cast<TInterfacedComponent*>(Docs[--Count])->Free();
  }
};
thread_local TSpareDocuments gSpares;
}  // namespace

// A spare was reset by Recycle on its way in, so it can be handed out as it is.
TqvnJSON* TqvnJSON::NewChild() {
  if (gSpares.Count) return gSpares.Docs[--gSpares.Count];
  return new TqvnJSON();
}

// The exact class is required because NewChild hands out spares as plain TqvnJSON. An owner, owned
// objects, components or a name would otherwise carry over into the next use.
bool TqvnJSON::Reusable() const {
  return typeid(*this) == typeid(TqvnJSON) && !DestroyPending() && !Owner() && !OwnsObjects() && ComponentCount() == 0 &&
         TComponent::Name().empty();
}

// Puts the remaining fields back to their initial values. Nodes, arrays and tape are not touched,
// so the content must have been dropped before. When 16 spares are already waiting, the document
// is freed.
void TqvnJSON::Recycle() {
  FIsArray = false;
  FEscapeStrings = false;
  FChanged = true;
  FKept = false;
  FParent = nullptr;
  FLastTextSize = 0;
  FTapeEntry = 0;
  if (gSpares.Alive && gSpares.Count < TSpareDocuments::kMost) gSpares.Docs[gSpares.Count++] = this;
  else Free();
}

TqvnObjectJSON* TqvnJSON::Node(int aIndex) const {
  // The caller gets a raw pointer that no count shows, so the document must be marked before it
  // could be taken for unused. GetNode and GetItem skip this, as their handles are counted.
  Keep();
  return NodeAt(aIndex);
}

TqvnObjectJSON* TqvnJSON::FindNode(std::string_view aName) const {
  Keep();
  return Find(aName);
}

// The range is checked before any node is made. An index past the end gives nullptr, while -1
// raises even on an empty document.
TqvnObjectJSON* TqvnJSON::NodeAt(int aIndex) const {
  if (aIndex >= Count()) return nullptr;
  if (aIndex < 0) throw EListError(Format("List index out of bounds (%d)", aIndex));
  MakeNodes();
  return FData ? FData->Items(aIndex) : FLevel->Cell(static_cast<uint32_t>(aIndex));
}

// A linear search, so the first of several equal names wins. It makes the node array even when the
// name turns out to be absent.
TqvnObjectJSON* TqvnJSON::Find(std::string_view aName) const {
  MakeNodes();
  if (FData) {
    for (const auto& node : *FData)
      if (node && node->NameView() == aName) return node.Get();
  } else if (FLevel) {
    for (uint32_t i = 0; i < FLevel->Count; ++i)
      if (FLevel->Cell(i)->NameView() == aName) return FLevel->Cell(i);
  }
  return nullptr;
}

IqvnObjectJSON TqvnJSON::GetNode(const std::string& aName) { return IqvnObjectJSON(Find(aName)); }

void TqvnJSON::SetNode(const std::string& aName, const IqvnObjectJSON& aValue) {
  // An empty handle, or one to another implementation of the interface, gives nullptr here and the
  // call does nothing.
  auto* node = dynamic_cast<TqvnObjectJSON*>(aValue.Get());
  if (!node) return;
  const int n = NodeCount();
  for (int i = 0; i < n; ++i) {
    if (NodeAt(i)->NameView() == aName) {
      // Data() is called only after a match, so a missing name leaves the document in its read
      // form.
      Data().Put(i, node);
      Changed();
      return;
    }
  }
}

IqvnObjectJSON TqvnJSON::GetItem(int aIndex) { return IqvnObjectJSON(NodeAt(aIndex)); }

// Unlike GetItem, a negative index is ignored here without raising.
void TqvnJSON::SetItem(int aIndex, const IqvnObjectJSON& aValue) {
  auto* node = dynamic_cast<TqvnObjectJSON*>(aValue.Get());
  if (!node || aIndex < 0 || aIndex >= Count()) return;
  Data().Put(aIndex, node);
  Changed();
}

// Whether the document is an array and whether it escapes strings both survive a Clear.
void TqvnJSON::Clear() {
  DropContent();
  Changed();
}

void TqvnJSON::Read(std::string_view aText) {
  // A tape no one else uses any more (no node made from it is alive) is read into again, keeping
  // its buffers.
  const bool borrowed = std::exchange(FTapeBorrowed, false);
  // The tape is taken out before Clear so that it is not released there. Whether it is shared can
  // only be judged afterwards, when this document's own node arrays have let go of it.
  TqvnJSONTape* tape = std::exchange(FTape, nullptr);
  Clear();
  if (tape && (borrowed || tape->Shared())) {
    if (!borrowed) tape->Release();
    tape = nullptr;
  }
  if (!tape) tape = new TqvnJSONTape();
  // Only the very first character decides: empty text, or a blank before the bracket, gives a
  // document that is not an array.
  FIsArray = !aText.empty() && aText.front() == '[';
  tape->Read(aText, FIsArray);
  FTape = tape;
  FTapeEntry = 0;
  // Clear marked this document as changed; now the tape matches it again. The documents around it
  // stay marked.
  FChanged = false;
}

// All the AddPair, AddObject and AddArray calls end here. For a name already present only the
// value is replaced and aKind is ignored; otherwise a node is built completely and then appended.
IqvnObjectJSON TqvnJSON::AddMember(const std::string& aName, TqvnJSONtype aKind, TqvnJSONValue aValue) {
  if (TqvnObjectJSON* existing = Find(aName)) {
    existing->Level()->SetValue(existing->OwnSide(), aValue);
    existing->Changed();
    Changed();
    return IqvnObjectJSON(existing);
  }
  TqvnObjectJSON* node = NewNode();
  // Holds the node from the start, before the list has a handle of its own.
  IqvnObjectJSON handle(node);
  TqvnJSONLevel* level = node->Level();
  TqvnJSONNodeSide* s = node->Side();
  level->SetName(*s, FEscapeStrings ? qvnJSONEscape(aName) : aName);
  s->Type = aKind;
  s->ValueIs = TqvnJSONNodeSide::kObjectValue;
  switch (aKind) {
    case qvnJSONObject:
    case qvnJSONList:
      s->Value = std::make_unique<TqvnJSONValue>();
      // The text becomes the child document's content; the node's own stored value stays empty.
      node->Child()->Read(aValue.AsString());
      break;
    case qvnJSONString: {
      std::string text = aValue.AsString();
      if (FEscapeStrings) text = qvnJSONEscape(text);
      // Text that begins like an object or array is written without quotes, so ready JSON can be
      // passed as a string value. Only the first character is looked at, and escaping never alters
      // a brace or bracket.
      if (!text.empty() && (text.front() == '{' || text.front() == '[')) s->Quoted = false;
      level->SetValue(*s, TqvnJSONValue(std::move(text)));
      break;
    }
    case qvnJSONBoolean:
      // AsString gives True or False, while JSON spells its literals in lower case.
      level->SetValue(*s, TqvnJSONValue(LowerCase(aValue.AsString())));
      break;
    case qvnJSONNull:
      level->SetValue(*s, TqvnJSONValue(std::string()));
      break;
    default:
      level->SetValue(*s, aValue);
      break;
  }
  // For a document that was read, this first lists the nodes from the tape, so the new one comes
  // after them.
  Data().Add(node);
  Changed();
  return handle;
}

IqvnObjectJSON TqvnJSON::AddPair(const std::string& aName, const std::string& aValue) {
  return AddMember(aName, qvnJSONString, TqvnJSONValue(aValue));
}
IqvnObjectJSON TqvnJSON::AddPair(const std::string& aName, int32_t aValue) {
  return AddMember(aName, qvnJSONNumber, TqvnJSONValue(aValue));
}
IqvnObjectJSON TqvnJSON::AddPair(const std::string& aName, int64_t aValue) {
  return AddMember(aName, qvnJSONNumber, TqvnJSONValue(aValue));
}
IqvnObjectJSON TqvnJSON::AddPair(const std::string& aName, double aValue) {
  return AddMember(aName, qvnJSONNumber, TqvnJSONValue(aValue));
}
IqvnObjectJSON TqvnJSON::AddPair(const std::string& aName, bool aValue) {
  return AddMember(aName, qvnJSONBoolean, TqvnJSONValue(aValue));
}
IqvnObjectJSON TqvnJSON::AddPair(const std::string& aName) { return AddMember(aName, qvnJSONNull, TqvnJSONValue()); }
IqvnObjectJSON TqvnJSON::AddObject(const std::string& aName, const std::string& aValue) {
  return AddMember(aName, qvnJSONObject, TqvnJSONValue(aValue));
}
IqvnObjectJSON TqvnJSON::AddArray(const std::string& aName, const std::string& aValue) {
  return AddMember(aName, qvnJSONList, TqvnJSONValue(aValue));
}

bool TqvnJSON::QueryInterface(const TGUID& IID, void** Obj) {
  if (IsEqualGUID(IID, IID_IqvnJSON)) {
    *Obj = static_cast<IqvnJSONInterface*>(this);
    // The reference is taken for the caller, who has to release it.
    _AddRef();
    return true;
  }
  return TInterfacedComponent::QueryInterface(IID, Obj);
}

// ---------------------------------------------------------------------------------------------
// Escaping

std::string qvnJSONEscape(std::string_view aText) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(aText.size());
  auto unicode = [&](unsigned u) {
    out += "\\u";
    out += kHex[(u >> 12) & 15];
    out += kHex[(u >> 8) & 15];
    out += kHex[(u >> 4) & 15];
    out += kHex[u & 15];
  };
  // ASCII needs no decoding; anything else is escaped per UTF-16 code unit.
  size_t i = 0;
  while (i < aText.size()) {
    unsigned char c = static_cast<unsigned char>(aText[i]);
    if (c >= 0x80) {
      size_t j = i;
      while (j < aText.size() && static_cast<unsigned char>(aText[j]) >= 0x80) ++j;
      for (char16_t u : UTF8ToUTF16(aText.substr(i, j - i))) unicode(u);
      i = j;
      continue;
    }
    switch (c) {
      case 8: out += "\\b"; break;
      case 9: out += "\\t"; break;
      case 10: out += "\\n"; break;
      case 12: out += "\\f"; break;
      case 13: out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '/': out += "\\/"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 32) unicode(c);
        else out += static_cast<char>(c);
    }
    ++i;
  }
  return out;
}

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string qvnJSONUnescape(std::string_view aText, bool aKeepUnknownEscapes) {
  std::string out;
  out.reserve(aText.size());
  std::u16string units;  // a run of \u escapes, converted together so surrogate pairs join
  // Must run before anything else is appended, or text would overtake the escapes that came before
  // it.
  auto flush = [&] {
    if (units.empty()) return;
    out += UTF16ToUTF8(units);
    units.clear();
  };
  for (size_t i = 0; i < aText.size(); ++i) {
    const char c = aText[i];
    // A backslash that ends the text has nothing to escape and is copied as it is.
    if (c != '\\' || i + 1 >= aText.size()) {
      flush();
      out += c;
      continue;
    }
    const char e = aText[i + 1];
    // All four digits must lie within the text: an escape at 0 needs a size of at least 6.
    if (e == 'u' && i + 6 <= aText.size()) {
      int v = 0;
      bool hex = true;
      for (size_t k = i + 2; k < i + 6 && hex; ++k) {
        const int d = HexDigit(aText[k]);
        hex = d >= 0;
        v = v * 16 + d;
      }
      if (hex) {
        units += static_cast<char16_t>(v);
        // Five here and one from the loop step over the six characters of the escape.
        i += 5;
        continue;
      }
    }
    flush();
    ++i;
    switch (e) {
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case 'u': out += "\\u"; break;
      case '"': case '\\': case '/': out += e; break;
      default:
        // With the flag \q stays \q; without it only q remains.
        if (aKeepUnknownEscapes) out += '\\';
        out += e;
        break;
    }
  }
  flush();
  return out;
}

// ---------------------------------------------------------------------------------------------
// Factory

TqvnJSONClass JSONDocumentClass = &TqvnJSON::Create;

namespace {
// The holders of documents handed out without an owner. Lives as long as the program.
class THolderRegistry {
 public:
  ~THolderRegistry() {
    // Holders are deleted with the lock held, here and in Release, and the mutex is not recursive:
    // a document's destructor must not call back into the registry.
    std::lock_guard lock(FLock);
    while (!FHolders.empty()) {
      TqvnOwnerComponent* h = FHolders.back();
      FHolders.pop_back();
      delete h;
    }
  }
  void Add(TqvnOwnerComponent* h) {
    std::lock_guard lock(FLock);
    FHolders.push_back(h);
  }
  // Destroys the holder of that document; false when there is none.
  bool Release(const IqvnJSON& doc) {
    std::lock_guard lock(FLock);
    for (auto it = FHolders.begin(); it != FHolders.end(); ++it) {
      if ((*it)->FInstance == doc) {
        TqvnOwnerComponent* h = *it;
        FHolders.erase(it);
        // The holder's own handle goes first, as a member, and then its base part frees the
        // document through the owner link. Only handles held elsewhere still delay the
        // destruction.
        delete h;
        return true;
      }
    }
    return false;
  }

 private:
  std::mutex FLock;
  std::vector<TqvnOwnerComponent*> FHolders;
};

// Made on first use, so a call during another unit's static initialisation already finds the
// registry.
THolderRegistry& Holders() {
  static THolderRegistry registry;
  return registry;
}
// Created with the program, as the unit's initialisation does.
[[maybe_unused]] THolderRegistry& gHoldersAtStart = Holders();
}  // namespace

IqvnJSON NewJSONDocument(TComponent* aOwner) {
  if (!JSONDocumentClass) return nullptr;
  TqvnOwnerComponent* holder = nullptr;
  // The holder is a plain component, so the document hangs on it through an owner link, and its
  // FInstance is what Release later searches by.
  if (!aOwner) aOwner = holder = new TqvnOwnerComponent();
  IqvnJSON doc(JSONDocumentClass(aOwner));
  if (holder) {
    holder->FInstance = doc;
    Holders().Add(holder);
  }
  return doc;
}

void ReleaseJSONDocument(const IqvnJSON& aDocument) {
  if (!aDocument) return;
  if (Holders().Release(aDocument)) return;
  // The caller's handle is still live, so Free normally just marks the document, and it goes with
  // the last handle. An implementation not based on TInterfacedComponent is left alone.
  if (auto* obj = dynamic_cast<TInterfacedComponent*>(aDocument.Get())) obj->Free();
}

}  // namespace qvn
