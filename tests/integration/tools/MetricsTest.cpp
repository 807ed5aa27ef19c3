// /metrics of qvn-ws-server and qvn-lb-server, scraped as Prometheus would and read with the
// Prometheus client's own text parser (python3-prometheus-client, tests/.../scrape_metrics.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <iterator>
#include <vector>

#include "support/ListeningTool.h"
#include "support/TestSupport.h"
#include "support/WsRawClient.h"

namespace qvn::test {
namespace {

struct TScrape {
  bool Parsed = false;
  std::string Output;
  std::string ContentType;
  std::set<std::string> Families;
  std::map<std::string, double> Samples;  // "name{label=value,...}" -> value
  double Value(const std::string& aSample) const {
    auto it = Samples.find(aSample);
    return it == Samples.end() ? -1 : it->second;
  }
  // Connections in aState whatever the scheduler (-1 when the state is missing).
  double Connections(const std::string& aState) const {
    double sum = -1;
    for (const auto& [name, value] : Samples)
      if (name.starts_with("qvn_connections{") && name.ends_with(",state=" + aState + "}"))
        sum = std::max(sum, 0.0) + value;
    return sum;
  }
};

TScrape Scrape(int aPort, const std::string& aPath = "/metrics") {
  RunResult r = Run({"/usr/bin/python3", SourcePath("tests/integration/tools/scrape_metrics.py"),
                     "http://127.0.0.1:" + std::to_string(aPort) + aPath},
                    30000);
  TScrape s;
  s.Parsed = r.ExitCode == 0;
  s.Output = r.Out + r.Err;
  std::istringstream lines(r.Out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("content-type ")) {
      s.ContentType = line.substr(13);
    } else if (line.starts_with("family ")) {
      s.Families.insert(line.substr(7, line.find(' ', 7) - 7));
    } else if (const size_t sp = line.rfind(' '); sp != std::string::npos) {
      s.Samples[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
    }
  }
  return s;
}

// Scrapes aPort until aSample is at least aMin (exactly aMin unless aAtLeast) or 10 s have
// passed; aLast keeps the last scrape for the failure message.
bool ScrapeUntil(int aPort, const std::string& aSample, double aMin, TScrape& aLast, bool aAtLeast = false) {
  return WaitUntil(
      [&] {
        aLast = Scrape(aPort);
        const double v = aLast.Value(aSample);
        return aAtLeast ? v >= aMin : v == aMin;
      },
      10000);
}

// The families both server tools expose, as the parser names them (counters without "_total").
const char* const kFamilies[] = {"qvn_connections",         "qvn_handshakes",      "qvn_handshake_failures",
                                 "qvn_messages_received",   "qvn_messages_sent",   "qvn_received_bytes",
                                 "qvn_sent_bytes",          "qvn_drops",           "qvn_relay_links",
                                 "qvn_relay_lag_seconds",   "qvn_event_loop_workers"};

void ExpectFamilies(const TScrape& s) {
  ASSERT_TRUE(s.Parsed) << s.Output;
  EXPECT_TRUE(s.ContentType.starts_with("text/plain; version=0.0.4")) << s.ContentType;
  for (const char* f : kFamilies) EXPECT_TRUE(s.Families.count(f)) << f << "\n" << s.Output;
}

// The port a tool printed as "<what> port <n>", once it did (0 when it did not in time).
int PrintedPort(Process& p, const std::string& aWhat) {
  const std::string marker = aWhat + " port ";
  int port = 0;
  return WaitUntil([&] { return (port = NumberAfter(p.Stdout(), marker)) >= 0; }, 10000) ? port : 0;
}

bool Echoed(WsRawClient& c, uint8_t aOpcode, const std::string& aPayload) {
  if (!c.Send(WsRawClient::Frame(aOpcode, aPayload))) return false;
  WsRawClient::TFrame f;
  return c.ReadFrame(f) && f.Opcode == aOpcode && f.Payload == aPayload;
}

TEST(ToolMetrics, WsServerCountsMessagesBytesAndConnections) {
  ListeningTool server("qvn-ws-server", {"--port", "0", "--bind", "127.0.0.1", "--echo", "--metrics"});
  const TScrape before = Scrape(server.Port());
  ExpectFamilies(before);
  EXPECT_EQ(before.Value("qvn_messages_received_total{type=text}"), 0) << before.Output;
  EXPECT_EQ(before.Connections("open"), 0) << before.Output;

  WsRawClient c(server.Port());
  ASSERT_NE(c.Handshake("/").find(" 101 "), std::string::npos);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Echoed(c, 0x1, "hello " + std::to_string(i)));
  ASSERT_TRUE(Echoed(c, 0x2, std::string("\x00\x01\x02", 3)));

