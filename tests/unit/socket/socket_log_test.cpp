// The traffic-log writers: the line format and several writers sharing one file.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "socket/qvnTCP_Classes.h"
#include "support/TestSupport.h"

using namespace qvn;

namespace {

// Runs log writers against a file in a temporary directory, then reads the file back, splits it at
// CR LF and matches every line against one pattern. The writers live in an inner block, so they
// are destroyed before the file is read. One test compares single calls with their lines in order;
// the other lets two writers with several threads share a file and uses numbered payloads to show
// that no line is torn, lost or out of order within its thread. Reading is binary so that CR LF
// arrives unchanged.
std::string ReadFile(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Splits at CR LF; every line must end with it.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Text ending in CR LF yields no empty last entry: for "a\r\n" the start moves to 3, which is
  // the size, and the loop ends with one line. An unterminated tail is reported and left out.
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated line: " << text.substr(start);
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// Group 1 is the direction, 2 the time and 3 the payload. The dot does not match CR or LF, so a
// stray line break inside a payload fails the match.
const std::regex kLine(R"(^(Sent|Recv) (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d): (.*)$)");

TEST(SocketLogFile, LineFormat) {
  test::TempDir dir;
  const std::string file = dir.File("traffic.log");
  struct Case {
    const char* name;
    std::function<void(TqvnIdLogFileClient&)> write;
    const char* marker;
    const char* data;
  };
  const Case cases[] = {
      {"sent string", [](TqvnIdLogFileClient& l) { l.LogSendString("GET / HTTP/1.1"); }, "Sent", "GET / HTTP/1.1"},
      {"received string", [](TqvnIdLogFileClient& l) { l.LogRecvString("HTTP/1.1 200 OK"); }, "Recv", "HTTP/1.1 200 OK"},
      {"decoded sent", [](TqvnIdLogFileClient& l) { l.LogSendDecodedString("[text] hello"); }, "Sent", "[text] hello"},
      {"decoded received", [](TqvnIdLogFileClient& l) { l.LogRecvDecodedString("[binary] \xC3\xA9t\xC3\xA9"); },
       "Recv", "[binary] \xC3\xA9t\xC3\xA9"},
  };
  {
    TqvnIdLogFileClient log;
    log.FileName = file;
    log.ReplaceCRLF = false;
    log.SetActive(true);
    for (const auto& c : cases) c.write(log);
    log.SetActive(false);
    log.LogSendDecodedString("not written while inactive");
  }
  auto lines = Lines(ReadFile(file));
  // Must stop the test on a mismatch, since the loop uses the line number as an index into cases.
  // A line written after deactivation would make the count five instead of four.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kLine)) << lines[i];
    EXPECT_EQ(m[1].str(), cases[i].marker);
    EXPECT_EQ(m[3].str(), cases[i].data);
  }
}

TEST(SocketLogFile, TwoWritersOnOneFileNeverInterleave) {
  test::TempDir dir;
  const std::string file = dir.File("shared.log");
  constexpr int kThreadsPerWriter = 3, kLinesPerThread = 300;
  {
    TqvnIdLogFileClient a, b;
    for (auto* l : {&a, &b}) {
      l->FileName = file;
      l->SetActive(true);
    }
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w)
      for (int t = 0; t < kThreadsPerWriter; ++t)
        threads.emplace_back([&, w, t] {
          // Each thread has its own fill letter: writer 1, thread 2 gives 'a' + 1 * 3 + 2, which
          // is 'f'.
          TqvnIdLogFileClient& log = w == 0 ? a : b;
          // Long payloads so that a torn write would show.
          const std::string body(700, static_cast<char>('a' + w * kThreadsPerWriter + t));
          for (int i = 0; i < kLinesPerThread; ++i) {
            const std::string text = Format("w%d t%d #%d ", w, t, i) + body;
            if (i % 2) log.LogSendDecodedString(text);
            else log.LogRecvString(text);
          }
        });
    // The threads use both writers by reference, so they must end before this block destroys them.
    for (auto& th : threads) th.join();
  }
  auto lines = Lines(ReadFile(file));
  ASSERT_EQ(lines.size(), size_t(2 * kThreadsPerWriter * kLinesPerThread));
  std::map<std::string, int> next;  // per writer thread: the next number expected
  // One letter plus 699 repeats of it makes the 700 written, so a foreign letter in the run fails
  // the match.
  const std::regex payload(R"(^w(\d) t(\d) #(\d+) ([a-z])\4{699}$)");
  for (const auto& line : lines) {
    std::smatch m, p;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line.substr(0, 80);
    const std::string data = m[3].str();
    ASSERT_TRUE(std::regex_match(data, p, payload)) << data.substr(0, 80);
    const std::string key = p[1].str() + p[2].str();
    // A new key starts at 0. Together with the total of 1800 lines, this proves that no number is
    // missing or doubled.
    EXPECT_EQ(std::stoi(p[3].str()), next[key]++) << key;  // each thread's lines in its order
    EXPECT_EQ(m[1].str(), std::stoi(p[3].str()) % 2 ? "Sent" : "Recv");
  }
}

}  // namespace
