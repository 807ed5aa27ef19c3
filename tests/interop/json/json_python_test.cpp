// What the writer produces is JSON to an independent parser (Python's json module under
// /usr/bin/python3): built documents, EscapeStrings escapes (surrogate pairs included) and
// documents read from lenient text come out as the values that went in.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "json/qvnJSON.h"
#include "support/TestSupport.h"

using namespace qvn;
using namespace qvn::test;

namespace {

// Reads one JSON text per line and prints it back re-encoded canonically (sorted keys, ASCII),
// or "invalid" for a line Python refuses.
const char* kCanonical = R"PY(
import json, sys
for line in sys.stdin.buffer:
    try:
        print(json.dumps(json.loads(line.decode("utf-8")), sort_keys=True, ensure_ascii=True, separators=(",", ":")))
    except Exception:
        print("invalid")
    sys.stdout.flush()
)PY";

TEST(JSONWithPython, WrittenTextsParseToTheValuesThatWentIn) {
  struct Case {
    const char* name;
    std::function<void(TqvnJSON&)> build;
    std::string canonical;  // what Python makes of the written text
  };
  const Case cases[] = {
      {"Scalars", [](TqvnJSON& d) { d.AddPair("s", "x"); d.AddPair("i", 42); d.AddPair("d", 2.5); d.AddPair("b", false); d.AddPair("z"); },
       R"({"b":false,"d":2.5,"i":42,"s":"x","z":null})"},
      {"EscapedControlsAndSlash",
       [](TqvnJSON& d) { d.SetEscapeStrings(true); d.AddPair("s", std::string("a\tb\n\"q\"\\/\x01\x7F", 11)); },
       R"({"s":"a\tb\n\"q\"\\/\u0001\u007f"})"},
      {"EscapedNonASCII",
       [](TqvnJSON& d) { d.SetEscapeStrings(true); d.AddPair("s", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"); },
       R"({"s":"\u00e9\u20ac\ud83d\ude00"})"},
      {"EscapedName", [](TqvnJSON& d) { d.SetEscapeStrings(true); d.AddPair("k\"/", 1); }, R"({"k\"/":1})"},
      {"Nested", [](TqvnJSON& d) { d.AddObject("o", R"({"a":[1,{"b":null}],"c":"d"})"); d.AddArray("l", "[true,[],{}]"); },
       R"({"l":[true,[],{}],"o":{"a":[1,{"b":null}],"c":"d"}})"},
      {"LenientSourceBecomesStrict",
       [](TqvnJSON& d) { d.Read("# c\n{\"a\":TRUE \"b\":[1,2,],\"c\":Null,}"); },
       R"({"a":true,"b":[1,2],"c":null})"},
      {"EmptyNameArray", [](TqvnJSON& d) { d.Read(R"({"":[1,[2]]})"); }, R"({"":[1,[2]]})"},
  };
  std::string input;
  for (const Case& c : cases) {
    TInterfacedPtr<TqvnJSON> doc(new TqvnJSON());
    c.build(*doc);
    input += doc->Text() + "\n";
  }
  TempDir dir;
  std::ofstream(dir.File("canonical.py")) << kCanonical;
  RunResult r = qvn::test::Run({"/usr/bin/python3", dir.File("canonical.py")}, 30000, input);
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  std::vector<std::string> out = SplitString(r.Out, "\n");
  ASSERT_GE(out.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(out[i], cases[i].canonical) << cases[i].name;
}

}  // namespace
