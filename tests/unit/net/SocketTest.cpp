/*
 * Drives TSocket over real loopback connections and checks what the kernel reports, not just what
 * the wrapper remembers. Listeners bind to port 0, so the system picks a free port and LocalPort
 * tells the client where to connect. Failures are expected as typed exceptions whose exact texts
 * are compared too. The timing tests give a lower or an upper limit to a wait and leave slack for
 * a busy machine.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>

#include "platform/net/NetExceptions.h"
#include "platform/net/Socket.h"
#include "support/TestSupport.h"

using namespace qvn;
using namespace qvn::net;

namespace {

// Reads the option through the raw handle, so a setter that never reached the kernel shows up as a
// wrong value.
int IntOption(const TSocket& s, int level, int name) {
  int v = 0;
  socklen_t len = sizeof v;
  ::getsockopt(s.Handle(), level, name, &v, &len);
  return v;
}

TEST(Socket, ExceptionTexts) {
  struct Case {
    const char* Name;
    std::string Got, Want;
  } cases[] = {
      {"Graceful", EConnClosedGracefully().Message(), "Connection Closed Gracefully."},
      {"NotConnected", ENotConnected().Message(), "Not Connected"},
      {"Closed", EClosedSocket().Message(), "Disconnected."},
      {"ConnectTimeout", EConnectTimeout().Message(), "Connect timed out."},
      {"ReadTimeout", EReadTimeout().Message(), "Read timed out."},
      {"Bind", EBindError().Message(), "Could not bind socket. Address and port are already in use."},
      {"MaxLine", EMaxLineLengthExceeded().Message(), "Max line length exceeded."},
      {"SocketError", ESocketError(111).Message(), "Socket Error # 111\n" + SysErrorMessage(111)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.Got, c.Want) << c.Name;
  // The silent kind is what connection threads end quietly on.
  EXPECT_NE(dynamic_cast<ESilentException*>(std::unique_ptr<Exception>(EConnClosedGracefully().Clone()).get()), nullptr);
}

TEST(Socket, ResolvesNamesAndNumericAddressesPerFamily) {
  EXPECT_EQ(TSocket::Resolve("127.0.0.1"), "127.0.0.1");
  // The brackets an IPv6 address wears in a URL are accepted and do not appear in the result.
  EXPECT_EQ(TSocket::Resolve("[::1]", Id_IPv6), "::1");
  EXPECT_EQ(TSocket::Resolve("localhost", Id_IPv4), "127.0.0.1");
  EXPECT_THROW(TSocket::Resolve("no-such-host.invalid"), EHostNotFound);
}

TEST(Socket, ConnectRefusedIsASocketError) {
  int port = qvn::test::ReservedLoopbackPort();
  TSocket s;
  try {
    s.Connect("127.0.0.1", port, 2000);
    FAIL();
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.LastError, ECONNREFUSED);
  }
  // The failed attempt must also give its handle back, not leave a half-open socket behind.
  EXPECT_FALSE(s.Allocated());
}

TEST(Socket, BindingTheSamePortTwiceRaisesBindError) {
  TSocket a, b;
  // Both sockets pass the same arguments apart from the port, and a keeps listening while b tries.
  a.Bind("127.0.0.1", 0, Id_IPv4, false);
  a.Listen();
  EXPECT_THROW(b.Bind("127.0.0.1", a.LocalPort(), Id_IPv4, false), EBindError);
}

TEST(Socket, BoundPortRangeAndOptions) {
  TSocket listener;
  listener.Bind("127.0.0.1", 0);
  listener.Listen();
  int lo = qvn::test::ReservedLoopbackPort();
  TSocket c;
  // The upper end is held inside the valid port numbers: lo = 40000 gives 40000 to 40020, while lo
  // = 65530 gives just 65530.
  c.Connect("127.0.0.1", listener.LocalPort(), 2000, Id_IPv4, "127.0.0.1", 0, lo, lo + 20 > 65535 ? lo : lo + 20);
  EXPECT_GE(c.LocalPort(), lo);
  EXPECT_LE(c.LocalPort(), lo + 20);
  EXPECT_EQ(c.PeerPort(), listener.LocalPort());

  c.SetNoDelay(true);
  EXPECT_EQ(IntOption(c, IPPROTO_TCP, TCP_NODELAY), 1);
  c.SetNoDelay(false);
  EXPECT_EQ(IntOption(c, IPPROTO_TCP, TCP_NODELAY), 0);
  // The arguments are milliseconds but the kernel counts these two in whole seconds, hence 30 and
  // 5 below.
  c.SetKeepAlive(true, 30000, 5000);
  EXPECT_EQ(IntOption(c, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(c, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(IntOption(c, IPPROTO_TCP, TCP_KEEPINTVL), 5);
  c.SetSendTimeout(1500);
  timeval tv{};
  socklen_t len = sizeof tv;
  ::getsockopt(c.Handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
  // 1500 ms comes back split as 1 s and 500000 us, which adds up to 1000 + 500.
  EXPECT_EQ(tv.tv_sec * 1000 + tv.tv_usec / 1000, 1500);

  TSocket bad;
  try {
    // A range whose low end lies above its high end is refused with its own exception, although
    // the listener is there to connect to.
    bad.Connect("127.0.0.1", listener.LocalPort(), 2000, Id_IPv4, "", 0, 900, 800);
    FAIL();
  } catch (const EInvalidPortRange& e) {
    EXPECT_EQ(e.Message(), "Invalid Port Range (900 - 800)");
  }
}

TEST(Socket, ConnectTimeoutEndsTheWait) {
  // A listener that never accepts and has a full backlog drops further SYNs, so connects hang.
  TSocket listener;
  listener.Bind("127.0.0.1", 0);
  listener.Listen(0);
  // Holds the connections that did succeed, so they stay open and keep their places in the backlog
  // while later ones are tried.
  std::vector<TSocket> fill;
  bool timedOut = false;
  auto start = std::chrono::steady_clock::now();
  // Eight attempts of 300 ms come to about 2.4 s, far below the 10 s limit checked at the end.
  for (int i = 0; i < 8 && !timedOut; ++i) {
    TSocket s;
    try {
      s.Connect("127.0.0.1", listener.LocalPort(), 300);
      fill.push_back(std::move(s));
    } catch (const EConnectTimeout& e) {
      EXPECT_EQ(e.Message(), "Connect timed out.");
      timedOut = true;
    }
  }
  EXPECT_TRUE(timedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Socket, WaitReadableHonoursItsTimeout) {
  TSocket listener;
  listener.Bind("127.0.0.1", 0);
  listener.Listen();
  TSocket c;
  c.Connect("127.0.0.1", listener.LocalPort(), 2000);
  TSocket s = listener.Accept(2000);
  ASSERT_TRUE(s.Allocated());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.WaitReadable(100));
  // Ten milliseconds less than the timeout, to allow for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  c.Send("x", 1);
  EXPECT_TRUE(s.WaitReadable(2000));
  // With no connection pending, a timed-out Accept returns an unallocated socket and does not
  // throw.
  EXPECT_FALSE(listener.Accept(50).Allocated());
}

}  // namespace
