// A CA file named for one connection over the SChannel engine (TLSOptions.RootCertFile, the
// tools' --cacert): its certificates are the whole trust of that connection, in place of the
// "Root" stores, as with the OpenSSL engine; a failed check names its status in words. Against
// our own TLS server (qvn-ws-server over TLS on a free port, with a PKI made for the test), from
// the HTTP client, qvn-http and qvn-ws-client.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "http/qvnHTTP_Client.h"
#include "platform/sspi/CertStore.h"
#include "support/ListeningTool.h"
#include "support/TlsPeers.h"
#include "tls/qvnSSL_WinSSPI.h"

using namespace qvn;

namespace {

const std::string kChaining =
    "CertVerifyCertificateChainPolicy.vStatus = 800B010A (CERT_E_CHAINING: a certificate chain could not be built "
    "to a trusted root authority)";

// The server and the certificate material one row needs.
class CAFileEnv {
 public:
  CAFileEnv() : FServer("qvn-ws-server", ServerArgs(PKI, Dir)) {
    std::ofstream(Dir.File("site/hello.txt")) << "hello over schannel";
    test::Run({"openssl", "x509", "-in", PKI.CACert, "-outform", "der", "-out", Dir.File("ca.der")});
    // The trusted roots of the stores hold the server's CA: a CA file must win over them.
    test::CopyInto(PKI.CACert, sspi::SystemStorePath(sspi::CERT_SYSTEM_STORE_CURRENT_USER, u"Root"));
  }
  ~CAFileEnv() { ReleaseSecurityProvider(); }
  int Port() const { return FServer.Port(); }
  // Named CA files: "server" (the server's CA, PEM), "der" (the same in DER), "other" (an
  // unrelated CA), "missing" (no such file), "" (none).
  std::string CAFile(const std::string& which) const {
    if (which == "server") return PKI.CACert;
    if (which == "der") return Dir.File("ca.der");
    if (which == "other") return PKI.OtherCACert;
    if (which == "missing") return Dir.File("no-such-ca.pem");
    return {};
  }
  std::string Stores() const { return Dir.File("stores"); }

  test::TempDir Dir;
  test::TestPKI PKI{Dir.Path()};

 private:
  static std::vector<std::string> ServerArgs(const test::TestPKI& pki, const test::TempDir& dir) {
    sspi::SetCertStoreRoot(dir.File("stores"));
    std::filesystem::create_directories(dir.File("site"));
    return {"--port", "0", "--tls", "--cert", pki.ServerCert, "--key", pki.ServerKey, "--echo", "--document-root",
            dir.File("site")};
  }
  test::ListeningTool FServer;
};

// What a row observed: whether the exchange worked and what was said.
struct Outcome {
  bool Ok = false;
  std::string Text;
  int Exit = -1;  // the tool's exit code; -1 for the component
};

Outcome WithHttpClient(CAFileEnv& env, const std::string& caFile) {
  TqvnIdHTTP http;
  http.TLSOptions().SetIOHandler(iohSChannel);
  http.TLSOptions().SetVersion(tls1_2);
  http.TLSOptions().SetVerifyCertificate(true);
  http.TLSOptions().SetRootCertFile(caFile);
  http.ReadTimeout = 10000;
  try {
    std::string body = http.Get("https://localhost:" + std::to_string(env.Port()) + "/hello.txt");
    return {true, body};
  } catch (const SChannelError& e) {
    return {false, e.Message()};
  }
}

Outcome WithQvnHttp(CAFileEnv& env, const std::string& caFile) {
  std::vector<std::string> args{test::BuiltProgram("qvn-http"), "--tls-engine", "schannel", "--cert-store",
                                env.Stores()};
  if (!caFile.empty()) args.insert(args.end(), {"--cacert", caFile});
  args.push_back("https://localhost:" + std::to_string(env.Port()) + "/hello.txt");
  test::RunResult r = test::Run(args, 30000);
  return {r.ExitCode == 0, r.Out + r.Err, r.ExitCode};
}

Outcome WithQvnWsClient(CAFileEnv& env, const std::string& caFile) {
  std::vector<std::string> args{test::BuiltProgram("qvn-ws-client"), "--tls-engine", "schannel"};
  if (!caFile.empty()) args.insert(args.end(), {"--cacert", caFile});
  args.push_back("wss://localhost:" + std::to_string(env.Port()) + "/");
  // The tool's stores are those under $XDG_DATA_HOME, here the test's own.
  std::filesystem::create_directories(env.Dir.File("xdg/qvnWebSockets"));
  std::filesystem::remove_all(env.Dir.File("xdg/qvnWebSockets/certstores"));
  std::filesystem::copy(env.Stores(), env.Dir.File("xdg/qvnWebSockets/certstores"),
                        std::filesystem::copy_options::recursive);
  test::Process p(args, {{"XDG_DATA_HOME", env.Dir.File("xdg")}});
  p.WriteStdin("echo over schannel\n");
  test::WaitUntil([&] { return p.Stdout().find("echo over schannel") != std::string::npos || !p.Running(); }, 10000);
  p.CloseStdin();
  int code = p.Wait(20000);
  return {code == 0, p.Stdout() + p.Stderr()};
}

struct CAFileCase {
  const char* Name;
  std::function<Outcome(CAFileEnv&, const std::string&)> Client;
  const char* CAFile;
  bool Ok;
  std::string Says;
  int Exit = -1;  // checked when not -1
};

void PrintTo(const CAFileCase& c, std::ostream* os) { *os << c.Name; }

class SChannelCAFile : public ::testing::TestWithParam<CAFileCase> {};

TEST_P(SChannelCAFile, IsTheTrustOfTheConnection) {
  const CAFileCase& c = GetParam();
  CAFileEnv env;
  Outcome o = c.Client(env, env.CAFile(c.CAFile));
  EXPECT_EQ(o.Ok, c.Ok) << o.Text;
  EXPECT_NE(o.Text.find(c.Says), std::string::npos) << o.Text;
  if (c.Exit != -1) EXPECT_EQ(o.Exit, c.Exit) << o.Text;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SChannelCAFile,
    ::testing::Values(
        CAFileCase{"HttpClientTrustsTheNamedCA", WithHttpClient, "server", true, "hello over schannel"},
        CAFileCase{"HttpClientTakesADERFile", WithHttpClient, "der", true, "hello over schannel"},
        CAFileCase{"HttpClientWithAnotherCAFailsThoughTheStoreTrustsTheServer", WithHttpClient, "other", false,
                   "SChannel initialization error: " + kChaining},
        CAFileCase{"HttpClientWithoutACAFileUsesTheStores", WithHttpClient, "", true, "hello over schannel"},
        CAFileCase{"HttpClientWithAMissingCAFileSaysSo", WithHttpClient, "missing", false,
                   "SChannel initialization error: Cannot read a certificate from the CA file "},
        CAFileCase{"QvnHttpCACert", WithQvnHttp, "server", true, "hello over schannel"},
        CAFileCase{"QvnHttpOtherCACert", WithQvnHttp, "other", false, kChaining, 60},
        CAFileCase{"QvnWsClientCACert", WithQvnWsClient, "server", true, "echo over schannel"},
        CAFileCase{"QvnWsClientOtherCACert", WithQvnWsClient, "other", false, kChaining}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
