// The opening handshake against a hostile raw client on a real server: header spellings that
// must meet the origin check, heads past the size limits (431 / 414), and the deadline from the
// accept to the end of the head.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "ServerFixture.h"
#include "support/WsRawClient.h"

namespace qvn::test {
namespace {

// The match must be at position 0, so a 101 that appears later in the answer does not count as an
// upgrade.
bool Upgraded(const std::string& head) { return head.find("HTTP/1.1 101") == 0; }

// Builds a complete upgrade request. The extra lines go in exactly as given, with only CRLF added,
// so a test controls their blanks, tabs and case. The last CRLF is the empty line that ends the
// head, and without it the server would keep waiting.
std::string UpgradeHead(const std::vector<std::string>& extra) {
  std::string h = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  for (const std::string& l : extra) h += l + "\r\n";
  return h + "\r\n";
}

TEST(ServerHeaderSpellings, OriginIsCheckedHoweverItIsWritten) {
  EchoServerFixture f;
  // With a single allowed origin, the "evil" cases can only upgrade if their spelling hides the
  // header from the check.
  f.Server.SecurityOptions()->SetOriginsAllowed("http://good.example");
  f.Start();
  struct Case {
    const char* Name;
    const char* Line;
    bool Upgrades;
  } cases[] = {
      {"usual form, evil", "Origin: http://evil.example", false},
      {"no blank, evil", "Origin:http://evil.example", false},
      {"tab, evil", "Origin:\thttp://evil.example", false},
      {"lower case, tab and trailing blanks, evil", "origin:\t http://evil.example  ", false},
      {"blank before the colon, evil", "Origin :http://evil.example", false},
      {"usual form, good", "Origin: http://good.example", true},
      {"no blank, good", "Origin:http://good.example", true},
      {"tab, good", "ORIGIN:\thttp://good.example", true},
  };
  for (const auto& c : cases) {
    // A refused connection gets closed, so the cases share the server but not the client.
    WsRawClient client(f.Port);
    client.Send(UpgradeHead({c.Line}));
    // A refusal may arrive as an error answer or as a bare close. ReadUntil failing and a head
    // without 101 both make this false.
    const bool upgraded = client.ReadUntil("\r\n\r\n", 3000) && Upgraded(client.Buffered());
    EXPECT_EQ(upgraded, c.Upgrades) << c.Name << "\n" << client.Buffered();
    if (!c.Upgrades) EXPECT_TRUE(client.WaitClosed(3000)) << c.Name;
  }
}

TEST(ServerHeadLimits, AHeadPastItsBoundsIsAnswered431AndCostsOnlyItsConnection) {
  using Limits = net::THttpLimits;
  // The name counts toward the line length: "X-Long: " is 8 characters, so 8192 more give 8200,
  // past 8192, while 8000 more give 8008, which fits. "X-Filler: " is 10 characters, so each
  // filler line is 1024 without its CRLF and forty of them make 40 KiB, though no single line
  // breaks the line limit. That separates the two limits from each other.
  struct Case {
    const char* Name;
    std::function<void(Limits&)> Set;  // the limits to use (nothing: the defaults)
    std::vector<std::string> Extra;
    const char* Status;  // the status line's start
  } cases[] = {
      {"100 KB header line", {}, {"X-Long: " + std::string(100000, 'a')}, "HTTP/1.1 431"},
      {"a line just past 8 KiB", {}, {"X-Long: " + std::string(8192, 'a')}, "HTTP/1.1 431"},
      {"a line within 8 KiB", {}, {"X-Long: " + std::string(8000, 'a')}, "HTTP/1.1 101"},
      {"40 KiB head in 1 KiB lines", {}, std::vector<std::string>(40, "X-Filler: " + std::string(1014, 'b')),
       "HTTP/1.1 431"},
      {"a raised line limit lets a 10 KB line through", [](Limits& l) { l.MaxHeaderLine = 16384; },
       {"X-Long: " + std::string(10000, 'a')}, "HTTP/1.1 101"},
      {"a lifted head limit lets a 40 KiB head through", [](Limits& l) { l.MaxHeaderBytes = 0; },
       std::vector<std::string>(40, "X-Filler: " + std::string(1014, 'b')), "HTTP/1.1 101"},
      {"a lifted head limit still holds the line limit", [](Limits& l) { l.MaxHeaderBytes = 0; },
       {"X-Short: a", "X-Long: " + std::string(9000, 'a')}, "HTTP/1.1 431"},
  };
  for (const auto& c : cases) {
    // A server per case keeps changed limits from leaking into the next one.
    EchoServerFixture f;
    // An empty Set tests as false and leaves the defaults. The limits are changed before the
    // start, so the first connection already meets them.
    if (c.Set) c.Set(f.Server.Listener()->Limits);
    f.Start();
    WsRawClient client(f.Port);
    client.Send(UpgradeHead(c.Extra));
    client.ReadUntil("\r\n\r\n", 3000);
    // rfind with position 0 is a prefix test: it returns 0 when the answer begins with the status
    // and npos otherwise.
    EXPECT_EQ(client.Buffered().rfind(c.Status, 0), 0u) << c.Name << ": " << client.Buffered().substr(0, 80);
    // A refusal has to do three things: close the socket, report the error to the application, and
    // leave the server able to upgrade the next client.
    if (std::string(c.Status) != "HTTP/1.1 101") {
      EXPECT_TRUE(client.WaitClosed(3000)) << c.Name;
      EXPECT_TRUE(WaitUntil([&] { return f.HasEvent("error Request head refused (431)"); })) << c.Name;
      WsRawClient ok(f.Port);
      EXPECT_TRUE(Upgraded(ok.Handshake())) << c.Name;
    }
  }
}

TEST(ServerHeadLimits, ALongRequestLineIsAnswered414) {
  EchoServerFixture f;
  f.Start();
  WsRawClient client(f.Port);
  // The request line is 9014 characters long and the head lacks its closing empty line. The answer
  // must therefore come from the line's length alone, without waiting for the rest.
  client.Send("GET /" + std::string(9000, 'p') + " HTTP/1.1\r\nHost: x\r\n");
  client.ReadUntil("\r\n\r\n", 3000);
  EXPECT_EQ(client.Buffered().rfind("HTTP/1.1 414", 0), 0u) << client.Buffered().substr(0, 80);
}

// The deadline runs from the accept, whether the client trickles its head or sends nothing.
TEST(ServerHandshakeDeadline, ASlowOrSilentHandshakeIsCutOnceAtItsDeadline) {
  // With a 300 ms deadline, a byte every 50 ms gets about six bytes out, "GET / ", so the cut
  // falls after the method. At 250 ms only about "GE" is sent, so it falls inside the method.
  struct Case {
    const char* Name;
    int Every;  // ms between the bytes of the head; 0: nothing is sent
  } cases[] = {
      {"trickling client, cut inside its head", 50},
      {"trickling client, cut inside its method", 250},
      {"silent client", 0},
  };
  for (const auto& c : cases) {
    EchoServerFixture f;
    f.Server.Listener()->HeadTimeout = 300;
    f.Start();
    WsRawClient client(f.Port);
    const auto start = std::chrono::steady_clock::now();
    const std::string head = UpgradeHead({});
    bool closed = false;
    // The 8 second bound only stops the test from hanging if the server does not cut the
    // connection.
    for (size_t i = 0; !closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(8); ++i) {
      if (c.Every && i < head.size()) client.Send(head.substr(i, 1));
      // WaitClosed also serves as the pause between bytes. The silent client has no pace of its
      // own and polls every 50 ms.
      closed = client.WaitClosed(c.Every ? c.Every : 50);
    }
    EXPECT_TRUE(closed) << c.Name;
    // Generous: the deadline is 300 ms, a loaded machine may add some.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << c.Name;
    ASSERT_TRUE(WaitUntil([&] { return f.HasEvent("error Opening handshake not complete"); })) << c.Name;
    // The server adds to Events from its own side, so the list is walked under its lock.
    std::lock_guard<std::mutex> g(f.Lock);
    int cuts = 0;
    for (const std::string& e : f.Events) cuts += e.find("Opening handshake not complete") != std::string::npos;
    // Bytes that arrive around the cut must not raise the error a second time.
    EXPECT_EQ(cuts, 1) << c.Name;
  }
}

TEST(ServerHandshakeDeadline, AHandshakeWithinItsDeadlineAndALaterIdleSocketAreKept) {
  EchoServerFixture f;
  f.Server.Listener()->HeadTimeout = 300;
  f.Start();
  WsRawClient client(f.Port);
  ASSERT_TRUE(Upgraded(client.Handshake()));
  // Once upgraded the deadline no longer applies.
  EXPECT_FALSE(client.WaitClosed(800));
  // An open socket is not enough: the echo shows that the connection still works after 800 ms,
  // well past the 300 ms deadline.
  client.Send(WsRawClient::Frame(0x1, "still here"));
  WsRawClient::TFrame frame;
  ASSERT_TRUE(client.ReadFrame(frame));
  EXPECT_EQ(frame.Payload, "still here");
}

TEST(ServerHandshakeDeadline, TheDefaultIsTenSeconds) {
  TqvnWSHTTPServer s;
  // The value is in milliseconds, and it is read from a server that was not started or configured.
  EXPECT_EQ(s.Listener()->HeadTimeout, 10000);
}

}  // namespace
}  // namespace qvn::test
