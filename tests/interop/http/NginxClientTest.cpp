// TqvnIdHTTP against nginx over HTTP and HTTPS: methods, bodies, keep-alive, errors, TLS versions
// and certificate verification.
#include <gtest/gtest.h>

#include "http/qvnHTTP_Client.h"
#include "platform/net/NetExceptions.h"
#include "platform/net/HttpServer.h"
#include "platform/net/OpenSSL.h"
#include "platform/rtl/Streams.h"
#include "support/HttpFixtures.h"
#include "support/TestSupport.h"

namespace qvn::test {
namespace {

const char* kLocations = R"(
    location = /sized { return 200 "hello sized"; }
    location = /missing { return 404 "missing"; }
    location /echo {
      echo_read_request_body;
      echo -n "$request_method|$request_body|$http_user_agent|$http_x_custom|$http_authorization|$connection|$ssl_protocol|$content_type|$http_accept";
    }
)";

class NginxClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FDir = new TempDir();
    FPKI = new TestPKI(FDir->Path());
    std::string big;
    for (int i = 0; i < 300000; ++i) big += "0123456789";
    WriteStringToFile(FDir->File("big.bin"), big);
    FNginx = new NginxHttpFixture(FDir->Path(), *FPKI, kLocations);
  }
  static void TearDownTestSuite() {
    delete FNginx;
    delete FPKI;
    delete FDir;
  }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + IntToStr(FNginx->Port) + path; }
  std::string TlsUrl(const std::string& path) { return "https://localhost:" + IntToStr(FNginx->TLSPort) + path; }
  // Field i of the echo answer.
  static std::string Field(const std::string& answer, int i) { return SplitString(answer, "|").at(i); }

  static TempDir* FDir;
  static TestPKI* FPKI;
  static NginxHttpFixture* FNginx;
};
TempDir* NginxClient::FDir;
TestPKI* NginxClient::FPKI;
NginxHttpFixture* NginxClient::FNginx;

struct MethodCase {
  const char* Name;
  std::string Method;
  bool WithBody;
  int ExpectedError;  // 0 = success
};

class NginxMethods : public NginxClient, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(NginxMethods, ReachTheServer) {
  ASSERT_TRUE(FNginx->Started());
  TqvnIdHTTP http;
  TStringStream body("payload-" + GetParam().Method), response;
  try {
    http.Perform(GetParam().Method, Url("/echo"), GetParam().WithBody ? &body : nullptr, &response);
    ASSERT_EQ(GetParam().ExpectedError, 0);
  } catch (const net::EHTTPProtocolError& e) {
    EXPECT_EQ(e.ErrorCode, GetParam().ExpectedError);
    EXPECT_EQ(http.ResponseCode(), GetParam().ExpectedError);
    return;
  }
  EXPECT_EQ(http.ResponseCode(), 200);
  if (GetParam().Method == "HEAD") {
    EXPECT_EQ(response.DataString(), "");
    return;
  }
  std::string a = response.DataString();
  EXPECT_EQ(Field(a, 0), GetParam().Method);
  EXPECT_EQ(Field(a, 1), GetParam().WithBody ? "payload-" + GetParam().Method : "");
  EXPECT_EQ(Field(a, 2), "Mozilla/5.0 (qvnWebSockets 2022.4.0)");
}

