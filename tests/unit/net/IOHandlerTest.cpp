/*
 * Checks the socket handler over connected pairs, where one side writes and the other shows what
 * arrived: lines, counted bytes, integers and streams, along with timeouts, limits and closing.
 * What has been received but not yet asked for waits in the reader's input buffer, and many tests
 * depend on what is left there. Data written before a close is still delivered before the close is
 * reported. Where one side could block the other, a second thread or a timeout keeps the test
 * moving.
 */
#include <gtest/gtest.h>

#include <thread>

#include "NetTestPair.h"
#include "platform/net/NetExceptions.h"
#include "support/TestSupport.h"

using namespace qvn;
using namespace qvn::net;
using qvn::net::test::HandlerPair;

namespace {

struct LineCase {
  const char* Name;
  std::string Sent;
  std::string Terminator;
  std::vector<std::string> Lines;
};
// Test names, not bytes, in the test list.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.Name; }


class ReadLnTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ReadLnTest, SplitsLinesAsSent) {
  const LineCase& c = GetParam();
  HandlerPair p;
  // Sent in small pieces so that lines and terminators straddle reads.
  for (size_t i = 0; i < c.Sent.size(); i += 3) {
    // Without this the system may join the small writes. In the CRLF case the pieces are "one",
    // "\r\nt", "wo\r" and "\n\r\n", so one terminator is split between two writes.
    p.Client->UseNagle = false;
    p.Client->ApplyNagle();
    p.Client->Write(c.Sent.substr(i, 3));
  }
  for (const std::string& want : c.Lines) EXPECT_EQ(p.Server->ReadLn(c.Terminator), want);
  EXPECT_FALSE(p.Server->ReadLnTimedOut());
}

INSTANTIATE_TEST_SUITE_P(Lines, ReadLnTest,
                         ::testing::Values(LineCase{"LF", "one\ntwo\n", "\n", {"one", "two"}},
                                           LineCase{"CRLF", "one\r\ntwo\r\n\r\n", "\n", {"one", "two", ""}},
                                           LineCase{"LoneCRKept", "a\rb\n", "\n", {"a\rb"}},
                                           LineCase{"CustomTerminator", "a||b||", "||", {"a", "b"}},
                                           LineCase{"CRLFTerminatorKeepsLF", "x\ny\r\n", "\r\n", {"x\ny"}}),
                         [](const auto& i) { return std::string(i.param.Name); });

TEST(IOHandler, ReadLnTimesOutWithoutLosingThePartialLine) {
  HandlerPair p;
  p.Client->Write("partial");
  // A timeout returns an empty string, just as an empty line does; ReadLnTimedOut tells them
  // apart. The partial text stays buffered and is completed by the next write.
  EXPECT_EQ(p.Server->ReadLn("\n", 200), "");
  EXPECT_TRUE(p.Server->ReadLnTimedOut());
  p.Client->Write(" line\n");
  EXPECT_EQ(p.Server->ReadLn(), "partial line");
}

TEST(IOHandler, LineLongerThanTheLimitRaisesAndMemoryStaysBounded) {
  HandlerPair p;
  p.Server->MaxLineLength = 1000;
  // The flood needs its own thread: once the reader stops, the socket buffers fill and Write can
  // block. Closing the other side then ends it with an error, which is expected here.
  std::thread flood([&] {
    std::string junk(64 * 1024, 'x');
    try {
      for (int i = 0; i < 64; ++i) p.Client->Write(junk);  // 4 MiB without a line end
    } catch (const ENetError&) {
    }
  });
  try {
    p.Server->ReadLn();
    FAIL() << "no error";
  } catch (const EMaxLineLengthExceeded& e) {
    EXPECT_EQ(e.Message(), "Max line length exceeded.");
  }
  // The limit is 1000, plus room for two reads of 64 KiB: 132,072 bytes at most, against the 4 MiB
  // offered.
  EXPECT_LT(p.Server->InputBuffer().Size(), 1000u + 2 * 65536u);
  // Must come before the join, since a writer blocked on a full socket would otherwise never
  // finish.
  p.Server->Close();
  flood.join();
}

TEST(IOHandler, CaptureReadsUpToTheEmptyLine) {
  HandlerPair p;
  p.Client->Write("Host: a\r\nAccept: */*\r\n\r\nBODY");
  TStringList lines;
  // Two header lines are counted. The empty line that ends them is consumed but not stored, and
  // the body stays in the buffer for the next read.
  EXPECT_EQ(p.Server->Capture(lines), 2);
  EXPECT_EQ(lines.Text(), "Host: a\r\nAccept: */*\r\n");
  EXPECT_EQ(p.Server->InputBuffer().Peek(), "BODY");
}

