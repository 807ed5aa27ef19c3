// The HTTP client with TLSOptions.IOHandler = iohSChannel against nginx: GET and POST, server
// verification, a client certificate from the store, and the handler it configures.
#include <gtest/gtest.h>

#include "http/qvnHTTP_Client.h"
#include "platform/sspi/CertStore.h"
#include "support/TlsPeers.h"
#include "tls/qvnSSL_SChannel_Indy.h"
#include "tls/qvnSSL_WinSSPI.h"

using namespace qvn;

namespace {

// Runs the HTTP client, and then the qvn-http tool, over the SChannel engine against nginx. SetUp
// gives each test its own store root with the test CA in the user's Root store and asks for TLS
// 1.2 with verification, so a test starts from a trusted server and changes only what it is about.
// The options reach the handler through a request, which is why the handler is inspected after Get
// or Post. The tool runs as a separate process and sees the same stores only because their
// directory is passed on its command line.
class SChannelHttp : public ::testing::Test {
 protected:
  test::TempDir Dir;
  test::TestPKI PKI{Dir.Path()};
  TqvnIdHTTP Http;

  void SetUp() override {
    // Comes before the copy, because SystemStorePath gives a path under the root set here.
    sspi::SetCertStoreRoot(Dir.File("stores"));
    test::CopyInto(PKI.CACert, sspi::SystemStorePath(sspi::CERT_SYSTEM_STORE_CURRENT_USER, u"Root"));
    Http.TLSOptions().SetIOHandler(iohSChannel);
    Http.TLSOptions().SetVersion(tls1_2);
    Http.TLSOptions().SetVerifyCertificate(true);
    Http.ReadTimeout = 10000;
  }
  void TearDown() override { ReleaseSecurityProvider(); }
  std::string Url(int port, const std::string& path) { return "https://localhost:" + std::to_string(port) + path; }
};

TEST_F(SChannelHttp, GetAndPostOverSChannel) {
  test::NginxServer nginx(Dir, PKI);
  EXPECT_EQ(Http.Get(Url(nginx.Port(), "/hello")), "hello from nginx");
  EXPECT_EQ(Http.ResponseCode(), 200);
  std::string body;
  // At least 70000 bytes, and a TLS record carries at most 16384 bytes of plain text, so the body
  // needs five records or more in each direction.
  for (int i = 0; body.size() < 70000; ++i) body += "field" + std::to_string(i) + "&";
  // Compared inside EXPECT_TRUE so that a mismatch does not print both long texts.
  EXPECT_TRUE(Http.Post(Url(nginx.Port(), "/echo"), body) == body);
  // The cast gives null if the client had made a handler of another engine, so it also checks
  // which engine served the requests.
  auto* h = dynamic_cast<TqvnIdSSLIOHandlerSocketSChannel*>(Http.TLSHandler());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->TLSVersion(), tls1_2);
  EXPECT_TRUE(h->Certificate().VerifyCertificate());
}

TEST_F(SChannelHttp, OptionsReachTheHandler) {
  test::NginxServer nginx(Dir, PKI);
  Http.TLSOptions().SetCertFile("client.p12");
  Http.TLSOptions().SetPassword("pw");
  Http.TLSOptions().SetKeyFile("ignored.key");
  Http.TLSOptions().ALPNProtocols().Add("h2");
  Http.TLSOptions().SChannel_Options().SetCertStoreName(scsnCA);
  Http.TLSOptions().SChannel_Options().SetCertStorePath(scspStoreLocalMachine);
  Http.TLSOptions().SChannel_Options().SetCipherList("CALG_AES_256");
  Http.TLSOptions().SetVerifyCertificate(false);
  try {
    Http.Get(Url(nginx.Port(), "/hello"));  // the file does not exist: only the configuration matters here
  } catch (const std::exception&) {
  }
  // The handler stays with the client after a failed request, so its settings can be read whether
  // or not Get raised.
  auto* h = dynamic_cast<TqvnIdSSLIOHandlerSocketSChannel*>(Http.TLSHandler());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Certificate().CertFile(), "client.p12");
  EXPECT_EQ(h->Certificate().CertFilePassword(), "pw");
  EXPECT_EQ(h->Certificate().CertStoreName(), scsnCA);
  EXPECT_EQ(h->Certificate().CertStorePath(), scspStoreLocalMachine);
  EXPECT_EQ(h->CipherList(), "CALG_AES_256");
  EXPECT_EQ(h->ALPNProtocols().Count(), 0);  // not passed on
}

TEST_F(SChannelHttp, ClientCertificateByHashForAServerThatRequiresOne) {
  // nginx answers /who with the subject of the certificate it received, so the body shows which
  // certificate was presented and not merely that the request passed.
  test::NginxServer nginx(Dir, PKI,
                          "    ssl_verify_client on;\n    ssl_client_certificate " + PKI.CACert + ";\n"
                          "    location = /who { return 200 \"$ssl_client_s_dn\"; }\n");
  test::CopyInto(PKI.ClientCert, sspi::SystemStorePath(sspi::CERT_SYSTEM_STORE_CURRENT_USER, u"MY"), "client.crt");
  test::CopyInto(PKI.ClientKey, sspi::SystemStorePath(sspi::CERT_SYSTEM_STORE_CURRENT_USER, u"MY"), "client.key");
  Http.TLSOptions().SChannel_Options().SetCertHash(test::Sha1Hex(PKI.ClientCert));
  EXPECT_EQ(Http.Get(Url(nginx.Port(), "/who")), "CN=qvn-test-client");
}

