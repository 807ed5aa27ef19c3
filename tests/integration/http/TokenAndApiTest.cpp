// The bearer-token step of TqvnIdHTTP with a token component that answers, answers late, never
// answers or reports an error; the log switch; and the HTTP API client's error rule.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "http/qvnHTTP_API.h"
#include "http/qvnHTTP_Client.h"
#include "platform/net/HttpServer.h"
#include "support/TestSupport.h"

namespace qvn::test {
namespace {

// Answers with the request's Authorization lines (joined by "|") and its body.
class EchoAuthServer {
 public:
  EchoAuthServer() {
    FServer.Bindings().Add("127.0.0.1", 0);
    FServer.KeepAlive = true;
    FServer.OnCommandGet = [](net::TContext*, net::THTTPRequestInfo& rq, net::THTTPResponseInfo& rs) {
      if (rq.Document == "/missing") {
        rs.ResponseNo = 404;
        rs.ContentType = "text/plain";
        rs.ContentText = "missing";
        return;
      }
      std::string auth;
      // Walks through all header lines instead of looking up one value, so a token sent twice
      // shows up as "Bearer tok1|Bearer tok2".
      for (int i = 0; i < rq.RawHeaders.Count(); ++i)
        if (SameText(rq.RawHeaders.Names(i), "Authorization")) auth += (auth.empty() ? "" : "|") + rq.RawHeaders.ValueFromIndex(i);
      std::string body = rq.PostStream() ? BytesToStringRaw(rq.PostStream()->ReadRemaining()) : "<none>";
      rs.ContentType = "text/plain";
      rs.ContentText = rq.Command + ";" + auth + ";" + body + ";" + rq.RawHeaders.Values("X-A");
    };
    FServer.OnCommandOther = FServer.OnCommandGet;
    FServer.SetActive(true);
  }
  ~EchoAuthServer() { FServer.SetActive(false); }
  std::string Url(const std::string& p) { return "http://127.0.0.1:" + IntToStr(FServer.Bindings()[0].BoundPort()) + p; }
  // Copies the bytes unchanged, so a test can see the exact encoding that was sent.
  static std::string BytesToStringRaw(const TBytes& b) { return std::string(b.begin(), b.end()); }
  net::THTTPServer FServer;
};

// Stands in for a token component and plays one of four behaviours, chosen at construction. Tokens
// are numbered by the count in Starts, so the echoed header tells which fetch it came from: "tok2"
// can only stem from the second StartAuthToken().
class FakeTokenComponent : public TqvnHTTPComponentClientAuthToken_Base {
 public:
  enum TMode { mAnswer, mLate, mNever, mError };
  explicit FakeTokenComponent(TMode mode, int refreshAfter = 0) : FMode(mode), FRefreshAfter(refreshAfter) {}
  ~FakeTokenComponent() override {
    // The late thread calls back into this object, and destroying a joinable std::thread
    // terminates the program, so it must finish first.
    if (FLate.joinable()) FLate.join();
  }
  void StartAuthToken() override {
    int n = ++Starts;
    switch (FMode) {
      case mAnswer:
        // The event fires before StartAuthToken() returns, so the caller must be ready for a token
        // that arrives during the call.
        DoAuthTokenEvent("Bearer", "tok" + IntToStr(n), "");
        break;
      case mLate:
        // Assigning to a std::thread that is still joinable terminates the program, so an earlier
        // delivery is joined first.
        if (FLate.joinable()) FLate.join();
        // Delivered from another thread after a while, as a token endpoint would.
        FLate = std::thread([this, n] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          DoAuthTokenEvent("Bearer", "late" + IntToStr(n), "");
        });
        break;
      // Reports neither a token nor an error, which leaves the caller to its own read timeout.
      case mNever:
        break;
      case mError:
        DoAuthTokenErrorEvent("invalid_client", "bad secret", "");
        break;
    }
  }
  int AuthTokenRefreshAfter() const override { return FRefreshAfter; }
  std::atomic<int> Starts{0};

