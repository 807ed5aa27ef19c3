// The OpenAPI client's exchanges against real servers on loopback: our HTTP server recording what
// arrives, the geolocation stand-in over HTTPS, nginx answering an error with a JSON body, and the
// demo program's command-line form.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "openapi/qvnOpenAPI_Test.h"
#include "platform/net/HttpClient.h"
#include "platform/net/HttpServer.h"
#include "support/GeoStandIn.h"
#include "support/HttpFixtures.h"
#include "support/TestSupport.h"

using namespace qvn;

namespace {

// Answers /missing with 404 and a JSON body, everything else with 200 "ok:<method>".
class RecordingServer {
 public:
  // Port 0 lets the system choose a free port, which URL() reads back after activation. One
  // handler serves both events, so GET and the other methods are recorded alike.
  RecordingServer() {
    FServer.KeepAlive = true;
    FServer.Bindings().Add("127.0.0.1", 0);
    auto handler = [this](net::TContext*, net::THTTPRequestInfo& rq, net::THTTPResponseInfo& rs) {
      {
        // The lock covers just the recording. The request is handled in a server thread while the
        // test reads through the getters.
        std::lock_guard<std::mutex> g(FLock);
        FMethod = rq.Command;
        FURI = rq.URI;
        FHeaders = rq.RawHeaders.Text();
        // Without this a GET that follows a POST would still show the earlier body, and the checks
        // for an empty body would mean nothing.
        FBody.clear();
        if (rq.PostStream()) {
          TBytes b = rq.PostStream()->ReadRemaining();
          FBody.assign(b.begin(), b.end());
        }
        ++FCount;
      }
      rs.ContentType = "application/json";
      // The status and body set here are what the error tests expect to find again in the
      // exception message or in the holder.
      if (rq.Document == "/missing") {
        rs.ResponseNo = 404;
        rs.ContentText = "{\"error\":\"no such thing\"}";
      } else {
        rs.ContentText = "ok:" + rq.Command;
      }
    };
    FServer.OnCommandGet = handler;
    FServer.OnCommandOther = handler;
    FServer.SetActive(true);
  }
  // Stops the server before any member goes away. FServer is declared first and so destroyed last,
  // and a handler still running would otherwise use a destroyed mutex and strings.
  ~RecordingServer() { FServer.SetActive(false); }
  std::string URL() { return "http://127.0.0.1:" + std::to_string(FServer.Bindings()[0].BoundPort()); }
  // The getters return copies made under the lock, so a caller keeps its value when a later
  // request overwrites the field.
  std::string Method() { std::lock_guard<std::mutex> g(FLock); return FMethod; }
  std::string URI() { std::lock_guard<std::mutex> g(FLock); return FURI; }
  std::string Headers() { std::lock_guard<std::mutex> g(FLock); return FHeaders; }
  std::string Body() { std::lock_guard<std::mutex> g(FLock); return FBody; }
  int Count() { std::lock_guard<std::mutex> g(FLock); return FCount; }

 private:
  net::THTTPServer FServer;
  std::mutex FLock;
  std::string FMethod, FURI, FHeaders, FBody;
  int FCount = 0;
};

// Exposes the operation entry point that generated clients call.
struct Client : TqvnOpenAPI_Client {
  using TqvnOpenAPI_Client::ExecuteRequest;
  // The holder decides how an HTTP error comes back. Without one ExecuteRequest throws, with one
  // the status and error text are stored there and the result stays empty.
  std::string Execute(TqvnOpenAPIRequest& r, TqvnOpenAPIResponse* holder = nullptr) {
    std::string result;
    ExecuteRequest(&r, holder, result);
    return result;
  }
};

// Moves on by one character after each hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

}  // namespace

