// Our HTTP server against hand-written bad input: every violation gets its status and a close,
// the server keeps serving other connections.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/net/HttpClient.h"
#include "platform/net/HttpServer.h"
#include "support/HttpFixtures.h"
#include "support/TestSupport.h"

namespace qvn::test {
namespace {

// Gives a keep-alive server small size limits and short timeouts, then feeds it raw requests that
// break one rule each or arrive in awkward pieces. The settings must be in place before Start(),
// and the handler reports method, path and body size while counting in FServed. BadRequests sends
// each table entry on its own connection and expects a status, a close and no handler call, after
// which a normal client must still be served. The remaining tests cover stalled peers, pipelining
// and the interim answer to Expect.
class LimitsServer : public LoopbackHttpServerTest {
 protected:
  void SetUp() override {
    FServer.KeepAlive = true;
    FServer.Limits.MaxStartLine = 1024;
    FServer.Limits.MaxHeaderLine = 1024;
    FServer.Limits.MaxHeaderCount = 20;
    FServer.Limits.MaxHeaderBytes = 8192;
    FServer.Limits.MaxBody = 4096;
    // Both timeouts are far below the 5000 the tests allow for reading, so a 408 arrives before
    // the reader gives up.
    FServer.HeadTimeout = 600;
    FServer.BodyTimeout = 600;
    FServer.OnCommandGet = [this](net::TContext*, net::THTTPRequestInfo& rq, net::THTTPResponseInfo& rs) {
      ++FServed;
      rs.ContentType = "text/plain";
      rs.ContentText = rq.Command + " " + rq.Document + " " +
                       IntToStr(rq.PostStream() ? rq.PostStream()->Size() : 0);
    };
    Start();
  }
};

struct BadCase {
  const char* Name;
  std::string Request;
  std::string Status;
};

class BadRequests : public LimitsServer, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadRequests, AnsweredAndClosed) {
  RawClient c(FPort);
  ASSERT_TRUE(c.Connected());
  c.Send(GetParam().Request);
  std::string answer = c.ReadAll(5000);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + GetParam().Status)) << answer;
  // KeepAlive is on and no request in the table asks for a close, so this header comes from the
  // refusal itself.
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_EQ(FServed, 0);
  // The server is still fine for everybody else.
  net::THTTPClient http;
  EXPECT_EQ(http.Get(Url("/ok")), "GET /ok 0");
}

// Numbered names keep the lines distinct. The caller adds the closing empty line.
std::string Headers(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "X-H" + std::to_string(i) + ": v\r\n";
  return s;
}

// Each entry trips one rule. HeaderFlood's 200 lines come to about 2 KB, under MaxHeaderBytes, so
// the count of 20 stops it. ChunkedTooLarge only announces a chunk of hex 2000, or 8192 bytes, and
// is refused against MaxBody 4096 without any data. SlowHead lacks the final empty line, so the
// server waits until HeadTimeout.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadRequests,
    ::testing::Values(
        BadCase{"Garbage", "HELLO\r\n\r\n", "400"},
        BadCase{"NoHost", "GET / HTTP/1.1\r\n\r\n", "400"},
        BadCase{"LongRequestLine", "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "414"},
        BadCase{"LongHeaderLine", "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(5000, 'a') + "\r\n\r\n", "431"},
        BadCase{"HeaderFlood", "GET / HTTP/1.1\r\nHost: x\r\n" + Headers(200) + "\r\n", "431"},
        BadCase{"BodyTooLarge", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", "413"},
        BadCase{"ChunkedTooLarge", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2000\r\n", "413"},
        BadCase{"Smuggling", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", "400"},
        BadCase{"BadChunk", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "400"},
        BadCase{"UnknownCoding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "501"},
        BadCase{"Http2Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "505"},
        BadCase{"SlowHead", "GET / HTTP/1.1\r\nHost: x\r\n", "408"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(LimitsServer, SlowBodyAndAbruptCloseLeaveOthersServed) {
  RawClient slow(FPort), abrupt(FPort);
  ASSERT_TRUE(slow.Connected() && abrupt.Connected());
  // Only 10 of the 100 announced bytes are sent, so this request stays open until BodyTimeout; the
  // second peer stalls after 5.
  slow.Send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
  abrupt.Send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n01234");
  { RawClient gone(FPort); gone.Send("GET /c HTTP/1.1\r\nHo"); }
  net::THTTPClient http;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(http.Get(Url("/ok")), "GET /ok 0");
  EXPECT_TRUE(slow.ReadAll(5000).starts_with("HTTP/1.1 408 "));
  // Just the three /ok requests reached the handler; neither the half-sent bodies nor the cut-off
  // head did.
  EXPECT_EQ(FServed, 3);
}

TEST_F(LimitsServer, KeepAliveServesPipelinedRequestsInOrder) {
  RawClient c(FPort);
  // The third request follows "abc" directly, so the server must consume exactly 3 body bytes or
  // it would misread the next request line. The last request asks for a close, which lets ReadAll
  // finish.
  c.Send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\nPOST /2 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET /3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string all = c.ReadAll(5000);
  size_t a = all.find("GET /1 0"), b = all.find("POST /2 3"), d = all.find("GET /3 0");
  EXPECT_TRUE(a != std::string::npos && b != std::string::npos && d != std::string::npos && a < b && b < d) << all;
}

TEST_F(LimitsServer, ExpectContinueGetsInterimAnswer) {
  RawClient c(FPort);
  c.Send("POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  // The body is held back until the interim answer is here; a server that waited for the body
  // first would leave both sides waiting.
  EXPECT_NE(c.ReadUntil("\r\n\r\n").find("100 Continue"), std::string::npos);
  c.Send("abcd");
  EXPECT_NE(c.ReadUntil("POST /e 4").find("POST /e 4"), std::string::npos);
}

}  // namespace
}  // namespace qvn::test