 private:
  TMode FMode;
  int FRefreshAfter;
  std::thread FLate;
};

long long ElapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

TEST(TokenStep, OAuthTokenIsFetchedOnceAndSentOnce) {
  EchoAuthServer server;
  FakeTokenComponent oauth(FakeTokenComponent::mAnswer);
  TqvnIdHTTP http;
  http.Authentication().Token().SetOAuth(&oauth);
  EXPECT_EQ(http.Get(server.Url("/a")), "GET;Bearer tok1;<none>;");
  EXPECT_EQ(http.Post(server.Url("/b"), std::string("x")), "POST;Bearer tok1;x;");
  EXPECT_EQ(oauth.Starts, 1);
  // The second request reuses the stored Authorization line; adding it again would make the count
  // 2.
  EXPECT_EQ(http.Request().CustomHeaders.Count(), 1);
}

TEST(TokenStep, LateTokenIsWaitedFor) {
  EchoAuthServer server;
  FakeTokenComponent oauth(FakeTokenComponent::mLate);
  TqvnIdHTTP http;
  http.Authentication().Token().SetOAuth(&oauth);
  // Well above the component's 300 ms delay, so the request waits for "late1" instead of going out
  // without a token.
  http.Authentication().Token().SetReadTimeout(10000);
  EXPECT_EQ(http.Get(server.Url("/a")), "GET;Bearer late1;<none>;");
}

TEST(TokenStep, SilentComponentDelaysByReadTimeoutThenSendsWithout) {
  EchoAuthServer server;
  FakeTokenComponent oauth(FakeTokenComponent::mNever);
  TqvnIdHTTP http;
  http.Authentication().Token().SetOAuth(&oauth);
  http.Authentication().Token().SetReadTimeout(300);
  auto start = std::chrono::steady_clock::now();
  // When the wait runs out nothing is raised: the request is sent with an empty Authorization
  // part.
  EXPECT_EQ(http.Get(server.Url("/a")), "GET;;<none>;");
  EXPECT_GE(ElapsedMs(start), 300);
}

TEST(TokenStep, JwtTokenIsFetchedAgainAfterRefreshTime) {
  EchoAuthServer server;
  FakeTokenComponent expiring(FakeTokenComponent::mAnswer, 0), lasting(FakeTokenComponent::mAnswer, 3600);
  TqvnIdHTTP a, b;
  a.Authentication().Token().SetJWT(&expiring);
  b.Authentication().Token().SetJWT(&lasting);
  EXPECT_EQ(a.Get(server.Url("/1")), "GET;Bearer tok1;<none>;");
  // The refresh time of 0 seconds has passed by the next request: a new token replaces the old line.
  std::string second = a.Get(server.Url("/2"));
  // If the old line stayed beside the new one, the echo would read "Bearer tok1|Bearer tok2".
  EXPECT_EQ(second, "GET;Bearer tok2;<none>;");
  EXPECT_EQ(expiring.Starts, 2);
  b.Get(server.Url("/1"));
  EXPECT_EQ(b.Get(server.Url("/2")), "GET;Bearer tok1;<none>;");
  // With a refresh time of 3600 seconds the first token still holds for the second request, so
  // nothing is fetched again.
  EXPECT_EQ(lasting.Starts, 1);
}

TEST(TokenStep, ErrorOfTheTokenComponentIsRaised) {
  EchoAuthServer server;
  FakeTokenComponent oauth(FakeTokenComponent::mError);
  TqvnIdHTTP http;
  http.Authentication().Token().SetOAuth(&oauth);
  try {
    http.Get(server.Url("/a"));
    FAIL() << "no error";
  } catch (const Exception& e) {
    // The message is put together from the reported code and description: "Error ",
    // "invalid_client", ". ", "bad secret".
    EXPECT_EQ(e.Message(), "Error invalid_client. bad secret");
  }
}

TEST(TokenStep, DestroyedTokenComponentIsForgotten) {
  EchoAuthServer server;
  TqvnIdHTTP http;
  {
    // The inner scope destroys the component before the client that refers to it; the client must
    // drop its pointer by then or it would dangle.
    FakeTokenComponent oauth(FakeTokenComponent::mAnswer);
    http.Authentication().Token().SetOAuth(&oauth);
    http.Get(server.Url("/a"));
  }
  EXPECT_EQ(http.Authentication().Token().OAuth(), nullptr);
}

TEST(HttpLog, WritesRawLinesWhileOnAndStopsWhenOff) {
  EchoAuthServer server;
  TempDir dir;
  TqvnIdHTTP http;
  http.LogOptions().SetFileName(dir.File("http.log"));
  http.SetLog(true);
  http.Get(server.Url("/logged"));
  http.SetLog(false);
  http.Get(server.Url("/unlogged"));
  // The client still exists at this point, so the logged lines must have reached the file by the
  // time logging is switched off.
  std::string log = ReadFileToString(dir.File("http.log"));
  EXPECT_NE(log.find("Sent "), std::string::npos);
  EXPECT_NE(log.find("Recv "), std::string::npos);
  EXPECT_NE(log.find("GET /logged HTTP/1.1\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("/unlogged"), std::string::npos);
}

TEST(HttpApi, ErrorMessageEndsWithTheBody) {
  EchoAuthServer server;
  TqvnHTTPAPI_client api;
  try {
    api.Get(server.Url("/missing"));
    FAIL() << "no error";
  } catch (const net::EHTTPProtocolError& e) {
    // Status text and response body are joined by ". ", so the server's own explanation stays in
    // the message.
    EXPECT_EQ(e.Message(), "Not Found. missing");
    EXPECT_TRUE(e.Message().ends_with(". missing"));
  }
  std::string seen;
  // Once a handler is set, the error goes to it instead of being raised, and Get returns an empty
  // string. Callers then cannot tell a failure from an empty answer by the result alone.
  api.OnHTTPAPIException = [&](TObject*, Exception& e) { seen = e.Message(); };
  EXPECT_EQ(api.Get(server.Url("/missing")), "");
  EXPECT_EQ(seen, "Not Found. missing");
}

TEST(HttpApi, RequestsCarryBodiesAndHeadersButDeleteSendsNoBody) {
  EchoAuthServer server;
  TqvnHTTPAPI_client api;
  TStringList headers;
  headers.Add("X-A: 1");
  EXPECT_EQ(api.Get(server.Url("/g"), &headers), "GET;;<none>;1");
  // The UTF-8 pair C3 A9 leaves as the single byte E9, so the text is converted to a one-byte
  // encoding before it is sent.
  EXPECT_EQ(api.Post(server.Url("/p"), "b\xC3\xA9", &headers), "POST;;b\xE9;1");
  // No headers are passed here and the X-A part is empty, so the lines of an earlier call do not
  // stick to the client.
  EXPECT_EQ(api.Put(server.Url("/p"), "u"), "PUT;;u;");
  EXPECT_EQ(api.Patch(server.Url("/p"), "pa"), "PATCH;;pa;");
  EXPECT_EQ(api.Delete(server.Url("/d"), &headers, "ignored"), "DELETE;;<none>;1");
}

}  // namespace
}  // namespace qvn::test
