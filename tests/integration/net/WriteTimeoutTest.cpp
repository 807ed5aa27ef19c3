// A peer that stops reading: every write of the server has a time-out, so the connection is
// dropped instead of holding its thread in a blocked send, in clear and over TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/net/OpenSSL.h"
#include "platform/net/TCPServer.h"
#include "support/TestSupport.h"

using namespace qvn;
using namespace qvn::net;
using qvn::test::WaitUntil;

namespace {

struct FloodServer {
  TServerIOHandlerSSLOpenSSL Handler;
  TTCPServer Server;
  std::atomic<int> TimedOut{0}, Other{0};

  explicit FloodServer(bool tls) {
    if (tls) {
      const auto& pki = qvn::test::SharedTestPKI();
      Handler.SSLOptions().CertFile = pki.ServerCert;
      Handler.SSLOptions().KeyFile = pki.ServerKey;
      Server.SetIOHandler(&Handler);
    }
    Server.Bindings().Add("127.0.0.1", 0);
    Server.WriteTimeout = 300;
    // Writes until the write fails: the peer below never reads.
    Server.OnExecute = [](TContext* c) {
      std::string block(1 << 20, 'f');
      for (;;) c->Connection()->IOHandler()->Write(block);
    };
    Server.OnException = [this](TContext*, const std::exception& e) {
      auto* se = dynamic_cast<const ESocketError*>(&e);
      ++(se && se->LastError == ETIMEDOUT ? TimedOut : Other);
    };
    Server.SetActive(true);
  }
  ~FloodServer() { Server.SetActive(false); }
  int Port() { return Server.Bindings()[0].BoundPort(); }
};

class WriteTimeout : public ::testing::TestWithParam<bool> {};

TEST_P(WriteTimeout, APeerThatStopsReadingIsDropped) {
  FloodServer s(GetParam());
  TTCPClient client;
  if (GetParam()) {
    auto* h = new TSSLIOHandlerSocketOpenSSL();
    h->SSLOptions().Mode = sslmClient;
    h->SetPassThrough(false);
    client.SetIOHandler(h, true);
  }
  client.Host = "127.0.0.1";
  client.Port = s.Port();
  client.ConnectTimeout = 5000;
  client.Connect();  // the TLS handshake completes here; from now on nothing is read
  EXPECT_TRUE(WaitUntil([&] { return s.TimedOut == 1 && s.Server.Contexts().Count() == 0; }, 10000))
      << "timed out " << s.TimedOut << ", other errors " << s.Other << ", live " << s.Server.Contexts().Count();
  EXPECT_EQ(s.Other, 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, WriteTimeout, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "TLS" : "Plain"); });

}  // namespace