INSTANTIATE_TEST_SUITE_P(Methods, NginxMethods,
                         ::testing::Values(MethodCase{"Get", "GET", false, 0}, MethodCase{"Post", "POST", true, 0},
                                           MethodCase{"Put", "PUT", true, 0}, MethodCase{"Patch", "PATCH", true, 0},
                                           MethodCase{"Delete", "DELETE", false, 0},
                                           MethodCase{"Head", "HEAD", false, 0},
                                           MethodCase{"Options", "OPTIONS", false, 0},
                                           MethodCase{"Trace", "TRACE", false, 405}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(NginxClient, HeadersCredentialsAndBodies) {
  ASSERT_TRUE(FNginx->Started());
  TqvnIdHTTP http;
  http.Request().CustomHeaders.Add("X-Custom: 42");
  http.Request().BasicAuthentication = true;
  http.Request().Username = "user";
  http.Request().Password = "pa:ss";
  http.Request().ContentType = "application/json";
  http.Request().Accept = "application/json";
  std::string a = http.Post(Url("/echo"), std::string("{}"));
  EXPECT_EQ(Field(a, 3), "42");
  EXPECT_EQ(Field(a, 4), "Basic dXNlcjpwYTpzcw==");
  EXPECT_EQ(Field(a, 7), "application/json");
  EXPECT_EQ(Field(a, 8), "application/json");
  EXPECT_EQ(http.Response().TransferEncoding, "chunked");

  EXPECT_EQ(http.Get(Url("/sized")), "hello sized");
  EXPECT_EQ(http.Response().ContentLength, 11);
  EXPECT_EQ(http.Get(Url("/big.bin")).size(), 3000000u);
}

TEST_F(NginxClient, KeepAliveAcrossRequestsAndMethods) {
  ASSERT_TRUE(FNginx->Started());
  TqvnIdHTTP http;
  std::string first = Field(http.Get(Url("/echo")), 5);
  http.Get(Url("/sized"));
  http.Head(Url("/sized"));
  try {
    http.Get(Url("/missing"));
  } catch (const net::EHTTPProtocolError&) {
  }
  EXPECT_EQ(Field(http.Post(Url("/echo"), std::string("x")), 5), first);
  http.Request().CustomHeaders.Add("Connection: close");
  http.Get(Url("/sized"));
  http.Request().CustomHeaders.Clear();
  EXPECT_NE(Field(http.Get(Url("/echo")), 5), first);
}

TEST_F(NginxClient, NotFoundCarriesCodeTextAndBody) {
  ASSERT_TRUE(FNginx->Started());
  TqvnIdHTTP http;
  try {
    http.Get(Url("/missing"));
    FAIL() << "no error";
  } catch (const net::EHTTPProtocolError& e) {
    EXPECT_EQ(e.ErrorCode, 404);
    EXPECT_EQ(e.Message(), "Not Found");
    EXPECT_EQ(e.ErrorMessage, "missing");
  }
}

struct TlsCase {
  const char* Name;
  TwsTLSVersions Version;
  std::string Expected;  // negotiated protocol, or "" when the handshake must fail
};

class NginxTls : public NginxClient, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(NginxTls, VersionPinning) {
  ASSERT_TRUE(FNginx->Started());
  TqvnIdHTTP http;
  http.TLSOptions().SetRootCertFile(FPKI->CACert);
  http.TLSOptions().SetVersion(GetParam().Version);
  if (GetParam().Expected.empty()) {
    EXPECT_THROW(http.Get(TlsUrl("/echo")), net::ENetError);
    return;
  }
  EXPECT_EQ(Field(http.Get(TlsUrl("/echo")), 6), GetParam().Expected);
  auto* openssl = dynamic_cast<net::TSSLIOHandlerSocketOpenSSL*>(http.TLSHandler());
  ASSERT_NE(openssl, nullptr);
  net::TSSLVersions expected = GetParam().Version == tlsUndefined
                                   ? net::SSLVersionBit(net::sslvTLSv1) | net::SSLVersionBit(net::sslvTLSv1_1) |
                                         net::SSLVersionBit(net::sslvTLSv1_2)
                                   : net::SSLVersionBit(net::sslvTLSv1_2);
  EXPECT_EQ(openssl->SSLOptions().SSLVersions(), expected);
}

INSTANTIATE_TEST_SUITE_P(Versions, NginxTls,
                         ::testing::Values(TlsCase{"Default", tlsUndefined, "TLSv1.2"},
                                           TlsCase{"Tls12", tls1_2, "TLSv1.2"},
                                           TlsCase{"Tls13MeansTls12", tls1_3, "TLSv1.2"},
                                           TlsCase{"Tls11Refused", tls1_1, ""}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(NginxClient, VerifyCertificateWithGoodAndWrongRoot) {
  ASSERT_TRUE(FNginx->Started());
  {
    // Checked by default: the test roots are not the system's.
    TqvnIdHTTP http;
    EXPECT_THROW(http.Get(TlsUrl("/sized")), net::ESSLError);
  }
  {
    TqvnIdHTTP http;
    http.TLSOptions().SetVerifyCertificate(false);
    EXPECT_EQ(http.Get(TlsUrl("/sized")), "hello sized");
  }
  {
    TqvnIdHTTP http;
    http.TLSOptions().SetVerifyCertificate(true);
    http.TLSOptions().SetRootCertFile(FPKI->CACert);
    EXPECT_EQ(http.Get(TlsUrl("/sized")), "hello sized");
  }
  {
    TqvnIdHTTP http;
    http.TLSOptions().SetVerifyCertificate(true);
    http.TLSOptions().SetRootCertFile(FPKI->OtherCACert);
    EXPECT_THROW(http.Get(TlsUrl("/sized")), net::ESSLError);
  }
}

TEST_F(NginxClient, HttpsThenHttpThenHttpsMakesANewTlsHandler) {
  ASSERT_TRUE(FNginx->Started());
  TqvnIdHTTP http;
  http.TLSOptions().SetRootCertFile(FPKI->CACert);
  EXPECT_EQ(http.Get(TlsUrl("/sized")), "hello sized");
  net::TSSLIOHandlerSocketBase* first = http.TLSHandler();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(http.Get(Url("/sized")), "hello sized");
  EXPECT_EQ(http.TLSHandler(), nullptr);
  EXPECT_EQ(http.Get("HTTPS://localhost:" + IntToStr(FNginx->TLSPort) + "/sized"), "hello sized");
  EXPECT_NE(http.TLSHandler(), nullptr);
}

TEST_F(NginxClient, UrlWithoutSchemeIsPlainHttp) {
  ASSERT_TRUE(FNginx->Started());
  TqvnIdHTTP http;
  EXPECT_EQ(http.Get("127.0.0.1:" + IntToStr(FNginx->Port) + "/sized"), "hello sized");
  EXPECT_EQ(http.TLSHandler(), nullptr);
}

}  // namespace
}  // namespace qvn::test

namespace qvn::test {
namespace {

// A redirect from http to https is checked as strictly as a request made for https.
TEST_F(NginxClient, RedirectIntoHttpsChecksTheCertificate) {
  net::THTTPServer redirector;
  redirector.Bindings().Add("127.0.0.1", 0);
  const std::string target = TlsUrl("/sized");
  redirector.OnCommandGet = [&](net::TContext*, net::THTTPRequestInfo&, net::THTTPResponseInfo& rs) {
    rs.Redirect(target);
  };
  redirector.SetActive(true);
  const std::string start = "http://127.0.0.1:" + IntToStr(redirector.Bindings()[0].BoundPort()) + "/go";

  TqvnIdHTTP http;
  http.HandleRedirects = true;
  EXPECT_THROW(http.Get(start), net::ESSLError);  // the test CA is not among the system's roots
  http.TLSOptions().SetRootCertFile(FPKI->CACert);
  EXPECT_EQ(http.Get(start), "hello sized");
  redirector.SetActive(false);
}

}  // namespace
}  // namespace qvn::test
