// The framework's HTTP client against our server: redirects, a kept-alive connection the server
// has closed meanwhile, response framing by the server's choice, and the per-request hook.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/net/HttpClient.h"
#include "platform/net/HttpServer.h"
#include "support/HttpFixtures.h"
#include "support/TestSupport.h"

namespace qvn::test {
namespace {

// Runs THTTPClient against a THTTPServer in the same process and lets the server's echo of method,
// path and query show what really arrived. SetUp only configures FServer, so a test can still
// change settings before it calls Start(), which activates the server and builds FBase from the
// bound port. FConnections counts accepted connections, which is how the tests tell a reused
// connection from a new one. CountingClient overrides the client's request hook to record the
// methods that pass through it.
class ClientAgainstServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port; the real one is known only after activation, so
    // Start() reads BoundPort().
    FServer.Bindings().Add("127.0.0.1", 0);
    FServer.KeepAlive = true;
    FServer.OnConnect = [this](net::TContext*) { ++FConnections; };
    FServer.OnCommandGet = [](net::TContext*, net::THTTPRequestInfo& rq, net::THTTPResponseInfo& rs) {
      rs.ContentType = "text/plain";
      if (rq.Document == "/redirect") {
        rs.Redirect("/target?from=" + rq.Command);
      } else if (rq.Document == "/loop") {
        rs.Redirect("/loop");
      } else if (rq.Document == "/see-other") {
        rs.ResponseNo = 303;
        rs.Location = "/target";
      } else if (rq.Document == "/empty") {
        rs.ResponseNo = 204;
      } else {
        // The "?" is written even without a query, so a plain GET of /a comes back as "GET /a?".
        rs.ContentText = rq.Command + " " + rq.Document + "?" + rq.QueryParams;
      }
    };
    FServer.OnCommandOther = FServer.OnCommandGet;
  }
  void Start() {
    FServer.SetActive(true);
    FBase = "http://127.0.0.1:" + IntToStr(FServer.Bindings()[0].BoundPort());
  }
  // Members are destroyed in reverse order, so FConnections goes before FServer; stopping here
  // keeps OnConnect from touching a dead counter.
  void TearDown() override { FServer.SetActive(false); }
  net::THTTPServer FServer;
  std::string FBase;
  std::atomic<int> FConnections{0};
};

TEST_F(ClientAgainstServer, RedirectsAreFollowedWhenAsked) {
  Start();
  net::THTTPClient http;
  // With HandleRedirects left alone, the 302 is an ordinary result: nothing is raised and Location
  // stays relative, as the server sent it.
  http.Get(FBase + "/redirect");
  EXPECT_EQ(http.ResponseCode(), 302);
  EXPECT_EQ(http.Response().Location, "/target?from=GET");
  http.HandleRedirects = true;
  EXPECT_EQ(http.Get(FBase + "/redirect"), "GET /target?from=GET");
  // A 303 turns the POST into a GET of the new location, and the missing query leaves a bare "?".
  EXPECT_EQ(http.Post(FBase + "/see-other", std::string("x")), "GET /target?");
  // Past the maximum the client gives up quietly and leaves the last 302 as its response.
  http.RedirectMaximum = 3;
  http.Get(FBase + "/loop");
  EXPECT_EQ(http.ResponseCode(), 302);
}

TEST_F(ClientAgainstServer, ClosedKeepAliveConnectionIsReplacedTransparently) {
  FServer.KeepAliveTimeout = 100;
  Start();
  net::THTTPClient http;
  EXPECT_EQ(http.Get(FBase + "/a"), "GET /a?");
  // Waiting for zero contexts makes sure the server has dropped the connection before the PUT
  // tries to use it.
  ASSERT_TRUE(WaitUntil([&] { return FServer.Contexts().Count() == 0; }, 5000));
  EXPECT_EQ(http.Put(FBase + "/b", std::string("body")), "PUT /b?");
  EXPECT_EQ(FConnections, 2);
}

TEST_F(ClientAgainstServer, OneConnectionForManyRequestsAndNoBodyStatuses) {
  Start();
  net::THTTPClient http;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(http.Get(FBase + "/x?i=" + IntToStr(i)), "GET /x?i=" + IntToStr(i));
  EXPECT_EQ(http.Delete(FBase + "/empty"), "");
  EXPECT_EQ(http.ResponseCode(), 204);
  http.Head(FBase + "/x");
  EXPECT_EQ(http.Options(FBase + "/x"), "OPTIONS /x?");
  // A client that waited for a body after the 204 or the HEAD would lose its place in the stream;
  // one connection for all 23 requests shows it did not.
  EXPECT_EQ(FConnections, 1);
  // Without keep-alive the live connection carries one last request and each later one gets its own.
  http.KeepAlive = false;
  http.Get(FBase + "/y");
  http.Get(FBase + "/y");
  http.Get(FBase + "/y");
  // The first /y uses connection 1, the other two open 2 and 3.
  EXPECT_EQ(FConnections, 3);
}

class CountingClient : public net::THTTPClient {
 public:
  std::vector<std::string> Seen;

 protected:
  void DoRequest(const std::string& method, const std::string& url, TStream* source, TStream* response) override {
    Seen.push_back(method);
    net::THTTPClient::DoRequest(method, url, source, response);
  }
};

TEST_F(ClientAgainstServer, EveryMethodPassesThePerRequestHook) {
  Start();
  CountingClient http;
  TStringStream body("b");
  http.Get(FBase + "/");
  http.Post(FBase + "/", body);
  http.Put(FBase + "/", std::string("b"));
  http.Patch(FBase + "/", std::string("b"));
  http.Delete(FBase + "/");
  http.Head(FBase + "/");
  http.Options(FBase + "/");
  http.Trace(FBase + "/");
  EXPECT_EQ(http.Seen, (std::vector<std::string>{"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS", "TRACE"}));
}

TEST_F(ClientAgainstServer, ParallelClientsWithSessionsGetTheirOwnAnswers) {
  FServer.SessionState = true;
  FServer.AutoStartSession = true;
  FServer.SessionTimeOut = 60000;
  Start();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      try {
        net::THTTPClient http;
        for (int i = 0; i < 40; ++i) {
          std::string q = IntToStr(t) + "-" + IntToStr(i);
          if (http.Get(FBase + "/p?" + q) != "GET /p?" + q) ++wrong;
        }
      } catch (const std::exception&) {
        // An exception leaving a thread function would terminate the whole test program, so it is
        // counted as a wrong answer instead.
        ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(FConnections, 8);
  EXPECT_EQ(FServer.SessionList().Count(), 8 * 40);  // no cookie jar: a session per request
}

TEST_F(ClientAgainstServer, HeaderInjectionIsRefused) {
  Start();
  net::THTTPClient http;
  http.Request().CustomHeaders.Add("X-A: 1\r\nX-Injected: 2");
  EXPECT_THROW(http.Get(FBase + "/"), net::ENetError);
}

}  // namespace
}  // namespace qvn::test
