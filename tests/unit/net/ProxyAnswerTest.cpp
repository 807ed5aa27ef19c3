/*
 * Checks the exception class and text that come out of opening a connection through a proxy that
 * refuses, talks nonsense, never finishes or hangs up. Each case starts a CannedProxy on a
 * loopback port, points an HTTP or SOCKS proxy object at it and calls Failure, which turns the
 * outcome into one string. Failure destroys its handler on return, which closes the connection and
 * lets the peer's thread finish before it is joined.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/net/TransparentProxy.h"

using namespace qvn;
using namespace qvn::net;

namespace {

// A one-shot "proxy" that reads what the client sends first and answers with a canned text.
struct CannedProxy {
  TSocket Listener;
  std::thread Thread;
  // closeAfter: the proxy closes right after its answer instead of waiting for the client.
  explicit CannedProxy(std::string answer, bool closeAfter = false) {
    // The listener is bound and listening before the thread starts, so Port is valid at once and a
    // client may connect before Accept runs.
    Listener.Bind("127.0.0.1", 0);
    Listener.Listen();
    Thread = std::thread([this, answer, closeAfter] {
      TSocket s = Listener.Accept(10000);
      // Accept returns an unallocated socket when its time runs out. The thread then ends, and the
      // join in the destructor does not wait forever for a client that never came.
      if (!s.Allocated()) return;
      char buf[512];
      s.WaitReadable(5000);
      s.Recv(buf, sizeof buf);
      s.Send(answer.data(), static_cast<int>(answer.size()));
      if (!closeAfter) s.WaitReadable(5000);  // until the client gives up and closes
    });
  }
  ~CannedProxy() { Thread.join(); }
  int Port() { return Listener.LocalPort(); }
};

std::string Failure(TTransparentProxy& proxy) {
  TIOHandlerSocket io;
  io.Host = "target.example";
  io.Port = 443;
  io.ReadTimeout = 3000;
  // Low enough for the 5000-byte status line to pass the limit, yet far above the length of the
  // other answers' lines.
  io.MaxLineLength = 1024;
  io.SetTransparentProxy(&proxy);
  try {
    io.Open();
  } catch (const Exception& e) {
    return e.ClassName() + ": " + e.Message();
  }
  // Matches none of the expected texts, so a connection that wrongly succeeds fails its case.
  return "connected";
}

TEST(ProxyAnswers, MalformedAnswersGiveClearErrors) {
  struct Case {
    const char* Name;
    bool Http;
    TSocksVersion Socks;
    // Answers with zero bytes are built with an explicit length, because a plain literal would end
    // at the first zero.
    std::string Answer, Want;
    // Used for the answer that stops in the middle of a line: the close ends the read, which would
    // otherwise wait for the read timeout.
    bool CloseAfter = false;
  } cases[] = {
      {"HttpRefusal", true, svNoSocks, "HTTP/1.1 403 Forbidden\r\n\r\n",
       "EProxyError: Proxy refused the connection to target.example:443: HTTP/1.1 403 Forbidden"},
      {"HttpNotHttp", true, svNoSocks, "SSH-2.0-OpenSSH\r\n\r\n",
       "EProxyError: Proxy refused the connection to target.example:443: SSH-2.0-OpenSSH"},
      {"HttpEndlessHeaders", true, svNoSocks, "HTTP/1.1 200 OK\r\n" + [] {
         // Each of these lines is at most eight characters, as in "X-199: y", so the line length
         // limit is not reached and only the number of lines can end the reading.
         std::string h;
         for (int i = 0; i < 200; ++i) h += "X-" + std::to_string(i) + ": y\r\n";
         return h;
       }(), "EProxyError: Proxy answer has too many header lines."},
      {"HttpHugeStatusLine", true, svNoSocks, std::string(5000, 'H'), "EMaxLineLengthExceeded: Max line length exceeded."},
      {"HttpClosesEarly", true, svNoSocks, "HTTP/1.1 200", "EConnClosedGracefully: Connection Closed Gracefully.", true},
      {"Socks5Garbage", false, svSocks5, std::string("\x04\x00", 2), "ESocksError: Invalid SOCKS answer"},
      {"Socks5NoMethod", false, svSocks5, "\x05\xff", "ESocksError: SOCKS server accepts none of the offered authentication methods"},
      {"Socks4Rejected", false, svSocks4A, std::string("\x00\x5b\x00\x00\x00\x00\x00\x00", 8), "ESocksError: Request rejected or failed"},
  };
  for (const Case& c : cases) {
    CannedProxy peer(c.Answer, c.CloseAfter);
    std::unique_ptr<TTransparentProxy> proxy;
    if (c.Http) {
      auto h = std::make_unique<TConnectThroughHttpProxy>();
      h->SetEnabled(true);
      proxy = std::move(h);
    } else {
      auto s = std::make_unique<TSocksInfo>();
      // The version also switches the SOCKS proxy on, whereas the HTTP proxy has a separate
      // Enabled setting.
      s->Version = c.Socks;
      proxy = std::move(s);
    }
    proxy->Host = "127.0.0.1";
    proxy->Port = peer.Port();
    EXPECT_EQ(Failure(*proxy), c.Want) << c.Name;
  }
}

}  // namespace
