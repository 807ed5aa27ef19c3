// Two connections over a real TCP connection on 127.0.0.1, each read by its own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/net/NetExceptions.h"
#include "platform/net/TCPClient.h"
#include "platform/rtl/Streams.h"
#include "support/TestSupport.h"
#include "websocket/qvnWebSocket_Classes_Indy.h"

using namespace qvn;

namespace {

// One side: the connection, its framework connection and a reading thread.
struct Side {
  TqvnWSConnection_Indy ws;
  std::mutex lock;
  std::vector<std::string> texts;
  std::vector<TBytes> binaries;
  std::string error;
  std::atomic<bool> stop{false};
  std::thread reader;
  bool server = false;

  // Wires everything before the reading thread is created, so that the first message already finds
  // its callback. The callbacks run on that thread, which is why they fill the vectors under the
  // lock.
  void Start(net::TTCPConnection* tcp, bool isServer) {
    server = isServer;
    ws.SetTCPConnection(tcp);
    ws.SetTransport(trpRFC6455);
    // RFC 6455 has clients mask their frames and servers send theirs unmasked, so just one of the
    // two sides masks.
    ws.SetMasked(!isServer);
    ws.SetEnabled(true);
    ws.OnMessage = [this](TqvnWSConnection*, const std::string& t) {
      std::lock_guard<std::mutex> g(lock);
      texts.push_back(t);
    };
    ws.OnBinary = [this](TqvnWSConnection*, TMemoryStream& s) {
      s.SetPosition(0);
      TBytes b = s.ReadRemaining();
      // The bytes are copied out of the stream before the lock is taken, so a test polling the
      // counts waits only for the push_back.
      std::lock_guard<std::mutex> g(lock);
      binaries.push_back(std::move(b));
    };
    reader = std::thread([this] {
      try {
        // The stop flag is looked at only between two calls of ReadData, so Stop() has to wait
        // until the current call returns.
        while (!stop && !ws.Disconnected() && ws.HasTCPConnection()) {
          ws.ReadData(server);
          auto* io = ws.TCPConnection()->IOHandler();
          // A closed peer alone does not end the loop: bytes that came before the end may still
          // hold frames, and further rounds read them until the buffer is empty.
          if (io->ClosedGracefully() && io->InputBufferIsEmpty()) break;
        }
      } catch (const std::exception& e) {
        // The first exception ends the thread and its text is kept for the tests, since an
        // exception leaving a std::thread would terminate the whole program.
        std::lock_guard<std::mutex> g(lock);
        error = e.what();
      }
    });
  }
  void Stop() {
    stop = true;
    // The joinable check lets a test stop a side itself although TearDown stops it again, and
    // covers a side that was never started.
    if (reader.joinable()) reader.join();
  }
  size_t TextCount() {
    std::lock_guard<std::mutex> g(lock);
    return texts.size();
  }
  size_t BinaryCount() {
    std::lock_guard<std::mutex> g(lock);
    return binaries.size();
  }
  std::string Error() {
    std::lock_guard<std::mutex> g(lock);
    return error;
  }
};

class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, which the client then asks for. Connecting before
    // Accept works in one thread because the kernel completes the TCP handshake for a listening
    // socket.
    listener.Bind("127.0.0.1", 0);
    listener.Listen();
    client.Host = "127.0.0.1";
    client.Port = listener.LocalPort();
    client.ConnectTimeout = 5000;
    client.Connect();
    net::TSocket accepted = listener.Accept(5000);
    ASSERT_TRUE(accepted.Allocated());
    auto* handler = new net::TIOHandlerSocket();
    handler->AttachSocket(std::move(accepted));
    serverTcp.SetIOHandler(handler, true);
  }
  // Kept apart from SetUp so that a test can still change the connections, as the log test does
  // with its intercepts, before any thread reads from them.
  void Start() {
    s.Start(&serverTcp, true);
    c.Start(&client, false);
  }
  void TearDown() override {
    // Both threads must be joined before the fixture goes, because destroying a joinable
    // std::thread terminates the program.
    s.Stop();
    c.Stop();
  }
  net::TSocket listener;
  net::TTCPClient client;
  net::TTCPConnection serverTcp;
  // Declared last and so destroyed first, while the TCP connections handed to them still exist.
  Side s, c;
};

}  // namespace