  const TScrape after = Scrape(server.Port());
  ASSERT_TRUE(after.Parsed) << after.Output;
  EXPECT_EQ(after.Value("qvn_messages_received_total{type=text}"), 3) << after.Output;
  EXPECT_EQ(after.Value("qvn_messages_received_total{type=binary}"), 1) << after.Output;
  EXPECT_EQ(after.Value("qvn_messages_sent_total{}"), 4) << after.Output;
  EXPECT_EQ(after.Value("qvn_handshakes_total{}"), 1) << after.Output;
  EXPECT_EQ(after.Connections("open"), 1) << after.Output;
  EXPECT_GT(after.Value("qvn_received_bytes_total{}"), before.Value("qvn_received_bytes_total{}")) << after.Output;
  EXPECT_GT(after.Value("qvn_sent_bytes_total{}"), before.Value("qvn_sent_bytes_total{}")) << after.Output;

  // A message announced past the server's bound (64 MiB) is refused with 1009: a drop of that bound.
  WsRawClient big(server.Port());
  ASSERT_NE(big.Handshake("/").find(" 101 "), std::string::npos);
  std::string head = "\x82\xff";
  for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((100ull << 20) >> shift & 0xff);
  ASSERT_TRUE(big.Send(head + std::string(4, '\0') + "first bytes"));
  EXPECT_EQ(big.ReadUntilClose(), 1009);
  TScrape s;
  EXPECT_TRUE(ScrapeUntil(server.Port(), "qvn_drops_total{bound=max_message_size}", 1, s)) << s.Output;
}

// A separate metrics port: /metrics leaves the main port (which may require authentication),
// and a handshake refused for its credentials is counted by reason.
TEST(ToolMetrics, WsServerMetricsPortAndHandshakeFailures) {
  ListeningTool server("qvn-ws-server", {"--port", "0", "--bind", "127.0.0.1", "--metrics-port", "0",
                                         "--auth-users", "ann=pw-of-ann"});
  const int metricsPort = PrintedPort(server.P(), "metrics");
  ASSERT_GT(metricsPort, 0) << server.P().Stdout();
  EXPECT_FALSE(Scrape(server.Port()).Parsed);  // not served there
  ExpectFamilies(Scrape(metricsPort));

  {
    WsRawClient bad(server.Port());
    // "ann:wrong" in Base64.
    bad.Handshake("/", {"Authorization: Basic YW5uOndyb25n"});
    bad.WaitClosed();
  }
  TScrape s;
  ASSERT_TRUE(ScrapeUntil(metricsPort, "qvn_handshake_failures_total{reason=auth}", 1, s))
      << s.Output;
  EXPECT_EQ(s.Value("qvn_handshakes_total{}"), 0) << s.Output;
}

// Each refused handshake is counted under its reason; every case but "auth" signs in.
TEST(ToolMetrics, WsServerCountsHandshakeFailuresByReason) {
  const std::string signIn = "Authorization: Basic YW5uOnB3LW9mLWFubg==";  // ann:pw-of-ann
  struct TCase {
    const char* Reason;
    std::vector<std::string> Headers;
    bool WithKey;
  };
  const TCase cases[] = {
      {"auth", {"Authorization: Basic YW5uOndyb25n"}, true},  // ann:wrong
      {"origin", {signIn, "Origin: http://elsewhere.example"}, true},
      {"protocol", {signIn, "Sec-WebSocket-Protocol: other"}, true},
      {"bad_request", {signIn}, false},
  };
  ListeningTool server("qvn-ws-server", {"--port", "0", "--bind", "127.0.0.1", "--metrics-port", "0", "--auth-users",
                                         "ann=pw-of-ann", "--protocols", "chat", "--origins", "http://good.example"});
  const int metricsPort = PrintedPort(server.P(), "metrics");
  ASSERT_GT(metricsPort, 0) << server.P().Stdout();
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Reason);
    WsRawClient c(server.Port());
    if (t.WithKey) {
      EXPECT_EQ(c.Handshake("/", t.Headers).find(" 101 "), std::string::npos);
    } else {
      std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Version: 13\r\n";
      for (const std::string& h : t.Headers) request += h + "\r\n";
      c.Send(request + "\r\n");
    }
    c.WaitClosed();
    TScrape s;
    EXPECT_TRUE(ScrapeUntil(metricsPort, "qvn_handshake_failures_total{reason=" + std::string(t.Reason) + "}", 1, s))
        << s.Output;
  }
  {  // a head past the server's bound is a drop, not a failed handshake
    WsRawClient big(server.Port());
    big.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n");
    big.WaitClosed();
    TScrape s;
    EXPECT_TRUE(ScrapeUntil(metricsPort, "qvn_drops_total{bound=request_size}", 1, s)) << s.Output;
  }
  // The refusals above are all there is: none was counted twice or under another reason.
  const TScrape s = Scrape(metricsPort);
  double failures = 0;
  for (const auto& [name, value] : s.Samples)
    if (name.starts_with("qvn_handshake_failures_total{")) failures += value;
  EXPECT_EQ(failures, std::size(cases)) << s.Output;
  EXPECT_EQ(s.Value("qvn_handshakes_total{}"), 0) << s.Output;
}

