// curl as a client of our HTTP server: queries, forms, multipart, keep-alive, HEAD, large bodies,
// sessions with cookies and file serving.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <unistd.h>

#include "platform/net/HttpServer.h"
#include "platform/net/OpenSSL.h"
#include "platform/rtl/CodePages.h"
#include "platform/rtl/Streams.h"
#include "support/HttpFixtures.h"
#include "support/TestSupport.h"

namespace qvn::test {
namespace {

class CurlServer : public ::testing::Test {
 protected:
  void SetUp() override {
    FServer.Bindings().Add("127.0.0.1", 0);
    FServer.KeepAlive = true;
    FServer.ServerSoftware = "qvnWebSockets 2022.4.0";
    FServer.Limits.MaxBody = 64 << 20;
    FServer.OnConnect = [this](net::TContext*) { ++FConnections; };
    FServer.OnCommandGet = [this](net::TContext* c, net::THTTPRequestInfo& rq, net::THTTPResponseInfo& rs) {
      Handle(c, rq, rs);
    };
    FServer.OnCommandOther = FServer.OnCommandGet;
    WriteStringToFile(FDocs.File("index.html"), "<p>hi</p>");
    WriteStringToFile(FDocs.File("style.css"), "p{}");
    WriteStringToFile(FDocs.File("logo.png"), "\x89PNG");
    WriteStringToFile(FDocs.File("data.json"), "{}");
    WriteStringToFile(FOutside.File("secret.txt"), "secret");
    ::symlink(FOutside.File("secret.txt").c_str(), FDocs.File("link.txt").c_str());
  }
  void Start() {
    FServer.SetActive(true);
    FBase = "http://127.0.0.1:" + IntToStr(FServer.Bindings()[0].BoundPort());
  }
  void TearDown() override { FServer.SetActive(false); }

  void Handle(net::TContext*, net::THTTPRequestInfo& rq, net::THTTPResponseInfo& rs) {
    rs.ContentType = "text/plain";
    if (rq.Document.starts_with("/files/")) {
      rs.ContentType.clear();
      rs.ServeFileFromFolder(FDocs.Path(), rq.Document.substr(6));
      return;
    }
    if (rq.Document == "/params") {
      rs.ContentText = rq.Command + ":" + rq.Params.CommaText();
    } else if (rq.Document == "/upload") {
      std::string body = rq.PostStream() ? BytesToString(rq.PostStream()->ReadRemaining()) : "";
      rs.ContentText = rq.ContentType + "\n" + IntToStr(static_cast<long long>(body.size())) + "\n" + body;
    } else if (rq.Document == "/size") {
      rs.ContentText = IntToStr(rq.PostStream() ? rq.PostStream()->Size() : -1);
    } else if (rq.Document == "/big") {
      rs.ContentText = std::string(5 << 20, 'x');
    } else if (rq.Document == "/count") {
      ASSERT_TRUE(rq.Session);
      std::lock_guard<TCriticalSection> g(rq.Session->Lock());
      int n = static_cast<int>(StrToIntDef(rq.Session->Content().Values("n"), 0)) + 1;
      rq.Session->Content().SetValues("n", IntToStr(n));
      rs.ContentText = rq.Session->SessionID() + "=" + IntToStr(n);
    } else {
      rs.ContentText = "hello";
    }
  }

  RunResult Curl(std::vector<std::string> args) {
    args.insert(args.begin(), {FindProgram("curl"), "-s", "-S", "--max-time", "20"});
    return qvn::test::Run(args, 30000);
  }

  net::THTTPServer FServer;
  std::string FBase;
  std::atomic<int> FConnections{0};
  TempDir FDocs, FOutside, FWork;
};

TEST_F(CurlServer, QueryParametersAreDecoded) {
  Start();
  RunResult r = Curl({FBase + "/params?a=1&b=x%20y&c=%26"});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, "GET:a=1,\"b=x y\",c=&");
}

TEST_F(CurlServer, FormPostIsDecodedIntoParams) {
  Start();
  RunResult r = Curl({"-d", "name=J%C3%B6rg&x=a+b", FBase + "/params?q=1"});
  EXPECT_EQ(r.Out, "POST:q=1,name=J\xC3\xB6rg,\"x=a b\"");
}

TEST_F(CurlServer, MultipartBodyArrivesWhole) {
  Start();
  WriteStringToFile(FWork.File("f.txt"), "file-content");
  RunResult r = Curl({"-F", "field=v", "-F", "file=@" + FWork.File("f.txt"), FBase + "/upload"});
  std::vector<std::string> lines = SplitString(r.Out, "\n");
  ASSERT_GE(lines.size(), 3u) << r.Out;
  EXPECT_TRUE(lines[0].starts_with("multipart/form-data; boundary=")) << lines[0];
  EXPECT_NE(r.Out.find("name=\"file\"; filename=\"f.txt\""), std::string::npos);
  EXPECT_NE(r.Out.find("file-content"), std::string::npos);
}

TEST_F(CurlServer, KeepAliveReusesOneConnection) {
  Start();
  RunResult r = Curl({"-v", FBase + "/a", FBase + "/b", FBase + "/c"});
  EXPECT_EQ(r.Out, "hellohellohello");
  EXPECT_NE(r.Err.find("Re-using existing connection"), std::string::npos) << r.Err;
  EXPECT_EQ(FConnections, 1);
}

TEST_F(CurlServer, HeadGivesHeadersOnly) {
  Start();
  RunResult r = Curl({"-I", FBase + "/x"});
  EXPECT_TRUE(r.Out.starts_with("HTTP/1.1 200 OK\r\n")) << r.Out;
  EXPECT_NE(r.Out.find("Content-Length: 5\r\n"), std::string::npos);
  EXPECT_NE(r.Out.find("Server: qvnWebSockets 2022.4.0\r\n"), std::string::npos);
  EXPECT_TRUE(r.Out.ends_with("\r\n\r\n"));
}

TEST_F(CurlServer, LargeBodiesBothWays) {
  Start();
  std::string big(8 << 20, 'b');
  WriteStringToFile(FWork.File("big"), big);
  RunResult up = Curl({"--data-binary", "@" + FWork.File("big"), FBase + "/size"});
  EXPECT_EQ(up.Out, IntToStr(8 << 20));
  RunResult chunked = Curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + FWork.File("big"), FBase + "/size"});
  EXPECT_EQ(chunked.Out, IntToStr(8 << 20));
  RunResult down = Curl({"-o", FWork.File("down"), "-w", "%{size_download}", FBase + "/big"});
  EXPECT_EQ(down.Out, IntToStr(5 << 20));
}

