#include "json/qvnJSON.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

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
    if (TInterfacedComponent* t = std::exchange(FTarget, nullptr)) {
      t->FOwnerLink = nullptr;
      t->FOwner = nullptr;
      t->Free();
    }
  }
  TInterfacedComponent* FTarget;
};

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
    c->Unlink();
    c->Free();
  }
  Unlink();
}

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
    static_cast<TqvnInterfacedOwnerLink*>(link)->FTarget = nullptr;
    delete link;
  }
  FOwner = nullptr;
}

void TInterfacedComponent::Free() {
  const int32_t n = FRefCount.load();
  if (n < 0) return;  // already being destroyed
  if (n > 0) {
    FDestroyObject.store(true);
    return;
  }
  FDestroyObject.store(true);
  FRefCount.store(-1);  // a handle taken and dropped while the destructors run destroys nothing
  delete this;
}

bool TInterfacedComponent::QueryInterface(const TGUID&, void** Obj) {
  if (Obj) *Obj = nullptr;
  return false;
}

int32_t TInterfacedComponent::_AddRef() { return ++FRefCount; }

int32_t TInterfacedComponent::_Release() {
  int32_t n = --FRefCount;
  if (n == 0 && FDestroyObject.load()) {
    FRefCount.store(-1);
    delete this;
  }
  return n;
}

// ---------------------------------------------------------------------------------------------
// TqvnJSONValue

