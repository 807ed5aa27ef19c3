// The server's processing entry points for components that read a connection's first request
// themselves, and its answer to a handler that raises.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/net/HttpClient.h"
#include "platform/net/HttpServer.h"
#include "platform/rtl/CodePages.h"
#include "support/HttpFixtures.h"
#include "support/TestSupport.h"

namespace qvn::test {
namespace {

// Reads the first request itself (as a WebSocket server would) and hands plain HTTP on.
class SniffingServer : public net::THTTPServer {
 public:
  std::atomic<int> Sniffed{0};

 protected:
  // Each path returns false. ExecuteHTTP goes on with later requests of a kept-alive connection
  // itself, so this method sees only the first head of a connection.
  bool DoExecute(net::TContext* context) override {
    std::string line;
    net::THeaderList headers;
    try {
      // A false result ends the connection's handling with no answer, while a parse error is
      // answered with the status that the exception carries.
      if (!ReadRequestHead(context, line, headers, 5000)) return false;
    } catch (const net::EHTTPParseError& e) {
      SendError(context, e.Status, e.Message());
      return false;
    }
    if (headers.HasHeader("X-Sniff")) ++Sniffed;
    if (headers.HasHeader("X-Own")) {
      net::THTTPResponseInfo own;
      // The response has to be attached to the connection before WriteContent(), since it is made
      // here and not by ExecuteHTTP; OnCommandGet does not run for it.
      own.Attach(this, context->Connection()->IOHandler());
      own.ContentType = "text/plain";
      own.ContentText = "own answer";
      own.WriteContent();
      return false;
    }
    ExecuteHTTP(context, line, headers);
    return false;
  }
};

TEST(HttpServerApi, ProcessingContinuesAfterAnAlreadyReadHead) {
  SniffingServer server;
  server.Bindings().Add("127.0.0.1", 0);
  server.KeepAlive = true;
  server.OnCommandGet = [](net::TContext*, net::THTTPRequestInfo& rq, net::THTTPResponseInfo& rs) {
    // The X-Sniff value and the body show that the head read in DoExecute reaches the handler and
    // that the body behind it is still unread. Without a body the text ends in a space, as in "GET
    // /second 1 ".
    rs.ContentText = rq.Command + " " + rq.Document + " " + rq.RawHeaders.Values("X-Sniff") + " " +
                     (rq.PostStream() ? BytesToString(rq.PostStream()->ReadRemaining()) : "");
  };
  server.SetActive(true);
  std::string base = "http://127.0.0.1:" + IntToStr(server.Bindings()[0].BoundPort());
  net::THTTPClient http;
  http.Request().CustomHeaders.Add("X-Sniff: 1");
  EXPECT_EQ(http.Post(base + "/first", std::string("body")), "POST /first 1 body");
  EXPECT_EQ(http.Get(base + "/second"), "GET /second 1 ");
  // Both requests carried X-Sniff, yet only the first was counted: the second went through the
  // loop inside ExecuteHTTP.
  EXPECT_EQ(server.Sniffed, 1);
  net::THTTPClient other;
  other.Request().CustomHeaders.Add("X-Own: 1");
  EXPECT_EQ(other.Get(base + "/"), "own answer");
  // The answer written by hand announces a close although KeepAlive is on for the server.
  EXPECT_EQ(other.Response().Connection, "close");
  server.SetActive(false);
}

TEST(HttpServerApi, RaisingHandlerGives500AndTheServerGoesOn) {
  net::THTTPServer server;
  server.Bindings().Add("127.0.0.1", 0);
  server.KeepAlive = true;
  std::atomic<int> reported{0};
  server.OnCommandGet = [](net::TContext*, net::THTTPRequestInfo& rq, net::THTTPResponseInfo& rs) {
    if (rq.Document == "/boom") throw Exception("handler failed");
    rs.ContentText = "fine";
  };
  server.OnCommandError = [&](net::TContext*, net::THTTPRequestInfo&, net::THTTPResponseInfo&, const std::exception& e) {
    if (std::string(e.what()) == "handler failed") ++reported;
  };
  server.SetActive(true);
  std::string base = "http://127.0.0.1:" + IntToStr(server.Bindings()[0].BoundPort());
  net::THTTPClient http;
  try {
    http.Get(base + "/boom");
    FAIL() << "no error";
  } catch (const net::EHTTPProtocolError& e) {
    EXPECT_EQ(e.ErrorCode, 500);
    // The client gets the generic status text; the handler's own "handler failed" goes to
    // OnCommandError alone.
    EXPECT_EQ(e.ErrorMessage, "Internal Server Error");
  }
  EXPECT_EQ(reported, 1);
  EXPECT_EQ(http.Get(base + "/ok"), "fine");
  server.SetActive(false);
}

}  // namespace
}  // namespace qvn::test

namespace qvn::test {
namespace {

TEST(HttpServerApi, ResponseHeadersCannotBeInjectedAndConnectionCloseIsHonoured) {
  net::THTTPServer server;
  server.Bindings().Add("127.0.0.1", 0);
  server.KeepAlive = true;
  server.OnCommandGet = [](net::TContext*, net::THTTPRequestInfo& rq, net::THTTPResponseInfo& rs) {
    rs.Redirect(rq.Params.Values("to"));  // decoded: may hold CR LF
    net::THTTPCookie cookie;
    cookie.Name = "c";
    // The same decoded value goes into a cookie, so the check below covers two ways into the
    // response head.
    cookie.Value = rq.Params.Values("to");
    rs.Cookies.push_back(cookie);
    // The request does not ask for a close, so only this header from the handler can make the
    // server end the connection.
    rs.CustomHeaders.Add("Connection: close");
  };
  server.SetActive(true);
  RawClient c(server.Bindings()[0].BoundPort());
  c.Send("GET /?to=/x%0D%0AX-Injected:%201 HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string answer = c.ReadAll(5000);
  // CR and LF are dropped and the rest is kept, so "/x", CR LF, "X-Injected: 1" becomes one
  // Location line.
  EXPECT_NE(answer.find("Location: /xX-Injected: 1\r\n"), std::string::npos) << answer;
  // The search includes the line break because the text itself rightly appears inside the Location
  // value; only a line that starts with it would be a header of its own.
  EXPECT_EQ(answer.find("\r\nX-Injected"), std::string::npos) << answer;
  EXPECT_TRUE(c.WaitClosed(5000));
  server.SetActive(false);
}

}  // namespace
}  // namespace qvn::test
