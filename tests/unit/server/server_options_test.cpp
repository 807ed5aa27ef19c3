// The server's option records and properties: initial values, the rules their getters apply,
// copies, and activation without traffic.
#include <gtest/gtest.h>

#include "server/qvnWebSocket_Server.h"
#include "support/TestSupport.h"

namespace qvn {
namespace {

// Builds servers and option records directly and reads their properties back; one test activates a
// server, and no client connects to it. The record tests write through setters, then read through
// getters or through a second record filled by Assign, so a getter that adjusts its stored value
// shows from outside. The activation test depends on order: notify mode, binding and handlers are
// set before the first SetActive, and the restart is tried only once the server has been shut
// down.
TEST(ServerOptions, InitialValues) {
  TqvnWSHTTPServer s;
  EXPECT_FALSE(s.Active());
  EXPECT_EQ(s.Port(), 80);
  EXPECT_EQ(s.MaxReadBufferSize(), 1024000);
  EXPECT_EQ(s.ReadEmptySource(), 0);
  EXPECT_EQ(s.ReadStartSSL(), 10);
  EXPECT_EQ(s.ServerType(), wsHTTP);
  EXPECT_EQ(s.Options()->ReadTimeOut(), 10);
  EXPECT_EQ(s.Options()->WriteTimeOut(), 0);
  EXPECT_TRUE(s.Options()->JavascriptFiles());
  EXPECT_FALSE(s.Options()->HTMLFiles());
  // RFC 6455 needs both: a close is answered, ill-formed text fails the connection.
  EXPECT_TRUE(s.Options()->CleanDisconnect());
  EXPECT_TRUE(s.Options()->ValidateUTF8());
  EXPECT_EQ(s.ThreadPoolOptions()->PoolSize(), 32);
  EXPECT_EQ(s.IOHandlerOptions()->IOCP()->IOCPThreads(), 8);
  EXPECT_EQ(s.IOHandlerOptions()->IOCP()->TimeOut(), 10000);
  EXPECT_TRUE(s.Authentication()->URL()->Enabled());
  EXPECT_TRUE(s.Authentication()->Session()->Enabled());
  EXPECT_FALSE(s.Authentication()->Basic()->Enabled());
  EXPECT_EQ(s.FallBack()->Flash()->Domain(), "*");
  EXPECT_EQ(s.FallBack()->Flash()->Ports(), "*");
  EXPECT_EQ(s.FallBack()->ServerSentEvents()->Retry(), 3000);
  EXPECT_FALSE(s.HTTP2Options()->Enabled());
  EXPECT_EQ(s.HTTP2Options()->Settings()->MaxFrameSize(), 16384);
  EXPECT_TRUE(s.HTTPUploadFiles()->RemoveBoundaries());
  EXPECT_EQ(s.HTTPUploadFiles()->StreamType(), pstMemoryStream);
  EXPECT_EQ(s.WatchDog()->Interval(), 60);
  EXPECT_EQ(s.WatchDog()->Monitor()->Timeout(), 10);
  EXPECT_FALSE(s.Throttle()->Enabled());
  EXPECT_EQ(s.Extensions()->Mode(), appServer);
}

TEST(ServerOptions, ReadTimeOutOfZeroOrLessReadsAsOne) {
  // The setter takes both values without an error; the correction shows on reading, where 0 and -5
  // alike give 1.
  for (int v : {0, -5}) {
    TqvnWSOptionsServer o;
    o.SetReadTimeOut(v);
    EXPECT_EQ(o.ReadTimeOut(), 1);
  }
}

TEST(ServerOptions, DocumentRootDropsOneTrailingSeparator) {
  TqvnWSHTTPServer s;
  // Both slash kinds count as a separator; the second input ends in a single backslash. The third
  // has none and must come back whole, so the last character is dropped only when it is a
  // separator.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"/srv/www/", "/srv/www"}, {"/srv/www\\", "/srv/www"}, {"/srv/www", "/srv/www"}}) {
    s.SetDocumentRoot(in);
    EXPECT_EQ(s.DocumentRoot(), out);
  }
}

TEST(ServerOptions, AssignCopiesEveryFieldAndRefusesOtherRecords) {
  TqvnWSAuthenticationServer_Options a;
  a.SetEnabled(true);
  a.SetAllowNonAuth(true);
  a.AuthUsers().Add("u=p");
  a.Basic()->SetEnabled(true);
  a.URL()->SetEnabled(false);
  TqvnWSAuthenticationServer_Options b;
  b.Assign(&a);
  EXPECT_TRUE(b.Enabled());
  EXPECT_TRUE(b.AllowNonAuth());
  EXPECT_EQ(b.AuthUsers().Values("u"), "p");
  EXPECT_TRUE(b.Basic()->Enabled());
  EXPECT_FALSE(b.URL()->Enabled());
  TqvnWSOptionsServer o;
  // The mismatch compiles, so it can only be found at run time.
  EXPECT_THROW(o.Assign(&a), EConvertError);
  TqvnWSLoadBalancerServer_Options l1, l2;
  l1.SetEnabled(true);
  l1.SetPort(9000);
  l1.Bindings().Add("wss://h:1");
  l2.Assign(&l1);
  EXPECT_TRUE(l2.Enabled());
  EXPECT_EQ(l2.Port(), 9000);
  EXPECT_EQ(l2.Bindings().Count(), 1);
}

TEST(ServerOptions, ASessionIDIsMadeOnFirstReadAndKept) {
  TqvnWSConnectionAuthentication a;
  const std::string id = a.SessionID();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(a.SessionID(), id);
}

TEST(ServerActivation, SettingActiveTwiceAndRestartingAnInactiveServer) {
  TqvnWSHTTPServer s;
  // The counters are read as soon as SetActive returns, so the events must have been raised by
  // then.
  s.SetNotifyEvents(neNoSync);
  // Port 0 lets the system pick a free port, so the test cannot collide with a port already in
  // use.
  s.Bindings().Add("127.0.0.1", 0);
  int startups = 0, shutdowns = 0;
  s.OnStartup = [&](TObject*) { ++startups; };
  s.OnShutdown = [&](TObject*) { ++shutdowns; };
  s.SetActive(true);
  s.SetActive(true);
  EXPECT_EQ(startups, 1);
  EXPECT_FALSE(s.MonitorSecret().empty());
  s.SetActive(false);
  EXPECT_EQ(shutdowns, 1);
  EXPECT_TRUE(s.MonitorSecret().empty());
  s.ReStart();
  // Active is polled, both here and after Stop, so the test does not assume the change is complete
  // when the call returns.
  EXPECT_TRUE(test::WaitUntil([&] { return s.Active(); }));
  // The id has the usual 32 characters but belongs to no connection, and the write answers false
  // instead of throwing.
  EXPECT_FALSE(s.WriteData("0123456789ABCDEF0123456789ABCDEF", "x"));
  s.Stop();
  EXPECT_TRUE(test::WaitUntil([&] { return !s.Active(); }));
}

}  // namespace
}  // namespace qvn
