// An ordered list of text lines with optional objects, name=value access and the
// runtime's delimited-text rule.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Classes.h"

namespace qvn {

// A list of texts with CR LF text, name=value access and delimited text.
class TStringList : public TPersistent {
 public:
  TStringList() = default;
  TStringList(const TStringList& other) { Assign(&other); }
  TStringList& operator=(const TStringList& other) {
    if (this != &other) Assign(&other);
    return *this;
  }

  int Count() const { return static_cast<int>(FItems.size()); }
  bool IsEmpty() const { return FItems.empty(); }
  const std::string& operator[](int i) const { return FItems.at(i).Text; }
  const std::string& Strings(int i) const { return FItems.at(i).Text; }
  void SetStrings(int i, const std::string& s) { FItems.at(i).Text = s; }
  TObject* Objects(int i) const { return FItems.at(i).Object; }
  void SetObjects(int i, TObject* o) { FItems.at(i).Object = o; }

  // Appends (or, when Sorted, inserts in order); gives the index. Duplicates follow the rule
  // only when Sorted, as in the runtime.
  int Add(const std::string& s);
  int AddObject(const std::string& s, TObject* o);
  void AddStrings(const TStringList& other);
  void Insert(int i, const std::string& s);
  void Delete(int i);
  void Clear() { FItems.clear(); }
  void Exchange(int a, int b);
  int IndexOf(std::string_view s) const;
  int IndexOfObject(const TObject* o) const;
  void Sort();

  // name=value lines: the name is the text before the first separator.
  std::string Names(int i) const;
  std::string ValueFromIndex(int i) const;
  int IndexOfName(std::string_view name) const;
  std::string Values(std::string_view name) const;
  // Setting an empty value deletes the line, as in the runtime.
  void SetValues(std::string_view name, const std::string& value);
  char NameValueSeparator = '=';

  // Lines joined with LineBreak (CR LF by default) after every line.
  std::string Text() const;
  // Splits at CR LF, LF or CR.
  void SetText(std::string_view text);

  // Items joined by Delimiter; an item holding a blank, a control character, the delimiter or the
  // quote character is enclosed in QuoteChar with inner quotes doubled (unless StrictDelimiter,
  // which quotes only items holding the delimiter or the quote character).
  std::string DelimitedText() const;
  void SetDelimitedText(std::string_view text);
  std::string CommaText() const;
  void SetCommaText(std::string_view text);

  char Delimiter = ',';
  char QuoteChar = '"';
  bool StrictDelimiter = false;
  std::string LineBreak = "\r\n";
  bool CaseSensitive = false;
  bool Sorted() const { return FSorted; }
  void SetSorted(bool v);
  TDuplicates Duplicates = dupIgnore;

  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;

  bool operator==(const TStringList& o) const;

  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

  // One entry of the list: its text and the object attached to it.
  struct Item {
    std::string Text;
    TObject* Object = nullptr;
  };

 private:
  int Compare(std::string_view a, std::string_view b) const;
  bool Find(std::string_view s, int& index) const;
  std::vector<Item> FItems;
  bool FSorted = false;
};

}  // namespace qvn