// A TLS handshake that fails is a failure of its own reason; sockets beyond --max-connections are
// drops of that bound.
TEST(ToolMetrics, WsServerCountsTLSFailuresAndRefusedSockets) {
  const TestPKI& pki = SharedTestPKI();
  ListeningTool server("qvn-ws-server", {"--port", "0", "--bind", "127.0.0.1", "--metrics-port", "0", "--tls", "--cert",
                                         pki.ServerCert, "--key", pki.ServerKey, "--max-connections", "2"});
  const int metricsPort = PrintedPort(server.P(), "metrics");
  ASSERT_GT(metricsPort, 0) << server.P().Stdout();
  {
    WsRawClient notTLS(server.Port());
    // A TLS record header with a version no TLS stack speaks.
    notTLS.Send(std::string("\x16\x09\x09\x00\x05hello", 10));
    notTLS.WaitClosed();
  }
  TScrape s;
  EXPECT_TRUE(ScrapeUntil(metricsPort, "qvn_handshake_failures_total{reason=tls}", 1, s))
      << s.Output << server.P().Stdout();

  // Two sockets held (they wait in the TLS handshake), the third refused at accept: the listener
  // takes them in the order they came.
  WsRawClient first(server.Port()), second(server.Port()), third(server.Port());
  EXPECT_TRUE(third.WaitClosed());
  EXPECT_TRUE(ScrapeUntil(metricsPort, "qvn_drops_total{bound=max_connections}", 1, s, true))
      << s.Output;
}

