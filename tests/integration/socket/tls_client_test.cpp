// The TCP client over the locked OpenSSL handler, against openssl s_server on loopback with a
// certificate authority made for the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "LoopbackServer.h"
#include "platform/net/NetExceptions.h"
#include "socket/qvnTCP_Client.h"
#include "support/TestSupport.h"

using namespace qvn;
using qvn::test::WaitUntil;

namespace {

// openssl s_server answering every line with the line reversed.
class ReversingTLSServer {
 public:
  explicit ReversingTLSServer(const test::TestPKI& pki)
      : FPort(test::ReservedLoopbackPort()),
        FProcess({test::FindProgram("openssl"), "s_server", "-accept", "127.0.0.1:" + std::to_string(FPort), "-cert",
                  pki.ServerCert, "-key", pki.ServerKey, "-rev", "-quiet"}) {
    if (!test::WaitForPort(FPort)) ADD_FAILURE() << "openssl s_server did not start: " << FProcess.Stderr();
  }
  int Port() const { return FPort; }
  void Stop() { FProcess.Kill(); }

 private:
  // Must stay declared before FProcess: members are initialised in this order, and the command
  // line of the process is built from the port.
  int FPort;
  test::Process FProcess;
};

// Filled by the client's events on the read thread and polled by the test, so both strings and
// errors are accessed under Lock while that thread runs.
struct Collected {
  std::mutex Lock;
  std::string Data;
  std::vector<std::string> Errors;
  std::string Text() {
    std::lock_guard<std::mutex> g(Lock);
    return Data;
  }
};

// A client whose IO handler is the locked OpenSSL handler, verifying the server against rootCA.
void SetUpTLS(TqvnIdTCPClient& client, TqvnIdSSLIOHandlerSocketOpenSSL*& handler, int port,
              const std::string& rootCA, net::TSSLVersion version) {
  // The client is passed as the owner, so SetIOHandler below is not asked to take ownership. The
  // handler also goes back to the caller, who looks at its session after the connect.
  handler = new TqvnIdSSLIOHandlerSocketOpenSSL(&client);
  handler->SSLOptions().SetMethod(version);
  handler->SSLOptions().Mode = net::sslmClient;
  handler->SSLOptions().RootCertFile = rootCA;
  // With this mode the handshake fails unless the server's certificate leads to the authority in
  // RootCertFile.
  handler->SSLOptions().VerifyMode = net::sslvrfPeer;
  // Given separately because the client dials a numeric address, while the check is made against a
  // name.
  handler->URIToCheck = "localhost";
  // Switched before the connect, so Connect() includes the handshake and a session exists when it
  // returns.
  handler->SetPassThrough(false);
  client.SetIOHandler(handler);
  client.Host = "127.0.0.1";
  client.Port = port;
  client.ConnectTimeout = 5000;
  client.ReadTimeout = 5000;
}

// Takes the text without its line end. The server keeps the newline in last place, so callers add
// it after reversing: "ping" is answered by "gnip\n".
std::string Reversed(std::string s) {
  std::reverse(s.begin(), s.end());
  return s;
}

TEST(TLSClient, ReadThreadAndWriterShareOneSession) {
  test::TempDir dir;
  test::TestPKI pki(dir.Path());
  struct Case {
    const char* name;
    net::TSSLVersion version;
    const char* negotiated;
  };
  // Each case sets one protocol version, so the name reported after the handshake is known in
  // advance.
  const Case cases[] = {{"TLS 1.2", net::sslvTLSv1_2, "TLSv1.2"}, {"TLS 1.3", net::sslvTLSv1_3, "TLSv1.3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReversingTLSServer server(pki);
    Collected got;
    TqvnIdTCPClient client;
    TqvnIdSSLIOHandlerSocketOpenSSL* ssl = nullptr;
    SetUpTLS(client, ssl, server.Port(), pki.CACert, c.version);
    client.OnRead = [&](TObject*) {
      std::string s = client.IOHandler()->InputBuffer().Extract();
      std::lock_guard<std::mutex> g(got.Lock);
      got.Data += s;
    };
    client.OnReadException = [&](const std::exception& e) {
      std::lock_guard<std::mutex> g(got.Lock);
      got.Errors.push_back(e.what());
    };
    client.Connect();
    ASSERT_TRUE(ssl->HasSession());
    EXPECT_EQ(ssl->SSLProtocolVersionName(), c.negotiated);

    // A writer thread sends while the read thread decrypts the answers.
    constexpr int kLines = 400;
    std::string expected;
    for (int i = 0; i < kLines; ++i) expected += Reversed(Format("line %d from the writer", i)) + "\n";
    // OpenSSL does not allow two threads to use one session object at the same time. Writing here
    // while the read thread decrypts works only because the handler puts both behind its lock.
    std::thread writer([&] {
      for (int i = 0; i < kLines; ++i) client.IOHandler()->WriteLn(Format("line %d from the writer", i));
    });
    writer.join();
    EXPECT_TRUE(WaitUntil([&] { return got.Text().size() >= expected.size(); }, 15000));
    EXPECT_EQ(got.Text(), expected);
    // The client is in tcpmDefault, so the read thread has ended when this returns, and the errors
    // can be read below without the lock.
    client.Disconnect();
    EXPECT_TRUE(got.Errors.empty()) << got.Errors.front();
    EXPECT_FALSE(client.Connected());
  }
}

TEST(TLSClient, UntrustedServerFailsTheConnectBeforeAnyThread) {
  test::TempDir dir;
  test::TestPKI pki(dir.Path());
  ReversingTLSServer server(pki);
  TqvnIdTCPClient client;
  TqvnIdSSLIOHandlerSocketOpenSSL* ssl = nullptr;
  // The server's certificate is checked against the wrong authority. The handshake is part of
  // Connect(), so the error is raised to the caller and no read thread is started.
  SetUpTLS(client, ssl, server.Port(), pki.OtherCACert, net::sslvTLSv1_2);
  EXPECT_THROW(client.Connect(), net::ESSLError);
  EXPECT_FALSE(client.HasReadThread());
  EXPECT_FALSE(client.Connected());
}

TEST(TLSClient, PeerGoneIsReportedAsAClose) {
  test::TempDir dir;
  test::TestPKI pki(dir.Path());
  ReversingTLSServer server(pki);
  Collected got;
  TqvnIdTCPClient client;
  TqvnIdSSLIOHandlerSocketOpenSSL* ssl = nullptr;
  SetUpTLS(client, ssl, server.Port(), pki.CACert, net::sslvTLSv1_3);
  client.OnRead = [&](TObject*) {
    std::string s = client.IOHandler()->InputBuffer().Extract();
    std::lock_guard<std::mutex> g(got.Lock);
    got.Data += s;
  };
  client.OnReadException = [&](const std::exception& e) {
    std::lock_guard<std::mutex> g(got.Lock);
    got.Errors.push_back(e.what());
  };
  client.Connect();
  client.IOHandler()->WriteLn("ping");
  // A full exchange before the server goes away shows that the session and the read thread work,
  // so the error below comes from the loss of the peer.
  ASSERT_TRUE(WaitUntil([&] { return got.Text() == "gnip\n"; }));
  server.Stop();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(got.Lock);
    return !got.Errors.empty();
  }));
  {
    // The lock is given back before Disconnect(), which waits for the read thread. Holding it
    // longer could block a callback that needs the same lock, and with it the disconnect.
    std::lock_guard<std::mutex> g(got.Lock);
    EXPECT_EQ(got.Errors, std::vector<std::string>{"Connection Closed Gracefully."});
  }
  EXPECT_TRUE(client.TCPRead()->Terminated());
  client.Disconnect();
}

