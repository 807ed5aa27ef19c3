// The library's own JSON document: an ordered list of named nodes, each of a kind and with a value
// kept as the text it had in the source, read by a lenient parser and written compactly.
//
//   TqvnJSON* doc = new TqvnJSON();            // no owner: the creator frees it (doc->Free())
//   doc->Read(R"({"a":+1.50e-3,"b":[true,null]})");
//   IqvnObjectJSON a = doc->GetNode("a");        // a handle; check it, absent names give none
//   std::string t = doc->Text();                 // the same text back, character for character
//
// What sets it apart from a general-purpose JSON library:
// - Values stay text. Escapes in strings are not decoded and numbers are not converted, so a
//   parsed document writes back the same escapes and number spellings.
// - Read never fails. A malformed text leaves whatever was read before the fault.
// - The writer emits no whitespace and escapes nothing; escaping happens when values are added,
//   and only with EscapeStrings on.
//
// How a read document is held, and why so. A program that reads a document usually looks at
// every value once; what that costs is set by the bytes touched per value, so nothing is made per
// value that the text does not already say:
// - Read copies the text once and records where every value stands (a tape, 16 bytes per value,
//   in text order); it makes no node. Count needs none.
// - The first call that reaches a node of a document (GetNode, GetItem, Node, FindNode, AddPair,
//   SetNode, SetItem) makes all of that document's nodes as one array: 16 bytes per node (the
//   interface's table pointer, its place, and its tape entry or side record) and 8 bytes of
//   handle counts beside it. That is a fast DOM's value; name, kind and value are read off the
//   tape and the text, so a depth-first visit walks tape, text and arrays in text order.
// - A side record (64 bytes, one cache line) is made only for a node that is changed, added,
//   asked for its StoredValue or whose child document is made; names and text values set later
//   go to a small arena of the array, in places that are reused when set again.
// - No component base per node: the handles of a node count on the node (without a locked
//   instruction on the thread that made the array while its document holds it), and ownership is
//   the array's. Documents stay components.
// - A child document that was made from the tape, did not change and is held by nothing (no
//   handle to it or anything in it, no raw pointer handed out) is given back when its parent
//   makes the next one, and made again from the tape when next reached; its arrays and document
//   objects are reused by the thread. A full visit thus holds little more than text and tape.
// Text copies the source of every part that has not changed and was already compact, writes
// unchanged nodes from the tape and changed ones from their side records, into one buffer
// reserved for the whole text, asking for the records a few nodes ahead. Texts of 2 GiB and more
// are read as if they ended there.
//
// Lifetime: documents are TInterfacedComponent objects. The owner destroys what it owns (a node
// owns its child document, a document its nodes); an object created without owner is destroyed
// by its creator with Free(). Interface handles (IqvnJSON, IqvnObjectJSON) keep an object intact
// past such a destruction until the last handle goes, but never own it; a node's handles keep
// its array (and the tape it reads from) as well. A read child document reached through handles
// stays while a handle holds it or anything in it, or something in it changed; one reached
// without (ChildDocument, Node, FindNode) stays as long as its node. A raw pointer taken from a
// handle with Get() is valid while that handle is.
//
// Threading: a document has no lock and is used by one thread at a time. Handle counts are
// atomic, so handles may be passed between threads, but Free must not race the drop of the last
// handle. Documents that share the text of one Read (a document and its child documents) may be
// used by different threads: the counts of the text and of the node arrays are atomic. The
// factory's holder registry is locked.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"

namespace qvn {

// ---------------------------------------------------------------------------------------------
// Interfaces and their handles

bool IsEqualGUID(const TGUID& a, const TGUID& b);

// The three reference-counting operations every interface begins with.
class IInterface {
 public:
  // Gives the object's implementation of the interface IID in Obj (taking a reference), or false.
  virtual bool QueryInterface(const TGUID& IID, void** Obj) = 0;
  virtual int32_t _AddRef() = 0;
  virtual int32_t _Release() = 0;

