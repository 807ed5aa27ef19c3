/*
 * Keeps a list of strings with attached objects, optionally sorted, and reads or writes it as
 * lines, name and value pairs, or delimited text. Compare defines equality and order for sorting
 * and searching, so a change of CaseSensitive calls for a new Sort on a sorted list. The parsers
 * empty the list and then go through Add, which means that sorting and the duplicate rule apply to
 * parsed items too.
 */
#include "platform/rtl/StringList.h"

#include <algorithm>

#include "platform/rtl/UnicodeCase.h"

namespace qvn {

int TStringList::Compare(std::string_view a, std::string_view b) const {
  // Case-sensitive order is plain byte order, with no regard to language.
  if (CaseSensitive) return a < b ? -1 : (a == b ? 0 : 1);
  return UnicodeCompareText(a, b);
}

// Binary search that needs the list in Compare order. It goes on to the left after a hit, so index
// is the first equal item: "b" in a, b, b, c gives 1. Without a hit, index is where s belongs,
// which is Count() if all items are smaller.
bool TStringList::Find(std::string_view s, int& index) const {
  int lo = 0, hi = Count() - 1;
  bool found = false;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    int c = Compare(FItems[mid].Text, s);
    if (c < 0) lo = mid + 1;
    else {
      hi = mid - 1;
      if (c == 0) found = true;
    }
  }
  index = lo;
  return found;
}

int TStringList::Add(const std::string& s) { return AddObject(s, nullptr); }

int TStringList::AddObject(const std::string& s, TObject* o) {
  if (!FSorted) {
    FItems.push_back({s, o});
    return Count() - 1;
  }
  int index;
  if (Find(s, index)) {
    // The existing entry keeps its own object; the one passed in is not stored.
    if (Duplicates == dupIgnore) return index;
    if (Duplicates == dupError) throw EListError("String list does not allow duplicates");
  }
  // Any other Duplicates setting lets an equal string in, placed before those already there.
  FItems.insert(FItems.begin() + index, {s, o});
  return index;
}

void TStringList::AddStrings(const TStringList& other) {
  // Goes through AddObject so that a sorted list places each item properly and checks it for
  // duplicates.
  for (const auto& it : other.FItems) AddObject(it.Text, it.Object);
}

void TStringList::Insert(int i, const std::string& s) {
  if (FSorted) throw EListError("Operation not allowed on sorted list");
  // An index equal to Count() is allowed and appends.
  if (i < 0 || i > Count()) throw EListError(Format("List index out of bounds (%d)", i));
  FItems.insert(FItems.begin() + i, {s, nullptr});
}

void TStringList::Delete(int i) {
  if (i < 0 || i >= Count()) throw EListError(Format("List index out of bounds (%d)", i));
  FItems.erase(FItems.begin() + i);
}

// A bad index surfaces as std::out_of_range from at(), not as EListError.
void TStringList::Exchange(int a, int b) { std::swap(FItems.at(a), FItems.at(b)); }

// Scans from the front even when the list is sorted, and so works in either state.
int TStringList::IndexOf(std::string_view s) const {
  for (int i = 0; i < Count(); ++i)
    if (Compare(FItems[i].Text, s) == 0) return i;
  return -1;
}

int TStringList::IndexOfObject(const TObject* o) const {
  for (int i = 0; i < Count(); ++i)
    if (FItems[i].Object == o) return i;
  return -1;
}

void TStringList::Sort() {
  // The stable sort keeps strings that compare equal, such as "b" and "B" without case
  // sensitivity, in their previous order.
  std::stable_sort(FItems.begin(), FItems.end(),
                   [this](const Item& a, const Item& b) { return Compare(a.Text, b.Text) < 0; });
}

void TStringList::SetSorted(bool v) {
  // Items added while unsorted are put in order before the flag is set, because Find relies on it.
  // Setting true on a list already marked sorted does not sort again.
  if (v && !FSorted) Sort();
  FSorted = v;
}

std::string TStringList::Names(int i) const {
  const std::string& s = FItems.at(i).Text;
  // The first separator splits the line, so with "=" the line "a=b=c" has the name "a" and the
  // value "b=c".
  auto p = s.find(NameValueSeparator);
  return p == std::string::npos ? std::string() : s.substr(0, p);
}

std::string TStringList::ValueFromIndex(int i) const {
  const std::string& s = FItems.at(i).Text;
  auto p = s.find(NameValueSeparator);
  return p == std::string::npos ? std::string() : s.substr(p + 1);
}

int TStringList::IndexOfName(std::string_view name) const {
  for (int i = 0; i < Count(); ++i) {
    const std::string& s = FItems[i].Text;
    auto p = s.find(NameValueSeparator);
    // Lines without a separator have no name and are passed over, even when the whole line equals
    // the name sought.
    if (p != std::string::npos && Compare(std::string_view(s).substr(0, p), name) == 0) return i;
  }
  return -1;
}