// Lets the test hold the handler lock itself.
class LockableHandler : public TqvnIdSSLIOHandlerSocketOpenSSL {
 public:
  // Hold and Free must come in pairs on the same thread. Between them, any other thread that needs
  // the handler lock has to wait.
  void Hold() { DoEnterCS(); }
  void Free() { DoLeaveCS(); }
};

TEST(TLSClient, EncryptedTransferWaitsForTheHandlerLock) {
  test::TempDir dir;
  test::TestPKI pki(dir.Path());
  ReversingTLSServer server(pki);
  Collected got;
  TqvnIdTCPClient client;
  auto* ssl = new LockableHandler;
  // This handler is made without an owner, so the client has to be told to take it over. The
  // options can still be set afterwards, because they are used only when Connect() starts TLS.
  client.SetIOHandler(ssl, /*takeOwnership=*/true);
  ssl->SSLOptions().SetMethod(net::sslvTLSv1_3);
  ssl->SSLOptions().RootCertFile = pki.CACert;
  ssl->SSLOptions().VerifyMode = net::sslvrfPeer;
  ssl->URIToCheck = "localhost";
  ssl->SetPassThrough(false);
  client.Host = "127.0.0.1";
  client.Port = server.Port();
  client.ReadTimeout = 5000;
  client.OnRead = [&](TObject*) {
    std::string s = client.IOHandler()->InputBuffer().Extract();
    std::lock_guard<std::mutex> g(got.Lock);
    got.Data += s;
  };
  client.Connect();

  struct Case {
    const char* name;
    const char* line;
  };
  const Case cases[] = {{"first exchange", "abc"}, {"second exchange", "hello tls"}};
  std::string expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the writer starts, so its WriteLn cannot get ahead of the lock.
    ssl->Hold();
    std::atomic<bool> written{false};
    std::thread writer([&] {
      client.IOHandler()->WriteLn(c.line);
      written = true;
    });
    // While the test holds the lock neither the write nor a read of the answer can happen.
    EXPECT_FALSE(WaitUntil([&] { return written.load(); }, 300));
    // Still the text of the earlier rounds: empty in the first round and "cba\n" in the second.
    EXPECT_EQ(got.Text(), expected);
    ssl->Free();
    // The writer uses this round's variables by reference, so it has to end before the round does.
    writer.join();
    expected += Reversed(c.line) + "\n";
    EXPECT_TRUE(WaitUntil([&] { return got.Text() == expected; }, 5000)) << got.Text();
  }
  client.Disconnect();
}