 protected:
  virtual ~IInterface() = default;
};

// An intrusive reference-counted handle: copying takes a reference, dropping releases it.
// Works with any type that has _AddRef and _Release. Whether the release destroys anything is the
// object's rule (TInterfacedComponent: only when its destruction was asked for).
template <class I>
class TInterfaceHandle {
 public:
  TInterfaceHandle() noexcept = default;
  TInterfaceHandle(std::nullptr_t) noexcept {}
  TInterfaceHandle(I* p) : FPtr(p) {
    if (FPtr) FPtr->_AddRef();
  }
  template <class U>
    requires std::is_convertible_v<U*, I*>
  TInterfaceHandle(const TInterfaceHandle<U>& other) : TInterfaceHandle(static_cast<I*>(other.Get())) {}
  TInterfaceHandle(const TInterfaceHandle& other) : TInterfaceHandle(other.FPtr) {}
  TInterfaceHandle(TInterfaceHandle&& other) noexcept : FPtr(std::exchange(other.FPtr, nullptr)) {}
  TInterfaceHandle& operator=(TInterfaceHandle other) noexcept {
    std::swap(FPtr, other.FPtr);
    return *this;
  }
  ~TInterfaceHandle() { Reset(); }

  void Reset() {
    if (I* p = std::exchange(FPtr, nullptr)) p->_Release();
  }
  // A handle to p that takes no reference (its count was already raised), and the reverse: lets
  // go of the pointer without dropping a reference.
  static TInterfaceHandle Adopt(I* p) noexcept {
    TInterfaceHandle h;
    h.FPtr = p;
    return h;
  }
  I* Release() noexcept { return std::exchange(FPtr, nullptr); }
  I* Get() const noexcept { return FPtr; }
  I* operator->() const noexcept { return FPtr; }
  I& operator*() const noexcept { return *FPtr; }
  explicit operator bool() const noexcept { return FPtr != nullptr; }
  friend bool operator==(const TInterfaceHandle& a, const TInterfaceHandle& b) { return a.FPtr == b.FPtr; }
  friend bool operator==(const TInterfaceHandle& a, std::nullptr_t) { return a.FPtr == nullptr; }

 private:
  I* FPtr = nullptr;
};

// ---------------------------------------------------------------------------------------------
// TInterfacedComponent: an ownable object that also counts interface handles.
//
// Rules: a handle taken increments the count, a handle dropped decrements it. Free() (also what an
// owner does to what it owns) destroys the object at once when no handle is live; otherwise it
// only marks the destruction as pending, the object stays fully intact, and it is destroyed the
// moment the last handle goes. A count that falls to 0 with nothing pending destroys nothing.
//
// The owner may be any TComponent. An owner that is itself a TInterfacedComponent keeps its owned
// objects in an intrusive list. The destructor is protected:
// such objects are destroyed through Free() (or TInterfacedPtr), never by delete.
class TInterfacedComponent : public TComponent, public virtual IInterface {
 public:
  explicit TInterfacedComponent(TComponent* AOwner = nullptr);
  // The same, for an owner known to be interfaced.
  explicit TInterfacedComponent(TInterfacedComponent* AOwner);
  explicit TInterfacedComponent(std::nullptr_t) : TInterfacedComponent(static_cast<TComponent*>(nullptr)) {}

  // Destroys the object now, or when its last handle goes.
  void Free();
  // The owner given at construction (TComponent's own Owner() stays nullptr: the ownership of
  // interfaced objects is kept here, where it can wait for handles).
  TComponent* Owner() const { return FOwner; }
  int32_t RefCount() const { return FRefCount.load(); }
  bool DestroyPending() const { return FDestroyObject.load(); }

 protected:
  // Whether other interfaced objects name this one as their owner.
  bool OwnsObjects() const { return FFirstOwned != nullptr; }

 public:

  bool QueryInterface(const TGUID& IID, void** Obj) override;
  int32_t _AddRef() override;
  int32_t _Release() override;

 protected:
  ~TInterfacedComponent() override;

 private:
  friend class TqvnInterfacedOwnerLink;
  void LinkTo(TInterfacedComponent* AOwner);
  void Unlink();

