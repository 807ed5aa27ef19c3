// The HTTP side of the server against curl: the application's handlers, the document root with
// its MIME types and no way out of it, multipart uploads into the upload directory, the Basic
// realm, and forwarding to nginx. The server runs in this process on a loopback port.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rtl/Streams.h"
#include "server/qvnWebSocket_Server.h"
#include "support/HttpFixtures.h"
#include "CurlServerSupport.h"
#include "support/TestSupport.h"

namespace qvn {
namespace {

using test::RunResult;
using test::TempDir;
using test::srvcurl::Answer;
using test::srvcurl::Curl;
using test::srvcurl::HTTPServerFixture;

// Each test builds its own server in an HTTPServerFixture, sets handlers and options on it, and
// only then calls Start(), which comes back once the port accepts connections. Requests go out
// through Curl(), which splits the output into the status, head and body of an Answer for the
// checks. The handlers run in connection threads, so what they share with the test body must stand
// up to that. The document root tests share a directory tree made in SetUp(), and the forwarding
// test puts nginx behind the server as the upstream.
TEST(CurlHTTPServer, ApplicationHandlersAnswerEveryMethod) {
  HTTPServerFixture f;
  f.Server.OnCommandGet = [](net::TContext*, net::THTTPRequestInfo& rq, net::THTTPResponseInfo& rs) {
    rs.ContentType = "text/plain";
    std::string body;
    // A request without a body may have no stream; body then stays empty and the answer ends in
    // "[]".
    if (rq.PostStream()) {
      // Rewound first, so that ReadRemaining() gives the whole body wherever the position was
      // left.
      rq.PostStream()->SetPosition(0);
      TBytes b = rq.PostStream()->ReadRemaining();
      body.assign(b.begin(), b.end());
    }
    // Document comes without the query: "/a/b?x=1" is answered as "GET /a/b []".
    rs.ContentText = rq.Command + " " + rq.Document + " [" + body + "]";
  };
  f.Server.OnCommandOther = [](net::TContext*, net::THTTPRequestInfo& rq, net::THTTPResponseInfo& rs) {
    // A status of its own tells the two handlers apart: 202 can only come from here, 200 from
    // OnCommandGet.
    rs.ResponseNo = 202;
    rs.ContentText = "other " + rq.Command;
  };
  f.Start();
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    int Status;
    std::string Body;
  } cases[] = {
      {"GET", {f.Url("/a/b?x=1")}, 200, "GET /a/b []"},
      {"POST", {"--data-binary", "payload", f.Url("/post")}, 200, "POST /post [payload]"},
      {"PUT", {"-X", "PUT", "--data-binary", "p", f.Url("/put")}, 202, "other PUT"},
      {"DELETE", {"-X", "DELETE", f.Url("/x")}, 202, "other DELETE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Answer a = Curl(c.Args);
    EXPECT_EQ(a.Status, c.Status) << a.Head;
    EXPECT_EQ(a.Body, c.Body);
  }
  // -I sends HEAD. The 200 shows that it goes to OnCommandGet, as the other handler would have
  // answered 202.
  Answer head = Curl({"-I", f.Url("/head")});
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Body, "");
  // Keep-alive: two requests on one connection, both answered.
  RunResult two = test::Run({test::FindProgram("curl"), "-s", "--noproxy", "*", "--max-time", "10", f.Url("/one"), f.Url("/two")});
  // Without -i curl prints bodies alone, so the two answers stand back to back in the order of the
  // URLs.
  EXPECT_EQ(two.Out, "GET /one []GET /two []");
}

class CurlDocumentRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    Root = Top.File("www");
    Outside = Top.File("outside");
    std::filesystem::create_directories(Root + "/sub");
    std::filesystem::create_directories(Outside);
    WriteStringToFile(Outside + "/secret.txt", "TOP SECRET");
    // Both links lie inside the root but lead out of it. The path in the request looks harmless,
    // so only a look at where it ends up can refuse it.
    std::filesystem::create_symlink(Outside + "/secret.txt", Root + "/link.txt");
    std::filesystem::create_directory_symlink(Outside, Root + "/linkdir");
    f.Server.SetDocumentRoot(Root + "/");
    f.Server.SetCharset("utf-8");
    // What the document root does not serve goes to the application, which has nothing more.
    f.Server.OnCommandGet = [](net::TContext*, net::THTTPRequestInfo&, net::THTTPResponseInfo& rs) {
      // A 404 therefore means that the document root served nothing, which the tests below rely
      // on.
      rs.ResponseNo = 404;
    };
    f.Start();
  }
  TempDir Top;
  std::string Root, Outside;
  // Declared after Top, so it is destroyed first: the server stops before the directory it serves
  // goes away.
  HTTPServerFixture f;
};

