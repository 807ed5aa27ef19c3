// The component base over real connections on 127.0.0.1: a server on the custom HTTP server
// whose connection threads read WebSocket frames and report them to a component, and a client
// connection writing to it. Also the custom HTTP server's own hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/net/HttpClient.h"
#include "platform/net/NetExceptions.h"
#include "platform/net/OpenSSL.h"
#include "platform/net/TCPClient.h"
#include "platform/rtl/Thread.h"
#include "support/TestSupport.h"
#include "websocket/qvnWebSocket_Classes_Indy.h"
#include "websocket/qvnWebSocket_Components_Indy.h"

using namespace qvn;

namespace {

// When a main thread is installed, CheckSynchronize runs the reports queued for it, so the
// handlers execute inside this wait. A plain sleep would leave synchronous reporters blocked. The
// condition is tested before the deadline on each round.
bool PumpUntil(const std::function<bool()>& pred, int timeoutMs = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (IsMainThreadInstalled()) CheckSynchronize(10);
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The component that the server's connections report to.
class Reports : public TqvnWSComponent {
 public:
  // Guards Events and Threads, which grow together: entry i of Threads is the thread that reported
  // entry i of Events.
  std::mutex Lock;
  std::vector<std::string> Events;
  std::vector<std::thread::id> Threads;
  std::atomic<int> Count{0};
  std::atomic<int> Released{0};
  std::atomic<bool> DisconnectBeforeRelease{false};

  Reports() {
    OnConnect = [this](TqvnWSConnection* c) { Add("connect " + c->IP()); };
    OnMessage = [this](TqvnWSConnection*, const std::string& t) { Add(t); };
    OnBinary = [this](TqvnWSConnection*, TMemoryStream& d) { Add("binary " + IntToStr(d.Size())); };
    OnDisconnect = [this](TqvnWSConnection*, int code) {
      // Notes whether the disconnect was reported while the connection had not yet been released,
      // since handlers may use the connection only until then.
      DisconnectBeforeRelease = Released.load() == 0;
      Add("disconnect " + IntToStr(code));
    };
  }
  // Has to happen in this destructor: later the lists and the FreeConnection override are gone,
  // and a late report would reach a half-destroyed object.
  ~Reports() override { StopReporting(); }
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> g(Lock);
    Events.push_back(s);
    Threads.push_back(std::this_thread::get_id());
    // Raised after both lists have been filled, so a count of n means that n events are stored.
    ++Count;
  }
  void FreeConnection(TqvnSocketConnection_Base* c) override {
    // Counted before the base class releases the connection, so a waiting test can see the number
    // while the release itself is still going on.
    ++Released;
    TqvnWSComponent::FreeConnection(c);
  }
};

// A WebSocket server: one connection object per accepted socket, read in its thread.
struct WSServer {
  TqvnWSHTTPCustomServer Server;
  // Only a reference, so the component must outlive the server. The tests declare it first for
  // that reason.
  Reports& Component;
  std::mutex Lock;
  std::vector<std::thread::id> ConnectionThreads;