std::string TStringList::Values(std::string_view name) const {
  int i = IndexOfName(name);
  return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStringList::SetValues(std::string_view name, const std::string& value) {
  int i = IndexOfName(name);
  std::string line = std::string(name) + NameValueSeparator + value;
  // Setting an empty value removes the entry, which fits Values: it returns an empty string for a
  // missing name.
  if (value.empty()) {
    if (i >= 0) Delete(i);
  } else if (i < 0) {
    Add(line);
  } else {
    // Replaces the text alone, so the entry keeps its position and its object.
    FItems[i].Text = line;
  }
}

std::string TStringList::Text() const {
  std::string out;
  // The last line gets a break as well; SetText does not turn that final break into an extra empty
  // item.
  for (const auto& it : FItems) out.append(it.Text).append(LineBreak);
  return out;
}

void TStringList::SetText(std::string_view text) {
  Clear();
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && text[j] != '\r' && text[j] != '\n') ++j;
    Add(std::string(text.substr(i, j - i)));
    // Accepts CR, LF and CR LF as one break each. "a\n\nb" gives three items, the middle one
    // empty.
    if (j < text.size() && text[j] == '\r') ++j;
    if (j < text.size() && text[j] == '\n') ++j;
    i = j;
  }
}

std::string TStringList::DelimitedText() const {
  std::string out;
  for (int i = 0; i < Count(); ++i) {
    const std::string& s = FItems[i].Text;
    bool quote = false;
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as less than a space.
    for (unsigned char c : s) {
      if (c == static_cast<unsigned char>(Delimiter) || c == static_cast<unsigned char>(QuoteChar) ||
          (!StrictDelimiter && c <= ' ')) {
        quote = true;
        break;
      }
    }
    if (i > 0) out += Delimiter;
    if (!quote) {
      out += s;
      continue;
    }
    out += QuoteChar;
    for (char c : s) {
      // A quote inside a quoted item is doubled, which SetDelimitedText undoes: with double
      // quotes, say "x" is written as "say ""x""".
      if (c == QuoteChar) out += QuoteChar;
      out += c;
    }
    out += QuoteChar;
  }
  return out;
}

void TStringList::SetDelimitedText(std::string_view text) {
  Clear();
  size_t i = 0, n = text.size();
  // Unless StrictDelimiter is set, blanks and control characters separate items just as the
  // delimiter does: "a b,c" gives a, b and c.
  auto isSpace = [&](char c) { return !StrictDelimiter && static_cast<unsigned char>(c) <= ' '; };
  while (i < n && isSpace(text[i])) ++i;
  while (i < n) {
    std::string item;
    if (text[i] == QuoteChar) {
      ++i;
      while (i < n) {
        if (text[i] == QuoteChar) {
          // Two quotes in a row stand for one literal quote; a single one closes the item. Text
          // right after the closing quote still joins the item, so "a"b reads as ab.
          if (i + 1 < n && text[i + 1] == QuoteChar) { item += QuoteChar; i += 2; continue; }
          ++i;
          break;
        }
        item += text[i++];
      }
      while (i < n && text[i] != Delimiter && !isSpace(text[i])) item += text[i++];
    } else {
      while (i < n && text[i] != Delimiter && !isSpace(text[i])) item += text[i++];
    }
    Add(item);
    while (i < n && isSpace(text[i])) ++i;
    if (i < n && text[i] == Delimiter) {
      ++i;
      while (i < n && isSpace(text[i])) ++i;
      // A delimiter at the very end announces one more item, an empty one: "a," gives "a" and "".
      if (i == n) Add("");
    }
  }
}

std::string TStringList::CommaText() const {
  // Works on a copy because the separators must change while this list is const; Assign brings the
  // items over in their present order.
  TStringList copy;
  copy.Assign(this);
  copy.Delimiter = ',';
  copy.QuoteChar = '"';
  copy.StrictDelimiter = false;
  return copy.DelimitedText();
}

void TStringList::SetCommaText(std::string_view text) {
  // SetDelimitedText reads its settings from the fields, so the list's own values are set aside
  // for the call and put back after it.
  char d = Delimiter, q = QuoteChar;
  bool strict = StrictDelimiter;
  Delimiter = ',';
  QuoteChar = '"';
  StrictDelimiter = false;
  SetDelimitedText(text);
  Delimiter = d;
  QuoteChar = q;
  StrictDelimiter = strict;
}

void TStringList::Assign(const TPersistent* Source) {
  if (auto* s = dynamic_cast<const TStringList*>(Source)) {
    if (s == this) return;
    FItems = s->FItems;
    NameValueSeparator = s->NameValueSeparator;
    Delimiter = s->Delimiter;
    QuoteChar = s->QuoteChar;
    StrictDelimiter = s->StrictDelimiter;
    LineBreak = s->LineBreak;
    return;
  }
  // Another kind of source, or null, for which the cast also yields null, is left to the base
  // class.
  TPersistent::Assign(Source);
}

// Compares the texts byte for byte in order, whatever CaseSensitive says; objects and settings do
// not count.
bool TStringList::operator==(const TStringList& o) const {
  if (Count() != o.Count()) return false;
  for (int i = 0; i < Count(); ++i)
    if (FItems[i].Text != o.FItems[i].Text) return false;
  return true;
}

}  // namespace qvn