TEST_F(Loopback, MessagesOfEverySizeBothWays) {
  Start();
  // The sizes sit on both sides of the changes in the frame's length field: up to 125 it is held
  // in seven bits, from 126 to 65535 in 16 bits, from 65536 in 64 bits.
  const size_t sizes[] = {0, 1, 125, 126, 65535, 65536, 1 << 20};
  for (size_t n : sizes) {
    c.ws.WriteData(std::string(n, 'c'));
    s.ws.WriteData(std::string(n, 's'));
    TBytes b(n);
    // The cast keeps the value modulo 256, so byte 37 is 259 - 256 = 3. As 7 is odd, the pattern
    // repeats only after 256 bytes and lost or shifted bytes show up.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7);
    TBytesStream bs(b);
    c.ws.WriteData(bs, n > 1000 ? 1000 : 0);
  }
  // Once the counts are reached no further message is due, so the vectors can be read below
  // without the lock.
  ASSERT_TRUE(test::WaitUntil([&] { return s.TextCount() == 7 && s.BinaryCount() == 7 && c.TextCount() == 7; }, 20000))
      << s.Error() << c.Error();
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(s.texts[i], std::string(sizes[i], 'c'));
    EXPECT_EQ(c.texts[i], std::string(sizes[i], 's'));
    // Must be an ASSERT: the loop below indexes up to the expected size.
    ASSERT_EQ(s.binaries[i].size(), sizes[i]);
    for (size_t k = 0; k < sizes[i]; ++k)
      if (s.binaries[i][k] != static_cast<uint8_t>(k * 7)) {
        ADD_FAILURE() << "byte " << k << " of binary " << i;
        break;
      }
  }
  EXPECT_EQ(s.ws.RecBytes(), c.ws.SendBytes());
  EXPECT_EQ(c.ws.RecBytes(), s.ws.SendBytes());
}

TEST_F(Loopback, PingIsAnsweredByThePeersReader) {
  Start();
  EXPECT_TRUE(c.ws.Ping("are you there", 5000));
  EXPECT_NE(c.ws.LastPong(), TDateTime{});
  EXPECT_TRUE(s.ws.Ping("and you", 5000));
}

TEST_F(Loopback, CloseHandshakeEndsBothSides) {
  Start();
  // 4000 differs from the 1000 that the client answers, so finding it in the client's CloseCode
  // shows that it came from the server's frame.
  s.ws.Close(4000);
  // The client answers 1000 and closes its socket; the server's socket sees the end.
  ASSERT_TRUE(test::WaitUntil([&] { return c.ws.Disconnected() && c.ws.CloseCode() == 4000; }, 5000)) << c.Error();
  c.Stop();
  s.Stop();  // the server's socket is read by this thread from here on
  EXPECT_EQ(c.Error(), "");
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        // Each round pulls what has arrived into the input buffer; the end of the stream comes
        // after the last byte, so the answer is complete by then.
        serverTcp.IOHandler()->CheckForDataOnSource(10);
        return serverTcp.IOHandler()->ClosedGracefully();
      },
      5000));
  // What the client answered before closing is the close frame with 1000.
  std::string rest = serverTcp.IOHandler()->InputBuffer().Extract();
  // Two header bytes, four bytes of masking key and two of status code.
  ASSERT_EQ(rest.size(), 8u);
  EXPECT_EQ(static_cast<uint8_t>(rest[0]), 0x88);
  EXPECT_EQ(static_cast<uint8_t>(rest[1]), 0x82);  // masked, two bytes
  // Payload byte i is unmasked with key byte i, and the key starts at offset 2. 0x03 and 0xE8 give
  // 3 * 256 + 232 = 1000.
  EXPECT_EQ((uint8_t(rest[6]) ^ uint8_t(rest[2])), 0x03);
  EXPECT_EQ((uint8_t(rest[7]) ^ uint8_t(rest[3])), 0xE8);
}

