/*
 * Reads and edits HTTP header lines held as plain text. SplitHeaderField is the strict reader: the
 * free lookup functions over a TStringList go through it and pass over lines it refuses.
 * THeaderList tries it first too, but falls back to cutting at the first colon, so its lookups
 * still find lines whose name is malformed. Names are not indexed: a lookup scans the lines in
 * order and splits them again, so edits need no bookkeeping. The parameter helpers at the end work
 * on a single field value, not on a whole line.
 */
#include "platform/net/HttpHeaders.h"

#include <algorithm>

#include "platform/rtl/SysUtils.h"

namespace qvn::net {

namespace {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsOWS(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimOWS(std::string_view v) {
  while (!v.empty() && IsOWS(v.front())) v.remove_prefix(1);
  while (!v.empty() && IsOWS(v.back())) v.remove_suffix(1);
  return v;
}

}  // namespace

bool SplitHeaderField(std::string_view line, std::string_view& name, std::string_view& value) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  // A blank is not a token character, so "Host : x" fails here while "Host:x" passes. The outputs
  // are set only after this loop, as views into line, so they must not outlive its text.
  for (size_t i = 0; i < colon; ++i)
    if (!IsTokenChar(line[i])) return false;
  name = line.substr(0, colon);
  value = TrimOWS(line.substr(colon + 1));
  return true;
}

bool IsHeaderField(std::string_view line, std::string_view aName) {
  std::string_view n, v;
  return SplitHeaderField(line, n, v) && SameText(n, aName);
}

std::string HeaderFieldValue(const TStringList& lines, std::string_view aName, int aFirst, bool* aFound) {
  for (int i = std::max(aFirst, 0); i < lines.Count(); ++i) {
    std::string_view n, v;
    if (SplitHeaderField(lines[i], n, v) && SameText(n, aName)) {
      if (aFound) *aFound = true;
      return std::string(v);
    }
  }
  if (aFound) *aFound = false;
  return {};
}

std::vector<std::string> HeaderFieldValues(const TStringList& lines, std::string_view aName, int aFirst) {
  std::vector<std::string> out;
  for (int i = std::max(aFirst, 0); i < lines.Count(); ++i) {
    std::string_view n, v;
    if (SplitHeaderField(lines[i], n, v) && SameText(n, aName)) out.emplace_back(v);
  }
  return out;
}

bool HeaderValueHasToken(std::string_view value, std::string_view aToken) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    // Without a further comma substr takes the whole rest, so the last item is compared before the
    // loop breaks. In "keep-alive, Upgrade" the second pass sees " Upgrade", which matches
    // "upgrade" once trimmed.
    if (SameText(TrimOWS(value.substr(0, comma)), aToken)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

int THeaderList::IndexOf(std::string_view line) const {
  for (size_t i = 0; i < FLines.size(); ++i)
    if (FLines[i] == line) return static_cast<int>(i);
  return -1;
}

std::string THeaderList::Names(int i) const {
  const std::string& l = FLines.at(i);
  std::string_view n, v;
  if (SplitHeaderField(l, n, v)) return std::string(n);
  // Reached for lines the strict split refuses: "Host : x" still gives "Host", and a line without
  // a colon is its own name.
  size_t colon = l.find(':');
  return Trim(colon == std::string::npos ? std::string_view(l) : std::string_view(l).substr(0, colon));
}

std::string THeaderList::ValueFromIndex(int i) const {
  const std::string& l = FLines.at(i);
  std::string_view n, v;
  if (SplitHeaderField(l, n, v)) return std::string(v);
  size_t colon = l.find(':');
  return colon == std::string::npos ? std::string() : Trim(std::string_view(l).substr(colon + 1));
}

int THeaderList::IndexOfName(std::string_view name) const {
  for (size_t i = 0; i < FLines.size(); ++i)
    if (SameText(Names(static_cast<int>(i)), name)) return static_cast<int>(i);
  return -1;
}

std::string THeaderList::Values(std::string_view name) const {
  int i = IndexOfName(name);
  return i < 0 ? std::string() : ValueFromIndex(i);
}

void THeaderList::SetValues(std::string_view name, const std::string& value) {
  int first = IndexOfName(name);
  if (first < 0) {
    if (!value.empty()) AddValue(name, value);
    return;
  }
  // Going from the back keeps the indexes still to be visited valid, and first stays put because
  // only later lines are deleted. With "A: 1", "B: 2", "a: 3", setting A to 9 leaves "A: 9", "B:
  // 2".
  for (int i = Count() - 1; i > first; --i)
    if (SameText(Names(i), name)) Delete(i);
  if (value.empty())
    Delete(first);
  else
    FLines[first] = std::string(name) + ": " + value;
}

void THeaderList::AddValue(std::string_view name, std::string_view value) {
  FLines.push_back(std::string(name) + ": " + std::string(value));
}

void THeaderList::Remove(std::string_view name) {
  for (int i = Count() - 1; i >= 0; --i)
    if (SameText(Names(i), name)) Delete(i);
}

std::vector<std::string> THeaderList::ValueList(std::string_view name) const {
  std::vector<std::string> out;
  for (int i = 0; i < Count(); ++i) {
    if (!SameText(Names(i), name)) continue;
    // Repeated lines and comma lists flatten into one sequence in line order. Empty items are
    // dropped, so an empty result can mean a blank header as well as an absent one.
    for (const std::string& item : SplitString(ValueFromIndex(i), ",")) {
      std::string t = Trim(item);
      if (!t.empty()) out.push_back(t);
    }
  }
  return out;
}

std::string THeaderList::Text() const {
  std::string s;
  for (const std::string& l : FLines) s += l + "\r\n";
  return s;
}

void THeaderList::SetText(std::string_view text) {
  FLines.clear();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // "A: 1" followed by a tab and "2" becomes "A: 1 2". A folded line with nothing before it is
    // kept as a line of its own.
    if ((line[0] == ' ' || line[0] == '\t') && !FLines.empty())
      FLines.back() += " " + Trim(line);
    else
      FLines.emplace_back(line);
  }
}

void THeaderList::AddStrings(const THeaderList& other) {
  FLines.insert(FLines.end(), other.FLines.begin(), other.FLines.end());
}

void THeaderList::AssignFrom(const TStringList& lines) {
  FLines.clear();
  for (int i = 0; i < lines.Count(); ++i) FLines.push_back(lines[i]);
}

void THeaderList::AssignTo(TStringList& lines) const {
  lines.Clear();
  for (const std::string& l : FLines) lines.Add(l);
}

std::vector<std::string> SplitHeaderParams(std::string_view value) {
  std::vector<std::string> items;
  std::string cur;
  bool quoted = false;
  for (char c : value) {
    if (c == '"') quoted = !quoted;
    if (c == ';' && !quoted) {
      items.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last item has no semicolon after it and is pushed here, so even an empty value gives one
  // item.
  items.push_back(cur);
  return items;
}

std::string HeaderParam(std::string_view value, std::string_view param) {
  std::vector<std::string> items = SplitHeaderParams(value);
  // Item 0 is the main value, so the search starts at 1; the first parameter that matches wins.
  for (size_t i = 1; i < items.size(); ++i) {
    size_t eq = items[i].find('=');
    if (eq == std::string::npos) continue;
    if (!SameText(Trim(std::string_view(items[i]).substr(0, eq)), param)) continue;
    std::string v = Trim(std::string_view(items[i]).substr(eq + 1));
    // The length test keeps a lone quote, which is both front and back, from being cut.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  return {};
}

std::string HeaderMainValue(std::string_view value) {
  size_t semi = value.find(';');
  return Trim(value.substr(0, semi));
}

}  // namespace qvn::net