TEST(OpenAPIExchange, MethodsBodiesAndRequestLines) {
  RecordingServer server;
  Client client;
  client.SetBaseURL(server.URL());
  struct Case {
    TqvnOpenAPIHTTPMethod method;
    const char* wire;
    bool sendsBody;
  };
  const Case cases[] = {{oapiHttpGET, "GET", false},
                        {oapiHttpDELETE, "DELETE", false},
                        {oapiHttpPUT, "PUT", true},
                        {oapiHttpPOST, "POST", true},
                        {oapiHttpPATCH, "PATCH", true}};
  for (const auto& c : cases) {
    // A fresh request for each method, because headers added while executing stay in the request
    // object, as the Basic test below shows.
    TqvnOpenAPIRequest r;
    r.SetMethod(c.method);
    r.SetEndpoint("/items/{id}");
    // "café" as five bytes of UTF-8. The server is expected to receive four, with the last letter
    // as the single byte E9.
    r.SetBody("caf\xC3\xA9");
    r.SetContentType("text/plain");
    r.Parameters()->Add("id", 42, oapiInPath, true);
    // The & and = inside this value are not escaped, so the server sees what looks like a second
    // parameter c. The space becomes %20 and the accented letter %C3%A9.
    r.Parameters()->Add("q", "a b&c=\xC3\xA9", oapiInQuery, true);
    r.Parameters()->Add("X-Trace", "t1", oapiInHeader, true);
    EXPECT_EQ(client.Execute(r), std::string("ok:") + c.wire);
    EXPECT_EQ(server.Method(), c.wire);
    // The URL keeps the value as given; the request line escapes only what cannot stand in it.
    EXPECT_EQ(server.URI(), "/items/42?q=a%20b&c=%C3%A9") << c.wire;
    std::string h = server.Headers();
    // The content type is sent with every method of the table, also with GET and DELETE, whose
    // body is left out.
    EXPECT_NE(h.find("Content-Type: text/plain"), std::string::npos) << c.wire << h;
    EXPECT_NE(h.find("Accept: application/json"), std::string::npos) << h;
    // Parameter headers are written without a space after the colon, unlike the lines the client
    // builds itself.
    EXPECT_NE(h.find("X-Trace:t1"), std::string::npos) << h;
    EXPECT_NE(h.find("User-Agent: Mozilla/5.0 (qvnWebSockets 2022.4.0)"), std::string::npos) << h;
    // Bodies travel in the ANSI code page.
    EXPECT_EQ(server.Body(), c.sendsBody ? "caf\xE9" : "") << c.wire;
  }
}

TEST(OpenAPIExchange, OptionsHeadAndTraceSendNothing) {
  RecordingServer server;
  Client client;
  client.SetBaseURL(server.URL());
  for (auto m : {oapiHttpOPTIONS, oapiHttpHEAD, oapiHttpTRACE}) {
    TqvnOpenAPIRequest r;
    r.SetMethod(m);
    r.SetEndpoint("/x");
    TqvnOpenAPIResponse holder;
    // A value no answer would leave behind, so the 0 expected below proves that the call wrote to
    // the holder.
    holder.StatusCode = -1;
    EXPECT_EQ(client.Execute(r, &holder), "");
    EXPECT_EQ(holder.StatusCode, 0);
  }
  // The empty results alone could also come from empty answers; the count shows that no request
  // reached the server.
  EXPECT_EQ(server.Count(), 0);
}

TEST(OpenAPIExchange, BasicLineTwiceOnTheSecondCallAndAWSSentAsNone) {
  RecordingServer server;
  Client client;
  client.SetBaseURL(server.URL());
  client.Authentication()->Basic()->SetUsername("J\xC3\xBCrgen");
  client.Authentication()->Basic()->SetPassword("pw");
  TqvnOpenAPIRequest r;
  r.SetSecurity(oapiSecurityBASIC);
  r.SetEndpoint("/b");
  // The first call adds the Authorization line to the request's own header list. The second call
  // on the same object adds it once more, which gives two lines on the wire and a list count of 2.
  client.Execute(r);
  // "Jürgen:pw" in Windows-1252, Base64.
  const std::string line = "Authorization: Basic SvxyZ2VuOnB3";
  EXPECT_EQ(CountOf(server.Headers(), line), 1) << server.Headers();
  client.Execute(r);
  EXPECT_EQ(CountOf(server.Headers(), line), 2);
  EXPECT_EQ(r.Headers()->Count(), 2);

  TqvnOpenAPIRequest aws;
  aws.SetSecurity(oapiSecurityAWSSignatureV4);
  aws.SetEndpoint("/aws");
  // The request is still sent and answered, but without an Authorization line and with nothing
  // added to its header list. The answer also shows that GET is the method when none is set.
  EXPECT_EQ(client.Execute(aws), "ok:GET");
  EXPECT_EQ(server.Headers().find("Authorization"), std::string::npos);
  EXPECT_EQ(aws.Headers()->Count(), 0);
}

TEST(OpenAPIExchange, ErrorStatusWithAndWithoutHolder) {
  RecordingServer server;
  Client client;
  client.SetBaseURL(server.URL());
  TqvnOpenAPIRequest r;
  r.SetEndpoint("/missing");
  try {
    client.Execute(r);
    FAIL() << "no error";
  } catch (const net::EHTTPProtocolError& e) {
    EXPECT_EQ(e.ErrorCode, 404);
    // The message is the reason phrase, a full stop and a space, then the body as the server sent
    // it.
    EXPECT_EQ(e.Message(), "Not Found. {\"error\":\"no such thing\"}");
  }
  TqvnOpenAPIResponse holder;
  EXPECT_EQ(client.Execute(r, &holder), "");
  EXPECT_EQ(holder.StatusCode, 404);
  EXPECT_EQ(holder.ErrorText, "{\"error\":\"no such thing\"}");
  EXPECT_EQ(holder.ResponseText, "");

  TqvnOpenAPIRequest ok;
  ok.SetEndpoint("/fine");
  // The holder still carries the 404 of the call before, so this also checks that a success
  // overwrites the status and the response text.
  EXPECT_EQ(client.Execute(ok, &holder), "ok:GET");
  EXPECT_EQ(holder.StatusCode, 200);
  EXPECT_EQ(holder.ResponseText, "ok:GET");
}