TEST_F(Loopback, ProtocolViolationClosesWith1002AndTheOtherSideLearnsIt) {
  Start();
  // An unmasked frame from a client is refused by the server.
  const uint8_t bad[] = {0x81, 0x02, 'h', 'i'};
  // Written past the WebSocket layer, which would have masked it. 0x81 is a final text frame; 0x02
  // is length two with the mask bit clear.
  client.IOHandler()->Write(bad, sizeof bad);
  ASSERT_TRUE(test::WaitUntil([&] { return s.Error() == "Message is not masked"; }, 5000)) << s.Error();
  ASSERT_TRUE(test::WaitUntil([&] { return c.ws.Disconnected(); }, 5000));
  EXPECT_EQ(c.ws.CloseCode(), 1002);
  EXPECT_EQ(c.Error(), "");
}

TEST_F(Loopback, IdentityComesFromTheSocket) {
  Start();
  EXPECT_EQ(s.ws.IP(), "127.0.0.1");
  EXPECT_EQ(s.ws.Port(), c.ws.LocalPort());
  EXPECT_EQ(c.ws.Port(), listener.LocalPort());
  EXPECT_EQ(s.ws.IPVersion(), ipV4);
  EXPECT_TRUE(s.ws.Active());
  s.ws.Disconnect();
  EXPECT_FALSE(s.ws.Active());
  EXPECT_EQ(s.ws.IP(), "127.0.0.1");  // kept after the socket went
}

TEST_F(Loopback, DisconnectFromAnotherThreadLeavesTheCloseToTheReader) {
  Start();
  ASSERT_TRUE(s.ws.Active());
  s.ws.Disconnect();
  // The reader is woken and closes the socket itself; the peer sees the end of the stream.
  EXPECT_FALSE(s.ws.Active());
  ASSERT_TRUE(test::WaitUntil([&] { return c.ws.Disconnected(); }, 5000)) << c.Error();
  // Joins the reader first, so the socket's state is looked at only after the thread that closes
  // it has finished.
  s.Stop();
  net::TIOHandlerSocket* socket = serverTcp.Socket();
  ASSERT_NE(socket, nullptr);
  EXPECT_FALSE(socket->Binding().Allocated());
}

TEST_F(Loopback, LogsShowFramesDecoded) {
  test::TempDir dir;
  TqvnWSIdLogFileClient clientLog;
  clientLog.FileName = dir.File("client.log");
  client.IOHandler()->SetIntercept(&clientLog);
  clientLog.SetActive(true);
  TqvnWSIdLogFileServer serverLog;
  serverLog.FileName = dir.File("server.log");
  // The intercept for this connection belongs to the local pointer, while the connection outlives
  // the test body; hence both intercepts are taken off again at the end.
  auto perConnection = serverLog.Accept(*serverTcp.IOHandler());
  serverTcp.IOHandler()->SetIntercept(perConnection.get());
  Start();
  c.ws.WriteData("hello log");
  ASSERT_TRUE(test::WaitUntil([&] { return s.TextCount() == 1; }, 5000));
  s.Stop();
  c.Stop();
  clientLog.SetActive(false);
  static_cast<TqvnWSIdLogFileServerConnection*>(perConnection.get())->SetActive(false);
  const std::string cl = ReadFileToString(dir.File("client.log"));
  EXPECT_NE(cl.find("Sent "), std::string::npos) << cl;
  EXPECT_NE(cl.find(": [text] hello log\r\n"), std::string::npos) << cl;
  // The masked bytes of the frame are not in the client's log.
  EXPECT_EQ(std::count(cl.begin(), cl.end(), '\n'), 1) << cl;
  const std::string sl = ReadFileToString(dir.File("server.log"));
  // Seen from the server the peer's port is the client's local port.
  EXPECT_NE(sl.find("127.0.0.1:" + IntToStr(c.ws.LocalPort()) + " <<-- "), std::string::npos) << sl;
  EXPECT_NE(sl.find(": [text] hello log\r\n"), std::string::npos) << sl;
  client.IOHandler()->SetIntercept(nullptr);
  serverTcp.IOHandler()->SetIntercept(nullptr);
}
