// Building documents with the add operations, the EscapeStrings escape, and the lifetime rules of
// documents, nodes and their handles (including the factory's holders).
#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <functional>
#include <thread>
#include <string>

#include "json/qvnJSON.h"

using namespace qvn;

namespace {

// build acts on an empty document and may chain several calls; written is the complete text
// expected afterwards, compared character for character.
struct BuildCase {
  const char* name;
  std::function<void(TqvnJSON&)> build;
  std::string written;
};

class Build : public testing::TestWithParam<BuildCase> {};

TEST_P(Build, WritesCompactText) {
  TInterfacedPtr<TqvnJSON> doc(new TqvnJSON());
  GetParam().build(*doc);
  EXPECT_EQ(doc->Text(), GetParam().written);
}

// The overload chosen sets the kind of a new member. Adding the same name again replaces the value
// but keeps a number or text member's kind: 1 then "7" writes 7, while "x" then 7 writes "7". The
// integer 9007199254740993 is 2^53 + 1, which a double cannot hold, so it must not pass through
// one. With EscapeStrings, U+1F600 needs a surrogate pair: 0xF600 above 0x10000 splits into D83D
// and DE00.
const BuildCase kBuildCases[] = {
    {"Text", [](TqvnJSON& d) { d.AddPair("a", "x"); }, R"({"a":"x"})"},
    {"Integer", [](TqvnJSON& d) { d.AddPair("a", 42); }, R"({"a":42})"},
    {"Int64", [](TqvnJSON& d) { d.AddPair("a", int64_t(9007199254740993)); }, R"({"a":9007199254740993})"},
    {"Double", [](TqvnJSON& d) { d.AddPair("a", 1.5); }, R"({"a":1.5})"},
    {"DoubleFifteenDigits", [](TqvnJSON& d) { d.AddPair("a", 0.1 + 0.2); }, R"({"a":0.3})"},
    {"Boolean", [](TqvnJSON& d) { d.AddPair("a", true); d.AddPair("b", false); }, R"({"a":true,"b":false})"},
    {"Null", [](TqvnJSON& d) { d.AddPair("a"); }, R"({"a":null})"},
    {"Object", [](TqvnJSON& d) { d.AddObject("o", R"({"a":[1,2]})"); }, R"({"o":{"a":[1,2]}})"},
    {"Array", [](TqvnJSON& d) { d.AddArray("l", R"([1,"x",{"b":null}])"); }, R"({"l":[1,"x",{"b":null}]})"},
    {"TextStartingWithBracketIsRaw", [](TqvnJSON& d) { d.AddPair("a", "[1,2]"); }, R"({"a":[1,2]})"},
    {"TextStartingWithBraceIsRaw", [](TqvnJSON& d) { d.AddPair("a", R"({"b":1})"); }, R"({"a":{"b":1}})"},
    {"SameNameTwiceKeepsOneMember", [](TqvnJSON& d) { d.AddPair("a", "x"); d.AddPair("a", "y"); }, R"({"a":"y"})"},
    {"NumberThenTextStaysNumber", [](TqvnJSON& d) { d.AddPair("n", 1); d.AddPair("n", "7"); }, R"({"n":7})"},
    {"TextThenNumberStaysQuoted", [](TqvnJSON& d) { d.AddPair("s", "x"); d.AddPair("s", 7); }, R"({"s":"7"})"},
    {"BooleanReplacedByBoolean", [](TqvnJSON& d) { d.Read(R"({"b":true})"); d.AddPair("b", false); }, R"({"b":false})"},
    {"AddAfterRead", [](TqvnJSON& d) { d.Read(R"({"a":+1.0})"); d.AddPair("b", "x"); }, R"({"a":+1.0,"b":"x"})"},
    {"NoEscapingByDefault", [](TqvnJSON& d) { d.AddPair("a/b", "t\tq\"/"); }, "{\"a/b\":\"t\tq\"/\"}"},
    {"EscapeStrings", [](TqvnJSON& d) { d.SetEscapeStrings(true); d.AddPair("s", "a\tb/\xC3\xA9"); }, R"({"s":"a\tb\/\u00E9"})"},
    {"EscapeStringsName", [](TqvnJSON& d) { d.SetEscapeStrings(true); d.AddPair("k\"", 1); }, R"({"k\"":1})"},
    {"EscapeControlAndDelete", [](TqvnJSON& d) { d.SetEscapeStrings(true); d.AddPair("s", std::string("\x01\x0B\x1F\x7F\b\f\r\n\\", 9)); },
     "{\"s\":\"\\u0001\\u000B\\u001F\x7F\\b\\f\\r\\n\\\\\"}"},
    {"EscapeOutsideBasicPlane", [](TqvnJSON& d) { d.SetEscapeStrings(true); d.AddPair("s", "\xF0\x9F\x98\x80"); }, R"({"s":"\uD83D\uDE00"})"},
    {"EscapeDoesNotTouchObjects", [](TqvnJSON& d) { d.SetEscapeStrings(true); d.AddObject("o", R"({"u":"/"})"); }, R"({"o":{"u":"/"}})"},
    {"NestedThroughNodes", [](TqvnJSON& d) { d.AddObject("o", "{}")->JSONObject()->AddPair("x", 1); }, R"({"o":{"x":1}})"},
    {"UndefinedNodeWritesNothing", [](TqvnJSON& d) { d.AddPair("a", 1)->SetJSONType(qvnJSONUndefined); d.AddPair("b", 2); },
     R"({,"b":2})"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Build, testing::ValuesIn(kBuildCases),
                         [](const testing::TestParamInfo<BuildCase>& i) { return std::string(i.param.name); });

TEST(JSONBuild, DoubleUsesAPointWhateverTheLocale) {
  const char* saved = std::setlocale(LC_NUMERIC, nullptr);
  // The pointer refers to storage that a later setlocale may overwrite, so the name is copied
  // before the loop.
  std::string restore = saved ? saved : "C";
  // Any locale with a decimal comma the machine has; the text must not change either way.
  for (const char* loc : {"de_DE.UTF-8", "fr_FR.UTF-8", "C"}) {
    // A locale that is not installed gives null and leaves the current one in place. "C" exists on
    // every platform, so at least one round does the check.
    if (!std::setlocale(LC_NUMERIC, loc)) continue;
    TInterfacedPtr<TqvnJSON> doc(new TqvnJSON());
    doc->AddPair("a", 1.5);
    EXPECT_EQ(doc->Text(), R"({"a":1.5})") << loc;
  }
  // The locale belongs to the whole process, so later tests would inherit the last one tried.
  std::setlocale(LC_NUMERIC, restore.c_str());
}

TEST(JSONBuild, EscapeFunctionTable) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const Case cases[] = {
      {"Plain", "abc 127~", "abc 127~"},
      {"Quote", "\"", "\\\""},
      {"Slash", "/", "\\/"},
      {"Backslash", "\\", "\\\\"},
      {"Nul", std::string(1, '\0'), "\\u0000"},
      {"Latin1", "\xC3\xA9", "\\u00E9"},
      {"Euro", "\xE2\x82\xAC", "\\u20AC"},
      {"InvalidUtf8", "\xFF", "\\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(qvnJSONEscape(c.in), c.out) << c.name;
}

// A document class whose destruction can be observed.
std::atomic<int> gDestroyed{0};
// The count lives outside the object because it is read after the destructor has run. It is atomic
// since ThreadsCreateAndReleaseAtOnce destroys documents on four threads.
class TCountedJSON : public TqvnJSON {
 public:
  using TqvnJSON::TqvnJSON;
  static TqvnJSON* Create(TComponent* AOwner) { return new TCountedJSON(AOwner); }

 protected:
  // Protected, so tests end a document through Free or its owner and cannot delete it directly.
  ~TCountedJSON() override { ++gDestroyed; }
};

class JSONLifetime : public testing::Test {
 protected:
  void SetUp() override { gDestroyed = 0; }
};

TEST_F(JSONLifetime, FreeWithoutHandlesDestroysAtOnce) {
  auto* doc = new TCountedJSON();
  doc->Read(R"({"a":[1,2]})");
  doc->Free();
  EXPECT_EQ(gDestroyed, 1);
}

TEST_F(JSONLifetime, FreeWithLiveHandleWaitsForIt) {
  auto* doc = new TCountedJSON();
  doc->Read(R"({"a":1})");
  IqvnJSON h(doc);
  // The count covers handles only; the raw pointer doc adds nothing to it.
  EXPECT_EQ(doc->RefCount(), 1);
  doc->Free();
  EXPECT_EQ(gDestroyed, 0);
  // doc may still be used after Free just because h holds the document; once the last handle goes,
  // the pointer dangles.
  EXPECT_TRUE(doc->DestroyPending());
  EXPECT_EQ(h->Text(), R"({"a":1})");  // fully intact
  IqvnJSON second = h;
  h.Reset();
  EXPECT_EQ(gDestroyed, 0);
  second.Reset();
  EXPECT_EQ(gDestroyed, 1);
}

TEST_F(JSONLifetime, HandlesAloneNeverDestroy) {
  auto* doc = new TCountedJSON();
  { IqvnJSON h(doc); }
  EXPECT_EQ(gDestroyed, 0);
  // A count of zero does not destroy by itself; that also takes Free or the end of the owner.
  EXPECT_EQ(doc->RefCount(), 0);
  doc->Free();
  EXPECT_EQ(gDestroyed, 1);
}

TEST_F(JSONLifetime, OwnerDestroysWhatItOwnsOnceHandlesGo) {
  auto* owner = new TComponent();
  auto* doc = new TCountedJSON(owner);
  EXPECT_EQ(doc->Owner(), owner);
  IqvnJSON h(doc);
  delete owner;
  EXPECT_EQ(gDestroyed, 0);
  EXPECT_EQ(h->Text(), "{}");
  h.Reset();
  EXPECT_EQ(gDestroyed, 1);

  auto* owner2 = new TComponent();
  new TCountedJSON(owner2);
  delete owner2;
  EXPECT_EQ(gDestroyed, 2);
}

TEST_F(JSONLifetime, FreedDocumentLeavesItsOwner) {
  auto* owner = new TComponent();
  auto* doc = new TCountedJSON(owner);
  // Destruction has to remove the document from its owner's list, or deleting the owner would
  // destroy it twice.
  doc->Free();
  EXPECT_EQ(gDestroyed, 1);
  delete owner;  // must not touch the document again
  EXPECT_EQ(gDestroyed, 1);
}

TEST_F(JSONLifetime, NodeHandleOutlivesClearAndDocument) {
  auto* doc = new TqvnJSON();
  doc->Read(R"({"a":"x","o":{"b":[1]}})");
  IqvnObjectJSON a = doc->GetNode("a");
  IqvnObjectJSON o = doc->GetNode("o");
  // Clear takes both nodes out of the document, yet the handles keep them and, for o, the child
  // below it readable.
  doc->Clear();
  EXPECT_EQ(doc->Count(), 0);
  EXPECT_EQ(a->Value().AsString(), "x");
  doc->Free();
  EXPECT_EQ(o->Value().AsString(), R"({"b":[1]})");
  EXPECT_EQ(o->GetNode("b")->Value().AsString(), "[1]");
}

TEST_F(JSONLifetime, ChildDocumentHandleOutlivesItsNode) {
  auto* doc = new TqvnJSON();
  doc->Read(R"({"o":{"b":2}})");
  IqvnJSON child = doc->GetNode("o")->JSONObject();
  doc->Free();
  EXPECT_EQ(child->Text(), R"({"b":2})");
}

TEST_F(JSONLifetime, DisplacedNodeStaysOwnedByItsDocument) {
  auto* doc = new TqvnJSON();
  doc->Read(R"([1,2])");
  IqvnObjectJSON first = doc->GetItem(0);
  // The same node now stands at both positions. The displaced one is out of the list but remains
  // valid, even after the document is freed, while first holds it.
  doc->SetItem(0, doc->GetItem(1));
  EXPECT_EQ(doc->Text(), "[2,2]");
  EXPECT_EQ(first->Value().AsString(), "1");
  doc->SetNode("", first);  // the first element named "" gets it back
  EXPECT_EQ(doc->Text(), "[1,2]");
  doc->Free();
  EXPECT_EQ(first->Value().AsString(), "1");
}

TEST_F(JSONLifetime, NodeSharedByTwoDocumentsLivesUntilBothLetGo) {
  auto* a = new TqvnJSON();
  auto* b = new TqvnJSON();
  a->Read(R"({"x":"from a"})");
  b->Read(R"({"y":1})");
  // The node brings its own name along, so b's member becomes x in place of y. It belongs to both
  // documents now, and freeing a must not take it from b.
  b->SetItem(0, a->GetItem(0));
  a->Free();
  EXPECT_EQ(b->Text(), R"({"x":"from a"})");
  b->Free();
}

TEST_F(JSONLifetime, InterfacedOwnerOwnsLikeAnyOther) {
  auto* outer = new TqvnJSON(nullptr);
  auto* inner = new TCountedJSON(outer);  // an interfaced owner
  EXPECT_EQ(inner->Owner(), outer);
  IqvnJSON h(inner);
  outer->Free();
  EXPECT_EQ(gDestroyed, 0);
  EXPECT_EQ(h->Text(), "{}");
  h.Reset();
  EXPECT_EQ(gDestroyed, 1);
}

TEST_F(JSONLifetime, QueryInterface) {
  TInterfacedPtr<TqvnJSON> doc(new TqvnJSON());
  void* p = nullptr;
  ASSERT_TRUE(doc->QueryInterface(IID_IqvnJSON, &p));
  EXPECT_EQ(p, static_cast<IqvnJSONInterface*>(doc.get()));
  EXPECT_EQ(doc->RefCount(), 1);
  // A successful query adds a reference for the caller, who has to give it back.
  doc->_Release();
  EXPECT_FALSE(doc->QueryInterface(IID_IqvnObjectJSON, &p));
  // p still held the earlier result, so null shows that a failed query clears it.
  EXPECT_EQ(p, nullptr);
}

class JSONFactory : public JSONLifetime {
 protected:
  void SetUp() override {
    // The override hides the base SetUp, so the counter is reset only if it is called here.
    JSONLifetime::SetUp();
    JSONDocumentClass = &TCountedJSON::Create;
  }
  // The creator is a global: left in place, it would serve later tests too, and after
  // NoClassNoDocument it would be null.
  void TearDown() override { JSONDocumentClass = &TqvnJSON::Create; }
};

TEST_F(JSONFactory, ReleaseDestroysTheHoldersDocumentAfterTheLastHandle) {
  IqvnJSON doc = NewJSONDocument();
  ASSERT_TRUE(doc);
  doc->Read(R"({"a":1})");
  // Release while a handle is out only marks the document; the reset below destroys it.
  ReleaseJSONDocument(doc);
  EXPECT_EQ(gDestroyed, 0);
  EXPECT_EQ(doc->Text(), R"({"a":1})");
  doc.Reset();
  EXPECT_EQ(gDestroyed, 1);
}

TEST_F(JSONFactory, ReleaseOfAnOwnedDocumentDestroysTheDocument) {
  auto* owner = new TComponent();
  IqvnJSON doc = NewJSONDocument(owner);
  ReleaseJSONDocument(doc);
  doc.Reset();
  EXPECT_EQ(gDestroyed, 1);
  delete owner;
  EXPECT_EQ(gDestroyed, 1);
}

TEST_F(JSONFactory, OwnerGivenToTheFactoryOwnsTheDocument) {
  auto* owner = new TComponent();
  IqvnJSON doc = NewJSONDocument(owner);
  // Without a release the dropped handle destroys nothing; the owner does.
  doc.Reset();
  EXPECT_EQ(gDestroyed, 0);
  delete owner;
  EXPECT_EQ(gDestroyed, 1);
}

TEST_F(JSONFactory, ThreadsCreateAndReleaseAtOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        IqvnJSON doc = NewJSONDocument();
        doc->AddPair("i", i);
        // The handle goes at the end of the round, which destroys the document: 4 threads of 200
        // rounds give the 800 expected.
        ReleaseJSONDocument(doc);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(gDestroyed, 800);
}

TEST_F(JSONFactory, NoClassNoDocument) {
  JSONDocumentClass = nullptr;
  EXPECT_FALSE(NewJSONDocument());
}

}  // namespace
