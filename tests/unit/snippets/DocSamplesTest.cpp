// The code samples of README.md and docs/*.md are the files under examples/snippets/ (which the
// build compiles and tests/interop/snippets runs): each ```cpp or ```cmake block follows a line
// "<!-- snippet: NAME -->" and holds exactly that file, so a document cannot show code that rots.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "platform/rtl/Streams.h"
#include "support/TestSupport.h"

namespace qvn::test {
namespace {

namespace fs = std::filesystem;

struct TSample {
  std::string Document;
  int Line;
  std::string Snippet;  // empty: no marker before the block
  std::string Code;
};

// Every fenced block of C++ or CMake in a Markdown text, with the snippet marker before it.
std::vector<TSample> Samples(const std::string& document, const std::string& text) {
  static const std::regex marker(R"(^<!-- snippet: (\S+) -->$)");
  std::vector<TSample> out;
  std::vector<std::string> lines;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::string lastMarker;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (std::regex_match(lines[i], m, marker)) {
      lastMarker = m[1];
      continue;
    }
    if (!lines[i].starts_with("```")) {
      if (!lines[i].empty()) lastMarker.clear();
      continue;
    }
    std::string lang = lines[i].substr(3);
    size_t close = i + 1;
    std::string code;
    while (close < lines.size() && !lines[close].starts_with("```")) code += lines[close++] + "\n";
    if (lang == "cpp" || lang == "c++" || lang == "cmake")
      out.push_back({document, static_cast<int>(i + 1), lastMarker, code});
    lastMarker.clear();
    i = close;
  }
  return out;
}

std::vector<std::string> Documents() {
  std::vector<std::string> docs = {SourcePath("README.md")};
  for (const auto& e : fs::recursive_directory_iterator(SourcePath("docs")))
    if (e.path().extension() == ".md") docs.push_back(e.path().string());
  return docs;
}

TEST(DocSamples, EveryCodeBlockIsASnippetFile) {
  int blocks = 0;
  for (const std::string& doc : Documents()) {
    for (const TSample& s : Samples(doc, ReadFileToString(doc))) {
      SCOPED_TRACE(s.Document + ":" + std::to_string(s.Line));
      ++blocks;
      ASSERT_FALSE(s.Snippet.empty()) << "a code block without a \"<!-- snippet: NAME -->\" line before it";
      std::string file = SourcePath("examples/snippets/" + s.Snippet);
      ASSERT_TRUE(fs::exists(file)) << file;
      EXPECT_EQ(s.Code, ReadFileToString(file)) << "the document and " << file << " differ";
    }
  }
  EXPECT_GT(blocks, 0) << "no code block found: is the marker or fence syntax still the one read here?";
}

// The reader itself: markers, unmarked blocks, other languages and a marker that a paragraph breaks.
TEST(DocSamples, ReaderFindsMarkersAndBlocks) {
  const std::string text =
      "<!-- snippet: a.cpp -->\n```cpp\nint a;\n```\n"
      "```sh\nmake\n```\n"
      "```cmake\nproject(x)\n```\n"
      "<!-- snippet: b.cpp -->\nA paragraph.\n```cpp\nint b;\n```\n";
  std::vector<TSample> s = Samples("t.md", text);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].Snippet, "a.cpp");
  EXPECT_EQ(s[0].Code, "int a;\n");
  EXPECT_EQ(s[1].Snippet, "");
  EXPECT_EQ(s[1].Code, "project(x)\n");
  EXPECT_EQ(s[2].Snippet, "");
}

}  // namespace
}  // namespace qvn::test
