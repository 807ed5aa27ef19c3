// The compact writer of the JSON unit. Parts of a read document that did not change since are
// written from the tape: a container whose source was already compact is one copy of that text,
// any other one is written value by value from the tape exactly as its nodes would be written.
#include <algorithm>
#include <typeinfo>

#include "json/qvnJSON.h"
#include "json/qvnJSON_Tape.h"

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

void TqvnJSON::PrefetchNode(const TqvnObjectJSON* aNode) {
  if (!aNode) return;
  __builtin_prefetch(&aNode->FJSONType);
  __builtin_prefetch(&aNode->FName);
  __builtin_prefetch(&aNode->FValue);
}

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
  bool first = true;
  const auto end = FData->end();
  for (auto it = FData->begin(); it != end; ++it) {
    if (it + 2 < end) PrefetchNode(it[2].Get());
    if (!first && aText.back() != ',') aText += ',';
    first = false;
    if (*it) WriteItem(aText, **it, FIsArray);
  }
  aText += FIsArray ? ']' : '}';
}

void TqvnJSON::WriteList(std::string& aText, const TqvnObjectJSON& aItem) {
  TqvnJSON* child = aItem.FChild;
  if (child && child->FTape && !child->FChanged && WritesLikeTape()) {
    WriteTapeContainer(aText, *child->FTape, child->FTapeEntry, true);
    return;
  }
  if (child) child->MakeNodes();
  aText += '[';
  if (child && child->FData) {
    bool first = true;
    const auto end = child->FData->end();
    for (auto it = child->FData->begin(); it != end; ++it) {
      if (it + 2 < end) PrefetchNode(it[2].Get());
      if (!first) aText += ',';
      first = false;
      if (*it) WriteItem(aText, **it, true);
    }
  }
  aText += ']';
}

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
      // Read numbers are text already: no conversion, and a comma only where someone put one.
      if (const std::string* text = aItem.FValue.Text()) aText += *text;
      else aItem.FValue.AppendTo(aText);
      if (aText.find(',', from) != std::string::npos)
        std::replace(aText.begin() + static_cast<std::ptrdiff_t>(from), aText.end(), ',', '.');
      break;
    }
    case qvnJSONBoolean: {
      // A boolean value set directly as such reads "True" / "False"; JSON wants lower case.
      if (!aInArray) AppendPrefix(aText, aItem.FName);
      const size_t from = aText.size();
      if (const std::string* text = aItem.FValue.Text()) aText += *text;
      else aItem.FValue.AppendTo(aText);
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
    case qvnJSONList:
      // Named lists carry their name even inside arrays; an unnamed list outside one still needs
      // its (empty) name, or {"":[1]} would come out as {[1]}.
      if (!aItem.FName.empty() || !aInArray) AppendPrefix(aText, aItem.FName);
      WriteList(aText, aItem);
      break;
    case qvnJSONUndefined:
      break;
  }
}


}  // namespace qvn
