/*
 * Checks our TLS client against openssl s_server and nginx, and our TLS server against openssl
 * s_client: protocol versions, certificate checks, SNI, ALPN, client certificates and encrypted
 * keys. The client tests build a Client, adjust its TLS options and only then connect, because the
 * handshake runs inside Connect and its errors are thrown from there. Against s_server they fetch
 * its status page, which gives the peer's own account of the session to compare with ours.
 * Certificates come from one shared set, except for a longer chain made for the depth test.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/net/OpenSSL.h"
#include "platform/net/TCPServer.h"
#include "support/NetFixtures.h"

using namespace qvn;
using namespace qvn::net;
using namespace qvn::test;

namespace {

const qvn::test::TestPKI& PKI() { return qvn::test::SharedTestPKI(); }

// A TCP client with the TLS handler already attached. Further options, such as a client
// certificate, the name to check, ALPN or callbacks, belong between construction and the first
// connect; set later, they would miss the handshake.
struct Client {
  TTCPClient Tcp;
  TSSLIOHandlerSocketOpenSSL TLS;
  explicit Client(TSSLVersions versions, const std::string& root = {}) {
    TLS.SSLOptions().SetSSLVersions(versions);
    // Without a root, the root file and the verify mode both keep their defaults. The tests here
    // always pass one, so the server's certificate is checked.
    if (!root.empty()) {
      TLS.SSLOptions().RootCertFile = root;
      TLS.SSLOptions().VerifyMode = sslvrfPeer;
    }
    TLS.SetPassThrough(false);
    Tcp.SetIOHandler(&TLS);
    Tcp.ReadTimeout = 10000;
    Tcp.ConnectTimeout = 5000;
  }
  // The s_server -www status page.
  std::string Status(int port) {
    // Handshake and verification failures leave Status from this call, which is why tests
    // expecting a refusal wrap Status itself.
    Tcp.Connect("127.0.0.1", port);
    Tcp.IOHandler()->Write(std::string("GET / HTTP/1.0\r\n\r\n"));
    TStringStream page;
    // No byte count is given: the page ends where s_server closes the connection, as it does after
    // answering an HTTP/1.0 request.
    Tcp.IOHandler()->ReadStream(page, -1);
    return page.DataString();
  }
};

// ServerArgs go onto the s_server command line and Client is the set of versions our side offers.
// Negotiated is compared with OpenSSL's own spelling, so TLS 1.0 is written "TLSv1".
struct ServerVersionCase {
  const char* Name;
  std::vector<std::string> ServerArgs;
  TSSLVersions Client;
  std::string Negotiated;  // "" = refused
};
// Test names, not bytes, in the test list.
void PrintTo(const ServerVersionCase& c, std::ostream* os) { *os << c.Name; }


class OpenSSLServerVersions : public ::testing::TestWithParam<ServerVersionCase> {};

TEST_P(OpenSSLServerVersions, ClientNegotiatesTheExpectedVersion) {
  const ServerVersionCase& c = GetParam();
  OpenSSLServerFixture server(PKI().ServerCert, PKI().ServerKey, c.ServerArgs);
  Client client(c.Client, PKI().CACert);
  if (c.Negotiated.empty()) {
    // With no version in common the error has to be the connect error, not the verification one,
    // since no certificate has been judged.
    EXPECT_THROW(client.Status(server.Port()), ESSLConnectError);
    return;
  }
  std::string page = client.Status(server.Port());
  // The exact comparison matters for TLS 1.0: "TLSv1" is also the start of "TLSv1.2", so the text
  // search below could not tell the two apart.
  EXPECT_EQ(client.TLS.SSLProtocolVersionName(), c.Negotiated);
  EXPECT_NE(page.find("Protocol  : " + c.Negotiated), std::string::npos) << page.substr(0, 400);
}

// The expected result is the highest version both sides allow: a client with 1.2 and 1.3 against a
// -tls1_2 server gives 1.2, while a 1.2 client against a -tls1_3 server has nothing in common. The
// 1.0 and 1.1 servers lower OpenSSL's security level, since current releases refuse those versions
// at the default one. The Name fields become test names, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Versions, OpenSSLServerVersions,
    ::testing::Values(
        ServerVersionCase{"Any", {}, SSLVersionBits({sslvTLSv1_2, sslvTLSv1_3}), "TLSv1.3"},
        ServerVersionCase{"TwelveOnlyAgainstAServerOfferingThirteen", {}, SSLVersionBits({sslvTLSv1_2}), "TLSv1.2"},
        ServerVersionCase{"ThirteenOnly", {"-tls1_3"}, SSLVersionBits({sslvTLSv1_3}), "TLSv1.3"},
        ServerVersionCase{"TwelveServer", {"-tls1_2"}, SSLVersionBits({sslvTLSv1_2, sslvTLSv1_3}), "TLSv1.2"},
        ServerVersionCase{"TLS11", {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, SSLVersionBits({sslvTLSv1_1}), "TLSv1.1"},
        ServerVersionCase{"TLS10", {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, SSLVersionBits({sslvTLSv1}), "TLSv1"},
        ServerVersionCase{"TwelveClientAgainstThirteenServer", {"-tls1_3"}, SSLVersionBits({sslvTLSv1_2}), ""}),
    [](const auto& i) { return std::string(i.param.Name); });

// The last two rows use the same server and root and differ only in the expected name. The success
// of the second shows that WrongHost fails because of the name and nothing else in that
// certificate.
TEST(OpenSSLServer, VerificationWithGoodRootWrongRootAndWrongHost) {
  OpenSSLServerFixture good(PKI().ServerCert, PKI().ServerKey, {});
  OpenSSLServerFixture wrongHost(PKI().WrongHostCert, PKI().WrongHostKey, {});
  struct Case {
    const char* Name;
    int Port;
    std::string Root, Host;
    bool Ok;
  } cases[] = {{"GoodRoot", good.Port(), PKI().CACert, "localhost", true},
               {"WrongRoot", good.Port(), PKI().OtherCACert, "localhost", false},
               {"WrongHost", wrongHost.Port(), PKI().CACert, "localhost", false},
               {"RightNameOfTheOtherCertificate", wrongHost.Port(), PKI().CACert, "wrong.example", true}};
  for (const Case& c : cases) {
    Client client(SSLVersionBits({sslvTLSv1_2, sslvTLSv1_3}), c.Root);
    client.TLS.URIToCheck = c.Host;
    if (c.Ok) {
      EXPECT_NE(client.Status(c.Port).find("Protocol"), std::string::npos) << c.Name;
    } else {
      try {
        client.Status(c.Port);
        ADD_FAILURE() << c.Name << ": connected";
      } catch (const ESSLVerifyError& e) {
        // A wrong name and a wrong root are reported alike, as a failed verification with
        // OpenSSL's text in the message.
        EXPECT_NE(e.Message().find("certificate verify failed"), std::string::npos) << e.Message();
      }
    }
  }
}

TEST(OpenSSLServer, SniSelectsTheServersCertificate) {
  // s_server presents the second certificate only to clients that name wrong.example in SNI.
  OpenSSLServerFixture server(PKI().ServerCert, PKI().ServerKey,
                              {"-servername", "wrong.example", "-cert2", PKI().WrongHostCert, "-key2", PKI().WrongHostKey});
  for (std::string name : {"wrong.example", "localhost"}) {
    Client client(SSLVersionBits({sslvTLSv1_2, sslvTLSv1_3}), PKI().CACert);
    client.TLS.URIToCheck = name;  // also the name the certificate is checked against
    EXPECT_NE(client.Status(server.Port()).find("Protocol"), std::string::npos) << name;
    // Looks at the certificate that was actually presented. The subject must follow the requested
    // name, so a server that sent the same certificate to both clients would fail one round.
    EXPECT_NE(client.TLS.PeerCertificate().Subject.find(name), std::string::npos) << name;
  }
}

// root -> intermediate 1 -> intermediate 2 -> leaf, EC keys (quick to make).
struct LongChain {
  TempDir Dir;
  std::string Root, Chain, Leaf, LeafKey;
  // Stops at the first openssl command that fails and carries its error text; otherwise the
  // mistake would show up much later as a puzzling handshake failure.
  static void Ok(const RunResult& r) {
    if (r.ExitCode != 0) throw std::runtime_error(r.Err);
  }
  // Makes a key and a signing request, then signs the request: with its own key if issuer is
  // empty, otherwise with the issuer's. The issuer's .crt and .key are looked up in Dir by name,
  // so the issuer must have been made before.
  void Make(const std::string& name, const std::string& issuer, bool ca, const std::string& cn) {
    std::string key = Dir.File(name + ".key"), csr = Dir.File(name + ".csr"), crt = Dir.File(name + ".crt");
    std::string ext = Dir.File(name + ".ext");
    Ok(qvn::test::Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
                       "-out", csr, "-subj", "/CN=" + cn}));
    // The extensions are supplied at signing time. An intermediate without CA:TRUE would not be
    // accepted as an issuer, and the leaf needs the names it will be reached by.
    std::ofstream(ext) << (ca ? "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n"
                              : "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n");
    if (issuer.empty()) {
      Ok(qvn::test::Run({"openssl", "x509", "-req", "-in", csr, "-signkey", key, "-out", crt, "-days", "2", "-extfile", ext}));
    } else {
      // -CAcreateserial makes the issuer's serial number file when there is none yet.
      Ok(qvn::test::Run({"openssl", "x509", "-req", "-in", csr, "-CA", Dir.File(issuer + ".crt"), "-CAkey",
                         Dir.File(issuer + ".key"), "-CAcreateserial", "-out", crt, "-days", "2", "-extfile", ext}));
    }
  }
  LongChain() {
    // From the root downwards, since each certificate is signed with the files of the one before.
    Make("root", "", true, "chain-root");
    Make("int1", "root", true, "chain-int1");
    Make("int2", "int1", true, "chain-int2");
    Make("leaf", "int2", false, "localhost");
    Root = Dir.File("root.crt");
    Leaf = Dir.File("leaf.crt");
    LeafKey = Dir.File("leaf.key");
    Chain = Dir.File("chain.pem");
    // Sent after the leaf, so the order is nearest issuer first: int2 signed the leaf and int1
    // signed int2. The root is left out because the client must already have it.
    std::ofstream(Chain) << ReadFileToString(Dir.File("int2.crt")) << ReadFileToString(Dir.File("int1.crt"));
  }
};

TEST(OpenSSLServer, VerifyDepthLimitsTheIntermediates) {
  LongChain pki;
  OpenSSLServerFixture server(pki.Leaf, pki.LeafKey, {"-cert_chain", pki.Chain});
  struct Case {
    int Depth;
    bool Ok;
  } cases[] = {{1, false}, {2, true}, {0, true} /* 0: OpenSSL's default limit */};
  for (const Case& c : cases) {
    Client client(SSLVersionBits({sslvTLSv1_2, sslvTLSv1_3}), pki.Root);
    client.TLS.SSLOptions().VerifyDepth = c.Depth;
    std::vector<int> depths;
    // Runs during verification and returns the verdict it was given, so recording the depths does
    // not change the outcome. The chain is numbered from the leaf: leaf 0, int2 1, int1 2, root 3.
    client.TLS.OnVerifyPeer = [&](const TX509Info&, bool ok, int depth, int) {
      depths.push_back(depth);
      return ok;
    };
    if (c.Ok) {
      EXPECT_NE(client.Status(server.Port()).find("Protocol"), std::string::npos) << c.Depth;
      EXPECT_EQ(depths, (std::vector<int>{3, 2, 1, 0})) << c.Depth;  // root first, leaf last
    } else {
      EXPECT_THROW(client.Status(server.Port()), ESSLVerifyError) << c.Depth;
    }
  }
}