  explicit WSServer(Reports& comp) : Component(comp) {
    // Port 0 lets the system pick a free port, which Port() reads back once the server is active.
    Server.Bindings().Add("127.0.0.1", 0);
    Server.OnConnect = [this](net::TContext* ctx) {
      // Created here but released by the component, through FreeConnection after the disconnect
      // was signalled.
      auto* ws = new TqvnWSConnection_Indy();
      ws->SetTCPConnection(ctx->Connection());
      ws->SetTransport(trpRFC6455);
      ws->SetEnabled(true);
      Component.BindConnectionEvents(ws);
      // Stored in the context because OnExecute and OnDisconnect find the connection object there.
      ctx->SetData(ws);
      {
        std::lock_guard<std::mutex> g(Lock);
        ConnectionThreads.push_back(std::this_thread::get_id());
      }
      // Signalled after the lock has been given back. In synchronous mode this call waits for the
      // main thread, which may itself be asking for the same lock while it pumps, and both would
      // then wait for ever.
      Component.SignalConnect(ws);
    };
    Server.OnExecute = [](net::TContext* ctx) {
      auto* ws = static_cast<TqvnWSConnection_Indy*>(ctx->Data());
      ws->ReadData(true);
      net::TIOHandler* io = ctx->Connection()->IOHandler();
      // A closed stream ends the connection only when the input buffer is empty too, so frames
      // that arrived before the close are still read in later passes.
      if (ws->Disconnected() || (io->ClosedGracefully() && io->InputBufferIsEmpty())) ctx->Connection()->Disconnect();
    };
    Server.OnDisconnect = [this](net::TContext* ctx) {
      auto* ws = static_cast<TqvnWSConnection_Indy*>(ctx->Data());
      // Cleared first, so the context does not keep a pointer to an object that the component is
      // about to release.
      ctx->SetData(nullptr);
      ws->SetTCPConnection(nullptr);  // the socket goes with the context; the component frees ws
      Component.SignalDisconnect(ws);
    };
    // Comes last, because a client may connect as soon as the server is active and the hooks must
    // be in place by then.
    Server.SetActive(true);
  }
  // Stops the connection threads while the lock and the list still exist. Both are declared after
  // Server and would otherwise be destroyed before it.
  ~WSServer() { Server.SetActive(false); }
  int Port() { return Server.Bindings()[0].BoundPort(); }
  std::thread::id ConnectionThread() {
    std::lock_guard<std::mutex> g(Lock);
    // Gives an empty id as long as nobody has connected, otherwise the thread of the latest
    // connection.
    return ConnectionThreads.empty() ? std::thread::id() : ConnectionThreads.back();
  }
};

// A client connection writing masked frames over the framework's TCP client.
struct WSClientSide {
  // Declared before Ws, which points to it, so Ws is destroyed first.
  net::TTCPClient Tcp;
  TqvnWSConnection_Indy Ws;
  explicit WSClientSide(int port) {
    Tcp.Host = "127.0.0.1";
    Tcp.Port = port;
    Tcp.ConnectTimeout = 5000;
    Tcp.Connect();
    Ws.SetTCPConnection(&Tcp);
    Ws.SetTransport(trpRFC6455);
    // RFC 6455 requires a client to mask the frames it sends.
    Ws.SetMasked(true);
    Ws.SetEnabled(true);
  }
  // Sends the close frame, waits for the answer, then closes the socket.
  void CloseAndWait() {
    // 1000 is the code for a normal closure, and the server side reports the same number in its
    // disconnect event. No thread reads for this client, so the loop below has to fetch the answer
    // itself.
    Ws.SendCloseFrame(1000);
    test::WaitUntil([&] {
      Ws.ReadData(false);
      return Ws.Disconnected() || !Tcp.Connected();
    }, 5000);
    Tcp.Disconnect();
  }
};

struct ModeCase {
  const char* Name;
  TwsNotifyEvent Mode;
  // True when the handlers are expected on the main thread, false when they should run on the
  // connection's own thread.
  bool MainThread;
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.Name; }

class ComponentOverSockets : public ::testing::TestWithParam<ModeCase> {
 protected:
  // Makes the test's thread the main thread, so that queued reports have a place to run. It is
  // undone after each case because PumpUntil behaves differently while one is installed.
  void SetUp() override { InitMainThread(); }
  void TearDown() override { DoneMainThread(); }
};

}  // namespace

