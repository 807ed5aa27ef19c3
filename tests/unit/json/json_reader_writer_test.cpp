// The lenient reader and the compact writer: texts read and written back, malformed texts that
// keep what came before the fault, node kinds and value texts, and hostile nesting.
#include <gtest/gtest.h>

#include <string>

#include "json/qvnJSON.h"

using namespace qvn;

namespace {

// Read raises no error for malformed text, so a test sees what survived by asking the returned
// document.
TInterfacedPtr<TqvnJSON> ReadDoc(std::string_view text) {
  TInterfacedPtr<TqvnJSON> doc(new TqvnJSON());
  doc->Read(text);
  return doc;
}

struct RoundTrip {
  const char* name;
  std::string input;
  std::string written;
  // Default for the many rows that read an object or nothing.
  bool isArray = false;
};

class ReadWrite : public testing::TestWithParam<RoundTrip> {};

TEST_P(ReadWrite, WritesWhatWasRead) {
  const RoundTrip& c = GetParam();
  auto doc = ReadDoc(c.input);
  EXPECT_EQ(doc->Text(), c.written);
  EXPECT_EQ(doc->IsArray(), c.isArray);
}

// A fault ends the reading, and what came before is kept: {"a":1,"b":} gives {"a":1}. Containers
// still open are closed when written. Numbers and string escapes keep their spelling, while true,
// false and null come out in lower case. An array is recognized only if its bracket is the very
// first character; a blank or comment line before it leaves an empty object.
const RoundTrip kRoundTrips[] = {
    {"EmptyObject", "{}", "{}"},
    {"EmptyArray", "[]", "[]", true},
    {"EmptyText", "", "{}"},
    {"SpaceBeforeArray", " []", "{}"},
    {"SpaceBeforeArrayWithElements", " [1,2]", "{}"},
    {"CommentLineBeforeObject", "# a comment\n{\"a\":1}", "{\"a\":1}"},
    {"CommentsBetweenMembers", "{\"a\":1 # one\n,\"b\":2}", "{\"a\":1,\"b\":2}"},
    {"CommentBeforeArrayIsNotSkipped", "# c\n[1]", "{}"},
    {"MembersWithoutComma", "{\"a\":1 \"b\":2}", "{\"a\":1,\"b\":2}"},
    {"CommaBeforeClosingBrace", "{\"a\":1,}", "{\"a\":1}"},
    {"CommaBeforeClosingBracket", "[1,2,]", "[1,2]", true},
    {"Whitespace", "{ \"a\" : [ 1 , 2 ] ,\r\n\t\f\"b\" : \"x\" }", "{\"a\":[1,2],\"b\":\"x\"}"},
    {"EscapedQuoteKept", R"({"s":"a\"b"})", R"({"s":"a\"b"})"},
    {"EscapesKept", R"({"s":"\n\t\/\\\u00e9"})", R"({"s":"\n\t\/\\\u00e9"})"},
    {"EmptyNameAndValue", R"({"":""})", R"({"":""})"},
    {"EmptyNameArray", R"({"o":{"":[{"":[]}]}})", R"({"o":{"":[{"":[]}]}})"},
    {"WordsAnyCase", "{\"a\":TRUE,\"b\":Null,\"c\":fAlSe}", "{\"a\":true,\"b\":null,\"c\":false}"},
    {"NumberSpellings", "{\"a\":+1.50e+3,\"b\":-0.0,\"c\":007,\"d\":1E-9}", "{\"a\":+1.50e+3,\"b\":-0.0,\"c\":007,\"d\":1E-9}"},
    {"NestedCharacterForCharacter", R"({"o":{"a":[1,{"n":null}]}})", R"({"o":{"a":[1,{"n":null}]}})"},
    {"ArrayOfEverything", R"([1,"x",true,null,{"a":[]},[[2],[]]])", R"([1,"x",true,null,{"a":[]},[[2],[]]])", true},
    {"EscapedBackslashEndsBeforeBrace", R"({"s":"a\\"})", R"({"s":"a\\"})"},
    {"EscapedBackslashThenSpacePassesOverQuote", R"({"s":"a\\" })", "{}"},
    {"EscapedBackslashEndsBeforeComma", R"({"s":"a\\","t":1})", R"({"s":"a\\","t":1})"},
    {"TextAfterTopLevelIgnored", "{\"a\":1} trailing {", "{\"a\":1}"},
    {"MemberWithoutValue", "{\"a\":1,\"b\":}", "{\"a\":1}"},
    {"TextEndsAfterColon", "{\"a\":1,\"b\":", "{\"a\":1}"},
    {"TextEndsAfterMember", "{\"a\":\"x\"", "{\"a\":\"x\"}"},
    {"PartlyReadNestedArrayKept", "{\"a\":[1,2", "{\"a\":[1,2]}"},
    {"PartlyReadNestedObjectKept", "{\"a\":1,\"o\":{\"b\":2,\"c\":", "{\"a\":1,\"o\":{\"b\":2}}"},
    {"UnquotedKey", "{a:1}", "{}"},
    {"MissingColon", "{\"a\" 1}", "{}"},
    {"VerticalTabIsNotWhitespace", "{\v\"a\":1}", "{}"},
    {"TruncatedWord", "{\"a\":1,\"b\":fals}", "{\"a\":1}"},
    {"WordAtEndOfText", "{\"a\":tru", "{}"},
    {"PointWithoutDigits", "{\"a\":1.}", "{}"},
    {"ExponentWithoutDigits", "{\"a\":1e+}", "{}"},
    {"SignWithoutDigits", "{\"a\":-}", "{}"},
    {"ShortUnicodeEscape", R"({"a":1,"u":"\u00"})", "{\"a\":1}"},
    {"UnterminatedString", "{\"a\":\"abc", "{}"},
    {"TopLevelScalar", "\"x\"", "{}"},
    {"UnknownCharacter", "{\"a\":1,\"b\":@}", "{\"a\":1}"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReadWrite, testing::ValuesIn(kRoundTrips),
                         [](const testing::TestParamInfo<RoundTrip>& i) { return std::string(i.param.name); });

struct NodeCase {
  const char* name;
  std::string member;
  TqvnJSONtype kind;
  std::string value;
};

TEST(JSONRead, NodeKindsAndValueTexts) {
  // A string's value is its raw text, so the escape in s stays undecoded; objects and lists give
  // their compact JSON text.
  auto doc = ReadDoc(R"({"s":"a\"b","n":+1.50,"t":TRUE,"f":false,"z":NULL,"o":{"a":1},"l":[1,"x"],"e":[]})");
  const NodeCase cases[] = {
      {"StringKeepsEscape", "s", qvnJSONString, R"(a\"b)"},
      {"NumberKeepsSpelling", "n", qvnJSONNumber, "+1.50"},
      {"TrueLowerCase", "t", qvnJSONBoolean, "true"},
      {"False", "f", qvnJSONBoolean, "false"},
      {"NullLowerCase", "z", qvnJSONNull, "null"},
      {"ObjectValueIsItsText", "o", qvnJSONObject, R"({"a":1})"},
      {"ArrayValueIsItsTextInBrackets", "l", qvnJSONList, R"([1,"x"])"},
      {"EmptyArrayValue", "e", qvnJSONList, "[]"},
  };
  for (const auto& c : cases) {
    // Names the failing row, since all of them run in one test.
    SCOPED_TRACE(c.name);
    IqvnObjectJSON node = doc->GetNode(c.member);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->JSONType(), c.kind);
    EXPECT_EQ(node->Value().AsString(), c.value);
    EXPECT_EQ(node->Name(), c.member);
  }
  // Reading the array member's value marks its child as an array and leaves the document's text.
  EXPECT_EQ(doc->Text(), R"({"s":"a\"b","n":+1.50,"t":true,"f":false,"z":null,"o":{"a":1},"l":[1,"x"],"e":[]})");
}

