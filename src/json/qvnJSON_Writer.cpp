// The compact writer of the JSON unit. Parts of a read document that did not change since are
// written from the tape: a container whose source was already compact is one copy of that text,
// any other one is written value by value from the tape exactly as its nodes would be written.
#include <algorithm>
#include <typeinfo>

#include "json/qvnJSON.h"
#include "json/qvnJSON_Nodes.h"

namespace qvn {

namespace {

void AppendPrefix(std::string& out, std::string_view name) {
  out += '"';
  out.append(name);
  out.append("\":", 2);
}

void WriteTapeContainer(std::string& out, const TqvnJSONTape& t, uint32_t c, bool asArray);

// One value of the tape as WriteItem writes the node made from it.
void WriteTapeValue(std::string& out, const TqvnJSONTape& t, uint32_t i, bool inArray) {
  const TqvnJSONTapeEntry& e = t.Entry(i);
  const char* text = t.Text();
  switch (text[e.Value]) {
    case '{':
      if (!inArray) AppendPrefix(out, t.Name(i));
      WriteTapeContainer(out, t, i, false);  // a child document is not an array unless made one
      break;
    case '[':
      if (e.NameLength || !inArray) AppendPrefix(out, t.Name(i));
      WriteTapeContainer(out, t, i, true);
      break;
    case '"':
      if (!inArray) AppendPrefix(out, t.Name(i));
      out.append(text + e.Value, e.Aux + 2);  // the quotes stand around it in the source
      break;
    case 'n': case 'N':
      if (!inArray) AppendPrefix(out, t.Name(i));
      out.append("null", 4);
      break;
    default:
      if (!inArray) AppendPrefix(out, t.Name(i));
      out.append(t.ValueText(i));
      break;
  }
}

// The container at c written as a document (asArray: its IsArray) or as a list node's brackets.
void WriteTapeContainer(std::string& out, const TqvnJSONTape& t, uint32_t c, bool asArray) {
  const uint32_t count = t.ChildCount(c);
  if (count == 0) {
    out.append(asArray ? "[]" : "{}", 2);
    return;
  }
  if (asArray == (t.Lead(c) == '[')) {
    if (std::string_view source = t.CompactSource(c); !source.empty()) {
      out.append(source);
      return;
    }
  }
  out += asArray ? '[' : '{';
  uint32_t i = c + 1;
  for (uint32_t k = 0; k < count; ++k, i = t.Next(i)) {
    // No value of the tape writes nothing or ends in a comma, so every one is followed by one.
    if (k) out += ',';
    WriteTapeValue(out, t, i, asArray);
  }
  out += asArray ? ']' : '}';
}

// What the source of the tape's container at c takes: a fair reserve for its text.
size_t TapeExtent(const TqvnJSONTape& t, uint32_t c) {
  const TqvnJSONTapeEntry& end = t.EndOf(c);
  const uint32_t from = t.Entry(c).Value;
  return end.NameBegin > from ? end.NameBegin - from : 0;
}

}  // namespace

bool TqvnJSON::WritesLikeTape() const { return typeid(*this) == typeid(TqvnJSON); }

std::string TqvnJSON::Text() {
  std::string out;
  size_t reserve = FLastTextSize;
  if (FTape) reserve = std::max(reserve, TapeExtent(*FTape, FTapeEntry) + 2 * qvnJSONMaxDepth);
  out.reserve(reserve);
  WriteTo(out);
  FLastTextSize = out.size();
  return out;
}

void TqvnJSON::WriteNodes(std::string& aText, bool aInArray, bool aCommaAfterComma) {
  bool first = true;
  ForEachNode([&](const TqvnObjectJSON& node) {
    if (!first && (aCommaAfterComma || aText.back() != ',')) aText += ',';
    first = false;
    WriteItem(aText, node, aInArray);
  });
}

void TqvnJSON::WriteTo(std::string& aText) {
  if (WritesFromTape()) {
    WriteTapeContainer(aText, *FTape, FTapeEntry, FIsArray);
    return;
  }
  MakeNodes();
  if (Count() == 0) {
    aText += FIsArray ? "[]" : "{}";
    return;
  }
  aText += FIsArray ? '[' : '{';
  WriteNodes(aText, FIsArray, false);
  aText += FIsArray ? ']' : '}';
}

void TqvnJSON::WriteList(std::string& aText, const TqvnObjectJSON& aItem) {
  const TqvnJSONNodeSide& s = *aItem.Side();
  TqvnJSON* child = s.ChildDoc();
  if (s.PendingChild) {
    // The child is still the tape's; only a writer of another kind needs its nodes.
    if (WritesLikeTape()) {
      WriteTapeContainer(aText, *aItem.Level()->Tape, s.Entry, true);
      return;
    }
    child = aItem.ReadChild();
  }
  if (child && child->FTape && !child->FChanged && WritesLikeTape()) {
    WriteTapeContainer(aText, *child->FTape, child->FTapeEntry, true);
    return;
  }
  aText += '[';
  if (child) {
    child->MakeNodes();
    child->ForEachNode([&, first = true](const TqvnObjectJSON& node) mutable {
      if (!first) aText += ',';
      first = false;
      WriteItem(aText, node, true);
    });
  }
  aText += ']';
}

void TqvnJSON::WriteItem(std::string& aText, const TqvnObjectJSON& aItem, bool aInArray) {
  const TqvnJSONNodeSide* s = aItem.Side();
  if (!s) {
    // A node that says what the tape says is written from the tape; but the elements of a list
    // are written by this very function, which a derived document may have replaced.
    const TqvnJSONTape& tape = *aItem.Level()->Tape;
    if (tape.Lead(aItem.FData) != '[' || WritesLikeTape()) return WriteTapeValue(aText, tape, aItem.FData, aInArray);
    s = &aItem.OwnSide();
  }
  // The name and the value: the node's own (a text, or a value of another kind), or the tape's
  // for what was not set since; each looked up once.
  const TqvnJSONTapeView* tape = s->Entry != qvnNoEntry ? &aItem.Level()->View : nullptr;
  const std::string_view name = s->NameText || !tape ? s->Name() : tape->Name(s->Entry);
  const TqvnJSONValue* own = s->ValueIs == TqvnJSONNodeSide::kObjectValue ? s->Value.get() : nullptr;
  std::string_view valueText;
  TqvnJSONtype readAs = qvnJSONUndefined;  // the kind of a value that is still the tape's
  if (s->ValueIs == TqvnJSONNodeSide::kTextValue) {
    valueText = s->Text();
  } else if (own) {
    if (const std::string* text = own->Text()) {
      valueText = *text;
      own = nullptr;
    }
  } else if (tape) {
    readAs = tape->Kind(s->Entry);
    if (readAs != qvnJSONObject && readAs != qvnJSONList) valueText = tape->ValueText(s->Entry);
  }
  // Whether the value is the tape's and was read as aKind: read numbers hold no comma, read
  // words are lower case already.
  auto tapeValueOf = [&](TqvnJSONtype aKind) { return readAs == aKind; };
  // Here own is set only for a value that is not text.
  auto appendValue = [&] {
    if (own) own->AppendTo(aText);
    else aText.append(valueText);
  };
  switch (s->Type) {
    case qvnJSONString: {
      if (!aInArray) AppendPrefix(aText, name);
      // A value not stored as text has a text form that never begins with a quote.
      const bool wrap = s->Quoted && (own || valueText.empty() || valueText.front() != '"');
      if (wrap) aText += '"';
      appendValue();
      if (wrap) aText += '"';
      break;
    }
    case qvnJSONNumber: {
      if (!aInArray) AppendPrefix(aText, name);
      const size_t from = aText.size();
      appendValue();
      // Read numbers are text already: no conversion, and a comma only where someone put one.
      if (!tapeValueOf(qvnJSONNumber) && aText.find(',', from) != std::string::npos)
        std::replace(aText.begin() + static_cast<std::ptrdiff_t>(from), aText.end(), ',', '.');
      break;
    }
    case qvnJSONBoolean: {
      // A boolean value set directly as such reads "True" / "False"; JSON wants lower case.
      if (!aInArray) AppendPrefix(aText, name);
      const size_t from = aText.size();
      appendValue();
      if (!tapeValueOf(qvnJSONBoolean))
        for (size_t i = from; i < aText.size(); ++i)
        if (aText[i] >= 'A' && aText[i] <= 'Z') aText[i] = static_cast<char>(aText[i] - 'A' + 'a');
      break;
    }
    case qvnJSONNull:
      if (aInArray) {
        appendValue();
      } else {
        AppendPrefix(aText, name);
        aText += "null";
      }
      break;
    case qvnJSONObject:
      if (!aInArray) AppendPrefix(aText, name);
      if (s->PendingChild) {
        // An unchanged child document of our own class: it would copy from the tape too.
        WriteTapeContainer(aText, *aItem.Level()->Tape, s->Entry, false);
      } else if (TqvnJSON* child = s->ChildDoc()) {
        child->WriteTo(aText);
      } else if (s->Child) {
        aText += s->Child->Text();
      } else {
        aText += "{}";
      }
      break;
    case qvnJSONList:
      // Named lists carry their name even inside arrays; an unnamed list outside one still needs
      // its (empty) name, or {"":[1]} would come out as {[1]}.
      if (!name.empty() || !aInArray) AppendPrefix(aText, name);
      WriteList(aText, aItem);
      break;
    case qvnJSONUndefined:
      break;
  }
}

}  // namespace qvn
