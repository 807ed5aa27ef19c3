// Fixtures for the HTTP tests: our HTTP server on an ephemeral loopback port, nginx with a
// throw-away configuration, raw sockets for sending malformed input.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/HttpServer.h"
#include "platform/rtl/SysUtils.h"
#include "support/TestSupport.h"

namespace qvn::test {

// nginx serving root (plain on Port, TLS on TLSPort with the PKI's server certificate) with
// extra server-block directives in locations. Fails the test (ADD_FAILURE) when it does not start.
class NginxHttpFixture {
 public:
  NginxHttpFixture(const std::string& root, const TestPKI& pki, const std::string& locations,
               const std::string& sslProtocols = "TLSv1.2 TLSv1.3");
  ~NginxHttpFixture();
  int Port = 0, TLSPort = 0;
  bool Started() const { return FStarted; }
  std::string ErrorLog() const;

 private:
  TempDir FDir;
  std::unique_ptr<Process> FProcess;
  bool FStarted = false;
};

// Our HTTP server bound to a free loopback port: the test's SetUp configures FServer (its handler
// counting FServed) and calls Start; TearDown stops it.
class LoopbackHttpServerTest : public ::testing::Test {
 protected:
  LoopbackHttpServerTest() { FServer.Bindings().Add("127.0.0.1", 0); }
  void Start() {
    FServer.SetActive(true);
    FPort = FServer.Bindings()[0].BoundPort();
  }
  void TearDown() override { FServer.SetActive(false); }

  std::string Url(const std::string& path) { return "http://127.0.0.1:" + IntToStr(FPort) + path; }

  net::THTTPServer FServer;
  int FPort = 0;
  std::atomic<int> FServed{0};
};

// A connected blocking loopback socket for hand-written requests.
class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  bool Connected() const { return FFd >= 0; }
  // Sends everything; false when the peer has gone.
  bool Send(const std::string& data);
  // Reads until the peer closes or timeoutMs passes; gives what arrived.
  std::string ReadAll(int timeoutMs = 5000);
  // Reads until text is seen (or close / timeout).
  std::string ReadUntil(const std::string& text, int timeoutMs = 5000);
  // Whether the peer closed the connection within timeoutMs.
  bool WaitClosed(int timeoutMs = 5000);

 private:
  int FFd = -1;
  std::string FPending;
};

}  // namespace qvn::test
