// The SChannel IO handler in the socket framework: connect then TLS, pass-through switched off on
// a live connection, the failure text, ALPN and details, read time-outs and the peer's close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/net/NetExceptions.h"
#include "platform/rtl/StringList.h"
#include "platform/sspi/CertStore.h"
#include "support/TlsPeers.h"
#include "tls/qvnSSL_SChannel_Indy.h"
#include "tls/qvnSSL_WinSSPI.h"

using namespace qvn;

namespace {

// Drives one TqvnIdSSLIOHandlerSocketSChannel through connect, handshake, reads and writes against
// nginx and openssl s_server. The fixture puts the certificate store root into the test's own
// directory, so the handler trusts only what a test placed there. Port, version and pass-through
// are set before Open: with pass-through off, Open also does the TLS handshake; otherwise the
// connection stays plain until pass-through is switched off. The renegotiation tests share
// ReadAfterRenegotiation, which reads in a second thread while the test's own thread types into
// the server.
class SChannelHandler : public ::testing::Test {
 protected:
  test::TempDir Dir;
  // Must stay below Dir: members are built in declaration order, and this initializer uses
  // Dir.Path().
  test::TestPKI PKI{Dir.Path()};
  TqvnIdSSLIOHandlerSocketSChannel H;

  void SetUp() override {
    sspi::SetCertStoreRoot(Dir.File("stores"));
    H.Host = "localhost";
    H.ReadTimeout = 10000;
    H.SetTLSVersion(tls1_2);
  }
  void TearDown() override {
    H.Close();
    ReleaseSecurityProvider();
  }
  void TrustCA() {
    test::CopyInto(PKI.CACert, sspi::SystemStorePath(sspi::CERT_SYSTEM_STORE_CURRENT_USER, u"Root"));
  }
};

TEST_F(SChannelHandler, VerifiedGetUntilTheServerCloses) {
  TrustCA();
  test::NginxServer nginx(Dir, PKI);
  H.Port = nginx.Port();
  H.SetTLSVersion(tls1_3);
  H.Certificate().SetVerifyCertificate(true);
  H.SetPassThrough(false);
  H.Open();
  ASSERT_TRUE(H.Connected());
  H.Write(std::string("GET /hello HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(H.ReadLn(), "HTTP/1.1 200 OK");
  TStringList headers;
  H.Capture(headers);
  TStringStream body;
  H.ReadStream(body, -1);  // to the end: nginx's close_notify ends the stream gracefully
  EXPECT_EQ(body.DataString(), "hello from nginx");
  EXPECT_TRUE(H.ClosedGracefully());
  ASSERT_NE(H.GetInfo(), nullptr);
  EXPECT_EQ(H.GetInfo()->Protocol(), tls1_3);
}

TEST_F(SChannelHandler, FailedHandshakeRaisesTheRecordedText) {
  // The server sends its CA along, so the chain can be followed to a root that is not trusted.
  // That gives 800B0109 and not 800B010A, the status of a chain that could not be completed.
  test::SServer server(PKI, {"-tls1_2"}, /*sendChain=*/true);
  H.Port = server.Port();
  H.Certificate().SetVerifyCertificate(true);  // the CA is not trusted
  H.SetPassThrough(false);
  try {
    H.Open();
    ADD_FAILURE() << "no error raised";
  } catch (const SChannelError& e) {
    EXPECT_EQ(e.Message(), "SChannel initialization error: CertVerifyCertificateChainPolicy.vStatus = 800B0109 "
              "(CERT_E_UNTRUSTEDROOT: a certificate chain processed, but terminated in a root certificate which is "
              "not trusted)");
    EXPECT_EQ(e.CertStatus, 0x800B0109u);
  }
  EXPECT_FALSE(H.Connected());
}

TEST_F(SChannelHandler, PassThroughSwitchedOffOnALiveConnectionStartsTls) {
  // The server knows only http/1.1 while the client lists h2 first, so the name read back below
  // must come from the negotiation and not from the head of the client's list.
  test::SServer server(PKI, {"-tls1_2", "-alpn", "http/1.1"});
  H.Port = server.Port();
  H.ALPNProtocols().Add("h2");
  H.ALPNProtocols().Add("http/1.1");
  H.Open();  // pass-through: plain connect only
  EXPECT_EQ(H.GetInfo(), nullptr);
  H.SetPassThrough(false);
  ASSERT_NE(H.GetInfo(), nullptr);
  EXPECT_EQ(H.GetInfo()->Protocol(), tls1_2);
  EXPECT_EQ(H.GetALPNProtocol(), "http/1.1");
  H.WriteLn("over tls now");
  EXPECT_TRUE(server.WaitForOutput("over tls now"));
  server.Type("answer\n");
  EXPECT_EQ(H.ReadLn(), "answer");
}

TEST_F(SChannelHandler, ReadTimeoutHoldsOnAnEncryptedConnection) {
  test::SServer server(PKI, {"-tls1_3"});
  H.Port = server.Port();
  H.SetTLSVersion(tls1_3);
  H.SetPassThrough(false);
  H.Open();
  auto start = std::chrono::steady_clock::now();
  // An empty result alone could also be an empty line; ReadLnTimedOut tells the two apart.
  EXPECT_EQ(H.ReadLn("\n", 300), "");
  EXPECT_TRUE(H.ReadLnTimedOut());
  // The bound lies between the 300 ms of this call and the 10000 ms of H.ReadTimeout, so the check
  // fails if the call's own time-out is ignored.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // A time-out must leave the session usable: a line sent afterwards is still decrypted and
  // delivered.
  server.Type("late line\n");
  EXPECT_EQ(H.ReadLn(), "late line");
}

TEST_F(SChannelHandler, OneThreadReadsWhileAnotherWrites) {
  test::SServer server(PKI, {"-tls1_3"});
  H.Port = server.Port();
  H.SetTLSVersion(tls1_3);
  H.SetPassThrough(false);
  H.Open();
  std::vector<std::string> got;
  // Only the reader touches got until join, so the vector needs no lock. The handler itself is
  // used by both threads at once, which is the point of the test.
  std::thread reader([&] {
    for (int i = 0; i < 20; ++i) got.push_back(H.ReadLn());
  });
  for (int i = 0; i < 20; ++i) {
    H.WriteLn("to server " + std::to_string(i));
    server.Type("to client " + std::to_string(i) + "\n");
  }
  reader.join();
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], "to client " + std::to_string(i));
  EXPECT_TRUE(server.WaitForOutput("to server 19"));
}

// s_server renegotiates on "r" ("R": and asks for a client certificate) once our side reads;
// lines typed meanwhile may wait, so the test types until one arrives after the new handshake.
std::string ReadAfterRenegotiation(TqvnIdSSLIOHandlerSocketSChannel& h, test::SServer& server, const char* command,
                                   std::string* readerText = nullptr) {
  std::string line;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    try {
      line = h.ReadLn();
    } catch (const std::exception& e) {
      // An exception that left the thread function would end the whole process, so it becomes a
      // line that fails the caller's comparison.
      line = std::string("error: ") + e.what();
    }
    if (readerText) *readerText = GetLastSSPIErrorText();  // the reading thread's own record
    done = true;
  });
  server.Type(command);
  int tick = 0;
  test::WaitUntil([&] {
    // The counter spaces the typing out: polls 1 to 49 type nothing, the 50th types the first
    // line, the 100th the next. Several copies may be sent though only one is read here, so a
    // caller that reads again can meet a leftover.
    if (!done && ++tick % 50 == 0) server.Type("after renegotiation\n");
    return done.load();
  }, 15000);
  // After 15 seconds without a line, closing the handler ends the pending read, so that join can
  // return.
  if (!done) h.Close();
  reader.join();
  return line;
}