TEST_F(CurlDocumentRoot, FilesComeWithTheirMimeTypes) {
  // SetUp() passed the root with a trailing slash; the getter gives it back without one.
  EXPECT_EQ(f.Server.DocumentRoot(), Root);
  // The length is given because the data holds zero bytes: 8 signature bytes, 4 length bytes and
  // "IHDR" make 16. Built from the pointer alone, the string would end after the first 8.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  struct Case {
    std::string File, Content, Type;
  } cases[] = {
      {"index.html", "<html><body>hi</body></html>", "text/html"},
      {"style.css", "body{}", "text/css"},
      {"app.js", "console.log(1)", "text/javascript"},
      {"data.json", "{\"a\":1}", "application/json"},
      {"notes.txt", "plain words", "text/plain"},
      {"sub/pic.png", png, "image/png"},
      {"sub/with space.txt", "spaced", "text/plain"},
  };
  for (const Case& c : cases) WriteStringToFile(Root + "/" + c.File, c.Content);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.File);
    // Spaces are the only characters here that need encoding: "sub/with space.txt" is asked for as
    // "/sub/with%20space.txt", and the server has to decode it to find the file.
    std::string path = "/" + StringReplaceAll(c.File, " ", "%20");
    Answer a = Curl({f.Url(path)});
    EXPECT_EQ(a.Status, 200) << a.Head;
    EXPECT_EQ(a.Body, c.Content);
    // Only the start is compared, since the header may go on after the type, for example with a
    // charset.
    EXPECT_TRUE(StartsText(c.Type, a.Header("Content-Type"))) << a.Header("Content-Type");
  }
  EXPECT_EQ(Curl({f.Url("/missing.txt")}).Status, 404);
}

TEST_F(CurlDocumentRoot, NoRequestReadsOutsideTheRoot) {
  WriteStringToFile(Root + "/inside.txt", "inside");
  std::string outsideRel = "/.." + Outside.substr(Top.Path().size());  // "/../outside"
  // The spellings differ in what decoding makes of them. "%2e%2e" becomes ".." after one pass,
  // while "%252e" becomes "%2e" and would need a second. "%00" decodes to a zero byte, where a C
  // string would end and leave the existing inside.txt.
  const std::vector<std::string> paths = {
      "/../outside/secret.txt",
      "/sub/../../outside/secret.txt",
      "/%2e%2e/outside/secret.txt",
      "/%2E%2E%2Foutside%2Fsecret.txt",
      "/sub/%2e%2e/%2e%2e/outside/secret.txt",
      "/..%2foutside%2fsecret.txt",
      "/..%5coutside%5csecret.txt",
      "/..\\outside\\secret.txt",
      "/%252e%252e/outside/secret.txt",
      outsideRel + "/secret.txt",
      Outside + "/secret.txt",        // an absolute path
      "/" + Outside + "/secret.txt",  // "//tmp/..."
      "/link.txt",
      "/linkdir/secret.txt",
      "/inside.txt%00.html",
  };
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    // Without --path-as-is curl folds "/../" away before sending, and the server would not see
    // these paths as written.
    Answer a = Curl({"--path-as-is", f.Url(p)});
    EXPECT_EQ(a.Status, 404) << a.Head;
    EXPECT_EQ(a.Body.find("TOP SECRET"), std::string::npos);
  }
  // The server still serves what is inside.
  EXPECT_EQ(Curl({f.Url("/sub/../inside.txt")}).Body, "inside");
}

