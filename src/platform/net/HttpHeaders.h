// HTTP header lists: ordered "Name: value" lines with case-insensitive lookup by name.
//
// The list keeps lines as they were given (custom header lines are compared as whole lines by
// callers that must not add one twice), and offers name/value access on top.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/StringList.h"

namespace qvn::net {

// One field line read as RFC 9110 section 5 and RFC 9112 section 5 say: the name is a token
// that ends right at the colon (whitespace before the colon makes the line malformed), the
// value is what follows with its optional whitespace (blanks and tabs) on both ends removed.
// Gives false for a line of any other shape; name and value then stay untouched. Every header
// the servers and the handshake look at is read through this, so that "Origin:x",
// "Origin:\tx" and "origin: x" all say the same.
bool SplitHeaderField(std::string_view line, std::string_view& name, std::string_view& value);
// The same for text: whether the name of this field line is aName (compared without case).
bool IsHeaderField(std::string_view line, std::string_view aName);
// The value of the first field line named aName among lines[aFirst..]; empty when none.
// aFound (when given) tells whether there was one.
std::string HeaderFieldValue(const TStringList& lines, std::string_view aName, int aFirst = 1,
                             bool* aFound = nullptr);
// Every value of field lines named aName among lines[aFirst..], in order.
std::vector<std::string> HeaderFieldValues(const TStringList& lines, std::string_view aName, int aFirst = 1);
// Whether a comma-separated field value holds aToken as one of its items (compared without case).
bool HeaderValueHasToken(std::string_view value, std::string_view aToken);

// Header lines in order, looked up by name without regard to case.
class THeaderList {
 public:
  // Lines.
  int Count() const { return static_cast<int>(FLines.size()); }
  const std::string& Strings(int i) const { return FLines.at(i); }
  const std::string& operator[](int i) const { return FLines.at(i); }
  void Add(const std::string& line) { FLines.push_back(line); }
  void Delete(int i) { FLines.erase(FLines.begin() + i); }
  void Clear() { FLines.clear(); }
  bool IsEmpty() const { return FLines.empty(); }
  // Index of exactly this line (case-sensitive), or -1.
  int IndexOf(std::string_view line) const;

  // The name of line i (text before the first ":", trimmed) and its value (after it, trimmed).
  std::string Names(int i) const;
  std::string ValueFromIndex(int i) const;
  // Index of the first line with this name, compared without regard to case, or -1.
  int IndexOfName(std::string_view name) const;
  // The value of the first line with this name, or empty.
  std::string Values(std::string_view name) const;
  bool HasHeader(std::string_view name) const { return IndexOfName(name) >= 0; }
  // Replaces the first line with this name and deletes the others; an empty value deletes all.
  void SetValues(std::string_view name, const std::string& value);
  // Appends "Name: value".
  void AddValue(std::string_view name, std::string_view value);
  // Deletes every line with this name.
  void Remove(std::string_view name);
  // Every value of lines with this name, comma lists split into items, trimmed.
  std::vector<std::string> ValueList(std::string_view name) const;

  // Lines each followed by CR LF.
  std::string Text() const;
  // Replaces the lines by those of text (CR LF or LF); a line beginning with a blank or tab
  // continues the previous one (obsolete folding), joined with one blank.
  void SetText(std::string_view text);
  void AddStrings(const THeaderList& other);
  // Conversions for callers holding header lines in a string list.
  void AssignFrom(const TStringList& lines);
  void AssignTo(TStringList& lines) const;

  auto begin() const { return FLines.begin(); }
  auto end() const { return FLines.end(); }

 private:
  std::vector<std::string> FLines;
};

// The ";"-separated items of a header value, as written; a ";" inside double quotes does not split.
std::vector<std::string> SplitHeaderParams(std::string_view value);
// Value of a parameter of a header value ("text/html; charset=utf-8" -> "utf-8" for "charset"),
// quotes removed; empty when absent.
std::string HeaderParam(std::string_view value, std::string_view param);
// The value without its parameters ("text/html; charset=utf-8" -> "text/html"), trimmed.
std::string HeaderMainValue(std::string_view value);

}  // namespace qvn::net