TEST_F(CurlServer, SessionsFollowTheCookieAndTimeOut) {
  FServer.SessionState = true;
  FServer.AutoStartSession = true;
  FServer.SessionTimeOut = 400;
  std::atomic<int> started{0}, ended{0}, invalid{0};
  FServer.OnSessionStart = [&](net::THTTPSession*) { ++started; };
  FServer.OnSessionEnd = [&](net::THTTPSession*) { ++ended; };
  FServer.OnInvalidSession = [&](net::TContext*, net::THTTPRequestInfo&, net::THTTPResponseInfo&, bool&,
                                 const std::string&) { ++invalid; };
  Start();
  std::string jar = FWork.File("jar");
  RunResult a = Curl({"-c", jar, "-b", jar, FBase + "/count"});
  RunResult b = Curl({"-c", jar, "-b", jar, FBase + "/count"});
  std::string id = SplitString(a.Out, "=")[0];
  EXPECT_EQ(a.Out, id + "=1");
  EXPECT_EQ(b.Out, id + "=2");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(WaitUntil([&] { return ended == 1; }, 5000));
  RunResult c = Curl({"-c", jar, "-b", jar, FBase + "/count"});
  EXPECT_NE(SplitString(c.Out, "=")[0], id);
  EXPECT_TRUE(c.Out.ends_with("=1"));
  EXPECT_EQ(invalid, 1);
  EXPECT_EQ(started, 2);
}

TEST_F(CurlServer, HttpsWithKeepAliveAndVerification) {
  TestPKI pki(FWork.Path());
  net::TServerIOHandlerSSLOpenSSL tls;
  tls.SSLOptions().CertFile = pki.ServerCert;
  tls.SSLOptions().KeyFile = pki.ServerKey;
  tls.SSLOptions().SetMethod(net::sslvSSLv23);
  FServer.SetIOHandler(&tls);
  Start();
  std::string url = "https://localhost:" + IntToStr(FServer.Bindings()[0].BoundPort());
  RunResult r = Curl({"-v", "--cacert", pki.CACert, url + "/params?a=1", url + "/params?b=2"});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, "GET:a=1GET:b=2");
  EXPECT_NE(r.Err.find("Re-using existing connection"), std::string::npos);
  RunResult untrusted = Curl({"--cacert", pki.OtherCACert, url + "/"});
  EXPECT_EQ(untrusted.ExitCode, 60);
  FServer.SetActive(false);
}

struct FileCase {
  const char* Name;
  std::string Path;
  int Status;
  std::string Type;
};

class CurlFiles : public CurlServer, public ::testing::WithParamInterface<FileCase> {};

TEST_P(CurlFiles, ServedWithTypeAndNeverOutsideTheFolder) {
  Start();
  RunResult r = Curl({"--path-as-is", "-o", "/dev/null", "-w", "%{http_code} %{content_type}", FBase + GetParam().Path});
  std::vector<std::string> parts = SplitString(r.Out, " ");
  EXPECT_EQ(parts[0], IntToStr(GetParam().Status)) << r.Out;
  if (GetParam().Status == 200) {
    EXPECT_EQ(parts.at(1), GetParam().Type);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, CurlFiles,
    ::testing::Values(FileCase{"Html", "/files/index.html", 200, "text/html"},
                      FileCase{"Css", "/files/style.css", 200, "text/css"},
                      FileCase{"Png", "/files/logo.png", 200, "image/png"},
                      FileCase{"Json", "/files/data.json", 200, "application/json"},
                      FileCase{"Missing", "/files/none.html", 404, ""},
                      FileCase{"DotDot", "/files/../secret.txt", 404, ""},
                      FileCase{"EncodedDotDot", "/files/%2e%2e/%2e%2e/etc/passwd", 404, ""},
                      FileCase{"SymlinkOutside", "/files/link.txt", 404, ""},
                      FileCase{"Folder", "/files/", 404, ""}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace qvn::test
