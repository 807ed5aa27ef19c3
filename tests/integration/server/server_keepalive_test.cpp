// HTTP keep-alive on the WebSocket + HTTP server: a persistent connection carries one request
// after another, each classified like a first request (so the next may be an upgrade), and it
// closes when either side asks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "ServerFixture.h"
#include "support/WsRawClient.h"

namespace qvn::test {
namespace {

std::string Get(const std::string& path, const std::string& extra = {}) {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

class ServerKeepAlive : public testing::Test {
 protected:
  void SetUp() override {
    Root = Dir.File("root");
    ::mkdir(Root.c_str(), 0700);
    std::ofstream(Root + "/a.txt") << "alpha-body";
    std::ofstream(Root + "/b.txt") << "beta-body";
    F.Server.SetDocumentRoot(Root);
  }
  TempDir Dir;
  std::string Root;
  EchoServerFixture F;
};

TEST_F(ServerKeepAlive, OneConnectionCarriesFilesAndThenAnUpgrade) {
  EXPECT_TRUE(F.Server.KeepAlive());
  F.Start();
  WsRawClient c(F.Port);
  ASSERT_TRUE(c.Send(Get("/a.txt")));
  const std::string first = c.ReadHead();
  EXPECT_EQ(first.rfind("HTTP/1.1 200", 0), 0u) << first;
  EXPECT_NE(first.find("Content-Length: 10\r\n"), std::string::npos) << first;
  EXPECT_EQ(first.find("Connection: close"), std::string::npos) << first;
  // The same socket: the next answer follows the first body.
  ASSERT_TRUE(c.Send(Get("/b.txt")));
  const std::string second = c.ReadHead();
  EXPECT_EQ(second.rfind("alpha-bodyHTTP/1.1 200", 0), 0u) << second;
  // And an upgrade on it is a WebSocket like any other.
  const std::string third = c.Handshake("/");
  EXPECT_EQ(third.rfind("beta-bodyHTTP/1.1 101", 0), 0u) << third;
  ASSERT_TRUE(WaitUntil([&] { return F.Connects == 1; })) << F.AllEvents();
  ASSERT_TRUE(c.Send(WsRawClient::Frame(0x1, "after http")));
  WsRawClient::TFrame fr;
  ASSERT_TRUE(c.ReadFrame(fr));
  EXPECT_EQ(fr.Payload, "after http");
}

TEST_F(ServerKeepAlive, TheConnectionClosesWhenEitherSideAsks) {
  struct Case {
    const char* Name;
    bool KeepAlive;
    std::string Request;
  } cases[] = {
      {"the client says close", true, Get("/a.txt", "Connection: close\r\n")},
      {"keep-alive off", false, Get("/a.txt")},
      {"HTTP/1.0 without keep-alive", true, "GET /a.txt HTTP/1.0\r\nHost: x\r\n\r\n"},
  };
  for (const Case& k : cases) {
    EchoServerFixture f;
    f.Server.SetDocumentRoot(Root);
    f.Server.SetKeepAlive(k.KeepAlive);
    f.Start();
    WsRawClient c(f.Port);
    ASSERT_TRUE(c.Send(k.Request)) << k.Name;
    EXPECT_TRUE(c.WaitClosed(5000)) << k.Name;
    const std::string answer = c.Buffered();
    EXPECT_NE(answer.find("alpha-body"), std::string::npos) << k.Name << "\n" << answer;
  }
}

}  // namespace
}  // namespace qvn::test