// A peer that stops reading while broadcasts pile up for it is dropped at the pending-write bound
// (16 MiB). The thread scheduler keeps that bound; the event loop has a write queue of its own.
TEST(ToolMetrics, WsServerCountsAPeerDroppedAtThePendingWriteBound) {
  ListeningTool server("qvn-ws-server", {"--port", "0", "--bind", "127.0.0.1", "--metrics-port", "0", "--broadcast",
                                         "--scheduler", "thread"});
  const int metricsPort = PrintedPort(server.P(), "metrics");
  ASSERT_GT(metricsPort, 0) << server.P().Stdout();
  WsRawClient stalled(server.Port());
  stalled.SetReceiveBuffer(4096);
  ASSERT_NE(stalled.Handshake("/").find(" 101 "), std::string::npos);
  WsRawClient sender(server.Port());
  ASSERT_NE(sender.Handshake("/").find(" 101 "), std::string::npos);
  const std::string frame = WsRawClient::Frame(0x2, std::string(1 << 20, 'x'));
  TScrape s;
  for (int i = 0; i < 64 && s.Value("qvn_drops_total{bound=pending_write}") < 1; ++i) {
    ASSERT_TRUE(sender.Send(frame));
    WsRawClient::TFrame back;  // the sender's own copy, read so that only the other peer lags
    ASSERT_TRUE(sender.ReadFrame(back, 10000));
    if (i >= 16) s = Scrape(metricsPort);
  }
  EXPECT_TRUE(ScrapeUntil(metricsPort, "qvn_drops_total{bound=pending_write}", 1, s)) << s.Output;
  EXPECT_EQ(s.Connections("open"), 1) << s.Output;  // the sender stays
}

// The scheduler label and the event loops' workers, for each scheduler the tool offers.
TEST(ToolMetrics, WsServerNamesItsScheduler) {
  struct TCase {
    const char* Scheduler;
    bool Workers;
  };
  for (const TCase& t : {TCase{"thread", false}, TCase{"pool", false}, TCase{"event", true}}) {
    SCOPED_TRACE(t.Scheduler);
    ListeningTool server("qvn-ws-server", {"--port", "0", "--bind", "127.0.0.1", "--metrics", "--scheduler",
                                           t.Scheduler});
    const TScrape s = Scrape(server.Port());
    ASSERT_TRUE(s.Parsed) << s.Output;
    // The scrape's own socket.
    EXPECT_EQ(s.Value("qvn_connections{scheduler=" + std::string(t.Scheduler) + ",state=http}"), 1) << s.Output;
    if (t.Workers) EXPECT_GE(s.Value("qvn_event_loop_workers{}"), 1) << s.Output;
    else EXPECT_EQ(s.Value("qvn_event_loop_workers{}"), 0) << s.Output;
  }
}

// The relay counts the servers linked to it and times their broadcasts through its backend; the
// server counts its link.
TEST(ToolMetrics, LbServerCountsLinksAndLag) {
  ListeningTool relay("qvn-lb-server", {"--port", "0", "--metrics"});
  ExpectFamilies(Scrape(relay.Port()));
  ListeningTool server("qvn-ws-server", {"--port", "0", "--bind", "127.0.0.1", "--broadcast", "--metrics", "--lb",
                                         "127.0.0.1:" + std::to_string(relay.Port())});
  TScrape s;
  ASSERT_TRUE(WaitUntil(
      [&] {
        s = Scrape(relay.Port());
        return s.Value("qvn_relay_links{}") == 1 && Scrape(server.Port()).Value("qvn_relay_links{}") == 1;
      },
      15000))
      << s.Output;

  WsRawClient c(server.Port());
  ASSERT_NE(c.Handshake("/").find(" 101 "), std::string::npos);
  ASSERT_TRUE(c.Send(WsRawClient::Frame(0x1, "to everyone")));
  WsRawClient::TFrame f;
  ASSERT_TRUE(c.ReadFrame(f, 10000));
  EXPECT_EQ(f.Payload, "to everyone");
  ASSERT_TRUE(ScrapeUntil(relay.Port(), "qvn_relay_lag_seconds_count{}", 1, s, true))
      << s.Output;
  EXPECT_GE(s.Value("qvn_messages_received_total{type=text}"), 1) << s.Output;
}

}  // namespace
}  // namespace qvn::test
