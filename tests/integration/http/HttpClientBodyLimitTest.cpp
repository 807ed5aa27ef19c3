// A hostile server that sends far more than a caller can hold: bodies kept in memory are
// bounded with a clear error, bodies written to a caller's stream arrive whole.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "platform/net/HttpClient.h"
#include "support/NetFixtures.h"

namespace qvn::test {
namespace {

constexpr int kBody = 1 << 20;

// Answers each request with a 1 MiB body framed as its path says: /length, /close, /chunked,
// or /error (a 500 with a Content-Length body).
class BigBodyServer : public RawServer {
 public:
  BigBodyServer() { Start(); }
  ~BigBodyServer() override { Stop(); }

 protected:
  void Serve(int fd) override {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    std::string path = head.substr(head.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    std::string body(kBody, 'z');
    std::string answer;
    if (path == "/chunked") {
      answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
      for (int i = 0; i < kBody / 4096; ++i) answer += "1000\r\n" + std::string(4096, 'z') + "\r\n";
      answer += "0\r\n\r\n";
    } else if (path == "/close") {
      answer = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
    } else {
      answer = std::string(path == "/error" ? "HTTP/1.1 500 Oops" : "HTTP/1.1 200 OK") +
               "\r\nConnection: close\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" + body;
    }
    WriteAll(fd, answer.data(), answer.size());
    ::shutdown(fd, SHUT_WR);  // the end of an until-close body
  }
};

class BodyLimit : public ::testing::TestWithParam<const char*> {};

TEST_P(BodyLimit, TextBodiesAreBoundedStreamsAreNot) {
  BigBodyServer server;
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + GetParam();
  net::THTTPClient http;
  http.ReadTimeout = 5000;
  http.MaxMemoryBody = 64 * 1024;
  try {
    http.Get(url);
    FAIL() << "a 1 MiB body went into memory past a 64 KiB limit";
  } catch (const net::EHTTPProtocolError& e) {
    FAIL() << "the error body was kept whole: " << e.ErrorMessage.size();
  } catch (const net::ENetError& e) {
    EXPECT_EQ(e.Message(), "Response body exceeds the in-memory limit of 65536 bytes");
  }
  if (std::string(GetParam()) == "/error") return;
  // The same client goes on; a caller's stream takes the whole body.
  TMemoryStream all;
  http.Get(url, all);
  EXPECT_EQ(all.Size(), kBody);
}

INSTANTIATE_TEST_SUITE_P(Framings, BodyLimit, ::testing::Values("/length", "/close", "/chunked", "/error"),
                         [](const auto& info) { return std::string(info.param + 1); });

}  // namespace
}  // namespace qvn::test
