// How a read document is held: written straight from what was read until something changes,
// written from its nodes afterwards, with the same text either way; nodes that outlive a new Read;
// nodes of one text made on two threads; long runs that must read in one pass; and the unescape
// helper for callers that compare decoded strings.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "json/qvnJSON.h"

using namespace qvn;

namespace {

TInterfacedPtr<TqvnJSON> ReadDoc(std::string_view text) {
  TInterfacedPtr<TqvnJSON> doc(new TqvnJSON());
  doc->Read(text);
  return doc;
}

// Sets every node's name again: every document then counts as changed and is written node by node.
void TouchAll(const IqvnJSON& doc) {
  for (int i = 0; i < doc->Count(); ++i) {
    IqvnObjectJSON node = doc->GetItem(i);
    node->SetName(node->Name());
    if (node->JSONType() == qvnJSONObject || node->JSONType() == qvnJSONList) TouchAll(node->JSONObject());
  }
}

TEST(JSONTape, WrittenFromNodesAsFromWhatWasRead) {
  const char* texts[] = {
      R"({"a":1,"b":[true,null,"x"],"c":{"d":[{"e":-1.5e+3}],"f":""}})",
      "{ \"a\" : [ 1 , 2 ] ,\r\n\t\"b\" : \"x\" } tail",
      "# note\n{\"a\":TRUE \"b\":Null,\"c\":[1,2,],}",
      R"([1,"x",{"a":[]},[[2],[]],{"":[{"":[]}]}])",
      R"({"s":"a\\","t":"\u00e9\"q","u":{"v":[1,2)",
      R"({"a":1,"o":{"b":2,"c":)",
      " [1,2]",
      "[[[[[[",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto doc = ReadDoc(text);
    // Taken before any node is touched, so this is the text written straight from the read form;
    // the last check compares it with the one built from nodes. The samples mix blanks, comments,
    // missing commas, cut-off text and unclosed brackets.
    const std::string fromTape = doc->Text();
    IqvnJSON handle(doc.get());
    TouchAll(handle);
    EXPECT_EQ(doc->Text(), fromTape);
  }
}

struct Change {
  const char* name;
  std::function<void(TqvnJSON&)> change;
  std::string written;
};

class ChangeAfterRead : public testing::TestWithParam<Change> {};

// Each change reaches into a document that was read compact, so everything around the change
// would otherwise be copied from the source.
TEST_P(ChangeAfterRead, IsWritten) {
  auto doc = ReadDoc(R"({"a":{"b":[1,{"c":"x"}],"d":true},"e":[{"f":null}],"g":"h"})");
  ASSERT_EQ(doc->Text(), R"({"a":{"b":[1,{"c":"x"}],"d":true},"e":[{"f":null}],"g":"h"})");
  GetParam().change(*doc);
  EXPECT_EQ(doc->Text(), GetParam().written);
}

// Reaches the "x" at a.b[1].c, four steps down, so a change there has to be noticed by the
// documents above it.
IqvnObjectJSON DeepC(TqvnJSON& d) { return d.GetNode("a")->GetNode("b")->GetItem(1)->GetNode("c"); }

// The kind decides the quotes: d is a boolean, so the "no" given to AddPair comes out bare.
// SetNode replaces by the name asked for, but the new node is written under its own, so "d":true
// turns into "g":"h". Marking a document as an array drops the names of its members other than
// lists. A string node given a child document still writes its string, hence ChildSwapped changes
// nothing.
const Change kChanges[] = {
    {"DeepValue", [](TqvnJSON& d) { DeepC(d)->SetValue(TqvnJSONValue("y")); },
     R"({"a":{"b":[1,{"c":"y"}],"d":true},"e":[{"f":null}],"g":"h"})"},
    {"DeepName", [](TqvnJSON& d) { DeepC(d)->SetName("k"); }, R"({"a":{"b":[1,{"k":"x"}],"d":true},"e":[{"f":null}],"g":"h"})"},
    {"DeepKind", [](TqvnJSON& d) { DeepC(d)->SetJSONType(qvnJSONNumber); },
     R"({"a":{"b":[1,{"c":x}],"d":true},"e":[{"f":null}],"g":"h"})"},
    {"DeepUnquoted", [](TqvnJSON& d) { static_cast<TqvnObjectJSON*>(DeepC(d).Get())->SetQuoted(false); },
     R"({"a":{"b":[1,{"c":x}],"d":true},"e":[{"f":null}],"g":"h"})"},
    {"ScalarAskedForAMember", [](TqvnJSON& d) { d.GetNode("a")->GetNode("d")->GetNode("z"); },
     R"({"a":{"b":[1,{"c":"x"}],"d":{}},"e":[{"f":null}],"g":"h"})"},
    {"AddedToAChild", [](TqvnJSON& d) { d.GetNode("e")->GetItem(0)->JSONObject()->AddPair("n", 2); },
     R"({"a":{"b":[1,{"c":"x"}],"d":true},"e":[{"f":null,"n":2}],"g":"h"})"},
    {"ReplacedThroughAddPair", [](TqvnJSON& d) { d.GetNode("a")->JSONObject()->AddPair("d", "no"); },
     R"({"a":{"b":[1,{"c":"x"}],"d":no},"e":[{"f":null}],"g":"h"})"},
    {"ChildReadAgain", [](TqvnJSON& d) { d.GetNode("a")->GetNode("b")->JSONObject()->Read("[ 7 ]"); },
     R"({"a":{"b":[7],"d":true},"e":[{"f":null}],"g":"h"})"},
    {"ChildCleared", [](TqvnJSON& d) { d.GetNode("a")->JSONObject()->Clear(); }, R"({"a":{},"e":[{"f":null}],"g":"h"})"},
    {"NodeDropsItsChild", [](TqvnJSON& d) { d.GetNode("e")->Clear(); }, R"({"a":{"b":[1,{"c":"x"}],"d":true},"e":[],"g":"h"})"},
    {"ObjectChildMadeAnArray", [](TqvnJSON& d) { d.GetNode("a")->JSONObject()->SetIsArray(true); },
     R"({"a":["b":[1,{"c":"x"}],true],"e":[{"f":null}],"g":"h"})"},  // named lists keep their name
    {"ListChildMadeAnArrayChangesNothing", [](TqvnJSON& d) { d.GetNode("e")->JSONObject()->SetIsArray(true); },
     R"({"a":{"b":[1,{"c":"x"}],"d":true},"e":[{"f":null}],"g":"h"})"},
    {"TopMadeAnArray", [](TqvnJSON& d) { d.SetIsArray(true); }, R"([{"b":[1,{"c":"x"}],"d":true},"e":[{"f":null}],"h"])"},
    {"ItemReplaced", [](TqvnJSON& d) { d.GetNode("a")->GetNode("b")->SetItem(0, d.GetNode("g")); },
     R"({"a":{"b":["h",{"c":"x"}],"d":true},"e":[{"f":null}],"g":"h"})"},
    {"NodeReplacedByName", [](TqvnJSON& d) { d.GetNode("a")->SetNode("d", d.GetNode("g")); },
     R"({"a":{"b":[1,{"c":"x"}],"g":"h"},"e":[{"f":null}],"g":"h"})"},
    {"ChildSwapped", [](TqvnJSON& d) { d.GetNode("g")->SetJSONObject(d.GetNode("a")->GetNode("b")->JSONObject()); },
     R"({"a":{"b":[1,{"c":"x"}],"d":true},"e":[{"f":null}],"g":"h"})"},
    {"SharedNodeChangedInItsOwnDocument",
     [](TqvnJSON& d) {
       // The node is placed in e first and changed afterwards, so both places must show z: as
       // member c under a, and without a name in the array e.
       IqvnObjectJSON c = DeepC(d);
       d.GetNode("e")->SetItem(0, c);
       c->SetValue(TqvnJSONValue("z"));
     },
     R"({"a":{"b":[1,{"c":"z"}],"d":true},"e":["z"],"g":"h"})"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ChangeAfterRead, testing::ValuesIn(kChanges),
                         [](const testing::TestParamInfo<Change>& i) { return std::string(i.param.name); });

TEST(JSONTape, NodesOutliveTheNextRead) {
  auto doc = ReadDoc(R"({"a":"first","o":{"b":[1,2]}})");
  // One scalar handle and one child document, since both have to keep the first text alive once
  // doc is read again.
  IqvnObjectJSON a = doc->GetNode("a");
  IqvnJSON o = doc->GetNode("o")->JSONObject();
  doc->Read(R"({"a":"second","o":{"b":[3]}})");
  EXPECT_EQ(doc->GetNode("a")->Value().AsString(), "second");
  EXPECT_EQ(a->Value().AsString(), "first");
  EXPECT_EQ(o->Text(), R"({"b":[1,2]})");
  doc->Read("[9]");
  // b is reached through o for the first time only now, two reads later, and still comes from the
  // first text.
  EXPECT_EQ(o->GetNode("b")->Value().AsString(), "[1,2]");
  EXPECT_EQ(doc->Text(), "[9]");
}

TEST(JSONTape, NodesOfOneTextMadeOnTwoThreads) {
  std::string text = "{";
  // Each member is a list of a 20-digit number and an object. The comma after the last member is
  // fine, because the reader accepts one before the closing brace.
  for (int i = 0; i < 64; ++i) text += "\"k" + std::to_string(i) + "\":[" + std::string(20, '1') + ",{\"x\":\"y\"}],";
  text += "}";
  // A fresh document each round, so the nodes below left and right are not made yet when the
  // threads meet.
  for (int round = 0; round < 20; ++round) {
    auto doc = ReadDoc(text);
    IqvnJSON left = doc->GetItem(0)->JSONObject();
    IqvnJSON right = doc->GetItem(1)->JSONObject();
    std::string seen[2];
    std::thread t([&] { seen[0] = left->GetItem(1)->GetNode("x")->Value().AsString(); });
    seen[1] = right->GetItem(1)->GetNode("x")->Value().AsString();
    t.join();
    EXPECT_EQ(seen[0], "y");
    EXPECT_EQ(seen[1], "y");
  }
}

TEST(JSONTape, LongRunsReadInOnePass) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Each text is one long run or a long list of members. Half a million escaped backslashes make a
  // million characters, and a reader that looked back over the run at each quote or escape would
  // take quadratic time. The text must also come back unchanged, so these samples hold no blanks
  // and no extra commas.
  const Case cases[] = {
      {"EscapedBackslashes", "{\"s\":\"" + [] {
         std::string s;
         for (int i = 0; i < 500000; ++i) s += "\\\\";
         return s;
       }() + "\"}"},
      {"EscapedQuotes", "{\"s\":\"" + [] {
         std::string s;
         for (int i = 0; i < 500000; ++i) s += "\\\"";
         return s;
       }() + "\"}"},
      {"UnicodeEscapes", "[\"" + [] {
         std::string s;
         for (int i = 0; i < 200000; ++i) s += "\\u00e9";
         return s;
       }() + "\"]"},
      {"HugeNumber", "[-" + std::string(1000000, '7') + ".5e+" + std::string(1000, '9') + "]"},
      {"ManyMembers", [] {
         std::string s = "{";
         // The same name throughout: reading keeps duplicates, where AddPair would replace the
         // earlier member.
         for (int i = 0; i < 100000; ++i) s += "\"m\":" + std::to_string(i) + ",";
         // Turns the last comma into the closing brace; left in, it would be missing from the
         // written text and fail the comparison.
         s.back() = '}';
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = ReadDoc(c.text);
    EXPECT_GE(doc->Count(), 1);
    EXPECT_EQ(doc->Text(), c.text);
  }
}

TEST(JSONUnescape, Table) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const Case cases[] = {
      {"Plain", "abc", "abc"},
      {"Controls", R"(\b\t\n\f\r)", "\b\t\n\f\r"},
      {"QuoteSlashBackslash", R"(\"\/\\)", "\"/\\"},
      {"OtherCharacterStandsForItself", R"(\q)", "q"},
      {"Unicode", R"(e\u0078p \u00E9)", "exp \xC3\xA9"},
      {"SurrogatePair", R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
      {"LoneSurrogate", R"(\uD83Dx)", "\xEF\xBF\xBDx"},
      {"ShortUnicodeKept", R"(\u00)", R"(\u00)"},
      {"NotHexKept", R"(\u00g1)", R"(\u00g1)"},
      {"TrailingBackslash", "a\\", "a\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(qvnJSONUnescape(c.in), c.out) << c.name;
}

TEST(JSONUnescape, KeepUnknownEscapes) {
  EXPECT_EQ(qvnJSONUnescape(R"(\q\n\/\u00e9)", true), "\\q\n/\xC3\xA9");
}

}  // namespace

namespace {

// A child document that nothing holds is given back and made again from the text when it is next
// reached; anything that still holds or changed something inside it keeps it as it is.
struct Revisit {
  const char* name;
  std::function<void(TqvnJSON&, std::vector<IqvnObjectJSON>&)> before;  // may keep handles
  std::function<void(TqvnJSON&, std::vector<IqvnObjectJSON>&)> after;   // runs after every child was passed
  std::string written;
};

class ChildrenGivenBack : public testing::TestWithParam<Revisit> {};

// Visits every child of the array through handles, which lets the earlier ones go.
void VisitAll(TqvnJSON& d) {
  // list holds its node for the whole walk, while the handles to each element end with their
  // statement, so the children already passed can be given back.
  IqvnObjectJSON list = d.GetNode("l");
  for (int i = 0; i < list->Count(); ++i) (void)list->GetItem(i)->GetNode("v")->Value().AsString();
}

TEST_P(ChildrenGivenBack, KeepWhatIsHeldOrChanged) {
  auto doc = ReadDoc(R"({"l":[{"v":1,"w":[1]},{"v":2,"w":[2]},{"v":3,"w":[3]}]})");
  std::vector<IqvnObjectJSON> kept;
  GetParam().before(*doc, kept);
  // The first pass lets children be given back, and the second needs them again and has them made
  // anew from the text.
  VisitAll(*doc);
  VisitAll(*doc);
  GetParam().after(*doc, kept);
  EXPECT_EQ(doc->Text(), GetParam().written);
}

IqvnObjectJSON Item(TqvnJSON& d, int i) { return d.GetNode("l")->GetItem(i); }

// A held node must remain the very one the document writes, so changing it after both passes has
// to show in the text: v set to "9" gives 9, bare because the node is still a number. Holding an
// element of w keeps the whole path above it. An EscapeStrings flag set on a child is not in the
// text, so a child made again without it would write a/b and not a\/b.
const Revisit kRevisits[] = {
    {"NothingHeld", [](TqvnJSON&, auto&) {}, [](TqvnJSON&, auto&) {}, R"({"l":[{"v":1,"w":[1]},{"v":2,"w":[2]},{"v":3,"w":[3]}]})"},
    {"MemberHeldThenChanged", [](TqvnJSON& d, auto& k) { k.push_back(Item(d, 0)->GetNode("v")); },
     [](TqvnJSON&, auto& k) { k[0]->SetValue(TqvnJSONValue("9")); }, R"({"l":[{"v":9,"w":[1]},{"v":2,"w":[2]},{"v":3,"w":[3]}]})"},
    {"ElementOfAGrandchildHeldThenChanged", [](TqvnJSON& d, auto& k) { k.push_back(Item(d, 1)->GetNode("w")->GetItem(0)); },
     [](TqvnJSON&, auto& k) { k[0]->SetValue(TqvnJSONValue("8")); }, R"({"l":[{"v":1,"w":[1]},{"v":2,"w":[8]},{"v":3,"w":[3]}]})"},
    {"ChildDocumentHeldThenAddedTo", [](TqvnJSON& d, auto& k) { k.push_back(Item(d, 2)); },
     [](TqvnJSON&, auto& k) { k[0]->JSONObject()->AddPair("x", 7); },
     R"({"l":[{"v":1,"w":[1]},{"v":2,"w":[2]},{"v":3,"w":[3],"x":7}]})"},
    {"ChangedBeforeTheVisit", [](TqvnJSON& d, auto&) { Item(d, 0)->GetNode("w")->GetItem(0)->SetValue(TqvnJSONValue("6")); },
     [](TqvnJSON&, auto&) {}, R"({"l":[{"v":1,"w":[6]},{"v":2,"w":[2]},{"v":3,"w":[3]}]})"},
    {"EscapeStringsOfAChildStays",
     [](TqvnJSON& d, auto&) { static_cast<TqvnJSON*>(dynamic_cast<TqvnJSON*>(Item(d, 0)->JSONObject().Get()))->SetEscapeStrings(true); },
     [](TqvnJSON& d, auto&) { Item(d, 0)->JSONObject()->AddPair("s", "a/b"); },
     R"({"l":[{"v":1,"w":[1],"s":"a\/b"},{"v":2,"w":[2]},{"v":3,"w":[3]}]})"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ChildrenGivenBack, testing::ValuesIn(kRevisits),
                         [](const testing::TestParamInfo<Revisit>& i) { return std::string(i.param.name); });

// Reading the value of a list marks its child as an array; that stays when the child, no longer
// held, is made again.
TEST(JSONTape, ArrayMarkOfAListChildOutlivesItsDocumentBeingGivenBack) {
  auto doc = ReadDoc(R"({"l":[[1,2],[3]]})");
  IqvnObjectJSON list = doc->GetNode("l");
  // Value is asked of the first element only, so that one child alone gets the array mark.
  EXPECT_EQ(list->GetItem(0)->Value().AsString(), "[1,2]");
  // Two rounds, so the first child is left and reached again before its mark is checked.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < list->Count(); ++i) (void)list->GetItem(i)->JSONObject()->Count();
  EXPECT_TRUE(list->GetItem(0)->JSONObject()->IsArray());
  EXPECT_EQ(list->GetItem(0)->JSONObject()->Text(), "[1,2]");
  EXPECT_FALSE(list->GetItem(1)->JSONObject()->IsArray());
  EXPECT_EQ(list->GetItem(1)->JSONObject()->Text(), R"({"":3})");  // not marked: written as an object
}

// A child reached without handles (ChildDocument, Node, FindNode) stays, and so do its nodes.
TEST(JSONTape, RawAccessKeepsChildrenAndNodes) {
  auto doc = ReadDoc(R"({"l":[{"v":1},{"v":2},{"v":3}]})");
  auto* item = static_cast<TqvnObjectJSON*>(doc->GetNode("l")->GetItem(0).Get());
  // Fetched as a raw pointer, which counts as no handle; the document has to keep this child just
  // because it was handed out this way.
  auto* first = static_cast<TqvnJSON*>(dynamic_cast<TqvnJSON*>(item->ChildDocument()));
  ASSERT_NE(first, nullptr);
  TqvnObjectJSON* v = first->FindNode("v");
  // Visits all three children twice. Were the first one given back, first and v would point to
  // freed memory.
  for (int i = 0; i < 3; ++i) (void)doc->GetNode("l")->GetItem(i)->GetNode("v")->Value().AsString();
  for (int i = 0; i < 3; ++i) (void)doc->GetNode("l")->GetItem(i)->GetNode("v")->Value().AsString();
  EXPECT_EQ(v->Name(), "v");
  v->SetValue(TqvnJSONValue("5"));
  EXPECT_EQ(first->Text(), R"({"v":5})");
  EXPECT_EQ(doc->Text(), R"({"l":[{"v":5},{"v":2},{"v":3}]})");
}

// A handle dropped on another thread while the document's thread goes on reading it.
TEST(JSONTape, HandlesDroppedOnAnotherThread) {
  std::string text = "[";
  for (int i = 0; i < 2000; ++i) text += "{\"a\":[" + std::to_string(i) + "]},";
  text += "]";
  auto doc = ReadDoc(text);
  std::vector<IqvnObjectJSON> handed;
  for (int i = 0; i < doc->Count(); ++i) handed.push_back(doc->GetItem(i)->GetNode("a"));
  // The handles are moved into the thread, so dropping the vector's entries happens there alone;
  // mutable allows pop_back on the moved copy.
  std::thread t([moved = std::move(handed)]() mutable {
    while (!moved.empty()) moved.pop_back();
  });
  size_t sum = 0;
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < doc->Count(); ++i) sum += doc->GetItem(i)->GetNode("a")->Value().AsString().size();
  t.join();
  EXPECT_GT(sum, 0u);
  // The source ends in a comma and a bracket; the writer leaves out that comma, so it is cut here
  // too.
  EXPECT_EQ(doc->Text(), text.substr(0, text.size() - 2) + "]");
}

}  // namespace

namespace {

// A read value given another kind is written by the rules of that kind, from its read text.
TEST(JSONTape, RetypedReadValuesWrittenAsTheirNewKind) {
  struct Case {
    const char* name;
    TqvnJSONtype kind;
    const char* written;
  };
  // The read text "X,Y,z" under each new kind: a number gets points for commas, X.Y.z; a boolean
  // is put in lower case, x,y,z; null ignores the text. An undefined node writes neither name nor
  // value, but its comma remains.
  const Case cases[] = {
      {"StringAsNumberTurnsCommasToPoints", qvnJSONNumber, R"({"a":X.Y.z,"b":1})"},
      {"StringAsBooleanInLowerCase", qvnJSONBoolean, R"({"a":x,y,z,"b":1})"},
      {"StringAsNull", qvnJSONNull, R"({"a":null,"b":1})"},
      {"StringAsUndefined", qvnJSONUndefined, R"({,"b":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = ReadDoc(R"({"a":"X,Y,z","b":1})");
    IqvnObjectJSON a = doc->GetNode("a");
    a->SetJSONType(c.kind);
    EXPECT_EQ(doc->Text(), c.written);
  }
}

}  // namespace

namespace {

// Child documents read from the tape they hang under; held ones keep it past everything above.
TEST(JSONTape, GrandchildrenOutliveReadsAndTheirDocument) {
  auto* doc = new TqvnJSON();
  doc->Read(R"({"a":{"b":{"c":[1,{"d":"x"}]}},"e":2})");
  // Three handles at different depths: c is the object under b, d a string deeper inside it, list
  // the array between them.
  IqvnJSON c = doc->GetNode("a")->GetNode("b")->JSONObject();
  IqvnObjectJSON d = c->GetNode("c")->GetItem(1)->GetNode("d");
  IqvnJSON list = c->GetNode("c")->JSONObject();
  doc->Read(R"({"z":1})");
  EXPECT_EQ(c->Text(), R"({"c":[1,{"d":"x"}]})");
  doc->Free();
  EXPECT_EQ(d->Value().AsString(), "x");
  // Drops the parent of list, which must stand on its own afterwards.
  c.Reset();
  EXPECT_EQ(list->Count(), 2);
  EXPECT_EQ(list->GetItem(1)->GetNode("d")->Value().AsString(), "x");
  // d is the same node that list reaches, so the new value shows up there.
  d->SetValue(TqvnJSONValue("y"));
  EXPECT_EQ(list->GetItem(1)->JSONObject()->Text(), R"({"d":"y"})");
}

}  // namespace