TEST_P(ComponentOverSockets, ReportsArriveInOrderOnTheModesThread) {
  const ModeCase& k = GetParam();
  Reports comp;
  comp.SetNotifyEvents(k.Mode);
  WSServer server(comp);
  constexpr int kMessages = 50;
  // The client needs a thread of its own, since this one must keep pumping for the modes that
  // report on the main thread.
  std::thread writer([&] {
    WSClientSide client(server.Port());
    for (int i = 0; i < kMessages; ++i) client.Ws.WriteData("m" + IntToStr(i));
    // 70000 bytes exceed 65535, the most a 16-bit frame length can hold, so sent as a single frame
    // this message needs the 64-bit form.
    TBytesStream bin(TBytes(70000, 7));
    client.Ws.WriteData(bin);
    client.CloseAndWait();
  });
  // 50 messages and 3 other events make 53: index 0 is the connect, 1 to 50 are the messages, 51
  // is the binary and 52 the disconnect.
  const int expected = kMessages + 3;  // connect, messages, binary, disconnect
  bool arrived = PumpUntil([&] { return comp.Count.load() == expected && comp.Released.load() == 1; });
  // Joined before the assertion, which leaves the function on failure. Destroying a thread that is
  // still joinable would end the whole program.
  writer.join();
  ASSERT_TRUE(arrived) << comp.Count.load();
  std::lock_guard<std::mutex> g(comp.Lock);
  EXPECT_EQ(comp.Events.front(), "connect 127.0.0.1");
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(comp.Events[1 + i], "m" + IntToStr(i));
  EXPECT_EQ(comp.Events[kMessages + 1], "binary 70000");
  EXPECT_EQ(comp.Events.back(), "disconnect 1000");
  EXPECT_TRUE(comp.DisconnectBeforeRelease.load());
  std::thread::id expectedThread = k.MainThread ? std::this_thread::get_id() : server.ConnectionThread();
  for (size_t i = 0; i < comp.Threads.size(); ++i) EXPECT_EQ(comp.Threads[i], expectedThread) << comp.Events[i];
}