TEST_F(SChannelHandler, ServerRenegotiationIsRunAndReadingGoesOn) {
  test::SServer server(PKI, {"-tls1_2"});
  H.Port = server.Port();
  H.SetPassThrough(false);
  H.Open();
  H.WriteLn("hello");
  // Waiting for the text makes sure that the first handshake is over and data has passed before
  // the renegotiation is asked for.
  ASSERT_TRUE(server.WaitForOutput("hello"));
  EXPECT_EQ(ReadAfterRenegotiation(H, server, "r\n"), "after renegotiation");
  H.WriteLn("still encrypted");
  EXPECT_TRUE(server.WaitForOutput("still encrypted"));
}

TEST_F(SChannelHandler, CertificateRequestedInARenegotiationRaisesOnCredentials) {
  test::CopyInto(PKI.ClientCert, sspi::SystemStorePath(sspi::CERT_SYSTEM_STORE_CURRENT_USER, u"MY"), "client.crt");
  test::CopyInto(PKI.ClientKey, sspi::SystemStorePath(sspi::CERT_SYSTEM_STORE_CURRENT_USER, u"MY"), "client.key");
  // No session cache and no tickets: the new handshake is a full one with a certificate request.
  test::SServer server(PKI, {"-tls1_2", "-CAfile", PKI.CACert, "-no_cache", "-no_ticket"});
  H.Port = server.Port();
  H.SetPassThrough(false);
  H.Open();
  std::atomic<int> raised{0};
  // Set after Open, so the count covers the renegotiation alone. The counter is atomic because the
  // new handshake runs inside the reader thread's ReadLn while this thread waits.
  H.SetOnCredentials([&](TqvnIdSSLIOHandlerSocketSChannel* sender) {
    EXPECT_EQ(sender, &H);
    ++raised;
  });
  H.WriteLn("hello");
  ASSERT_TRUE(server.WaitForOutput("hello"));
  std::string readerText;
  EXPECT_EQ(ReadAfterRenegotiation(H, server, "R\n", &readerText), "after renegotiation");
  EXPECT_EQ(raised.load(), 1);
  EXPECT_NE(readerText, "CertFindChainInStore returns nil");  // the store had a certificate by that issuer
  H.WriteLn("still encrypted");
  EXPECT_TRUE(server.WaitForOutput("still encrypted"));
}

TEST_F(SChannelHandler, CredentialsEventIsAttachedToTheLiveSession) {
  test::SServer server(PKI, {"-tls1_2"});
  H.Port = server.Port();
  H.SetPassThrough(false);
  H.Open();
  int raised = 0;
  H.SetOnCredentials([&](TqvnIdSSLIOHandlerSocketSChannel* sender) {
    EXPECT_EQ(sender, &H);
    ++raised;
  });
  ASSERT_NE(H.OnCredentials(), nullptr);
  H.SetOnCredentials(nullptr);
  EXPECT_EQ(raised, 0);  // only a later certificate request raises it
}

}  // namespace
