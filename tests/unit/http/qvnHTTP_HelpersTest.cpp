// The HTTP text helpers and the option records of the HTTP client.
#include <gtest/gtest.h>

#include "http/qvnHTTP_API.h"
#include "http/qvnHTTP_Client.h"
#include "platform/net/OpenSSL.h"
#include "support/TestSupport.h"
#include "tls/qvnSSL_SChannel_Indy.h"
#include "http/qvnHTTP_Helpers.h"

namespace qvn {
namespace {

// One row of the three tables below: In goes into the helper under test and Out is the exact text
// expected back. Name becomes the last part of the test's name, so within a table it must be
// unique and keep to letters, digits and underscores, or GoogleTest rejects it.
struct TextCase {
  const char* Name;
  std::string In, Out;
};

class QueryFromRequestLine : public ::testing::TestWithParam<TextCase> {};
// The query runs from the first question mark to the next blank, or to the end of the line when no
// blank follows. In SecondMark, /a?x=?y gives x=?y, because a later question mark belongs to the
// query. The Host line in the first case must not leak into the result, and empty text must give
// an empty result, not an error.
TEST_P(QueryFromRequestLine, Extracts) {
  TStringList lines;
  lines.SetText(GetParam().In);
  EXPECT_EQ(GetQueryFromRequestLine(lines), GetParam().Out);
}
INSTANTIATE_TEST_SUITE_P(Cases, QueryFromRequestLine,
                         ::testing::Values(TextCase{"Query", "GET /a?x=1&y=2 HTTP/1.1\r\nHost: h", "x=1&y=2"},
                                           TextCase{"NoQuery", "GET /a HTTP/1.1", ""},
                                           TextCase{"NoBlankAfter", "GET /a?x=1", "x=1"},
                                           TextCase{"SecondMark", "GET /a?x=?y HTTP/1.1", "x=?y"},
                                           TextCase{"Empty", "", ""}),
                         [](const auto& info) { return std::string(info.param.Name); });

class UrlEncodeHelper : public ::testing::TestWithParam<TextCase> {};
// Blank, slash, colon and plus are percent-encoded, while &, = and ? pass through, so a string of
// several parameters keeps its structure. Encoding works byte by byte: the two UTF-8 bytes C3 BC
// become %C3%BC. Text that is already escaped, such as %41, is not escaped a second time.
TEST_P(UrlEncodeHelper, Encodes) { EXPECT_EQ(URLEncode(GetParam().In), GetParam().Out); }
INSTANTIATE_TEST_SUITE_P(Cases, UrlEncodeHelper,
                         ::testing::Values(TextCase{"Scope", "read write", "read%20write"},
                                           TextCase{"SlashColon", "a/b:c", "a%2Fb%3Ac"},
                                           TextCase{"KeepsAmpersandEquals", "a&b=c?", "a&b=c?"},
                                           TextCase{"Plus", "a+b", "a%2Bb"},
                                           TextCase{"Utf8", "\xC3\xBC", "%C3%BC"},
                                           TextCase{"Escaped", "%41", "%41"}),
                         [](const auto& info) { return std::string(info.param.Name); });

class Boundary : public ::testing::TestWithParam<TextCase> {};
// The parameter name is matched whole and in either case: xboundary=1 finds nothing. The value
// keeps its own case, and quotes are stripped, so a blank or semicolon between them stays part of
// it.
TEST_P(Boundary, Extracts) { EXPECT_EQ(GetBoundary(GetParam().In), GetParam().Out); }
INSTANTIATE_TEST_SUITE_P(Cases, Boundary,
                         ::testing::Values(TextCase{"Plain", "multipart/form-data; boundary=XyZ", "XyZ"},
                                           TextCase{"Capitals", "multipart/form-data; BOUNDARY=XyZ", "XyZ"},
                                           TextCase{"Quoted", "multipart/form-data; boundary=\"a b;c\"", "a b;c"},
                                           TextCase{"NoBlank", "multipart/form-data;boundary=q", "q"},
                                           TextCase{"Later", "multipart/mixed; charset=x; boundary=--z", "--z"},
                                           TextCase{"Absent", "text/plain", ""},
                                           TextCase{"Prefixed", "multipart/form-data; xboundary=1", ""}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(HttpRecords, FreshDefaults) {
  TqvnIdHTTP http;
  EXPECT_EQ(http.Request().UserAgent, "Mozilla/5.0 (qvnWebSockets 2022.4.0)");
  EXPECT_EQ(http.Version(), "2022.4.0");
  EXPECT_FALSE(http.Log());
  EXPECT_EQ(http.TLSOptions().IOHandler(), iohOpenSSL);
  EXPECT_EQ(http.TLSOptions().Version(), tlsUndefined);
  EXPECT_TRUE(http.TLSOptions().VerifyCertificate());
  EXPECT_EQ(http.Proxy().ProxyType(), pxyHTTP);
  EXPECT_EQ(http.Authentication().Token().ReadTimeout(), 60000);
  EXPECT_EQ(http.Authentication().Token().OAuth(), nullptr);
  // The API client starts at TLS 1.2, unlike the plain client above, which leaves the version
  // undefined.
  TqvnHTTPAPI_client api;
  EXPECT_EQ(api.TLSOptions().Version(), tls1_2);
}

TEST(HttpRecords, TlsAssignCopiesAllButVerifyDepth) {
  TqvnTCPTLS_Options src;
  src.SetCertFile("c");
  src.SetKeyFile("k");
  src.SetPassword("p");
  src.SetRootCertFile("r");
  src.SetVersion(tls1_2);
  src.SetVerifyCertificate(true);
  // The one value that does not travel: the target still reads 0 after the assignment.
  src.SetVerifyDepth(7);
  src.SetIOHandler(iohSChannel);
  src.ALPNProtocols().Add("h2");
  src.OpenSSL_Options().SetLibPath(oslpCustomPath);
  src.SChannel_Options().SetCertHash("AB");
  TqvnIdHTTP http;
  http.SetTLSOptions(src);
  TqvnIdHTTPTLS_Options& t = http.TLSOptions();
  EXPECT_EQ(t.CertFile(), "c");
  EXPECT_EQ(t.KeyFile(), "k");
  EXPECT_EQ(t.Password(), "p");
  EXPECT_EQ(t.RootCertFile(), "r");
  EXPECT_EQ(t.Version(), tls1_2);
  EXPECT_TRUE(t.VerifyCertificate());
  EXPECT_EQ(t.VerifyDepth(), 0);
  EXPECT_EQ(t.IOHandler(), iohSChannel);
  // Text ends each line with CRLF, so one entry comes back as h2 plus a line break.
  EXPECT_EQ(t.ALPNProtocols().Text(), "h2\r\n");
  EXPECT_EQ(t.OpenSSL_Options().LibPath(), oslpCustomPath);
  EXPECT_EQ(t.SChannel_Options().CertHash(), "AB");
  EXPECT_NE(&t, &src);
}

TEST(HttpRecords, OtherSourcesRaiseTheAssignmentError) {
  TqvnHttpLogFile log;
  TqvnHTTPAuthentication_Token token;
  TqvnIdHTTPAuthentication_Options auth;
  EXPECT_THROW(log.Assign(token), EConvertError);
  EXPECT_THROW(token.Assign(log), EConvertError);
  EXPECT_THROW(auth.Assign(token), EConvertError);
  // EXPECT_THROW only checks the type, so the same call is made again to read the message, which
  // names the source class first and the target second.
  try {
    log.Assign(token);
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Cannot assign a TqvnHTTPAuthentication_Token to a TqvnHttpLogFile.");
  }
}

TEST(HttpRecords, SettersCopyNeverShare) {
  TqvnIdHTTPAuthentication_Options auth;
  auth.Token().SetReadTimeout(5);
  TqvnHttpLogFile log;
  log.SetFileName("x.log");
  TqvnIdHTTP http;
  http.SetAuthentication(auth);
  http.SetLogOptions(log);
  // Changed after the assignment: a shared token would now read 9 in the client as well, but the
  // copy keeps 5.
  auth.Token().SetReadTimeout(9);
  EXPECT_EQ(http.Authentication().Token().ReadTimeout(), 5);
  EXPECT_EQ(http.LogOptions().FileName(), "x.log");
}

TEST(HttpRecords, TLSEngineChoiceDecidesTheHandler) {
  struct Case {
    TwsTLSIOHandler engine;
    bool schannel;
  };
  for (const Case& c : {Case{iohOpenSSL, false}, Case{iohSChannel, true}}) {
    TqvnIdHTTP http;
    http.TLSOptions().SetIOHandler(c.engine);
    // Nothing listens there: the handler is made before the connect fails.
    EXPECT_THROW(http.Get("https://127.0.0.1:" + IntToStr(test::ReservedLoopbackPort()) + "/"), Exception);
    // Without a handler both casts below would give null, so the test stops here.
    ASSERT_NE(http.TLSHandler(), nullptr);
    EXPECT_EQ(dynamic_cast<TqvnIdSSLIOHandlerSocketSChannel*>(http.TLSHandler()) != nullptr, c.schannel);
    // Both types are tested for each engine, so the handler has to be of the expected type and not
    // of the other.
    EXPECT_EQ(dynamic_cast<net::TSSLIOHandlerSocketOpenSSL*>(http.TLSHandler()) != nullptr, !c.schannel);
  }
}

}  // namespace
}  // namespace qvn