TEST(JSONRead, ArrayElementsHaveNoNames) {
  auto doc = ReadDoc(R"([1,{"a":2},[3]])");
  ASSERT_EQ(doc->Count(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(doc->GetItem(i)->Name(), "");
  EXPECT_EQ(doc->GetItem(1)->GetNode("a")->Value().AsString(), "2");
  // Count on a node counts the entries of its child document, here the single 3.
  EXPECT_EQ(doc->GetItem(2)->Count(), 1);
}

TEST(JSONRead, LookupsThatFindNothing) {
  auto doc = ReadDoc(R"({"a":1,"a":2})");
  EXPECT_EQ(doc->GetNode("a")->Value().AsString(), "1");  // the first of that name
  EXPECT_FALSE(doc->GetNode("A"));                         // names are case-sensitive
  EXPECT_FALSE(doc->GetItem(2));
  // Past the end gives an empty handle, but a negative index raises.
  EXPECT_THROW(doc->GetItem(-1), EListError);
  // Neither setter adds anything: with no such name or index the call is ignored, which the text
  // below confirms.
  doc->SetNode("missing", doc->GetItem(0));
  doc->SetItem(5, doc->GetItem(0));
  EXPECT_EQ(doc->Text(), R"({"a":1,"a":2})");
}

TEST(JSONRead, ReadReplacesEarlierContent) {
  auto doc = ReadDoc("[1,2]");
  // The document was an array; the flag has to follow the new text and not stay set.
  doc->Read(R"({"b":true})");
  EXPECT_FALSE(doc->IsArray());
  EXPECT_EQ(doc->Text(), R"({"b":true})");
}

TEST(JSONRead, ScalarNodeAskedForMemberBecomesObject) {
  auto doc = ReadDoc(R"({"a":1})");
  IqvnObjectJSON a = doc->GetNode("a");
  // Order matters: Count must be asked before GetNode, because the latter turns the node into an
  // object.
  EXPECT_EQ(a->Count(), 0);
  EXPECT_EQ(a->JSONType(), qvnJSONNumber);  // Count creates no child
  // The lookup finds nothing, yet it gives the scalar an empty child document, so the 1 is lost
  // and {} is written.
  EXPECT_FALSE(a->GetNode("x"));
  EXPECT_EQ(a->JSONType(), qvnJSONObject);
  EXPECT_EQ(doc->Text(), R"({"a":{}})");
}

struct Hostile {
  const char* name;
  std::string text;
};

// The three texts nest deeper than qvnJSONMaxDepth. Reading stops at the limit, and the levels
// already read must still come back as closed text.
TEST(JSONRead, HostileNestingReadsWithoutExhaustingTheStack) {
  const Hostile cases[] = {
      {"MillionBrackets", std::string(1000000, '[')},
      {"MillionObjects", [] {
         std::string s;
         for (int i = 0; i < 200000; ++i) s += "{\"a\":";
         return s;
       }()},
      {"DeepButClosed", std::string(100000, '[') + std::string(100000, ']')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = ReadDoc(c.text);
    // Everything up to the depth limit was read and is written back closed.
    std::string text = doc->Text();
    // An object level costs six characters, {"a": and its closing brace, and an array level two,
    // so sixteen per level leaves room.
    EXPECT_LE(text.size(), 2 * static_cast<size_t>(qvnJSONMaxDepth) * 8);
    int depth = 0;
    TqvnObjectJSON* node = doc->Node(0);
    // Walks down the first child at each level without recursion. The top document is level 0, so
    // the count of nested documents equals the limit.
    while (node && node->ChildDocument()) {
      ++depth;
      node = static_cast<TqvnJSON*>(dynamic_cast<TqvnJSON*>(node->ChildDocument()))->Node(0);
    }
    EXPECT_EQ(depth, qvnJSONMaxDepth);
  }
}

TEST(JSONRead, NestingUpToTheLimitIsRead) {
  const int depth = qvnJSONMaxDepth;  // the top-level array plus depth nested ones
  // With a limit of 3 this would be [[[[1]]]]: four brackets, of which the outermost is the
  // document itself.
  std::string text = std::string(depth + 1, '[') + "1" + std::string(depth + 1, ']');
  auto doc = ReadDoc(text);
  EXPECT_EQ(doc->Text(), text);
  // One more pair of brackets crosses the limit, so the text can no longer come back whole.
  std::string tooDeep = "[" + text + "]";
  EXPECT_NE(ReadDoc(tooDeep)->Text(), tooDeep);
}

}  // namespace
