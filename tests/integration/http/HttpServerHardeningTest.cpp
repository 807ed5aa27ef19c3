// Our HTTP server against hostile peers: one that pipelines requests and never reads the
// answers, one that trickles a body for ever, and requests with bad Host lines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/net/HttpClient.h"
#include "platform/net/HttpServer.h"
#include "support/HttpFixtures.h"
#include "support/TestSupport.h"

namespace qvn::test {
namespace {

// Sets short write and body deadlines on a keep-alive server and checks that peers which stall it,
// or send a malformed Host, are cut off. SetUp fills in the settings and the handler before
// Start(), and the tests then talk to FPort through RawClient, which sends bytes exactly as
// written. The handler increments FServed, so a count of zero proves that a request was refused
// before it was served. HostLines reuses the same setup for a table of request heads and expected
// statuses.
class HardenedServer : public LoopbackHttpServerTest {
 protected:
  void SetUp() override {
    FServer.KeepAlive = true;
    FServer.WriteTimeout = 300;
    FServer.BodyTimeout = 2000;
    // This total is shorter than BodyTimeout, so a peer that keeps sending single bytes meets the
    // total first.
    FServer.BodyTotalTimeout = 600;
    FServer.OnCommandGet = [this](net::TContext*, net::THTTPRequestInfo& rq, net::THTTPResponseInfo& rs) {
      ++FServed;
      rs.ContentType = "text/plain";
      rs.ContentText = rq.Document == "/big" ? std::string(1 << 20, 'b') : "host=" + rq.Host;
    };
    Start();
  }
};

TEST_F(HardenedServer, APipeliningPeerThatNeverReadsIsDropped) {
  RawClient greedy(FPort);
  std::string requests;
  // Each request is 30 bytes, so 1920 bytes ask for 64 MiB of answers, far more than socket
  // buffers usually take in.
  for (int i = 0; i < 64; ++i) requests += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  // The wait below also asks for FServed > 0, because the context count is zero before the server
  // has accepted this peer too.
  ASSERT_TRUE(greedy.Send(requests));
  // The answers pile up unread until a write makes no progress for WriteTimeout.
  EXPECT_TRUE(WaitUntil([&] { return FServed > 0 && FServer.Contexts().Count() == 0; }, 10000))
      << "live connections: " << FServer.Contexts().Count();
  net::THTTPClient http;
  EXPECT_EQ(http.Get(Url("/ok")), "host=127.0.0.1:" + IntToStr(FPort));
}

TEST_F(HardenedServer, ABodyThatTricklesPastTheWholeRequestDeadlineGets408) {
  RawClient slow(FPort);
  ASSERT_TRUE(slow.Send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
  // Every byte comes well inside BodyTimeout; only the whole-body deadline can end this.
  auto start = std::chrono::steady_clock::now();
  // The loop normally ends when Send fails on the closed connection. At one byte per 50 ms the
  // announced 100000 bytes would take well over an hour, so the body cannot complete; 5 seconds is
  // the fallback.
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(5) && slow.Send("x"))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(slow.ReadAll(2000).starts_with("HTTP/1.1 408 "));
  // The limit lies below the loop's 5 seconds, so a server that never cut the peer off fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(FServed, 0);
}

struct HostCase {
  const char* Name;
  std::string Head;  // request line and header lines, without the final empty line
  std::string Status;
};

// HardenedServer already brings in the gtest Test base, so the parameter comes through
// WithParamInterface; TestWithParam would add a second Test base.
class HostLines : public HardenedServer, public ::testing::WithParamInterface<HostCase> {};

TEST_P(HostLines, AreCheckedBeforeTheRequestIsServed) {
  RawClient c(FPort);
  // Asking for a close lets ReadAll end soon in the accepted cases too, where keep-alive would
  // hold the connection open.
  ASSERT_TRUE(c.Send(GetParam().Head + "Connection: close\r\n\r\n"));
  std::string answer = c.ReadAll(5000);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + GetParam().Status)) << answer;
  EXPECT_EQ(FServed, GetParam().Status == "200" ? 1 : 0);
}

// The names become parts of gtest test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostLines,
    ::testing::Values(HostCase{"Name", "GET / HTTP/1.1\r\nHost: example.org\r\n", "200"},
                      HostCase{"NameAndPort", "GET / HTTP/1.1\r\nHost: example.org:8080\r\n", "200"},
                      HostCase{"IPv4", "GET / HTTP/1.1\r\nHost: 127.0.0.1:80\r\n", "200"},
                      HostCase{"IPv6", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n", "200"},
                      HostCase{"EmptyInHttp10", "GET / HTTP/1.0\r\nHost:\r\n", "200"},
                      HostCase{"NoneInHttp10", "GET / HTTP/1.0\r\n", "200"},
                      HostCase{"TwoLines", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n", "400"},
                      HostCase{"TwoLinesSameValue", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n", "400"},
                      HostCase{"TwoLinesInHttp10", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n", "400"},
                      HostCase{"Blank", "GET / HTTP/1.1\r\nHost: a b\r\n", "400"},
                      HostCase{"Slash", "GET / HTTP/1.1\r\nHost: a/b\r\n", "400"},
                      HostCase{"At", "GET / HTTP/1.1\r\nHost: user@a\r\n", "400"},
                      HostCase{"EmptyInHttp11", "GET / HTTP/1.1\r\nHost:\r\n", "400"},
                      HostCase{"PortNotDigits", "GET / HTTP/1.1\r\nHost: a:8x\r\n", "400"},
                      HostCase{"UnclosedBracket", "GET / HTTP/1.1\r\nHost: [::1\r\n", "400"},
                      HostCase{"BadPercent", "GET / HTTP/1.1\r\nHost: a%zz\r\n", "400"}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace qvn::test