TEST(OpenSSLServer, ClientCertificateAndAlpn) {
  // With a capital V, -Verify makes a client certificate mandatory. The server knows h2 and
  // http/1.1 but the client offers only http/1.1, so that is the only possible ALPN result.
  OpenSSLServerFixture server(PKI().ServerCert, PKI().ServerKey,
                              {"-Verify", "1", "-CAfile", PKI().CACert, "-alpn", "h2,http/1.1"});
  Client client(SSLVersionBits({sslvTLSv1_2}), PKI().CACert);
  client.TLS.SSLOptions().CertFile = PKI().ClientCert;
  client.TLS.SSLOptions().KeyFile = PKI().ClientKey;
  client.TLS.ALPNProtocols = {"http/1.1"};
  std::string page = client.Status(server.Port());
  EXPECT_EQ(client.TLS.ALPNProtocol(), "http/1.1");
  // The page is written by s_server, so finding the client's name in it shows that the certificate
  // arrived there.
  EXPECT_NE(page.find("qvn-test-client"), std::string::npos) << page.substr(0, 600);
}

TEST(OpenSSLServer, EncryptedKeyThroughThePasswordCallback) {
  TempDir dir;
  std::string key = dir.File("client-enc.key");
  // Encrypts a copy in the temporary directory; the shared client key stays as it is for the other
  // tests.
  RunResult r = qvn::test::Run({"openssl", "pkey", "-in", PKI().ClientKey, "-aes256", "-passout", "pass:s3cret", "-out", key});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  OpenSSLServerFixture server(PKI().ServerCert, PKI().ServerKey, {"-Verify", "1", "-CAfile", PKI().CACert});
  struct Case {
    std::string Password;
    bool Ok;
  } cases[] = {{"s3cret", true}, {"wrong", false}};
  for (const Case& c : cases) {
    Client client(SSLVersionBits({sslvTLSv1_2}), PKI().CACert);
    client.TLS.SSLOptions().CertFile = PKI().ClientCert;
    client.TLS.SSLOptions().KeyFile = key;
    // The callback supplies the password by writing to its argument. It refers to c, which
    // outlives the client within each round.
    client.TLS.OnGetPassword = [&](std::string& pw) { pw = c.Password; };
    if (c.Ok) {
      EXPECT_NE(client.Status(server.Port()).find("qvn-test-client"), std::string::npos);
    } else {
      try {
        client.Status(server.Port());
        ADD_FAILURE() << "wrong password accepted";
      } catch (const ESSLError& e) {
        // The message must begin with this text, so a failure elsewhere in the handshake does not
        // count as the expected refusal.
        EXPECT_EQ(e.Message().rfind("Could not load key, check password.", 0), 0u) << e.Message();
      }
    }
  }
}