TEST_F(SChannelHttp, UntrustedServerFailsTheRequestWithTheChainStatus) {
  test::NginxServer nginx(Dir, PKI);
  // Takes back the trust that SetUp gave. The status is 800B010A because no root is found to
  // complete the chain, unlike an s_server that sends its CA along.
  std::filesystem::remove_all(sspi::SystemStorePath(sspi::CERT_SYSTEM_STORE_CURRENT_USER, u"Root"));
  try {
    Http.Get(Url(nginx.Port(), "/hello"));
    ADD_FAILURE() << "no error raised";
  } catch (const SChannelError& e) {
    EXPECT_EQ(e.Message(), "SChannel initialization error: CertVerifyCertificateChainPolicy.vStatus = 800B010A "
              "(CERT_E_CHAINING: a certificate chain could not be built to a trusted root authority)");
  }
}

// qvn-http as a user runs it: --tls-engine schannel with the store, certificate and cipher options.
class QvnHttpSChannel : public SChannelHttp {
 protected:
  test::RunResult Tool(std::vector<std::string> args) {
    std::string tool = test::BuiltProgram("qvn-http");
    EXPECT_FALSE(tool.empty()) << "qvn-http is not built";
    // The fixed options go in front, so an option repeated in args comes later on the command line
    // and can replace them.
    args.insert(args.begin(), {tool, "--tls-engine", "schannel", "--cert-store", Dir.File("stores")});
    return test::Run(args, 30000);
  }
};

TEST_F(QvnHttpSChannel, VerifiedGetAndTheChainStatusOfAnUntrustedServer) {
  test::NginxServer nginx(Dir, PKI);
  test::RunResult ok = Tool({"--tls-version", "1.3", "--verify", Url(nginx.Port(), "/hello")});
  EXPECT_EQ(ok.ExitCode, 0) << ok.Err;
  EXPECT_EQ(ok.Out, "hello from nginx");
  // This --cert-store follows the one Tool inserts and takes its place. The directory holds no
  // trusted root, so verification fails although the CA is still in the usual store.
  test::RunResult bad = Tool({"--verify", "--cert-store", Dir.File("empty-stores"), Url(nginx.Port(), "/hello")});
  EXPECT_EQ(bad.ExitCode, 60) << bad.Err;
  EXPECT_NE(bad.Err.find("CertVerifyCertificateChainPolicy.vStatus = 800B010A (CERT_E_CHAINING: a certificate chain could "
                         "not be built to a trusted root authority)"), std::string::npos) << bad.Err;
}

TEST_F(QvnHttpSChannel, ClientCertificatesAndCipherList) {
  test::NginxServer nginx(Dir, PKI,
                          "    ssl_verify_client on;\n    ssl_client_certificate " + PKI.CACert + ";\n"
                          "    location = /who { return 200 \"$ssl_client_s_dn $ssl_cipher\"; }\n");
  test::CopyInto(PKI.ClientCert, sspi::SystemStorePath(sspi::CERT_SYSTEM_STORE_CURRENT_USER, u"MY"), "client.crt");
  test::CopyInto(PKI.ClientKey, sspi::SystemStorePath(sspi::CERT_SYSTEM_STORE_CURRENT_USER, u"MY"), "client.key");
  test::RunResult byHash = Tool({"--tls-version", "1.2", "--cipher-list", "CALG_AES_128", "--cert-hash",
                                 test::Sha1Hex(PKI.ClientCert), Url(nginx.Port(), "/who")});
  EXPECT_EQ(byHash.ExitCode, 0) << byHash.Err;
  // rfind with position 0 matches only at the start of the text. The space at the end of the
  // prefix keeps a longer name from matching.
  EXPECT_EQ(byHash.Out.rfind("CN=qvn-test-client ", 0), 0u) << byHash.Out;
  // Fits the TLS 1.2 names of OpenSSL, which contain AES128 in one piece; the TLS 1.3 names write
  // AES_128, so the next run does not repeat this check.
  EXPECT_NE(byHash.Out.find("AES128"), std::string::npos) << byHash.Out;
  test::MakePkcs12(PKI.ClientCert, PKI.ClientKey, PKI.CACert, Dir.File("client.p12"), "pfx-pass");
  test::RunResult byFile = Tool({"--tls-version", "1.3", "--cert-pfx", Dir.File("client.p12"), "--cert-password",
                                 "pfx-pass", Url(nginx.Port(), "/who")});
  EXPECT_EQ(byFile.ExitCode, 0) << byFile.Err;
  EXPECT_EQ(byFile.Out.rfind("CN=qvn-test-client ", 0), 0u) << byFile.Out;
}

}  // namespace