INSTANTIATE_TEST_SUITE_P(Modes, ComponentOverSockets,
                         ::testing::Values(ModeCase{"NoSync", neNoSync, false},
                                           ModeCase{"Asynchronous", neAsynchronous, true},
                                           ModeCase{"Synchronous", neSynchronous, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(ComponentOverSocketsErrors, AnErrorReportedInTheConnectionThreadClosesTheSocket) {
  Reports comp;
  comp.SetNotifyEvents(neNoSync);
  std::string error;
  // The text has no lock of its own. With neNoSync it is written on the connection thread, and the
  // test reads it only after the release has been counted.
  comp.OnError = [&](TqvnWSConnection*, const std::string& e) { error = e; };
  WSServer server(comp);
  // Replaced before any client connects, so no connection is yet being served by the handler that
  // WSServer installed.
  server.Server.OnExecute = [&](net::TContext* ctx) {
    auto* ws = static_cast<TqvnWSConnection_Indy*>(ctx->Data());
    comp.ReportError(ws, "Connection rejected by server.");
    ctx->Connection()->Disconnect();
  };
  WSClientSide client(server.Port());
  // The peer's socket closes: a read sees the end of the stream.
  bool closed = test::WaitUntil([&] {
    // CheckForDisconnect raises once the stream has ended, so the exception is the expected sign
    // of the close and any normal return means to try again.
    try {
      client.Tcp.IOHandler()->CheckForDataOnSource(10);
      client.Tcp.IOHandler()->CheckForDisconnect(true, true);
    } catch (const net::ENetError&) {
      return true;
    }
    return false;
  }, 5000);
  EXPECT_TRUE(closed);
  ASSERT_TRUE(test::WaitUntil([&] { return comp.Released.load() == 1; }));
  EXPECT_EQ(error, "Connection rejected by server.");
}

TEST(CustomHTTPServer, StartupShutdownAndTheNormalHTTPProcessing) {
  std::vector<std::string> order;
  std::mutex lock;
  auto note = [&](const std::string& s) {
    std::lock_guard<std::mutex> g(lock);
    order.push_back(s);
  };
  TqvnWSHTTPCustomServer server;
  server.Bindings().Add("127.0.0.1", 0);
  server.OnStartup = [&](TObject* sender) { note(std::string("startup ") + (sender == &server ? "self" : "other")); };
  // Records how many connections are left, which must be 0: the shutdown event comes after they
  // have all ended.
  server.OnShutdown = [&](TObject*) { note("shutdown " + IntToStr(server.Contexts().Count())); };
  server.OnCommandGet = [](net::TContext*, net::THTTPRequestInfo& rq, net::THTTPResponseInfo& rs) {
    rs.ContentText = "served " + rq.Document;
    rs.ContentType = "text/plain";
  };
  server.SetActive(true);
  // A second activation must change nothing, which is why "startup self" is expected just once.
  server.SetActive(true);
  net::THTTPClient http;
  EXPECT_EQ(http.Get("http://127.0.0.1:" + IntToStr(server.Bindings()[0].BoundPort()) + "/a"), "served /a");
  server.SetActive(false);
  EXPECT_EQ(order, (std::vector<std::string>{"startup self", "shutdown 0"}));
}

// OnExecute takes over the connection; DoExecuteHTTP serves an HTTP request on demand.
TEST(CustomHTTPServer, OnExecuteReplacesTheProcessingAndCanHandBackToIt) {
  TqvnWSHTTPCustomServer server;
  server.Bindings().Add("127.0.0.1", 0);
  server.OnCommandGet = [](net::TContext*, net::THTTPRequestInfo& rq, net::THTTPResponseInfo& rs) {
    rs.ContentText = "http " + rq.Document;
  };
  server.OnExecute = [&](net::TContext* ctx) {
    net::TIOHandler* io = ctx->Connection()->IOHandler();
    // Waits briefly, and only when nothing is buffered, because a line left over from an earlier
    // pass needs no new data to be handled.
    if (io->InputBufferIsEmpty()) io->CheckForDataOnSource(50);
    if (io->InputBufferIsEmpty()) {
      if (io->ClosedGracefully()) ctx->Connection()->Disconnect();
      return;
    }
    // Only searches the buffer and takes nothing out, so DoExecuteHTTP still finds the complete
    // request. Any other text is handled as a raw line.
    if (io->InputBuffer().IndexOf(std::string("HTTP/1.1")) >= 0) {
      // A false result means that the connection is not to be kept for another request.
      if (!server.DoExecuteHTTP(ctx)) ctx->Connection()->Disconnect();
      return;
    }
    io->ReadTimeout = 5000;
    std::string line = io->ReadLn();
    if (!io->ReadLnTimedOut()) io->WriteLn("raw " + line);
  };
  server.SetActive(true);
  int port = server.Bindings()[0].BoundPort();
  net::TTCPClient raw;
  raw.Connect("127.0.0.1", port);
  raw.IOHandler()->ReadTimeout = 5000;
  raw.IOHandler()->WriteLn("hello");
  EXPECT_EQ(raw.IOHandler()->ReadLn(), "raw hello");
  // A second line on the same connection shows that the server calls OnExecute again after it
  // returns, without any loop in the handler.
  raw.IOHandler()->WriteLn("again");
  EXPECT_EQ(raw.IOHandler()->ReadLn(), "raw again");
  raw.Disconnect();
  net::THTTPClient http;
  EXPECT_EQ(http.Get("http://127.0.0.1:" + IntToStr(port) + "/doc"), "http /doc");
  server.SetActive(false);
}

TEST(CustomHTTPServer, OnQuerySSLPortChoosesTLSPerListeningPort) {
  test::TempDir dir;
  test::TestPKI pki(dir.Path());
  struct Case {
    const char* name;
    bool withEvent;
    bool tlsOnSecond;
  };
  const Case cases[] = {{"event keeps the second port plain", true, false}, {"without event every port is TLS", false, true}};
  for (const Case& k : cases) {
    // Declared before the server, which uses it by pointer, so it is destroyed after the server.
    net::TServerIOHandlerSSLOpenSSL handler;
    handler.SSLOptions().CertFile = pki.ServerCert;
    handler.SSLOptions().KeyFile = pki.ServerKey;
    TqvnWSHTTPCustomServer server;
    server.Bindings().Add("127.0.0.1", 0);
    server.Bindings().Add("127.0.0.1", 0);
    server.SetIOHandler(&handler);
    std::vector<int> asked;
    std::mutex lock;
    if (k.withEvent)
      server.OnQuerySSLPort = [&](int port, bool& ssl) {
        std::lock_guard<std::mutex> g(lock);
        asked.push_back(port);
        // Only the first binding gets TLS. The decision is made by the port actually bound, as
        // both bindings were requested with port 0.
        ssl = port == server.Bindings()[0].BoundPort();
      };
    server.OnExecute = [](net::TContext* ctx) {
      net::TIOHandler* io = ctx->Connection()->IOHandler();
      io->ReadTimeout = 5000;
      std::string line = io->ReadLn();
      if (io->ReadLnTimedOut() || io->ClosedGracefully()) {
        ctx->Connection()->Disconnect();
        return;
      }
      // The type alone is not enough, since an SSL handler in pass-through mode carries clear
      // text. The answer therefore states what this connection really used: "x" comes back as "tls
      // x" or "plain x".
      auto* tls = dynamic_cast<net::TSSLIOHandlerSocketOpenSSL*>(io);
      io->WriteLn((tls && !tls->PassThrough() ? "tls " : "plain ") + line);
    };
    server.SetActive(true);
    auto exchange = [&](int port, bool useTLS) {
      net::TTCPClient c;
      std::unique_ptr<net::TSSLIOHandlerSocketOpenSSL> h;
      if (useTLS) {
        h = std::make_unique<net::TSSLIOHandlerSocketOpenSSL>();
        h->SSLOptions().Mode = net::sslmClient;
        h->SetPassThrough(false);
        c.SetIOHandler(h.get());
      }
      c.ConnectTimeout = 5000;
      c.Connect("127.0.0.1", port);
      c.IOHandler()->ReadTimeout = 5000;
      c.IOHandler()->WriteLn("x");
      std::string answer = c.IOHandler()->ReadLn();
      c.Disconnect();
      return answer;
    };
    EXPECT_EQ(exchange(server.Bindings()[0].BoundPort(), true), "tls x") << k.name;
    // Uses the same server and handler on the second port, so a plain answer here can come only
    // from the event's choice.
    EXPECT_EQ(exchange(server.Bindings()[1].BoundPort(), k.tlsOnSecond), k.tlsOnSecond ? "tls x" : "plain x") << k.name;
    server.SetActive(false);
    if (k.withEvent) {
      std::lock_guard<std::mutex> g(lock);
      EXPECT_EQ(asked, (std::vector<int>{server.Bindings()[0].BoundPort(), server.Bindings()[1].BoundPort()}));
    }
  }
}

// Connection threads keep reporting synchronously while the main thread stops the server.
TEST(CustomHTTPServer, StoppingOnTheMainThreadLetsSynchronousReportsFinish) {
  InitMainThread();
  {
    // The inner block destroys the component and the server while the main thread is still
    // installed, before DoneMainThread below.
    Reports comp;
    comp.SetNotifyEvents(neSynchronous);
    WSServer server(comp);
    server.Server.OnExecute = [&](net::TContext* ctx) {
      auto* ws = static_cast<TqvnWSConnection_Indy*>(ctx->Data());
      // Each pass makes a synchronous report, so a connection thread spends its time waiting for
      // the main thread. The short read after it only paces the loop.
      comp.SignalMessage(ws, "tick");
      ctx->Connection()->IOHandler()->CheckForDataOnSource(1);
    };
    std::vector<std::unique_ptr<WSClientSide>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<WSClientSide>(server.Port()));
    auto connected = [&] {
      std::lock_guard<std::mutex> g(server.Lock);
      return server.ConnectionThreads.size();
    };
    // Goes on until all three threads have started and reports are flowing, so the stop below
    // meets threads in the middle of their work.
    ASSERT_TRUE(PumpUntil([&] { return connected() == 3 && comp.Count.load() >= 10; }));
    // Nobody pumps now: the connection threads wait in their synchronous reports.
    server.Server.SetActive(false);
    // Reaching this line is part of the test: SetActive waits for the connection threads, which
    // wait for the main thread, so it has to let their reports run meanwhile.
    EXPECT_FALSE(server.Server.Active());
    EXPECT_EQ(server.Server.Contexts().Count(), 0);
    // Releases may still be queued for this thread after the stop, so it pumps once more until
    // each of the three connections has been given back.
    PumpUntil([&] { return comp.Released.load() == 3; });
    EXPECT_EQ(comp.Released.load(), 3);
  }
  DoneMainThread();
}