  friend class TqvnJSON;
  // The first handle to an object no one else knows yet, and the last one to an object that
  // nothing else holds: neither needs a locked instruction, and neither destroys anything.
  template <class I>
  TInterfaceHandle<I> AdoptHandle(I* aSelf) {
    FRefCount.store(FRefCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return TInterfaceHandle<I>::Adopt(aSelf);
  }
  template <class I>
  void DropLastHandle(TInterfaceHandle<I>&& aHandle) {
    aHandle.Release();
    FRefCount.store(FRefCount.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  }

  std::atomic<int32_t> FRefCount{0};       // FRefCount
  std::atomic<bool> FDestroyObject{false};  // FDestroyObject
  TComponent* FOwner = nullptr;
  TInterfacedComponent* FOwnerIntf = nullptr;  // the owner, when it is interfaced
  TComponent* FOwnerLink = nullptr;            // our stand-in in a plain owner's list
  TInterfacedComponent* FPrevOwned = nullptr;
  TInterfacedComponent* FNextOwned = nullptr;
  TInterfacedComponent* FFirstOwned = nullptr;
  TInterfacedComponent* FLastOwned = nullptr;
};

// unique_ptr for an interfaced object its creator holds: destroys it with Free().
struct TInterfacedFree {
  void operator()(TInterfacedComponent* p) const {
    if (p) p->Free();
  }
};
template <class T>
using TInterfacedPtr = std::unique_ptr<T, TInterfacedFree>;

// ---------------------------------------------------------------------------------------------
// The document model

enum TqvnJSONtype {
  qvnJSONUndefined,
  qvnJSONObject,
  qvnJSONList,
  qvnJSONString,
  qvnJSONNumber,
  qvnJSONBoolean,
  qvnJSONNull
};

// A node's value: empty, text, 32-bit integer, 64-bit integer, double or boolean.
class TqvnJSONValue {
 public:
  using Variant = std::variant<std::monostate, std::string, int32_t, int64_t, double, bool>;
  TqvnJSONValue() = default;
  TqvnJSONValue(std::string v) : FData(std::move(v)) {}
  TqvnJSONValue(std::string_view v) : FData(std::string(v)) {}
  TqvnJSONValue(const char* v) : FData(std::string(v)) {}
  TqvnJSONValue(int32_t v) : FData(v) {}
  TqvnJSONValue(int64_t v) : FData(v) {}
  TqvnJSONValue(double v) : FData(v) {}
  TqvnJSONValue(bool v) : FData(v) {}

  bool IsEmpty() const { return std::holds_alternative<std::monostate>(FData); }
  // The value as text: text as it is, integers in decimal, a double in general format with up to
  // 15 significant digits and a point whatever the locale, a boolean "True" or "False", empty "".
  std::string AsString() const;
  // Appends AsString() to aText.
  void AppendTo(std::string& aText) const;
  // The text when the value is text, else nullptr.
  const std::string* Text() const { return std::get_if<std::string>(&FData); }
  operator std::string() const { return AsString(); }
  const Variant& Data() const { return FData; }
  friend bool operator==(const TqvnJSONValue& a, std::string_view b) { return a.AsString() == b; }

 private:
  Variant FData;
};

class IqvnJSONInterface;
class IqvnObjectJSONInterface;
using IqvnJSON = TInterfaceHandle<IqvnJSONInterface>;
using IqvnObjectJSON = TInterfaceHandle<IqvnObjectJSONInterface>;

// {DF1B6784-B501-46BC-A679-E4CEACBD9022}
inline constexpr TGUID IID_IqvnObjectJSON{0xDF1B6784, 0xB501, 0x46BC, {0xA6, 0x79, 0xE4, 0xCE, 0xAC, 0xBD, 0x90, 0x22}};
// {76C5903F-99BE-4E3C-85C8-413B6B278C3F}
inline constexpr TGUID IID_IqvnJSON{0x76C5903F, 0x99BE, 0x4E3C, {0x85, 0xC8, 0x41, 0x3B, 0x6B, 0x27, 0x8C, 0x3F}};

// A node of a JSON document: its kind, value, name and child document.
class IqvnObjectJSONInterface : public virtual IInterface {
 public:
  // The child document; reading creates it on demand (owned by the node), and a node that is not
  // a list becomes an object node at that moment.
  virtual IqvnJSON JSONObject() = 0;
  virtual TqvnJSONtype JSONType() const = 0;
  virtual void SetJSONObject(const IqvnJSON& aValue) = 0;
  virtual void SetJSONType(TqvnJSONtype aValue) = 0;
  // Members and elements of the child document (created on demand, see JSONObject).
  virtual IqvnObjectJSON GetNode(const std::string& aName) = 0;
  virtual void SetNode(const std::string& aName, const IqvnObjectJSON& aValue) = 0;
  virtual IqvnObjectJSON GetItem(int aIndex) = 0;
  virtual void SetItem(int aIndex, const IqvnObjectJSON& aValue) = 0;
  // Object node: the child's text; list node: the child's text as an array ("[...]"); other
  // kinds: the stored value.
  virtual TqvnJSONValue Value() = 0;
  virtual void SetValue(const TqvnJSONValue& aValue) = 0;
  // The child document's Count, 0 without a child (none is created).
  virtual int Count() const = 0;
  virtual std::string Name() const = 0;
  virtual void SetName(const std::string& aValue) = 0;
  // Drops the handle to the child document.
  virtual void Clear() = 0;
};

// A JSON document (object or array): its nodes, reading and writing.
class IqvnJSONInterface : public virtual IInterface {
 public:
  virtual int Count() const = 0;
  // The first node of that name (case-sensitive), or none.
  virtual IqvnObjectJSON GetNode(const std::string& aName) = 0;
  // Puts aValue in the place of the first node of that name; nothing without one.
  virtual void SetNode(const std::string& aName, const IqvnObjectJSON& aValue) = 0;
  // The node at aIndex, none at or past Count; a negative index raises EListError.
  virtual IqvnObjectJSON GetItem(int aIndex) = 0;
  virtual void SetItem(int aIndex, const IqvnObjectJSON& aValue) = 0;
  virtual bool IsArray() const = 0;
  virtual void SetIsArray(bool aValue) = 0;
  // Adds a member (or replaces the value of the member of that name, keeping its kind).
  virtual IqvnObjectJSON AddPair(const std::string& aName, const std::string& aValue) = 0;
  virtual IqvnObjectJSON AddPair(const std::string& aName, int32_t aValue) = 0;
  virtual IqvnObjectJSON AddPair(const std::string& aName, int64_t aValue) = 0;
  virtual IqvnObjectJSON AddPair(const std::string& aName, double aValue) = 0;
  virtual IqvnObjectJSON AddPair(const std::string& aName, bool aValue) = 0;
  // A literal is text, not a boolean.
  IqvnObjectJSON AddPair(const std::string& aName, const char* aValue) { return AddPair(aName, std::string(aValue)); }
  // Adds an object / array member whose child document is read from the JSON text aValue.
  virtual IqvnObjectJSON AddObject(const std::string& aName, const std::string& aValue) = 0;
  virtual IqvnObjectJSON AddArray(const std::string& aName, const std::string& aValue) = 0;
  virtual void Clear() = 0;
  virtual void Read(std::string_view aText) = 0;
  virtual std::string Text() = 0;
};

class TqvnJSON;
class TqvnObjectJSON;
class TqvnJSONTape;
class TqvnJSONLevel;
struct TqvnJSONNodeSide;

// An ordered list of nodes. It holds a handle to each node; its destructor lets them go from the
// last to the first, so a node placed in two lists lives until both let it go.
class TqvnObjectJSONList {
 public:
  TqvnObjectJSONList() = default;
  ~TqvnObjectJSONList();
  TqvnObjectJSONList(const TqvnObjectJSONList&) = delete;
  TqvnObjectJSONList& operator=(const TqvnObjectJSONList&) = delete;

  int Count() const { return static_cast<int>(FItems.size()); }
  // Raises EListError "List index out of bounds (<i>)".
  TqvnObjectJSON* Items(int aIndex) const;
  void Put(int aIndex, TqvnObjectJSON* aNode);
  void Add(TqvnObjectJSON* aNode);
  void Reserve(int aCount) { FItems.reserve(static_cast<size_t>(aCount)); }
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

 private:
  std::vector<TInterfaceHandle<TqvnObjectJSON>> FItems;
};

// One node: a name, a kind, a value and, for objects and arrays, a child document.
//
// A node is 16 bytes inside the node array of its document (see the unit's notes on memory): the
// interface pointer, its place in that array and either the tape entry it was read from or its
// side record. It is made by its document only; handles to it keep the whole array, and with it
// the node, intact past Clear, Read and the document's destruction.
class TqvnObjectJSON final : public IqvnObjectJSONInterface {
 public:
  IqvnJSON JSONObject() override;
  TqvnJSONtype JSONType() const override;
  void SetJSONObject(const IqvnJSON& aValue) override;
  void SetJSONType(TqvnJSONtype aValue) override;
  IqvnObjectJSON GetNode(const std::string& aName) override;
  void SetNode(const std::string& aName, const IqvnObjectJSON& aValue) override;
  IqvnObjectJSON GetItem(int aIndex) override;
  void SetItem(int aIndex, const IqvnObjectJSON& aValue) override;
  TqvnJSONValue Value() override;
  void SetValue(const TqvnJSONValue& aValue) override;
  int Count() const override;
  std::string Name() const override { return std::string(NameView()); }
  void SetName(const std::string& aValue) override;
  void Clear() override;

  // The name without a copy; valid while the node lives and its name is not set again.
  std::string_view NameView() const;
  // Whether a string value is wrapped in double quotes when written (true at creation).
  bool Quoted() const;
  void SetQuoted(bool v);
  // The stored value, whatever the kind (empty for read objects and arrays).
  const TqvnJSONValue& StoredValue() const;
  // The stored value's text without a copy, when it is text (as StoredValue().Text() would give
  // it); valid while the node lives and its value is not set again.
  std::optional<std::string_view> StoredText() const;
  // The child document (none when the node has none; a read object or array has one).
  IqvnJSONInterface* ChildDocument() const;

  bool QueryInterface(const TGUID& IID, void** Obj) override;
  int32_t _AddRef() override;
  int32_t _Release() override;

 private:
  friend class TqvnJSON;
  friend class TqvnJSONLevel;
  friend void PrefetchSide(const TqvnObjectJSON& aNode);
  TqvnObjectJSON(uint32_t aIndex, uint32_t aData) : FIndex(aIndex), FData(aData) {}
  ~TqvnObjectJSON() override = default;

  static constexpr uint32_t kSide = 0x80000000u;
  TqvnJSONLevel* Level() const;
  TqvnJSONNodeSide* Side() const;
  // The side record, made on first need from what the tape says.
  TqvnJSONNodeSide& OwnSide() const;
  // The tape entry the node was read from, or kNoEntry.
  uint32_t Entry() const;
  // The child document, made from the tape for a read object or array; nullptr for none.
  TqvnJSON* ReadChild() const;
  TqvnJSONValue ValueOf(const TqvnJSONNodeSide& aSide) const;
  // The child, created empty when there is none (a node that is not a list becomes an object).
  TqvnJSON* Child();
  // The node's text differs now from what it was read from.
  void Changed();

  uint32_t FIndex;  // place in the level's node array
  uint32_t FData;   // tape entry, or kSide | index of the side record
};

// Nested objects and arrays deeper than this are not read: the text is treated as malformed at
// that point, which keeps hostile input from exhausting the stack (reading, writing and destroying
// a document all walk it recursively).
inline constexpr int qvnJSONMaxDepth = 512;

// The JSON document: an ordered list of named nodes, read leniently and written compactly.
class TqvnJSON : public TInterfacedComponent, public IqvnJSONInterface {
 public:
  explicit TqvnJSON(TComponent* AOwner = nullptr);
  explicit TqvnJSON(TInterfacedComponent* AOwner) : TInterfacedComponent(AOwner) {}
  explicit TqvnJSON(std::nullptr_t) : TqvnJSON(static_cast<TComponent*>(nullptr)) {}
  // What JSONDocumentClass holds for this class.
  static TqvnJSON* Create(TComponent* AOwner) { return new TqvnJSON(AOwner); }

  int Count() const override;
  IqvnObjectJSON GetNode(const std::string& aName) override;
  void SetNode(const std::string& aName, const IqvnObjectJSON& aValue) override;
  IqvnObjectJSON GetItem(int aIndex) override;
  void SetItem(int aIndex, const IqvnObjectJSON& aValue) override;
  bool IsArray() const override { return FIsArray; }
  void SetIsArray(bool aValue) override;

  using IqvnJSONInterface::AddPair;
  IqvnObjectJSON AddPair(const std::string& aName, const std::string& aValue) override;
  IqvnObjectJSON AddPair(const std::string& aName, int32_t aValue) override;
  IqvnObjectJSON AddPair(const std::string& aName, int64_t aValue) override;
  IqvnObjectJSON AddPair(const std::string& aName, double aValue) override;
  IqvnObjectJSON AddPair(const std::string& aName, bool aValue) override;
  // A null member.
  IqvnObjectJSON AddPair(const std::string& aName);
  IqvnObjectJSON AddObject(const std::string& aName, const std::string& aValue) override;
  IqvnObjectJSON AddArray(const std::string& aName, const std::string& aValue) override;

  // Destroys every node and the node list.
  void Clear() override;
  // Clears the document and reads aText into it. Never raises, never reports.
  void Read(std::string_view aText) override;
  // The compact text of the document.
  std::string Text() override;

  // Escape names and text values as they are added (off at creation).
  bool EscapeStrings() const { return FEscapeStrings; }
  void SetEscapeStrings(bool v) { FEscapeStrings = v; }

  // The node at aIndex without a handle (nullptr at or past Count), for code that walks a
  // document it holds.
  TqvnObjectJSON* Node(int aIndex) const;
  // The first node of that name without a handle, or nullptr.
  TqvnObjectJSON* FindNode(std::string_view aName) const;

  bool QueryInterface(const TGUID& IID, void** Obj) override;
  int32_t _AddRef() override { return TInterfacedComponent::_AddRef(); }
  int32_t _Release() override { return TInterfacedComponent::_Release(); }

 protected:
  ~TqvnJSON() override;
  // Appends one node's text to aText; without names when aInArray is set.
  virtual void WriteItem(std::string& aText, const TqvnObjectJSON& aItem, bool aInArray);
  // Appends the document's compact text to aText.
  void WriteTo(std::string& aText);

 private:
  friend class TqvnObjectJSON;
  friend class TqvnJSONLevel;
  // Calls aFn for every node in order.
  template <class F>
  void ForEachNode(F&& aFn) const;
  TqvnObjectJSONList& Data();
  IqvnObjectJSON AddMember(const std::string& aName, TqvnJSONtype aKind, TqvnJSONValue aValue);
  // A new node of this document with a side record of its own (no tape entry).
  TqvnObjectJSON* NewNode();
  // Makes the node array of a document that was read and not yet reached (its content is on the
  // tape until then); does nothing for any other document.
  void MakeNodes() const {
    if (FTape && !FLevel) MakeNodesFromTape();
  }
  void MakeNodesFromTape() const;
  // Lets go of every node, node array and the tape.
  void DropContent();
  // Takes a reference of its own on a lent tape, for a child document that leaves its node.
  void OwnTape();
  TqvnObjectJSON* NodeAt(int aIndex) const;
  // The number of nodes held, without the virtual call.
  int NodeCount() const;
  TqvnObjectJSON* Find(std::string_view aName) const;
  // Someone holds nodes or child documents of this document without handles: it and the
  // documents around it stay as they are until destroyed.
  void Keep() const;
  // A child document made from the tape that nothing changed, holds or reaches into any more.
  bool Unused() const;
  // A new, empty child document, or one this thread let go before.
  static TqvnJSON* NewChild();
  // Whether this empty child document, which nothing holds, may be made again as another.
  bool Reusable() const;
  void Recycle();
  IqvnJSON FirstHandle() { return AdoptHandle(static_cast<IqvnJSONInterface*>(this)); }
  void LastHandle(IqvnJSON&& aHandle) { DropLastHandle(std::move(aHandle)); }
  // The content differs from the tape's: marks this document and the documents around it.
  void Changed();
  // Whether the tape still holds this document's content as it is.
  bool WritesFromTape() const { return FTape && !FChanged && WritesLikeTape(); }
  // Whether writing may copy text from the tape: only WriteItem of this class writes nodes the
  // way the tape writer does.
  bool WritesLikeTape() const;
  // Writes node aItem's list, as WriteItem writes a list node.
  void WriteList(std::string& aText, const TqvnObjectJSON& aItem);
  // Writes the nodes in order, separated as Text separates them.
  void WriteNodes(std::string& aText, bool aInArray, bool aCommaAfterComma);

  bool FIsArray = false;
  bool FEscapeStrings = false;
  bool FChanged = true;  // nothing read, or changed since
  mutable bool FKept = false;
  // A read document keeps its content on a tape shared with its child documents (FTapeEntry is
  // its container there); its node array is made when one of its nodes is first reached. Until
  // the content changes, writing copies from the tape; the next Read reuses it when nothing else
  // does.
  TqvnJSONTape* FTape = nullptr;
  bool FTapeBorrowed = false;  // FTape is lent by the document above, which keeps it while this hangs there
  uint32_t FTapeEntry = 0;
  mutable TqvnJSONLevel* FLevel = nullptr;     // the nodes made from the tape
  std::vector<TqvnJSONLevel*> FBuilt;          // arrays of nodes added since
  mutable std::optional<TqvnObjectJSONList> FData;  // the order, once it is not the tape's
  TqvnObjectJSON* FParent = nullptr;           // the node whose child this is, if any
  size_t FLastTextSize = 0;                    // a reserve for the next Text
};

// The escape applied by EscapeStrings, per UTF-16 code unit: \b \t \n \f \r for 8, 9, 10, 12, 13;
// \uXXXX (upper-case hex) for other units below 32 and for every unit from 128 up; a backslash
// before '"', '/' and '\'; everything else from 32 to 127 unchanged.
std::string qvnJSONEscape(std::string_view aText);
// The text a JSON string stands for, for callers that compare values as other readers see them
// (the document itself keeps escapes as written): \b \t \n \f \r, \uXXXX (surrogate pairs
// joined, a lone surrogate becomes U+FFFD) and a backslash before any other character stands for
// that character; a \u without four hexadecimal digits is kept as written. With
// aKeepUnknownEscapes a backslash before a character JSON gives no escape for is kept as well.
std::string qvnJSONUnescape(std::string_view aText, bool aKeepUnknownEscapes = false);

// ---------------------------------------------------------------------------------------------
// Factory for documents that are needed only for a while.

// A plain ownable object holding one document handle: the owner of a document the factory
// created for a caller that gave no owner.
class TqvnOwnerComponent : public TComponent {
 public:
  explicit TqvnOwnerComponent(TComponent* AOwner = nullptr) : TComponent(AOwner) {}
  IqvnJSON FInstance;
};

// The document class NewJSONDocument instantiates; initially TqvnJSON::Create.
using TqvnJSONClass = TqvnJSON* (*)(TComponent* AOwner);
extern TqvnJSONClass JSONDocumentClass;

// A new document owned by aOwner, or (without one) by a new holder kept in the registry.
// No document when JSONDocumentClass is unset.
IqvnJSON NewJSONDocument(TComponent* aOwner = nullptr);
// Destroys the document's holder (and with it the document) or, without a holder, the document
// itself. The document is gone once the caller drops its last handle.
void ReleaseJSONDocument(const IqvnJSON& aDocument);

}  // namespace qvn
