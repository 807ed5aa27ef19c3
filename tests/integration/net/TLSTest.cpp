/*
 * Checks the server and client sides of the TLS layer against each other: version choice,
 * certificate checks, ALPN, switching a plain connection to TLS, broken handshakes and traffic in
 * both directions at once. Most tests start a TLSServer, connect a client through ClientHandler
 * and use Exchange to send a line, whose answer reports what the server saw of the session, so one
 * result can be compared from both ends. Options and callbacks are set before the client connects,
 * because the handshake uses them.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "platform/net/OpenSSL.h"
#include "platform/net/TCPServer.h"
#include "support/TestSupport.h"

using namespace qvn;
using namespace qvn::net;
using qvn::test::WaitUntil;

namespace {

const qvn::test::TestPKI& PKI() { return qvn::test::SharedTestPKI(); }

// Our TLS server answering each line with "<version> <alpn> <peer subject>|<line>".
struct TLSServer {
  TServerIOHandlerSSLOpenSSL Handler;
  TTCPServer Server;
  std::atomic<int> Failures{0};
  std::string LastError;
  std::mutex Lock;

  explicit TLSServer(TSSLVersions versions = SSLVersionBits({sslvTLSv1_2, sslvTLSv1_3}), bool requireClientCert = false) {
    Handler.SSLOptions().SetSSLVersions(versions);
    Handler.SSLOptions().CertFile = PKI().ServerCert;
    Handler.SSLOptions().KeyFile = PKI().ServerKey;
    if (requireClientCert) {
      Handler.SSLOptions().RootCertFile = PKI().CACert;
      // sslvrfPeer makes the server ask for a certificate; without the second flag a client that
      // sends none would still be let in.
      Handler.SSLOptions().VerifyMode = sslvrfPeer | sslvrfFailIfNoPeerCert;
    }
    Handler.ALPNProtocols = {"h2", "http/1.1"};
    Server.Bindings().Add("127.0.0.1", 0);
    Server.SetIOHandler(&Handler);
    Server.OnExecute = [](TContext* c) {
      TIOHandler* io = c->Connection()->IOHandler();
      io->ReadTimeout = 10000;
      std::string line = io->ReadLn();
      if (io->ReadLnTimedOut()) return;
      auto* tls = dynamic_cast<TSSLIOHandlerSocketOpenSSL*>(io);
      // A session without ALPN leaves the second word empty, so the answer to x is TLSv1.3, a
      // space and |x. The version stays in front, and several tests compare just that prefix.
      std::string info = tls && tls->HasSession() ? tls->SSLProtocolVersionName() + " " + tls->ALPNProtocol() : "plain";
      if (tls && tls->HasPeerCertificate()) info += " " + tls->PeerCertificate().Subject;
      io->WriteLn(info + "|" + line);
    };
    Server.OnException = [this](TContext*, const std::exception& e) {
      std::lock_guard<std::mutex> g(Lock);
      LastError = e.what();
      ++Failures;
    };
    Server.SetActive(true);
  }
  // Connection threads use the members below Server: end them first.
  ~TLSServer() { Server.SetActive(false); }
  int Port(int i = 0) { return Server.Bindings()[i].BoundPort(); }
};

// Builds the client half. An empty root leaves the verify mode untouched, for tests that are not
// about trust; any other root is loaded and the peer is checked against it. The caller keeps
// ownership, as the tests pass SetIOHandler only the raw pointer.
std::unique_ptr<TSSLIOHandlerSocketOpenSSL> ClientHandler(TSSLVersions versions, const std::string& root = {}) {
  auto h = std::make_unique<TSSLIOHandlerSocketOpenSSL>();
  h->SSLOptions().SetSSLVersions(versions);
  h->SSLOptions().Mode = sslmClient;
  if (!root.empty()) {
    h->SSLOptions().RootCertFile = root;
    h->SSLOptions().VerifyMode = sslvrfPeer;
  }
  h->SetPassThrough(false);
  h->ReadTimeout = 10000;
  return h;
}

std::string Exchange(TTCPClient& c, const std::string& line) {
  c.IOHandler()->WriteLn(line);
  return c.IOHandler()->ReadLn();
}

struct VersionCase {
  const char* Name;
  TSSLVersions Server, Client;
  std::string Negotiated;  // "" = the handshake fails
};
// Test names, not bytes, in the test list.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.Name; }


class VersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionTest, NegotiatesWithinBothSets) {
  const VersionCase& c = GetParam();
  TLSServer server(c.Server);
  TTCPClient client;
  auto h = ClientHandler(c.Client);
  client.SetIOHandler(h.get());
  if (c.Negotiated.empty()) {
    EXPECT_THROW(client.Connect("127.0.0.1", server.Port()), ESSLConnectError);
    return;
  }
  client.Connect("127.0.0.1", server.Port());
  EXPECT_EQ(h->SSLProtocolVersionName(), c.Negotiated);
  // The server's view has to agree with the client's. The prefix alone is too weak for the TLSv1
  // case, since TLSv1.2 starts with the same five characters; the exact comparison above covers
  // that.
  EXPECT_EQ(Exchange(client, "x").substr(0, c.Negotiated.size()), c.Negotiated);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, VersionTest,
    ::testing::Values(VersionCase{"Highest", SSLVersionBits({sslvTLSv1_2, sslvTLSv1_3}), SSLVersionBits({sslvTLSv1_2, sslvTLSv1_3}), "TLSv1.3"},
                      VersionCase{"TwelveOnlyNeverThirteen", SSLVersionBits({sslvTLSv1_2, sslvTLSv1_3}), SSLVersionBits({sslvTLSv1_2}), "TLSv1.2"},
                      VersionCase{"ServerTwelveOnly", SSLVersionBits({sslvTLSv1_2}), SSLVersionBits({sslvTLSv1_2, sslvTLSv1_3}), "TLSv1.2"},
                      VersionCase{"TLS10", SSLVersionBits({sslvTLSv1}), SSLVersionBits({sslvTLSv1}), "TLSv1"},
                      VersionCase{"TLS11", SSLVersionBits({sslvTLSv1_1}), SSLVersionBits({sslvTLSv1_1}), "TLSv1.1"},
                      VersionCase{"NoCommonVersion", SSLVersionBits({sslvTLSv1_3}), SSLVersionBits({sslvTLSv1_2}), ""}),
    [](const auto& i) { return std::string(i.param.Name); });

TEST(TLS, MethodSetsASingleVersionAndSSLv23TheRange) {
  TSSLOptions o;
  o.SetMethod(sslvTLSv1_2);
  EXPECT_EQ(o.SSLVersions(), SSLVersionBit(sslvTLSv1_2));
  o.SetSSLVersions(SSLVersionBits({sslvTLSv1_1, sslvTLSv1_2}));
  // Two versions cannot be named by one method, so the set reads back as sslvSSLv23; a set of one
  // reads back as that version.
  EXPECT_EQ(o.Method(), sslvSSLv23);
  o.SetSSLVersions(SSLVersionBits({sslvTLSv1_3}));
  EXPECT_EQ(o.Method(), sslvTLSv1_3);
  TSSLOptions copy;
  copy.Assign(o);
  EXPECT_EQ(copy.SSLVersions(), o.SSLVersions());
}

struct VerifyCase {
  const char* Name;
  // A label, not a path: good picks the CA that the server's certificate is accepted under,
  // anything else the other CA.
  std::string Root;
  std::string HostToCheck;
  bool Ok;
};
// Test names, not bytes, in the test list.
void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.Name; }


class VerifyTest : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyTest, ChecksRootAndHostName) {
  const VerifyCase& c = GetParam();
  TLSServer server;
  TTCPClient client;
  auto h = ClientHandler(SSLVersionBits({sslvTLSv1_2, sslvTLSv1_3}), c.Root == "good" ? PKI().CACert : PKI().OtherCACert);
  h->URIToCheck = c.HostToCheck;
  client.SetIOHandler(h.get());
  if (c.Ok) {
    client.Connect("127.0.0.1", server.Port());
    EXPECT_EQ(Exchange(client, "v").substr(0, 4), "TLSv");
  } else {
    EXPECT_THROW(client.Connect("127.0.0.1", server.Port()), ESSLVerifyError);
  }
}

INSTANTIATE_TEST_SUITE_P(Verify, VerifyTest,
                         ::testing::Values(VerifyCase{"GoodRootByName", "good", "localhost", true},
                                           VerifyCase{"GoodRootByAddress", "good", "", true},
                                           VerifyCase{"WrongRoot", "other", "localhost", false},
                                           VerifyCase{"WrongHost", "good", "wrong.example", false}),
                         [](const auto& i) { return std::string(i.param.Name); });

TEST(TLS, VerifyCallbackSeesTheChainAndDecides) {
  TLSServer server;
  for (bool accept : {true, false}) {
    TTCPClient client;
    auto h = ClientHandler(SSLVersionBits({sslvTLSv1_2}), PKI().OtherCACert);  // OpenSSL alone would refuse
    std::vector<int> depths;
    // Called on the client for certificates of the server's chain; depth 0 is the server's own
    // certificate and higher depths are its issuers. The returned value has the last word over
    // OpenSSL's own refusal, so accept decides whether Connect succeeds.
    h->OnVerifyPeer = [&](const TX509Info& cert, bool, int depth, int) {
      depths.push_back(depth);
      if (depth == 0) {
        EXPECT_NE(cert.Subject.find("localhost"), std::string::npos);
      }
      return accept;
    };
    client.SetIOHandler(h.get());
    if (accept) {
      client.Connect("127.0.0.1", server.Port());
      EXPECT_FALSE(depths.empty());
      // SHA-256 gives 32 bytes, written as 64 hex digits.
      EXPECT_EQ(h->PeerCertificate().FingerprintSHA256.size(), 64u);
    } else {
      try {
        client.Connect("127.0.0.1", server.Port());
        ADD_FAILURE() << "connected";
      } catch (const ESSLVerifyError& e) {
        EXPECT_NE(e.Message().find("certificate verify failed: "), std::string::npos) << e.Message();
      }
    }
  }
}

TEST(TLS, ClientCertificatesWhenTheServerRequiresThem) {
  TLSServer server(SSLVersionBits({sslvTLSv1_2, sslvTLSv1_3}), true);
  {
    TTCPClient client;
    auto h = ClientHandler(SSLVersionBits({sslvTLSv1_2}), PKI().CACert);
    h->SSLOptions().CertFile = PKI().ClientCert;
    h->SSLOptions().KeyFile = PKI().ClientKey;
    client.SetIOHandler(h.get());
    client.Connect("127.0.0.1", server.Port());
    EXPECT_NE(Exchange(client, "c").find("qvn-test-client"), std::string::npos);
  }
  TTCPClient anonymous;
  // Held to TLS 1.2, where the server judges the client certificate before the client's handshake
  // ends. In TLS 1.3 the client may finish first and meet the refusal only at a later read.
  auto h = ClientHandler(SSLVersionBits({sslvTLSv1_2}), PKI().CACert);
  anonymous.SetIOHandler(h.get());
  // TLS 1.2 fails in the handshake itself.
  EXPECT_THROW(anonymous.Connect("127.0.0.1", server.Port()), ESSLConnectError);
}

TEST(TLS, AlpnPicksTheFirstOfferedProtocolTheServerKnows) {
  TLSServer server;
  // The client's order decides: the server lists h2 first, yet an offer of http/1.1, h2 yields
  // http/1.1. An offer with nothing in common does not fail the handshake, it leaves the protocol
  // empty.
  struct Case {
    std::vector<std::string> Offer;
    std::string Want;
  } cases[] = {{{"http/1.1", "h2"}, "http/1.1"}, {{"h2"}, "h2"}, {{"spdy/1"}, ""}};
  for (const Case& c : cases) {
    TTCPClient client;
    auto h = ClientHandler(SSLVersionBits({sslvTLSv1_2, sslvTLSv1_3}));
    h->ALPNProtocols = c.Offer;
    client.SetIOHandler(h.get());
    client.Connect("127.0.0.1", server.Port());
    EXPECT_EQ(h->ALPNProtocol(), c.Want);
  }
}

TEST(TLS, AlpnChooserOfTheServerDecides) {
  TLSServer server;
  std::vector<std::string> seen;
  std::mutex lock;
  server.Handler.OnALPNSelect = [&](const std::vector<std::string>& offered, std::string& selected) {
    // The chooser runs on a server thread while the test body owns seen, so both sides take the
    // lock.
    std::lock_guard<std::mutex> g(lock);
    seen = offered;
    selected = offered.back();  // the client's least preferred, to show the chooser rules
  };
  TTCPClient client;
  auto h = ClientHandler(SSLVersionBits({sslvTLSv1_2, sslvTLSv1_3}));
  h->ALPNProtocols = {"h2", "http/1.1", "x-custom"};
  client.SetIOHandler(h.get());
  client.Connect("127.0.0.1", server.Port());
  EXPECT_EQ(h->ALPNProtocol(), "x-custom");
  std::lock_guard<std::mutex> g(lock);
  EXPECT_EQ(seen, h->ALPNProtocols);
}

TEST(TLS, PassThroughThenSwitchingTLSOnTheLiveConnection) {
  // The server reads one plain line, then starts TLS on the same socket.
  TServerIOHandlerSSLOpenSSL handler;
  handler.SSLOptions().CertFile = PKI().ServerCert;
  handler.SSLOptions().KeyFile = PKI().ServerKey;
  handler.SSLPorts = {1};  // no listening port: connections start plain
  TTCPServer server;
  server.Bindings().Add("127.0.0.1", 0);
  server.SetIOHandler(&handler);
  server.OnExecute = [](TContext* c) {
    auto* io = static_cast<TSSLIOHandlerSocketOpenSSL*>(c->Connection()->IOHandler());
    if (io->ReadLn() == "STARTTLS") {
      // GO has to leave in clear before the switch, because the client starts its handshake only
      // after reading it; the other way round both sides would wait for each other.
      io->WriteLn("GO");
      io->SetPassThrough(false);
    }
    io->WriteLn(io->HasSession() ? "secure" : "plain");
  };
  server.SetActive(true);
  TTCPClient client;
  // Made by hand because ClientHandler turns pass-through off, and this connection has to begin in
  // clear.
  auto h = std::make_unique<TSSLIOHandlerSocketOpenSSL>();
  h->SSLOptions().RootCertFile = PKI().CACert;
  h->SSLOptions().VerifyMode = sslvrfPeer;
  h->ReadTimeout = 10000;
  client.SetIOHandler(h.get());
  client.Connect("127.0.0.1", server.Bindings()[0].BoundPort());
  EXPECT_TRUE(h->PassThrough());
  EXPECT_EQ(Exchange(client, "STARTTLS"), "GO");
  // Runs the handshake on the open socket and returns when the session stands, while the server
  // does the same in its own SetPassThrough call.
  h->SetPassThrough(false);
  EXPECT_TRUE(h->HasSession());
  EXPECT_EQ(client.IOHandler()->ReadLn(), "secure");
}

TEST(TLS, TLSOnOneListeningPortAndPlainOnAnother) {
  TServerIOHandlerSSLOpenSSL handler;
  handler.SSLOptions().CertFile = PKI().ServerCert;
  handler.SSLOptions().KeyFile = PKI().ServerKey;
  TTCPServer server;
  server.Bindings().Add("127.0.0.1", 0);
  server.Bindings().Add("127.0.0.1", 0);
  server.SetIOHandler(&handler);
  server.OnExecute = [](TContext* c) {
    auto* io = static_cast<TSSLIOHandlerSocketOpenSSL*>(c->Connection()->IOHandler());
    io->ReadLn();
    io->WriteLn(io->HasSession() ? "secure" : "plain");
  };
  server.SetActive(false);
  server.SetActive(true);
  // The real port numbers are known only once the server listens, so the TLS port is named after
  // activation, but before the first client connects.
  handler.SSLPorts = {server.Bindings()[1].BoundPort()};
  TTCPClient plain;
  plain.Connect("127.0.0.1", server.Bindings()[0].BoundPort());
  plain.ReadTimeout = 10000;
  EXPECT_EQ(Exchange(plain, "hi"), "plain");
  TTCPClient secure;
  auto h = ClientHandler(SSLVersionBits({sslvTLSv1_2, sslvTLSv1_3}), PKI().CACert);
  secure.SetIOHandler(h.get());
  secure.Connect("127.0.0.1", server.Bindings()[1].BoundPort());
  EXPECT_EQ(Exchange(secure, "hi"), "secure");
}

TEST(TLS, GarbageAndAbandonedHandshakesDoNotDisturbOtherConnections) {
  TLSServer server;
  server.Handler.HandshakeTimeout = 1000;
  server.Server.SetActive(false);
  // Started again so that the server comes up with the short handshake time-out already set; each
  // client below asks for the port afterwards, since the restart may change it.
  server.Server.SetActive(true);
  // Garbage instead of a ClientHello.
  TTCPClient garbage;
  garbage.Connect("127.0.0.1", server.Port());
  garbage.IOHandler()->Write(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // A connection that says nothing (ends at the handshake time-out) and one closed mid-handshake.
  TTCPClient silent;
  silent.Connect("127.0.0.1", server.Port());
  TTCPClient cut;
  cut.Connect("127.0.0.1", server.Port());
  // The length is given because the data contains zero bytes; taken as a C string it would end
  // after four.
  cut.IOHandler()->Write(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
  cut.Disconnect();
  TTCPClient good;
  auto h = ClientHandler(SSLVersionBits({sslvTLSv1_2, sslvTLSv1_3}), PKI().CACert);
  good.SetIOHandler(h.get());
  good.Connect("127.0.0.1", server.Port());
  EXPECT_EQ(Exchange(good, "fine").substr(0, 4), "TLSv");
  // One failure each from the garbage, silent and cut connections. The silent one is counted only
  // after its 1 second handshake time-out, so the test polls.
  EXPECT_TRUE(WaitUntil([&] { return server.Failures >= 3; }, 10000));
  TBytes got;
  garbage.ReadTimeout = 5000;
  // Asks for more than a refusal would hold, so that the read runs into the closed connection even
  // if some bytes come first.
  EXPECT_THROW(garbage.IOHandler()->ReadBytes(got, 1000), ENetError);
  EXPECT_EQ(Exchange(good, "still").substr(0, 4), "TLSv");
}

TEST(TLS, OneReaderAndOneWriterThreadShareAConnection) {
  // The server echoes as it reads; the client writes 8 MiB from one thread while another reads
  // the echo, so both directions are busy at once on one TLS session.
  TTCPServer server;
  TServerIOHandlerSSLOpenSSL handler;
  handler.SSLOptions().CertFile = PKI().ServerCert;
  handler.SSLOptions().KeyFile = PKI().ServerKey;
  server.SetIOHandler(&handler);
  server.Bindings().Add("127.0.0.1", 0);
  server.OnExecute = [](TContext* c) {
    TIOHandler* io = c->Connection()->IOHandler();
    TBytes b;
    io->ReadBytes(b, -1, false);
    io->Write(b);
  };
  server.SetActive(true);
  TTCPClient client;
  auto h = ClientHandler(SSLVersionBits({sslvTLSv1_2, sslvTLSv1_3}));
  client.SetIOHandler(h.get());
  client.Connect("127.0.0.1", server.Bindings()[0].BoundPort());
  constexpr int kTotal = 8 << 20, kPiece = 65536;
  std::thread writer([&] {
    TBytes piece(kPiece);
    for (int sent = 0; sent < kTotal; sent += kPiece) {
      // The value depends on the position in the whole stream. 65536 is not a multiple of 251, so
      // the second piece starts with 25 and not 0, and lost or swapped pieces are noticed.
      for (int i = 0; i < kPiece; ++i) piece[i] = static_cast<uint8_t>((sent + i) % 251);
      client.IOHandler()->Write(piece);
    }
  });
  TBytes back;
  // Has to run while the writer is busy: with nobody reading, the echo would fill the socket
  // buffers, the server would stop reading and the writer would block as well.
  client.IOHandler()->ReadBytes(back, kTotal);
  writer.join();
  bool same = true;
  for (int i = 0; i < kTotal && same; ++i) same = back[i] == static_cast<uint8_t>(i % 251);
  EXPECT_TRUE(same);
  // The handler is declared after the server and therefore destroyed before it, so the server's
  // threads are ended while the handler still exists.
  server.SetActive(false);
}

TEST(TLS, LargeTransfersBothWays) {
  TTCPServer server;
  TServerIOHandlerSSLOpenSSL handler;
  handler.SSLOptions().CertFile = PKI().ServerCert;
  handler.SSLOptions().KeyFile = PKI().ServerKey;
  server.SetIOHandler(&handler);
  server.Bindings().Add("127.0.0.1", 0);
  server.OnExecute = [](TContext* c) {
    TIOHandler* io = c->Connection()->IOHandler();
    TBytes b;
    // Waits for all 4 MiB before it answers, which is what lets the client write everything first
    // and read afterwards, one thread at a time.
    io->ReadBytes(b, 4 << 20);
    io->Write(b);
  };
  server.SetActive(true);
  TTCPClient client;
  auto h = ClientHandler(SSLVersionBits({sslvTLSv1_2, sslvTLSv1_3}));
  client.SetIOHandler(h.get());
  client.Connect("127.0.0.1", server.Bindings()[0].BoundPort());
  TBytes data(4 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  std::thread writer([&] { client.IOHandler()->Write(data); });
  TBytes back;
  // Reading while the other thread writes needs no lock only because the server answers after
  // reading everything: the reader does not start its read until the writer is done.
  writer.join();
  client.IOHandler()->ReadBytes(back, 4 << 20);
  EXPECT_TRUE(back == data);
}

}  // namespace