TEST(Nginx, HttpsRequestWithVerificationAndAlpn) {
  NginxFixture nginx({PKI().ServerCert, PKI().ServerKey, "TLSv1.2 TLSv1.3", ""});
  Client client(SSLVersionBits({sslvTLSv1_2, sslvTLSv1_3}), PKI().CACert);
  client.TLS.URIToCheck = "localhost";
  client.TLS.ALPNProtocols = {"http/1.1"};
  client.Tcp.Connect("127.0.0.1", nginx.Port());
  // Read before any request is sent: the protocol is already settled when Connect returns.
  EXPECT_EQ(client.TLS.ALPNProtocol(), "http/1.1");
  client.Tcp.IOHandler()->Write(std::string("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(client.Tcp.IOHandler()->ReadLn(), "HTTP/1.1 200 OK");
  TStringList headers;
  // Takes the header lines up to and including the blank one, so the next ReadLn returns the first
  // line of the body. The three reads depend on this order.
  client.Tcp.IOHandler()->Capture(headers);
  EXPECT_EQ(client.Tcp.IOHandler()->ReadLn(), "hello");
}

TEST(Nginx, RequiredClientCertificate) {
  NginxFixture nginx({PKI().ServerCert, PKI().ServerKey, "TLSv1.2", PKI().CACert});
  for (bool withCert : {true, false}) {
    // A new client for each round, because the certificate is presented during the handshake and
    // belongs to that connection.
    Client client(SSLVersionBits({sslvTLSv1_2}), PKI().CACert);
    if (withCert) {
      client.TLS.SSLOptions().CertFile = PKI().ClientCert;
      client.TLS.SSLOptions().KeyFile = PKI().ClientKey;
    }
    client.Tcp.Connect("127.0.0.1", nginx.Port());
    client.Tcp.IOHandler()->Write(std::string("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    // nginx answers a missing certificate with 400 instead of failing the handshake.
    EXPECT_EQ(client.Tcp.IOHandler()->ReadLn(), withCert ? "HTTP/1.1 200 OK" : "HTTP/1.1 400 Bad Request");
  }
}

// Our TLS server against the openssl command-line client.
struct OurServer {
  // Declared before Server, which keeps a pointer to it, so that it is destroyed after Server.
  TServerIOHandlerSSLOpenSSL Handler;
  TTCPServer Server;
  explicit OurServer(TSSLVersions versions) {
    Handler.SSLOptions().SetSSLVersions(versions);
    Handler.SSLOptions().CertFile = PKI().ServerCert;
    Handler.SSLOptions().KeyFile = PKI().ServerKey;
    Handler.ALPNProtocols = {"chat"};
    // Port 0 lets the system choose; Port() reads the real number from the binding, which is valid
    // only once the server is active.
    Server.Bindings().Add("127.0.0.1", 0);
    Server.SetIOHandler(&Handler);
    // One exchange per connection: read a line, answer, disconnect. The disconnect is also what
    // ends s_client on the other side.
    Server.OnExecute = [](TContext* c) {
      TIOHandler* io = c->Connection()->IOHandler();
      io->ReadTimeout = 10000;
      std::string line = io->ReadLn();
      // A timed-out read also returns a string, so without this test a silent client would be
      // answered as if it had sent an empty line.
      if (io->ReadLnTimedOut()) return;
      io->WriteLn("you said " + line);
      c->Connection()->Disconnect();
    };
    // Comes last, since a client may connect from here on and needs the certificate, the handler
    // and OnExecute in place.
    Server.SetActive(true);
  }
  // Stops serving while Handler and Server both still exist.
  ~OurServer() { Server.SetActive(false); }
  int Port() { return Server.Bindings()[0].BoundPort(); }
};

TEST(OpenSSLClient, TalksToOurServer) {
  struct Case {
    const char* Name;
    TSSLVersions Server;
    std::vector<std::string> ClientArgs;
    std::string Expect;  // text in s_client's output; "" = the handshake fails
  } cases[] = {
      {"Thirteen", SSLVersionBits({sslvTLSv1_2, sslvTLSv1_3}), {"-tls1_3", "-alpn", "chat"}, "ALPN protocol: chat"},
      {"Twelve", SSLVersionBits({sslvTLSv1_2}), {"-tls1_2"}, "Protocol  : TLSv1.2"},
      {"TwelveOnlyServerRefusesThirteen", SSLVersionBits({sslvTLSv1_2}), {"-tls1_3"}, ""},
  };
  for (const Case& c : cases) {
    OurServer server(c.Server);
    // -verify_return_error makes s_client give up on a bad certificate, where it would otherwise
    // carry on. -ign_eof keeps it connected after its input ends; without it, it could quit after
    // sending "hello" and before the reply arrives.
    std::vector<std::string> argv{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server.Port()),
                                  "-CAfile", PKI().CACert, "-verify_return_error", "-servername", "localhost", "-ign_eof"};
    argv.insert(argv.end(), c.ClientArgs.begin(), c.ClientArgs.end());
    RunResult r = qvn::test::Run(argv, 20000, "hello\n");
    // s_client spreads its report over both streams, so they are searched as one text.
    std::string out = r.Out + r.Err;
    if (c.Expect.empty()) {
      // For a refused handshake the proof is that the reply is missing; the exit code is not
      // consulted.
      EXPECT_EQ(out.find("you said hello"), std::string::npos) << c.Name;
      continue;
    }
    EXPECT_NE(out.find(c.Expect), std::string::npos) << c.Name << ": " << out.substr(0, 2000);
    EXPECT_NE(out.find("you said hello"), std::string::npos) << c.Name;
    // The client's verdict on our server: the certificate it sent was verified against the test
    // CA.
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << c.Name;
  }
}

}  // namespace