TEST(OpenAPIExchange, OtherErrorsReachTheCallerUnchanged) {
  Client client;
  client.SetBaseURL("http://127.0.0.1:" + std::to_string(test::ReservedLoopbackPort()));
  TqvnOpenAPIRequest r;
  r.SetEndpoint("/x");
  EXPECT_THROW(client.Execute(r), Exception);
  // The first call proves that something is thrown, this one tells the kinds apart. Handlers are
  // tried in order, so an HTTP status error would land in the failing one.
  try {
    client.Execute(r);
  } catch (const net::EHTTPProtocolError&) {
    FAIL() << "a refused connection is not an HTTP status";
  } catch (const Exception&) {
  }
}

TEST(OpenAPIExchange, GeneratedClientAgainstTheStandInOverHTTPS) {
  test::GeoStandIn standIn("the-key");
  TqvnOpenAPI_Test client;
  client.SetBaseURL(standIn.BaseURL());
  client.TLSOptions()->SetRootCertFile(standIn.CertFile());
  client.TLSOptions()->SetVerifyCertificate(true);
  // The answer holds the two requested fields and nothing else.
  std::string answer = client.Retrieve_the_location_of_an_IP_address("the-key", "8.8.8.8", "city,country_code");
  EXPECT_EQ(answer, "{\"city\":\"Mountain View\",\"country_code\":\"US\"}");
  try {
    client.Retrieve_the_location_of_an_IP_address("wrong", "8.8.8.8", "");
    FAIL();
  } catch (const net::EHTTPProtocolError& e) {
    EXPECT_EQ(e.ErrorCode, 401);
    EXPECT_EQ(e.Message(),
              "Unauthorized. {\"error\":{\"message\":\"Invalid API key provided.\",\"code\":\"unauthorized\","
              "\"details\":null}}");
  }
  try {
    // 300 does not fit in one byte of an IPv4 address. The key is right this time, so the 400 is
    // about the address.
    client.Retrieve_the_location_of_an_IP_address("the-key", "300.1.1.1", "");
    FAIL();
  } catch (const net::EHTTPProtocolError& e) {
    EXPECT_EQ(e.ErrorCode, 400);
  }
}

TEST(OpenAPIExchange, NginxErrorDocumentExtendsTheMessage) {
  test::TempDir dir;
  test::TestPKI pki(dir.Path());
  // The location answers every path under /v1/ with the same 404, so the test depends on the error
  // body alone and not on the operation's parameters.
  test::NginxHttpFixture nginx(dir.Path(), pki,
                               "location /v1/ { default_type application/json; "
                               "return 404 '{\"error\":{\"message\":\"gone\"}}'; }");
  ASSERT_TRUE(nginx.Started()) << nginx.ErrorLog();
  TqvnOpenAPI_Test client;
  client.SetBaseURL("https://localhost:" + std::to_string(nginx.TLSPort));
  client.TLSOptions()->SetRootCertFile(pki.CACert);
  client.TLSOptions()->SetVerifyCertificate(true);
  try {
    client.Retrieve_the_location_of_an_IP_address("k", "8.8.8.8", "");
    FAIL();
  } catch (const net::EHTTPProtocolError& e) {
    EXPECT_EQ(e.Message(), "Not Found. {\"error\":{\"message\":\"gone\"}}");
  }
}

TEST(OpenAPIExchange, DemoCommandLineForm) {
  if (!QVN_HAVE_DEMO) GTEST_SKIP() << "this build has no Qt demo (sanitizer presets leave it out)";
  test::GeoStandIn standIn("cli-key");
  std::string demo = test::BuiltProgram("qvnOpenAPIDemo");
  ASSERT_FALSE(demo.empty());
  auto ok = test::Run({demo, "--cli", "--api-key", "cli-key", "--ip", "1.1.1.1", "--fields", "country_code",
                       "--server", standIn.BaseURL(), "--cacert", standIn.CertFile()});
  EXPECT_EQ(ok.ExitCode, 0) << ok.Err;
  EXPECT_EQ(ok.Out, "{\"country_code\":\"AU\"}\n");
  // The key is refused, so the demo has to report the error on stderr and exit with 1.
  auto bad = test::Run({demo, "--cli", "--api-key", "nope", "--server", standIn.BaseURL(), "--cacert",
                        standIn.CertFile()});
  EXPECT_EQ(bad.ExitCode, 1);
  EXPECT_NE(bad.Err.find("Unauthorized. {\"error\""), std::string::npos) << bad.Err;
}