TEST(CurlHTTPServer, BasicRealmGuardsPlainHTTP) {
  HTTPServerFixture f;
  f.Server.Authentication()->SetEnabled(true);
  f.Server.Authentication()->Basic()->SetEnabled(true);
  // An entry is name=password. This password holds a colon, so the server must split the Basic
  // credentials at the first colon only.
  f.Server.Authentication()->AuthUsers().Add("alice=s3cret:pw");
  f.Server.OnCommandGet = [](net::TContext*, net::THTTPRequestInfo&, net::THTTPResponseInfo& rs) {
    rs.ContentText = "welcome";
  };
  f.Start();
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    bool Allowed;
  } cases[] = {
      {"no credentials", {}, false},
      {"wrong password", {"-u", "alice:nope"}, false},
      {"unknown user", {"-u", "bob:s3cret:pw"}, false},
      {"right credentials", {"-u", "alice:s3cret:pw"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> args = c.Args;
    args.push_back(f.Url("/private"));
    Answer a = Curl(args);
    if (c.Allowed) {
      EXPECT_EQ(a.Status, 200) << a.Head;
      EXPECT_EQ(a.Body, "welcome");
    } else {
      // A refusal carries the challenge with the realm, and nothing the handler wrote may be in
      // its body.
      EXPECT_EQ(a.Status, 401) << a.Head;
      EXPECT_EQ(a.Header("WWW-Authenticate"), "Basic realm=\"qvnWebSockets 2022.4.0\"");
      EXPECT_EQ(a.Body.find("welcome"), std::string::npos);
    }
  }
}

TEST(CurlHTTPServer, ForwardsToNginx) {
  TempDir www;
  WriteStringToFile(www.File("page.txt"), "served by nginx\n");
  // /headers puts the forwarding headers and the method nginx received into its body, where the
  // test can read them.
  test::NginxHttpFixture nginx(www.Path(), test::SharedTestPKI(),
                               "    location = /headers { default_type text/plain; return 200 "
                               "\"for=$http_x_forwarded_for host=$http_x_forwarded_host method=$request_method\"; }\n"
                               "    location = /created { default_type text/plain; add_header X-Upstream yes; return 201 \"made\"; }\n");
  ASSERT_TRUE(nginx.Started());
  HTTPServerFixture f;
  std::atomic<int> after{0};
  f.Server.OnBeforeForwardHTTP = [&](TqvnWSConnection*, net::THTTPRequestInfo& rq, TqvnWSServerForwardHTTP& fwd) {
    // Paths under /local leave URL as it was, and OnCommandGet answers them. The others get only
    // scheme, host and port; the path of the request is kept, so /page.txt is asked of nginx as
    // /page.txt.
    if (!StartsText("/local", rq.Document)) {
      fwd.URL = "http://127.0.0.1:" + std::to_string(nginx.Port);
    }
  };
  f.Server.OnAfterForwardHTTP = [&](TqvnWSConnection*, net::THTTPRequestInfo&, net::THTTPResponseInfo&,
                                    const std::exception* e) {
    (void)e;
    // Counted in a connection thread and read by the test, hence the atomic.
    ++after;
  };
  f.Server.OnCommandGet = [](net::TContext*, net::THTTPRequestInfo&, net::THTTPResponseInfo& rs) {
    rs.ContentText = "local answer";
  };
  f.Start();
  Answer page = Curl({f.Url("/page.txt")});
  EXPECT_EQ(page.Status, 200) << page.Head;
  EXPECT_EQ(page.Body, "served by nginx\n");
  Answer headers = Curl({"-H", "Host: example.test", f.Url("/headers")});
  // The Host the client sent arrives as the forwarded host, and the client's own address as the
  // forwarded for.
  EXPECT_EQ(headers.Body, "for=127.0.0.1 host=example.test method=GET");
  Answer created = Curl({"--data-binary", "x", f.Url("/created")});
  EXPECT_EQ(created.Status, 201);
  EXPECT_EQ(created.Body, "made");
  EXPECT_EQ(created.Header("X-Upstream"), "yes");
  EXPECT_EQ(Curl({f.Url("/nothing-here")}).Status, 404);
  EXPECT_EQ(Curl({f.Url("/local")}).Body, "local answer");
  // Page, headers, created and the upstream's 404 were forwarded and count; /local was not.
  EXPECT_EQ(after.load(), 4);
}

}  // namespace
}  // namespace qvn
