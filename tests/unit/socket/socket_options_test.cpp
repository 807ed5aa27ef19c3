// Option records: defaults, copy rules and the error for sources of another class; the roots of
// connections and socket components.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/rtl/Thread.h"
#include "socket/qvnTCP_Classes.h"

using namespace qvn;

namespace {

// Checks option records, connections and components without opening a socket. Records are filled
// through setters, copied with Assign and compared through getters; a shared fill helper and a
// comparison helper serve the TLS tests, which copy between full and base-only records in both
// directions. ProbeConnection supplies fixed answers so that a connection can be created, and
// reports how it was destroyed. One template tests the locks of connections and components alike.
// The notify test depends on process-wide state: it needs the main thread dispatcher absent at its
// start and removes it at its end.
struct DefaultCase {
  const char* name;
  std::function<bool()> holds;
};

TEST(SocketOptions, Defaults) {
  TqvnTCPTLS_Options tls;
  TqvnTCPWatchDog_Options watchDog;
  TqvnTCPProxy_Options proxy;
  TqvnTCPKeepAlive keepAlive;
  TqvnTCPLogFile log;
  TqvnTCPThrottle throttle;
  TqvnSocketSChannel_Options schannel;
  // Each case joins related fields in one condition, so a failure names the group and not the
  // single field. The lambdas read the records above by reference when the loop calls them.
  const DefaultCase cases[] = {
      {"tls io handler OpenSSL", [&] { return tls.IOHandler() == iohOpenSSL; }},
      {"tls version undefined", [&] { return tls.Version() == tlsUndefined; }},
      {"tls no verification", [&] { return !tls.VerifyCertificate() && tls.VerifyDepth() == 0; }},
      {"tls files empty", [&] {
         return tls.CertFile().empty() && tls.KeyFile().empty() && tls.RootCertFile().empty() && tls.Password().empty();
       }},
      {"tls alpn empty", [&] { return tls.ALPNProtocols().Count() == 0; }},
      {"openssl api 1.0", [&] { return tls.OpenSSL_Options().APIVersion() == oslAPI_1_0; }},
      {"openssl lib path none", [&] {
         return tls.OpenSSL_Options().LibPath() == oslpNone && tls.OpenSSL_Options().LibPathCustom().empty();
       }},
      {"openssl symlinks default", [&] { return tls.OpenSSL_Options().UnixSymLinks() == oslsSymLinksDefault; }},
      {"schannel store MY of current user", [&] {
         return schannel.CertStoreName() == scsnMY && schannel.CertStorePath() == scspStoreCurrentUser &&
                schannel.CertHash().empty() && schannel.CipherList().empty();
       }},
      {"watchdog interval 60, off, unlimited", [&] {
         return watchDog.Interval() == 60 && !watchDog.Enabled() && watchDog.Attempts() == 0;
       }},
      {"proxy off, HTTP, no port", [&] {
         return !proxy.Enabled() && proxy.ProxyType() == pxyHTTP && proxy.Port() == 0 && proxy.Host().empty();
       }},
      {"keep-alive off", [&] { return !keepAlive.Enabled() && keepAlive.Time() == 0 && keepAlive.Interval() == 0; }},
      {"log off", [&] { return !log.Enabled() && log.FileName().empty(); }},
      {"throttle off", [&] { return !throttle.Enabled() && throttle.BitsPerSec() == 0; }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.holds()) << c.name;
}

// Every value set here differs from the default checked above, so a member that a copy forgets
// shows up as a difference.
void FillTLS(TqvnSocketTLS_Options& t) {
  t.SetCertFile("client.pem");
  t.SetKeyFile("client.key");
  t.SetPassword("key-pass");
  t.SetRootCertFile("ca.pem");
  t.SetVerifyCertificate(true);
  t.SetVerifyDepth(4);
  t.SetVersion(tls1_2);
  t.SetIOHandler(iohSChannel);
  t.ALPNProtocols().Add("h2");
  t.ALPNProtocols().Add("http/1.1");
  t.OpenSSL_Options().SetAPIVersion(oslAPI_3_0);
  t.OpenSSL_Options().SetLibPath(oslpCustomPath);
  t.OpenSSL_Options().SetLibPathCustom("/opt/ssl");
  t.OpenSSL_Options().SetUnixSymLinks(oslsSymLinksDontLoad);
  t.SChannel_Options().SetCertStoreName(scsnRoot);
  t.SChannel_Options().SetCertStorePath(scspStoreLocalMachine);
  t.SChannel_Options().SetCertHash("ABCDEF");
  t.SChannel_Options().SetCipherList("AES256");
}

// Covers the seven members that the base level shares with the full record. The I/O handler, the
// protocol list and the sub-records are outside it, and callers check those themselves.
bool BaseMembersEqual(const TqvnSocketTLS_Options_Base& a, const TqvnSocketTLS_Options_Base& b) {
  return a.CertFile() == b.CertFile() && a.KeyFile() == b.KeyFile() && a.Password() == b.Password() &&
         a.RootCertFile() == b.RootCertFile() && a.VerifyCertificate() == b.VerifyCertificate() &&
         a.VerifyDepth() == b.VerifyDepth() && a.Version() == b.Version();
}

TEST(SocketOptions, TLSAssignCopiesEverythingButSymLinks) {
  TqvnTCPTLS_Options source, target;
  FillTLS(source);
  target.Assign(source);
  EXPECT_TRUE(BaseMembersEqual(source, target));
  EXPECT_EQ(target.IOHandler(), iohSChannel);
  // Each entry ends with CR LF, the last one included.
  EXPECT_EQ(target.ALPNProtocols().Text(), "h2\r\nhttp/1.1\r\n");
  EXPECT_EQ(target.OpenSSL_Options().APIVersion(), oslAPI_3_0);
  EXPECT_EQ(target.OpenSSL_Options().LibPath(), oslpCustomPath);
  EXPECT_EQ(target.OpenSSL_Options().LibPathCustom(), "/opt/ssl");
  // The source holds oslsSymLinksDontLoad, yet the target keeps its own default. This is the one
  // setting that Assign leaves behind, so copying it as well would break this line.
  EXPECT_EQ(target.OpenSSL_Options().UnixSymLinks(), oslsSymLinksDefault);
  EXPECT_EQ(target.SChannel_Options().CertStoreName(), scsnRoot);
  EXPECT_EQ(target.SChannel_Options().CertStorePath(), scspStoreLocalMachine);
  EXPECT_EQ(target.SChannel_Options().CertHash(), "ABCDEF");
  EXPECT_EQ(target.SChannel_Options().CipherList(), "AES256");

  // The target owns copies: changing the source afterwards leaves it alone.
  source.ALPNProtocols().Clear();
  source.OpenSSL_Options().SetLibPathCustom("/elsewhere");
  EXPECT_EQ(target.ALPNProtocols().Count(), 2);
  EXPECT_EQ(target.OpenSSL_Options().LibPathCustom(), "/opt/ssl");
}

TEST(SocketOptions, TLSAssignBetweenLevels) {
  struct Case {
    const char* name;
    std::function<void(TqvnSocketTLS_Options& full)> run;
  };
  TqvnSocketTLS_Options filled;
  FillTLS(filled);
  const Case cases[] = {
      {"full record from a base-only record takes the base members only",
       [&](TqvnSocketTLS_Options& full) {
         TqvnTCPTLS_Options_Base base;
         base.SetCertFile("c");
         base.SetVersion(tls1_3);
         base.SetVerifyDepth(2);
         // All seven base members are taken, also those not set on base, so "client.key" is
         // replaced by base's own key file value. The handler, protocols and library path have no
         // counterpart in the source and must keep what full already had, not fall back to
         // defaults.
         full.Assign(base);
         EXPECT_TRUE(BaseMembersEqual(full, base));
         EXPECT_EQ(full.IOHandler(), iohSChannel);
         EXPECT_EQ(full.ALPNProtocols().Count(), 2);
         EXPECT_EQ(full.OpenSSL_Options().LibPathCustom(), "/opt/ssl");
       }},
      {"base-only record from a full record takes the seven members",
       [&](TqvnSocketTLS_Options& full) {
         TqvnSocketTLS_Options_Base base;
         // The source's additional parts are ignored without an error, because both records share
         // the base level; unrelated records raise one instead.
         base.Assign(full);
         EXPECT_TRUE(BaseMembersEqual(full, base));
       }},
      {"setters copy into the owned sub-records",
       [&](TqvnSocketTLS_Options& full) {
         TqvnSocketTLS_Options other;
         other.SetOpenSSL_Options(full.OpenSSL_Options());
         other.SetSChannel_Options(full.SChannel_Options());
         other.SetALPNProtocols(full.ALPNProtocols());
         // Emptying the source after the setters ran shows that they copied the list: the other
         // record still has both protocols.
         full.ALPNProtocols().Clear();
         EXPECT_EQ(other.ALPNProtocols().Count(), 2);
         EXPECT_EQ(other.OpenSSL_Options().APIVersion(), oslAPI_3_0);
         EXPECT_EQ(other.OpenSSL_Options().UnixSymLinks(), oslsSymLinksDefault);
         EXPECT_EQ(other.SChannel_Options().CertHash(), "ABCDEF");
       }},
      {"self assignment keeps the values",
       [&](TqvnSocketTLS_Options& full) {
         // An Assign that cleared the target's list before reading the source would lose both
         // protocols here.
         full.Assign(full);
         EXPECT_EQ(full.ALPNProtocols().Count(), 2);
         EXPECT_EQ(full.CertFile(), "client.pem");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh copy because cases change their record; the third, for instance,
    // clears the protocol list.
    TqvnSocketTLS_Options full;
    full.Assign(filled);
    c.run(full);
  }
}

TEST(SocketOptions, PlainRecordsCopyTheirMembers) {
  // Each block fills one kind of record, copies it and reads the copy back. A member added to a
  // record needs a setter call and a check here, or a copy that forgets it goes unnoticed.
  TqvnTCPKeepAlive ka, ka2;
  ka.SetEnabled(true);
  ka.SetTime(7200000);
  ka.SetInterval(1000);
  ka2.Assign(ka);
  EXPECT_TRUE(ka2.Enabled());
  EXPECT_EQ(ka2.Time(), 7200000);
  EXPECT_EQ(ka2.Interval(), 1000);

  TqvnTCPLogFile lf, lf2;
  lf.SetEnabled(true);
  lf.SetFileName("/tmp/x.log");
  lf2.Assign(lf);
  EXPECT_TRUE(lf2.Enabled());
  EXPECT_EQ(lf2.FileName(), "/tmp/x.log");

  TqvnTCPThrottle th, th2;
  th.SetEnabled(true);
  th.SetBitsPerSec(64000);
  th2.Assign(th);
  EXPECT_TRUE(th2.Enabled());
  EXPECT_EQ(th2.BitsPerSec(), 64000);

  TqvnTCPProxy_Options px, px2;
  px.SetEnabled(true);
  px.SetHost("proxy.local");
  px.SetPort(3128);
  px.SetUsername("u");
  px.SetPassword("p");
  px.SetProxyType(pxySocks5);
  px2.Assign(px);
  EXPECT_TRUE(px2.Enabled());
  EXPECT_EQ(px2.Host(), "proxy.local");
  EXPECT_EQ(px2.Port(), 3128);
  EXPECT_EQ(px2.Username(), "u");
  EXPECT_EQ(px2.Password(), "p");
  EXPECT_EQ(px2.ProxyType(), pxySocks5);

  TqvnTCPWatchDog_Options wd, wd2;
  wd.SetEnabled(true);
  wd.SetAttempts(3);
  wd.SetInterval(10);
  wd2.Assign(wd);
  EXPECT_TRUE(wd2.Enabled());
  EXPECT_EQ(wd2.Attempts(), 3);
  EXPECT_EQ(wd2.Interval(), 10);

  // A TCP-level record takes a socket-level source of the same kind and vice versa.
  TqvnSocketKeepAlive socketLevel;
  socketLevel.Assign(ka);
  EXPECT_EQ(socketLevel.Time(), 7200000);
}

TEST(SocketOptions, ForeignSourceRaisesTheAssignError) {
  struct Case {
    const char* name;
    std::function<void()> assign;
    const char* message;
  };
  TqvnTCPKeepAlive ka;
  TqvnTCPThrottle th;
  TqvnTCPTLS_Options tls;
  TqvnTCPProxy_Options px;
  TqvnTCPWatchDog_Options wd;
  TqvnSocketOpenSSL_Options ossl;
  TqvnSocketSChannel_Options sch;
  TqvnSocketLogFile lf;
  // Messages are compared whole: they name the class of the source first, then that of the target,
  // and a null source reads as "nil". The class named is the object's own, so a socket-level log
  // record appears as TqvnSocketLogFile.
  const Case cases[] = {
      {"keep-alive into throttle", [&] { th.Assign(ka); }, "Cannot assign a TqvnTCPKeepAlive to a TqvnTCPThrottle."},
      {"proxy into tls", [&] { tls.Assign(px); }, "Cannot assign a TqvnTCPProxy_Options to a TqvnTCPTLS_Options."},
      {"tls into proxy", [&] { px.Assign(tls); }, "Cannot assign a TqvnTCPTLS_Options to a TqvnTCPProxy_Options."},
      {"openssl into schannel", [&] { sch.Assign(ossl); },
       "Cannot assign a TqvnSocketOpenSSL_Options to a TqvnSocketSChannel_Options."},
      {"log into watchdog", [&] { wd.Assign(lf); }, "Cannot assign a TqvnSocketLogFile to a TqvnTCPWatchDog_Options."},
      {"nothing into keep-alive", [&] { ka.Assign(nullptr); }, "Cannot assign a nil to a TqvnTCPKeepAlive."},
  };
  for (const auto& c : cases) {
    // Caught by hand because the message has to be read. Reaching the line after the call means
    // nothing was thrown, while an exception of another type leaves the loop and fails the test.
    try {
      c.assign();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), c.message) << c.name;
    }
  }
  // A failed assignment changes nothing.
  EXPECT_EQ(tls.IOHandler(), iohOpenSSL);
  EXPECT_FALSE(px.Enabled());
}

// A connection that records, when destroyed, whether it had been marked as freed.
class ProbeConnection : public TqvnTCPConnection {
 public:
  explicit ProbeConnection(std::atomic<int>* freedSeen = nullptr) : FSeen(freedSeen) {}
  // Stores 1 if the connection was marked as freed and 2 if it was not; a counter still at its
  // initial 0 means the destructor never ran. Freed can be asked here because the base part is
  // destroyed only after this body.
  ~ProbeConnection() override {
    if (FSeen) *FSeen = Freed() ? 1 : 2;
  }
  bool Active() override { return false; }
  std::string IP() override { return {}; }
  std::string LocalIP() override { return {}; }
  int LocalPort() override { return 0; }
  int Port() override { return 0; }
  TwsIPVersion IPVersion() override { return ipV4; }

 private:
  // Not owned and may be null. It must outlive the connection, since the destructor writes through
  // it.
  std::atomic<int>* FSeen;
};

TEST(SocketConnection, GuidIsStableAndUnique) {
  ProbeConnection a, b;
  const std::string g = a.Guid();
  ASSERT_EQ(g.size(), 32u);
  // Only digits and upper-case letters A to F are allowed, so an id with braces, dashes or
  // lower-case letters fails.
  for (char c : g) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << g;
  EXPECT_EQ(a.Guid(), g);
  EXPECT_NE(b.Guid(), g);
  // A null connection gives an empty id, so the caller need not test the pointer first.
  EXPECT_EQ(TqvnSocketConnection_Base::GuidOf(nullptr), "");
  EXPECT_EQ(TqvnSocketConnection_Base::GuidOf(&a), g);
}

TEST(SocketConnection, GuidReadFromManyThreadsAtOnceIsOne) {
  ProbeConnection c;
  // Sized before the threads start, so each one writes its own element and no lock is needed. If
  // two threads had each made an id on a racing first read, the entries would differ.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = c.Guid(); });
  for (auto& t : threads) t.join();
  for (const auto& g : seen) EXPECT_EQ(g, seen[0]);
}

TEST(SocketConnection, StateAtCreationAndEndOfFrameMarker) {
  ProbeConnection c;
  EXPECT_EQ(c.RecBytes(), 0);
  EXPECT_EQ(c.SendBytes(), 0);
  EXPECT_FALSE(c.Disconnected());
  EXPECT_EQ(c.Data(), nullptr);
  EXPECT_EQ(c.RawException(), nullptr);
  EXPECT_EQ(c.Transport(), trpUndefined);
  EXPECT_FALSE(c.Freed());
  EXPECT_EQ(c.TCPEndOfFrameScanBuffer(), eofScanNone);
  c.SetTransport(trpTCP);
  EXPECT_EQ(c.Transport(), trpTCP);
  c.AddTCPEndOfFrame('\r');
  c.AddTCPEndOfFrame('\n');
  // The marker bytes are kept in the order they were added.
  EXPECT_EQ(c.TCPEndOfFrame(), (TBytes{'\r', '\n'}));
  c.ClearTCPEndOfFrame();
  EXPECT_TRUE(c.TCPEndOfFrame().empty());
  TMemoryStream& s = c.MsgBinaryReceived();
  // Repeated calls return the same stream object, not a new one each time.
  EXPECT_EQ(&s, &c.MsgBinaryReceived());
  // The temporary exception dies at the end of this statement, so the connection gets a clone held
  // by a shared pointer. The clone keeps its class, as the ClassName check shows.
  c.SetRawException(std::shared_ptr<const Exception>(EConvertError("boom").Clone()));
  ASSERT_NE(c.RawException(), nullptr);
  EXPECT_EQ(c.RawException()->Message(), "boom");
  EXPECT_EQ(c.RawException()->ClassName(), "EConvertError");
}

template <typename Owner>
void ExpectLocksReentrantAndExclusive(Owner& o) {
  // Here -1 selects the calls without an index, and 0 to 5 select the six indexed locks, so seven
  // rounds run.
  for (int index = -1; index < 6; ++index) {
    SCOPED_TRACE(index);
    auto enter = [&] { index < 0 ? o.DoEnterCS() : o.DoEnterCS(index); };
    auto leave = [&] { index < 0 ? o.DoLeaveCS() : o.DoLeaveCS(index); };
    enter();
    // A lock that did not count entries by its own thread would hang here.
    enter();  // re-entrant
    std::atomic<bool> got{false};
    std::thread other([&] {
      enter();
      got = true;
      leave();
    });
    // The other thread cannot get in while we hold the lock twice, nor after one release.
    std::this_thread::yield();
    // This cannot fail by bad timing: with a working lock the other thread cannot set the flag
    // while this one holds it, whether or not it has started yet.
    EXPECT_FALSE(got.load());
    leave();
    // Two entries minus one release still leave the lock held.
    EXPECT_FALSE(got.load());
    // This second release lets the other thread in. Joining before it would wait forever.
    leave();
    other.join();
    EXPECT_TRUE(got.load());
  }
  EXPECT_THROW(o.DoEnterCS(6), EArgumentOutOfRangeException);
  // With an explicit index, -1 is out of range like 6; it does not mean the lock without an index,
  // as it does in the loop above.
  EXPECT_THROW(o.DoEnterCS(-1), EArgumentOutOfRangeException);
}

TEST(SocketConnection, LocksAreReentrantAndExclusive) {
  ProbeConnection c;
  ExpectLocksReentrantAndExclusive(c);
}

TEST(SocketComponent, LocksAreReentrantAndExclusive) {
  TqvnTCPComponent_Base comp;
  ExpectLocksReentrantAndExclusive(comp);
  EXPECT_TRUE(comp.HasCS());
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(comp.HasCS(i));
  // Asking about index 6 answers false, whereas entering it throws.
  EXPECT_FALSE(comp.HasCS(6));
  EXPECT_EQ(comp.Version(), "2022.4.0");
}

TEST(SocketComponent, NotifyEventsFollowsTheMainThreadDispatcher) {
  // The default mode depends on whether the dispatcher is installed when a component is created,
  // so an earlier test that left it installed would spoil the first half.
  ASSERT_FALSE(IsMainThreadInstalled());
  {
    TqvnSocketComponent_Base asLibrary;
    EXPECT_EQ(asLibrary.NotifyEvents(), neNoSync);
  }
  InitMainThread();
  {
    TqvnSocketComponent_Base asProgram;
    EXPECT_EQ(asProgram.NotifyEvents(), neAsynchronous);
    // The default is only a starting value, and an explicit setting replaces it.
    asProgram.SetNotifyEvents(neSynchronous);
    EXPECT_EQ(asProgram.NotifyEvents(), neSynchronous);
  }
  // Removes the process-wide dispatcher again, so tests that run later in this process start
  // without it.
  DoneMainThread();
}

TEST(SocketComponent, FreeConnectionMarksThenDestroys) {
  TqvnTCPComponent_Base comp;
  std::atomic<int> seen{0};
  // FreeConnection takes over the new object and destroys it, so the test must not delete it.
  comp.FreeConnection(new ProbeConnection(&seen));
  EXPECT_EQ(seen.load(), 1);  // destroyed, and marked freed first
  // A null connection is accepted and must not crash.
  comp.FreeConnection(nullptr);
}

}  // namespace
