/*
 * Attaches interceptors to one end of a connected loopback pair and checks what they log, delay or
 * change. Data written or read at that end passes through the interceptor, while the other end
 * acts as a plain peer. The log tests afterwards read the file back and match it against the line
 * format, so they deactivate or destroy the loggers before reading.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "NetTestPair.h"
#include "platform/net/Intercept.h"
#include "support/TestSupport.h"

using namespace qvn;
using namespace qvn::net;
using qvn::net::test::HandlerPair;

namespace {

// Splits at CRLF only, so a lone CR or LF stays inside its line. After the loop start lies just
// past the last CRLF: for "a\r\nb\r\n" it goes 0, 3, 6 and equals the size. An empty file passes
// too and gives no lines.
std::vector<std::string> FileLines(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i; (i = all.find("\r\n", start)) != std::string::npos; start = i + 2) lines.push_back(all.substr(start, i - start));
  EXPECT_EQ(start, all.size()) << "the file ends inside a line";
  return lines;
}

TEST(LogFile, LinesCarryMarkerTimeAndData) {
  struct Case {
    const char* Name;
    bool Replace;
    // The first case holds all three kinds of line break and shows that a CRLF becomes a single
    // <EOL>, not <CR> followed by <LF>.
    std::string Data, Logged;
  } cases[] = {{"Replaced", true, "a\r\nb\rc\nd", "a<EOL>b<CR>c<LF>d"}, {"Raw", false, "ab\r\ncd", "ab\r\ncd"}};
  for (const Case& c : cases) {
    qvn::test::TempDir dir;
    HandlerPair p;
    TLogFile log;
    log.FileName = dir.File("traffic.log");
    log.ReplaceCRLF = c.Replace;
    log.SetActive(true);
    p.Client->SetIntercept(&log);
    p.Client->Write(c.Data);
    p.Server->Write("pong");
    TBytes got;
    // The Recv line stands for data taken in at the client's end, so the client has to read the
    // pong before the log is closed.
    p.Client->ReadBytes(got, 4);
    TBytes echo;
    p.Server->ReadBytes(echo, static_cast<int>(c.Data.size()));
    log.SetActive(false);
    std::ifstream in(log.FileName, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    // The group uses [^]* because a dot does not match line breaks in this regex grammar, and the
    // raw case has a CRLF inside its data.
    std::regex line("Sent \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d: ([^]*)\r\nRecv \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d: pong\r\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(all, m, line)) << c.Name << ": " << all;
    EXPECT_EQ(m[1].str(), c.Logged) << c.Name;
  }
}

TEST(LogFile, TwoWritersOnOneFileNeverInterleave) {
  qvn::test::TempDir dir;
  std::string file = dir.File("shared.log");
  TLogFile a, b;
  a.FileName = b.FileName = file;
  a.SetActive(true);
  b.SetActive(true);
  auto writer = [](TLogFile& log, char mark) {
    std::string block(3000, mark);  // larger than a pipe-atomic write
    for (int i = 0; i < 200; ++i) log.LogSentData(block);
  };
  std::thread t1(writer, std::ref(a), 'a'), t2(writer, std::ref(b), 'b');
  t1.join();
  t2.join();
  a.SetActive(false);
  b.SetActive(false);
  std::vector<std::string> lines = FileLines(file);
  // Two writers with 200 blocks each give 400 lines, so none is lost or split. The pattern then
  // wants 3000 equal letters, which a line mixed from both writers cannot satisfy.
  ASSERT_EQ(lines.size(), 400u);
  std::regex whole("Sent [0-9: -]{19}: (a{3000}|b{3000})");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, whole)) << l.substr(0, 80);
}

TEST(LogFile, ServerLogFileGivesEachConnectionAWriterOfTheSharedFile) {
  qvn::test::TempDir dir;
  TServerLogFile server;
  server.FileName = dir.File("server.log");
  HandlerPair p1, p2;
  auto i1 = server.Accept(*p1.Server), i2 = server.Accept(*p2.Server);
  p1.Server->SetIntercept(i1.get());
  p2.Server->SetIntercept(i2.get());
  p1.Client->Write("one");
  p2.Client->Write("two");
  TBytes b;
  p1.Server->ReadBytes(b, 3);
  p2.Server->ReadBytes(b, 3);
  i1.reset();
  i2.reset();
  std::vector<std::string> lines = FileLines(server.FileName);
  ASSERT_EQ(lines.size(), 2u);
  // Only the presence of the text is checked, at the end of either line, so the test does not
  // depend on which connection is logged first.
  EXPECT_TRUE(EndsText(": one", lines[0]) || EndsText(": one", lines[1]));
}

TEST(LogFile, UnwritableFileRaisesOnActivation) {
  TLogFile log;
  log.FileName = "/nonexistent-dir/x.log";
  // Activation is what opens the file. When that fails, the log must stay inactive.
  EXPECT_THROW(log.SetActive(true), EFCreateError);
  EXPECT_FALSE(log.Active());
}

TEST(Throttle, LimitsTheSendRate) {
  HandlerPair p;
  TInterceptThrottler throttle;
  throttle.SetSendBitsPerSec(64000);  // 8000 bytes per second
  p.Client->SetIntercept(&throttle);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) p.Client->Write(std::string(1000, 'x'));
  // 4000 bytes at 8000 bytes per second take 500 ms; the bound is 450 ms to leave room for timer
  // slack. Nothing reads until later, since this little data fits into the socket buffers.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
  TBytes got;
  p.Server->ReadBytes(got, 4000);
}

TEST(Intercept, ChainSeesBytesInLayerOrder) {
  HandlerPair p;
  TConnectionIntercept outer, inner;
  std::string order;
  outer.OnSend = [&](TConnectionIntercept*, TBytes& b) { order += "outer-send;"; b.push_back('!'); };
  inner.OnSend = [&](TConnectionIntercept*, TBytes&) { order += "inner-send;"; };
  outer.OnReceive = [&](TConnectionIntercept*, TBytes&) { order += "outer-recv;"; };
  inner.OnReceive = [&](TConnectionIntercept*, TBytes& b) { order += "inner-recv;"; b.push_back('?'); };
  // The handler knows only outer, and inner hangs behind it. Sent data therefore meets outer first
  // and received data meets inner first. Both callbacks may change the length: the server reads
  // three bytes for "hi", and the client reads three although the peer sent two.
  outer.SetIntercept(&inner);
  p.Client->SetIntercept(&outer);
  p.Client->Write("hi");
  EXPECT_EQ(p.Server->ReadString(3), "hi!");
  p.Server->Write("ok");
  EXPECT_EQ(p.Client->ReadString(3), "ok?");
  EXPECT_EQ(order, "outer-send;inner-send;inner-recv;outer-recv;");
}

}  // namespace