TEST(IOHandler, ReadBytesWaitsForTheWholeCountAndTimesOut) {
  HandlerPair p;
  std::thread writer([&] {
    // Sent one byte at a time, so the read cannot rely on getting all six at once.
    for (char c : std::string("abcdef")) p.Client->Write(&c, 1);
  });
  TBytes got;
  p.Server->ReadBytes(got, 6, false);
  writer.join();
  EXPECT_EQ(std::string(got.begin(), got.end()), "abcdef");
  // Nothing more will be sent, so this read can only end by its timeout.
  p.Server->ReadTimeout = 150;
  EXPECT_THROW(p.Server->ReadBytes(got, 1), EReadTimeout);
}

TEST(IOHandler, PeerCloseIsGracefulOnceTheBufferIsEmpty) {
  HandlerPair p;
  p.Client->Write("last\n");
  p.Client->Close();
  // The line sent before the close must still arrive; only the read after it, with the buffer
  // empty, reports the close.
  EXPECT_EQ(p.Server->ReadLn(), "last");
  EXPECT_THROW(p.Server->ReadLn(), EConnClosedGracefully);
  EXPECT_TRUE(p.Server->ClosedGracefully());
  EXPECT_FALSE(p.Server->Connected());
  EXPECT_THROW(p.Server->CheckForDisconnect(), EConnClosedGracefully);
  // With false the closed state is left for the caller to ask about, and nothing is raised.
  EXPECT_NO_THROW(p.Server->CheckForDisconnect(false));
}

TEST(IOHandler, CheckForDataOnSourceWaitsAtMostTheGivenTime) {
  HandlerPair p;
  EXPECT_EQ(p.Server->CheckForDataOnSource(50), 0);
  p.Client->Write("xyz");
  // An earlier poll may already have moved the bytes into the buffer, so either a positive count
  // or a filled buffer ends the wait.
  ASSERT_TRUE(qvn::test::WaitUntil([&] { return p.Server->CheckForDataOnSource(10) > 0 || !p.Server->InputBufferIsEmpty(); }));
  EXPECT_EQ(p.Server->InputBuffer().Extract(), "xyz");
}

TEST(IOHandler, WriteBufferSendsOneBlockOnFlushAndDropsOnClear) {
  HandlerPair p;
  p.Client->WriteBufferOpen(0);
  p.Client->Write("frame-");
  p.Client->Write("part");
  // Both writes are still held on the client side. Closing the write buffer sends them together,
  // as the ten bytes read below.
  EXPECT_EQ(p.Server->CheckForDataOnSource(100), 0);  // nothing left yet
  p.Client->WriteBufferClose();
  TBytes got;
  p.Server->ReadBytes(got, 10);
  EXPECT_EQ(std::string(got.begin(), got.end()), "frame-part");

  p.Client->WriteBufferOpen();
  p.Client->Write("dropped");
  // Clearing drops the held bytes and also ends buffering, so the next write goes out directly.
  p.Client->WriteBufferClear();
  EXPECT_FALSE(p.Client->WriteBufferingActive());
  p.Client->Write("kept\n");
  EXPECT_EQ(p.Server->ReadLn(), "kept");
}

TEST(IOHandler, WriteAfterCloseRaisesClosedSocket) {
  HandlerPair p;
  p.Client->Close();
  try {
    p.Client->Write("x");
    FAIL();
  } catch (const EClosedSocket& e) {
    EXPECT_EQ(e.Message(), "Disconnected.");
  }
}

TEST(IOHandler, SendTimeoutEndsAWriteThePeerDoesNotRead) {
  HandlerPair p;  // the server side never reads
  p.Client->Binding().SetSendTimeout(200);
  // One MiB per write, up to 256 in all, far more than the socket buffers hold. A write must
  // therefore block at some point and run into the 200 ms limit.
  std::string block(1 << 20, 'w');
  auto start = std::chrono::steady_clock::now();
  try {
    for (int i = 0; i < 256; ++i) p.Client->Write(block);
    FAIL() << "256 MiB went into a peer that reads nothing";
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.LastError, ETIMEDOUT);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(IOHandler, NetworkOrderIntegersAndStreams) {
  HandlerPair p;
  p.Client->WriteUInt16(0x1234);
  p.Client->WriteUInt32(0xA1B2C3D4);
  TStringStream src("stream body");
  p.Client->WriteStream(src);
  // The values carry no marks on the wire, so they must be read in the order and sizes in which
  // they were written; the stream needs its length of 11 for the same reason.
  EXPECT_EQ(p.Server->ReadUInt16(), 0x1234);
  EXPECT_EQ(p.Server->ReadUInt32(), 0xA1B2C3D4u);
  TStringStream dst;
  p.Server->ReadStream(dst, 11);
  EXPECT_EQ(dst.DataString(), "stream body");
}

TEST(IOHandler, IPv6Loopback) {
  // Needs a machine with the IPv6 loopback enabled.
  HandlerPair p(Id_IPv6);
  p.Client->WriteLn("over v6");
  EXPECT_EQ(p.Server->ReadLn(), "over v6");
  EXPECT_EQ(p.Server->Binding().PeerIP(), "::1");
  EXPECT_EQ(p.Client->Binding().PeerAddress().IPVersion, Id_IPv6);
}

}  // namespace