namespace {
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
// TqvnObjectJSONList

TqvnObjectJSONList::~TqvnObjectJSONList() {
  while (!FItems.empty()) {
    TInterfaceHandle<TqvnObjectJSON> node = std::move(FItems.back());
    FItems.pop_back();
    if (node) node->Free();  // pending: our handle is live; it goes with `node`
  }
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

TqvnObjectJSON::TqvnObjectJSON(TComponent* AOwner) : TInterfacedComponent(AOwner) {}

IqvnJSON TqvnObjectJSON::JSONObject() {
  if (!FJSONObject) Child();
  return FJSONObject;
}

void TqvnObjectJSON::SetJSONObject(const IqvnJSON& aValue) {
  FJSONObject = aValue;
  FChild = dynamic_cast<TqvnJSON*>(aValue.Get());
}

TqvnJSON* TqvnObjectJSON::Child() {
  if (!FJSONObject) {
    FChild = new TqvnJSON(static_cast<TInterfacedComponent*>(this));
    FJSONObject = IqvnJSON(FChild);
    if (FJSONType != qvnJSONList) FJSONType = qvnJSONObject;
  }
  return FChild;
}

IqvnObjectJSON TqvnObjectJSON::GetNode(const std::string& aName) { return JSONObject()->GetNode(aName); }
void TqvnObjectJSON::SetNode(const std::string& aName, const IqvnObjectJSON& aValue) {
  JSONObject()->SetNode(aName, aValue);
}
IqvnObjectJSON TqvnObjectJSON::GetItem(int aIndex) { return JSONObject()->GetItem(aIndex); }
void TqvnObjectJSON::SetItem(int aIndex, const IqvnObjectJSON& aValue) { JSONObject()->SetItem(aIndex, aValue); }

TqvnJSONValue TqvnObjectJSON::Value() {
  if (FJSONType == qvnJSONObject) return TqvnJSONValue(JSONObject()->Text());
  if (FJSONType == qvnJSONList) {
    IqvnJSON child = JSONObject();
    child->SetIsArray(true);
    return TqvnJSONValue(child->Text());
  }
  return FValue;
}

int TqvnObjectJSON::Count() const { return FJSONObject ? FJSONObject->Count() : 0; }

bool TqvnObjectJSON::QueryInterface(const TGUID& IID, void** Obj) {
  if (IsEqualGUID(IID, IID_IqvnObjectJSON)) {
    *Obj = static_cast<IqvnObjectJSONInterface*>(this);
    _AddRef();
    return true;
  }
  return TInterfacedComponent::QueryInterface(IID, Obj);
}

// ---------------------------------------------------------------------------------------------
// Reading

// The lenient parser. Every rule either succeeds or fails; a failure anywhere ends the read, so
// only what was appended before it stays. Object and array nodes are appended after their child
// was read, whether or not that succeeded.
class TqvnJSONReader {
 public:
  explicit TqvnJSONReader(std::string_view s) : S(s) {}

  bool ObjectRule(TqvnJSON& D) { return Container(D, '{', '}'); }
  bool ArrayRule(TqvnJSON& D) { return Container(D, '[', ']'); }

 private:
  bool AtEnd() const { return P >= S.size(); }
  char Ch() const { return S[P]; }

  void Skip() {
    while (P < S.size()) {
      char c = S[P];
      if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') {
        ++P;
      } else if (c == '#') {
        while (P < S.size() && S[P] != '\n') ++P;
      } else {
        break;
      }
    }
  }

  bool Container(TqvnJSON& D, char open, char close) {
    const bool isObject = open == '{';
    const size_t start = P;
    Skip();
    if (AtEnd() || Ch() != open) return Fail(start);
    ++P;
    for (;;) {
      if (AtEnd()) return Fail(start);
      Skip();
      if (!AtEnd() && Ch() == close) {
        ++P;
        return true;
      }
      Name.clear();
      if (isObject) {
        size_t b, e;
        if (!StringRule(b, e)) return Fail(start);
        Name.assign(S.substr(b, e - b));
        Skip();
        if (AtEnd() || Ch() != ':') return Fail(start);
        ++P;
        Skip();
      }
      TqvnJSONtype kind = qvnJSONUndefined;
      std::string_view value;
      if (!ValueRule(D, kind, value)) return Fail(start);
      if (kind != qvnJSONObject && kind != qvnJSONList) Append(D, kind, value);
      Name.clear();
      Skip();
      if (!AtEnd() && Ch() == ',') ++P;
    }
  }

  bool Fail(size_t start) {
    P = start;
    return false;
  }

  void Append(TqvnJSON& D, TqvnJSONtype kind, std::string_view value) {
    auto* node = new TqvnObjectJSON(&D);
    node->FName = Name;
    node->FJSONType = kind;
    node->FValue = TqvnJSONValue(value);
    D.Data().Add(node);
  }

  bool ValueRule(TqvnJSON& D, TqvnJSONtype& kind, std::string_view& value) {
    Skip();
    if (AtEnd()) return false;
    const char c = Ch();
    if (c == '"') {
      kind = qvnJSONString;
      size_t b, e;
      if (!StringRule(b, e)) return false;
      value = S.substr(b, e - b);
      return true;
    }
    if (c == '+' || c == '-' || (c >= '0' && c <= '9')) {
      kind = qvnJSONNumber;
      size_t b = P;
      if (!NumberRule()) return false;
      value = S.substr(b, P - b);
      return true;
    }
    switch (c) {
      case 'f': case 'F': kind = qvnJSONBoolean; return Word("false", value);
      case 't': case 'T': kind = qvnJSONBoolean; return Word("true", value);
      case 'n': case 'N': kind = qvnJSONNull; return Word("null", value);
      case '[': case '{': {
        if (Depth >= qvnJSONMaxDepth) return false;
        const bool list = c == '[';
        kind = list ? qvnJSONList : qvnJSONObject;
        auto* node = new TqvnObjectJSON(&D);
        node->FName = Name;
        if (list) node->FJSONType = qvnJSONList;
        TqvnJSON* child = node->Child();
        ++Depth;
        bool ok = list ? ArrayRule(*child) : ObjectRule(*child);
        --Depth;
        D.Data().Add(node);
        Name.clear();
        return ok;
      }
      default:
        return false;
    }
  }

  // The word is compared without regard to case; the position moves past it either way.
  bool Word(std::string_view word, std::string_view& value) {
    value = word;
    bool match = S.size() - P >= word.size() && SameText(S.substr(P, word.size()), word);
    P = std::min(S.size(), P + word.size());
    return match;
  }

  // At a double quote: gives the text between the quotes as it stands.
  bool StringRule(size_t& b, size_t& e) {
    if (AtEnd() || Ch() != '"') return false;
    const size_t start = P;
    ++P;
    b = P;
    for (;;) {
      if (AtEnd()) return Fail(start);
      if (Ch() == '"') {
        if (S[P - 1] != '\\') break;
        // A quote after an escaped backslash: ends the string when a closing bracket or a comma
        // follows at once, else the scan goes on past it.
        if (P + 1 < S.size() && (S[P + 1] == '}' || S[P + 1] == ']' || S[P + 1] == ',')) break;
      }
      if (Ch() == '\\' && P + 1 < S.size() && S[P + 1] == 'u') {
        if (S.size() - P < 6) return Fail(start);
        P += 6;
      } else if (Ch() == '\\' && P + 1 < S.size()) {
        P += 2;
      } else {
        ++P;
      }
    }
    e = P;
    ++P;
    return true;
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  bool NumberRule() {
    Skip();
    const size_t start = P;
    if (!AtEnd() && (Ch() == '+' || Ch() == '-')) ++P;
    if (AtEnd() || !IsDigit(Ch())) return Fail(start);
    while (!AtEnd() && IsDigit(Ch())) ++P;
    if (!AtEnd() && Ch() == '.') {
      ++P;
      if (AtEnd() || !IsDigit(Ch())) return Fail(start);
      while (!AtEnd() && IsDigit(Ch())) ++P;
    }
    if (!AtEnd() && (Ch() == 'e' || Ch() == 'E')) {
      ++P;
      if (!AtEnd() && (Ch() == '+' || Ch() == '-')) ++P;
      if (AtEnd() || !IsDigit(Ch())) return Fail(start);
      while (!AtEnd() && IsDigit(Ch())) ++P;
    }
    return true;
  }

  std::string_view S;
  size_t P = 0;
  int Depth = 0;
  std::string Name;  // the parse name: the key just read, empty for array elements
};

// ---------------------------------------------------------------------------------------------
// TqvnJSON

TqvnJSON::TqvnJSON(TComponent* AOwner) : TInterfacedComponent(AOwner) {}

TqvnJSON::~TqvnJSON() = default;

TqvnObjectJSONList& TqvnJSON::Data() {
  if (!FData) FData.emplace();
  return *FData;
}

int TqvnJSON::Count() const { return FData ? FData->Count() : 0; }

TqvnObjectJSON* TqvnJSON::Node(int aIndex) const {
  if (aIndex >= Count()) return nullptr;
  if (aIndex < 0) throw EListError(Format("List index out of bounds (%d)", aIndex));
  return FData->Items(aIndex);
}

TqvnObjectJSON* TqvnJSON::FindNode(std::string_view aName) const {
  if (!FData) return nullptr;
  for (const auto& node : *FData)
    if (node && node->FName == aName) return node.Get();
  return nullptr;
}

IqvnObjectJSON TqvnJSON::GetNode(const std::string& aName) { return IqvnObjectJSON(FindNode(aName)); }

void TqvnJSON::SetNode(const std::string& aName, const IqvnObjectJSON& aValue) {
  auto* node = dynamic_cast<TqvnObjectJSON*>(aValue.Get());
  if (!node || !FData) return;
  for (int i = 0; i < FData->Count(); ++i) {
    TqvnObjectJSON* n = FData->Items(i);
    if (n && n->FName == aName) {
      FData->Put(i, node);
      return;
    }
  }
}

IqvnObjectJSON TqvnJSON::GetItem(int aIndex) { return IqvnObjectJSON(Node(aIndex)); }

void TqvnJSON::SetItem(int aIndex, const IqvnObjectJSON& aValue) {
  auto* node = dynamic_cast<TqvnObjectJSON*>(aValue.Get());
  if (!node || aIndex < 0 || aIndex >= Count()) return;
  FData->Put(aIndex, node);
}

void TqvnJSON::Clear() { FData.reset(); }

void TqvnJSON::Read(std::string_view aText) {
  Clear();
  FIsArray = false;
  TqvnJSONReader reader(aText);
  if (!aText.empty() && aText.front() == '[') {
    FIsArray = true;
    reader.ArrayRule(*this);
  } else {
    reader.ObjectRule(*this);
  }
}

std::string TqvnJSON::Text() {
  std::string out;
  out.reserve(FLastTextSize);
  WriteTo(out);
  FLastTextSize = out.size();
  return out;
}

void TqvnJSON::WriteTo(std::string& aText) {
  if (Count() == 0) {
    aText += FIsArray ? "[]" : "{}";
    return;
  }
  aText += FIsArray ? '[' : '{';
  bool first = true;
  for (const auto& node : *FData) {
    if (!first && aText.back() != ',') aText += ',';
    first = false;
    if (node) WriteItem(aText, *node, FIsArray);
  }
  aText += FIsArray ? ']' : '}';
}

namespace {
void AppendPrefix(std::string& out, const std::string& name) {
  out += '"';
  out.append(name);
  out.append("\":", 2);
}

}  // namespace

void TqvnJSON::WriteItem(std::string& aText, const TqvnObjectJSON& aItem, bool aInArray) {
  switch (aItem.FJSONType) {
    case qvnJSONString: {
      if (!aInArray) AppendPrefix(aText, aItem.FName);
      const std::string* text = aItem.FValue.Text();
      const bool wrap = aItem.FQuoted && (text ? text->empty() || text->front() != '"' : true);
      if (!text) {
        // Not stored as text: its text form never begins with a quote.
        if (wrap) aText += '"';
        aItem.FValue.AppendTo(aText);
        if (wrap) aText += '"';
      } else if (wrap) {
        aText += '"';
        aText += *text;
        aText += '"';
      } else {
        aText += *text;
      }
      break;
    }
    case qvnJSONNumber: {
      if (!aInArray) AppendPrefix(aText, aItem.FName);
      const size_t from = aText.size();
      aItem.FValue.AppendTo(aText);
      std::replace(aText.begin() + static_cast<std::ptrdiff_t>(from), aText.end(), ',', '.');
      break;
    }
    case qvnJSONBoolean: {
      // A boolean value set directly as such reads "True" / "False"; JSON wants lower case.
      if (!aInArray) AppendPrefix(aText, aItem.FName);
      const size_t from = aText.size();
      aItem.FValue.AppendTo(aText);
      for (size_t i = from; i < aText.size(); ++i)
        if (aText[i] >= 'A' && aText[i] <= 'Z') aText[i] = static_cast<char>(aText[i] - 'A' + 'a');
      break;
    }
    case qvnJSONNull:
      if (aInArray) {
        aItem.FValue.AppendTo(aText);
      } else {
        AppendPrefix(aText, aItem.FName);
        aText += "null";
      }
      break;
    case qvnJSONObject:
      if (!aInArray) AppendPrefix(aText, aItem.FName);
      if (aItem.FChild) aItem.FChild->WriteTo(aText);
      else if (aItem.FJSONObject) aText += aItem.FJSONObject->Text();
      else aText += "{}";
      break;
    case qvnJSONList: {
      // Named lists carry their name even inside arrays; an unnamed list outside one still needs
      // its (empty) name, or {"":[1]} would come out as {[1]}.
      if (!aItem.FName.empty() || !aInArray) AppendPrefix(aText, aItem.FName);
      aText += '[';
      const TqvnJSON* child = aItem.FChild;
      if (child && child->FData) {
        bool first = true;
        for (const auto& node : *child->FData) {
          if (!first) aText += ',';
          first = false;
          if (node) WriteItem(aText, *node, true);
        }
      }
      aText += ']';
      break;
    }
    case qvnJSONUndefined:
      break;
  }
}

IqvnObjectJSON TqvnJSON::AddMember(const std::string& aName, TqvnJSONtype aKind, TqvnJSONValue aValue) {
  if (TqvnObjectJSON* existing = FindNode(aName)) {
    existing->FValue = std::move(aValue);
    return IqvnObjectJSON(existing);
  }
  auto* node = new TqvnObjectJSON(this);
  IqvnObjectJSON handle(node);
  node->FName = FEscapeStrings ? qvnJSONEscape(aName) : aName;
  node->FJSONType = aKind;
  switch (aKind) {
    case qvnJSONObject:
    case qvnJSONList:
      node->Child()->Read(aValue.AsString());
      break;
    case qvnJSONString: {
      std::string text = aValue.AsString();
      if (FEscapeStrings) text = qvnJSONEscape(text);
      if (!text.empty() && (text.front() == '{' || text.front() == '[')) node->FQuoted = false;
      node->FValue = TqvnJSONValue(std::move(text));
      break;
    }
    case qvnJSONBoolean:
      node->FValue = TqvnJSONValue(LowerCase(aValue.AsString()));
      break;
    case qvnJSONNull:
      node->FValue = TqvnJSONValue(std::string());
      break;
    default:
      node->FValue = std::move(aValue);
      break;
  }
  Data().Add(node);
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

// ---------------------------------------------------------------------------------------------
// Factory

TqvnJSONClass JSONDocumentClass = &TqvnJSON::Create;

namespace {
// The holders of documents handed out without an owner. Lives as long as the program.
class THolderRegistry {
 public:
  ~THolderRegistry() {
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
  if (auto* obj = dynamic_cast<TInterfacedComponent*>(aDocument.Get())) obj->Free();
}

}  // namespace qvn
