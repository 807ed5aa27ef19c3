// The WebSocket client's routes to a real server: wss with both TLS engines and a verified
// certificate (a wrong name or an unknown CA fails, -k style opt-out works), through tinyproxy
// (CONNECT) and dante (SOCKS 5 and 4) with the certificate checked against the target, a 302
// redirection to a second server, and Basic authentication against a server that checks it.
#include <gtest/gtest.h>

#include "client/qvnWebSocket_Client.h"
#include "platform/sspi/CertStore.h"
#include "support/ListeningPeer.h"
#include "support/NetFixtures.h"
#include "support/TlsPeers.h"
#include "support/WsClientRecorder.h"
#include "tls/qvnSSL_SChannel_Indy.h"
#include "tls/qvnSSL_WinSSPI.h"

using namespace qvn;
using namespace qvn::test;

namespace {

// tests/interop/client/ws_client_peer.py on a free port.
class PyPeer : public ListeningPeer {
 public:
  explicit PyPeer(std::vector<std::string> args) : ListeningPeer(Argv(std::move(args)), "LISTENING ") {}

 private:
  // Static because it runs to build the base class's argument, before the object itself exists.
  // Interpreter and script go in front, so tests pass only the script's own flags.
  static std::vector<std::string> Argv(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", SourcePath("tests/interop/client/ws_client_peer.py")});
    return args;
  }
};

// The result of the wait is not checked: after a timeout the last text received, or an empty
// string, is returned, and the caller's comparison fails showing it.
std::string Echoed(TqvnWSClient& client, WsClientRecorder& rec, const std::string& text) {
  client.WriteData(text);
  rec.WaitFor("message " + text, 10000);
  std::vector<std::string> t = rec.Texts();
  return t.empty() ? std::string() : t.back();
}

// Each test runs once per TLS engine, with a certificate store of its own in a temporary
// directory.
class ClientTLS : public testing::TestWithParam<TwsTLSIOHandler> {
 protected:
  TempDir Dir;
  const TestPKI& PKI = SharedTestPKI();
  void SetUp() override {
    // The root has to be set first, since the path that the CA is copied to is derived from the
    // store's location.
    sspi::SetCertStoreRoot(Dir.File("stores"));
    CopyInto(PKI.CACert, sspi::SystemStorePath(sspi::CERT_SYSTEM_STORE_CURRENT_USER, u"Root"));
  }
  // Runs after the test body, when the clients that were local to it are already destroyed.
  void TearDown() override { ReleaseSecurityProvider(); }
  // To be called before Connect. It leaves certificate verification at its default, which is on.
  void Configure(TqvnWSClient& c) {
    c.TLSOptions()->SetIOHandler(GetParam());
    c.TLSOptions()->SetVersion(tls1_2);
    c.TLSOptions()->SetRootCertFile(PKI.CACert);
  }
};

// The result becomes part of the test's name, where GoogleTest accepts only letters, digits and
// underscores.
std::string EngineName(const testing::TestParamInfo<TwsTLSIOHandler>& i) {
  return i.param == iohOpenSSL ? "openssl" : "schannel";
}

TEST_P(ClientTLS, VerifiedWssExchangesMessages) {
  // Declared before the client, so the server is still there while the client is being destroyed.
  PyPeer peer({"--cert", PKI.ServerCert, "--key", PKI.ServerKey});
  TqvnWSClient client;
  WsClientRecorder rec(client);
  Configure(client);
  client.SetURL("wss://localhost:" + std::to_string(peer.Port()) + "/secure");
  EXPECT_TRUE(client.TLS());
  EXPECT_TRUE(client.TLSOptions()->VerifyCertificate());  // on by default
  ASSERT_TRUE(client.Connect(10000)) << rec.Dump() << peer.Output();
  EXPECT_EQ(Echoed(client, rec, "over tls"), "over tls");
  EXPECT_TRUE(client.Disconnect(5000));
}

TEST_P(ClientTLS, WrongNameOrUnknownCAFailsUnlessVerificationIsOff) {
  PyPeer wrongName({"--cert", PKI.WrongHostCert, "--key", PKI.WrongHostKey});
  // Both rounds use the same server and certificate; only the verification changes, so it alone
  // accounts for the different outcome.
  for (bool verify : {true, false}) {
    TqvnWSClient client;
    WsClientRecorder rec(client);
    Configure(client);
    client.TLSOptions()->SetVerifyCertificate(verify);
    client.SetURL("wss://localhost:" + std::to_string(wrongName.Port()) + "/");
    EXPECT_EQ(client.Connect(10000), !verify) << rec.Dump();
    // A refused certificate must be reported twice over: by the result of Connect and as an
    // exception event.
    if (verify) EXPECT_TRUE(rec.WaitFor("exception")) << rec.Dump();
  }
}

TEST_P(ClientTLS, ThroughProxiesTheTargetNameIsChecked) {
  PyPeer peer({"--cert", PKI.ServerCert, "--key", PKI.ServerKey});
  TinyproxyFixture tinyproxy;
  DanteFixture dante;
  struct Route {
    const char* Name;
    TwsProxy Type;
    int Port;
  };
  // One dante instance serves both SOCKS versions, on the same port.
  for (const Route& r : {Route{"connect", pxyHTTP, tinyproxy.Port()}, Route{"socks5", pxySocks5, dante.Port()},
                         Route{"socks4", pxySocks4, dante.Port()}}) {
    TqvnWSClient client;
    WsClientRecorder rec(client);
    Configure(client);
    client.Proxy()->SetEnabled(true);
    client.Proxy()->SetProxyType(r.Type);
    client.Proxy()->SetHost("127.0.0.1");
    client.Proxy()->SetPort(r.Port);
    // SOCKS 4 carries addresses only; the name to verify is the one of the URL all the same.
    client.SetURL(std::string("wss://") + (r.Type == pxySocks4 ? "127.0.0.1" : "localhost") + ":" +
                  std::to_string(peer.Port()) + "/");
    ASSERT_TRUE(client.Connect(10000)) << r.Name << rec.Dump();
    EXPECT_EQ(Echoed(client, rec, std::string("via ") + r.Name), std::string("via ") + r.Name);
    EXPECT_TRUE(client.Disconnect(5000));
  }
}

TEST_P(ClientTLS, HandlerEventsSeeEveryHandler) {
  PyPeer peer({"--cert", PKI.ServerCert, "--key", PKI.ServerKey});
  TqvnWSClient client;
  WsClientRecorder rec(client);
  Configure(client);
  std::vector<TwsSSLHandler> asked;
  net::TSSLIOHandlerSocketBase* created = nullptr;
  // Leaves the handler pointer empty, so the client has to create its own, which the second event
  // then hands over.
  client.OnSSLGetHandler = [&](TObject*, TwsSSLHandler t, std::unique_ptr<net::TSSLIOHandlerSocketBase>&) { asked.push_back(t); };
  client.OnSSLAfterCreateHandler = [&](TObject*, TwsSSLHandler, net::TSSLIOHandlerSocketBase* h) { created = h; };
  client.SetURL("wss://localhost:" + std::to_string(peer.Port()) + "/");
  ASSERT_TRUE(client.Connect(10000)) << rec.Dump();
  // Compares the whole list: the question must be asked exactly once, and for the client kind.
  EXPECT_EQ(asked, std::vector<TwsSSLHandler>{sslClient});
  EXPECT_EQ(created, client.TLSHandler());
  EXPECT_FALSE(created->PassThrough());
  // The cast succeeds only for the SChannel class, so this holds in both directions: SChannel when
  // it was chosen, something else when OpenSSL was.
  EXPECT_EQ(dynamic_cast<TqvnIdSSLIOHandlerSocketSChannel*>(created) != nullptr, GetParam() == iohSChannel);
}

INSTANTIATE_TEST_SUITE_P(Engines, ClientTLS, testing::Values(iohOpenSSL, iohSChannel), EngineName);

// OpenSSL hands every certificate of the chain to OnSSLVerifyPeer, whose answer is the verdict.
TEST(ClientVerifyPeer, TheHandlerDecides) {
  const TestPKI& pki = SharedTestPKI();
  PyPeer wrongName({"--cert", pki.WrongHostCert, "--key", pki.WrongHostKey});
  PyPeer right({"--cert", pki.ServerCert, "--key", pki.ServerKey});
  // The first two cases meet a certificate that fails for its name, the third a good one. Peer is
  // a reference, so the servers must outlive the loop.
  struct Case {
    const char* Name;
    PyPeer& Peer;
    bool Accept;  // what the handler answers for a failed check (passed checks stay passed)
    bool RejectAll;
    bool Connects;
  };
  for (const Case& c : {Case{"override_mismatch", wrongName, true, false, true},
                        Case{"keep_verdict", wrongName, false, false, false},
                        Case{"reject_good_chain", right, false, true, false}}) {
    TqvnWSClient client;
    WsClientRecorder rec(client);
    client.TLSOptions()->SetVersion(tls1_2);
    client.TLSOptions()->SetRootCertFile(pki.CACert);
    int calls = 0;
    // With RejectAll even a passed check is turned down. Otherwise only failed checks are touched:
    // in override_mismatch ok is false and accept becomes true, so the connection succeeds; in
    // keep_verdict it becomes false and Connect fails.
    client.OnSSLVerifyPeer = [&](TObject*, const net::TX509Info&, bool ok, int, int, bool& accept) {
      ++calls;
      if (c.RejectAll) accept = false;
      else if (!ok) accept = c.Accept;
    };
    client.SetURL("wss://localhost:" + std::to_string(c.Peer.Port()) + "/");
    EXPECT_EQ(client.Connect(10000), c.Connects) << c.Name << rec.Dump();
    // Only the lower bound is checked, as the number of calls depends on the chain. Without it, a
    // refusal that never reached the handler would pass for its verdict.
    EXPECT_GT(calls, 0) << c.Name;
  }
}

TEST(ClientRoutes, PlainThroughProxies) {
  // No certificate is passed, so the server speaks plain ws.
  PyPeer peer({});
  TinyproxyFixture tinyproxy;
  DanteFixture dante;
  for (auto [type, port] : {std::pair{pxyHTTP, tinyproxy.Port()}, std::pair{pxySocks5, dante.Port()},
                            std::pair{pxySocks4, dante.Port()}}) {
    TqvnWSClient client;
    WsClientRecorder rec(client);
    client.Proxy()->SetEnabled(true);
    client.Proxy()->SetProxyType(type);
    client.Proxy()->SetHost("127.0.0.1");
    client.Proxy()->SetPort(port);
    client.SetURL("ws://127.0.0.1:" + std::to_string(peer.Port()) + "/");
    ASSERT_TRUE(client.Connect(10000)) << type << rec.Dump();
    EXPECT_EQ(Echoed(client, rec, "proxied"), "proxied");
  }
}

TEST(ClientRoutes, RedirectionLeadsToTheSecondServer) {
  // The target has to be started first, because its port goes into the redirector's arguments.
  PyPeer target({});
  PyPeer redirector({"--redirect", "ws://127.0.0.1:" + std::to_string(target.Port()) + "/moved"});
  TqvnWSClient client;
  WsClientRecorder rec(client);
  client.SetURL("ws://127.0.0.1:" + std::to_string(redirector.Port()) + "/old");
  // The result is left unchecked on purpose: the proof is the connect event, which may come later,
  // once the redirection has been followed.
  client.Connect(10000);
  ASSERT_TRUE(rec.WaitFor("connect", 15000)) << rec.Dump();
  // The client's own settings now name the target, so the port and path of the first URL are gone.
  EXPECT_EQ(client.Port(), target.Port());
  EXPECT_EQ(client.Options()->Parameters(), "/moved");
  EXPECT_EQ(Echoed(client, rec, "after redirect"), "after redirect");
}

TEST(ClientRoutes, BasicAuthenticationAgainstACheckingServer) {
  PyPeer peer({"--basic", "alice:s3cret"});
  // The wrong password goes first; the same server must still let the right one in afterwards.
  for (bool right : {false, true}) {
    TqvnWSClient client;
    WsClientRecorder rec(client);
    client.Authentication()->SetEnabled(true);
    // Switched off so that Basic is the method under test.
    client.Authentication()->URL()->SetEnabled(false);
    client.Authentication()->Basic()->SetEnabled(true);
    client.Authentication()->SetUser("alice");
    client.Authentication()->SetPassword(right ? "s3cret" : "wrong");
    client.SetURL("ws://127.0.0.1:" + std::to_string(peer.Port()) + "/");
    // With the wrong password Connect must return false, and the recorded exception carries the
    // server's 401 status line.
    EXPECT_EQ(client.Connect(10000), right) << rec.Dump();
    if (right) EXPECT_EQ(Echoed(client, rec, "authorised"), "authorised");
    else EXPECT_TRUE(rec.WaitFor("exception Error Decoding Header: Switching Protocols [HTTP/1.1 401")) << rec.Dump();
  }
}

}  // namespace