// Exposes the switch without starting TLS, to look at a handler that has no session yet.
class HandlerWithoutSession : public TqvnIdSSLIOHandlerSocketOpenSSL {
 public:
  void EncryptedWithoutSession() { StorePassThrough(false); }
};

TEST(TLSClient, NothingIsReadableBeforeTheSessionExists) {
  test::LoopbackServer server;
  net::TSocket socket;
  socket.Connect("127.0.0.1", server.Port(), 5000);
  ASSERT_TRUE(server.WaitPeers(1));
  server.Send(0, "bytes that are no TLS record");
  // Proves that the socket itself has data. The handler's answers below are thus its own decision
  // and not a matter of bytes still under way.
  ASSERT_TRUE(socket.WaitReadable(5000));  // the bytes are there

  HandlerWithoutSession handler;
  handler.AttachSocket(std::move(socket));
  handler.EncryptedWithoutSession();
  ASSERT_FALSE(handler.HasSession());
  // Encryption is on but nothing can decrypt yet, so the handler must report nothing, with and
  // without a timeout. The bytes may be neither passed on as clear text nor taken for a close.
  EXPECT_FALSE(handler.Readable(0));
  EXPECT_FALSE(handler.Readable(50));
  EXPECT_EQ(handler.CheckForDataOnSource(50), 0);
  EXPECT_TRUE(handler.InputBufferIsEmpty());
  EXPECT_FALSE(handler.ClosedGracefully());

  // In pass-through the same handler is a plain socket handler.
  HandlerWithoutSession plain;
  // The first socket was moved into the other handler, so this part opens a new connection, which
  // the server knows as peer 1.
  net::TSocket second;
  second.Connect("127.0.0.1", server.Port(), 5000);
  ASSERT_TRUE(server.WaitPeers(2));
  server.Send(1, "clear text");
  plain.AttachSocket(std::move(second));
  EXPECT_TRUE(plain.Readable(5000));
  EXPECT_GT(plain.CheckForDataOnSource(5000), 0);
  EXPECT_EQ(plain.InputBuffer().Extract(), "clear text");
}

}  // namespace
