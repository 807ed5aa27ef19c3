// Plug-in routing: subprotocol components by the connection's subprotocol, the API component,
// the offered subprotocol list and the client's API rules.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "platform/rtl/Thread.h"
#include "websocket/qvnWebSocket_Components.h"
#include "websocket/qvnWebSocket_FrameMemory.h"

using namespace qvn;

namespace {

// Events of every component in one log, tagged with the component's name.
struct Log {
  // Needed because events may be logged on a different thread from the one that starts the signal,
  // as in the main-thread test.
  std::mutex Lock;
  std::vector<std::string> Lines;
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> g(Lock);
    Lines.push_back(s);
  }
  // Hands over the lines and empties the log in one step under the lock, so a later call returns
  // just what was added since.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(Lock);
    return std::exchange(Lines, {});
  }
};

// The tag is copied into each handler but the log is held by reference, so a log must outlive the
// components hooked to it. The tests declare it first for that reason.
void Hook(TqvnWSComponent_Base& c, const std::string& tag, Log& log) {
  c.OnConnect = [&log, tag](TqvnWSConnection*) { log.Add(tag + " connect"); };
  c.OnDisconnect = [&log, tag](TqvnWSConnection*, int) { log.Add(tag + " disconnect"); };
  c.OnMessage = [&log, tag](TqvnWSConnection*, const std::string& t) { log.Add(tag + " message " + t); };
  c.OnBinary = [&log, tag](TqvnWSConnection*, TMemoryStream&) { log.Add(tag + " binary"); };
  c.OnError = [&log, tag](TqvnWSConnection*, const std::string& e) { log.Add(tag + " error " + e); };
}

// Counts releases so that a connection released twice (or never) shows.
class Host : public TqvnWSComponent {
 public:
  int Released = 0;
  // Without synchronisation the events run inside the Signal call itself, so a test can read the
  // log as soon as that call returns.
  Host() { SetNotifyEvents(neNoSync); }
  // Reporting must stop while this class is still whole: once its destructor has finished, the
  // FreeConnection override and the Released counter are gone. The other test components below do
  // the same.
  ~Host() override { StopReporting(); }
  // Counts first, then lets the base class do the actual release; the connection must not be used
  // after this.
  void FreeConnection(TqvnSocketConnection_Base* c) override {
    ++Released;
    TqvnWSComponent::FreeConnection(c);
  }
};

class RecordingAPI : public TqvnWSAPI {
 public:
  using TqvnWSAPI::TqvnWSAPI;
  std::vector<std::string> Raw;
  // Keeps raw messages apart from the event log, so a test can tell this path from OnMessage.
  void DoRawMessage(TqvnWSConnection*, const std::string& t) override { Raw.push_back(t); }
  bool DoHTTPRequest(const TqvnHTTPRequest& r, TqvnHTTPResponse& a) override {
    a.Code = 200;
    // Echoes each part of the request, so a single comparison shows whether method, document,
    // query and body all arrived in their places.
    a.Content = r.Method + " " + r.Document + "?" + r.QueryParams + " " + r.Content;
    return true;
  }
};

class ServiceAPI : public TqvnWSAPI_client {
 public:
  using TqvnWSAPI_client::TqvnWSAPI_client;
  // A fixed address that TestClient can record, which shows that attaching the API passes its
  // address to the client.
  std::string URL() const override { return "wss://service.example/feed"; }
};

// The overrides do just enough to make the class concrete; SetURL is the one that keeps what it is
// given.
class TestClient : public TqvnWSComponent_WSClient {
 public:
  std::string LastURL;
  ~TestClient() override { StopReporting(); }
  void SetURL(const std::string& aURL) override { LastURL = aURL; }
  void WriteData(const std::string&, int, TwsStreaming) override {}
  void WriteData(TStream&, int, TwsStreaming) override {}
  std::string WriteAndWaitData(const std::string&, int) override { return {}; }
  bool Active() override { return false; }
  void SetActive(bool) override {}
};

// The caller gets a plain pointer. It is given up either through SignalDisconnect, which ends in
// the host's FreeConnection, or by calling Free; doing both would release it twice.
TqvnWSConnection_Memory* NewConnection(const std::string& protocol) {
  auto* c = new TqvnWSConnection_Memory();
  c->SetTransport(trpRFC6455);
  c->SetEnabled(true);
  c->SetProtocol(protocol);
  return c;
}

}  // namespace

TEST(ComponentPlugins, OfferedSubprotocolList) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> protocols;  // guid, protocol
    std::string expected;
  };
  // A protocol's own list is split at commas, trimmed, and prefixed name by name: "a, b" with guid
  // g2 becomes "g2.a,g2.b". The broker is registered second in its case but must still be offered
  // first.
  const Case cases[] = {
      {"names in registration order", {{"", "chat"}, {"", "json"}}, "chat,json"},
      {"guid prefix", {{"g1", "chat"}}, "g1.chat"},
      {"list protocol, each prefixed", {{"g2", "a, b"}, {"", "c"}}, "g2.a,g2.b,c"},
      {"broker first", {{"", "chat"}, {"", qvnWSDefaultBrokerProtocol}}, std::string(qvnWSDefaultBrokerProtocol) + ",chat"},
      {"nothing registered", {}, ""},
  };
  for (const Case& k : cases) {
    Host host;
    // Declared after the host, so the plug-ins are destroyed first and leave its list while it
    // still exists. Holding them by pointer keeps their addresses valid when the vector grows.
    std::vector<std::unique_ptr<TqvnWSProtocol>> plugins;
    for (auto& [guid, protocol] : k.protocols) {
      plugins.push_back(std::make_unique<TqvnWSProtocol>(nullptr, protocol));
      plugins.back()->SetGuid(guid);
      host.RegisterProtocol(plugins.back().get());
    }
    EXPECT_EQ(host.Protocol(), k.expected) << k.name;
  }
}

TEST(ComponentPlugins, ReportsGoToTheSubprotocolThatMatches) {
  struct Case {
    const char* name;
    std::string connectionProtocol;
    std::vector<std::string> expected;
  };
  // The json protocol has the guid g1 and answers to its bare name as well as to "g1.json", in any
  // case. Where the broker is in the connection's list but nothing matches, the error stays with
  // the host and the disconnect goes to the broker; connect and message are reported to nobody.
  const Case cases[] = {
      {"by name", "chat", {"chat connect", "chat message hi", "chat error e", "chat disconnect"}},
      {"by name, any case", "JSON", {"json connect", "json message hi", "json error e", "json disconnect"}},
      {"by guid and name", "g1.json", {"json connect", "json message hi", "json error e", "json disconnect"}},
      // No match (a client's whole offer, before the handshake names one): the component's own
      // error and disconnect; what is not an error is not its to hear.
      {"unknown subprotocol", "xml", {"host error e", "host disconnect"}},
      {"broker takes unmatched disconnects", std::string("xml,") + qvnWSDefaultBrokerProtocol,
       {"host error e", "broker disconnect"}},
      {"no subprotocol", "", {"host connect", "host message hi", "host error e", "host disconnect"}},
  };
  for (const Case& k : cases) {
    Log log;
    Host host;
    Hook(host, "host", log);
    TqvnWSProtocol chat(nullptr, "chat"), json(nullptr, "json"), broker(nullptr, qvnWSDefaultBrokerProtocol);
    json.SetGuid("g1");
    Hook(chat, "chat", log);
    Hook(json, "json", log);
    Hook(broker, "broker", log);
    host.RegisterProtocol(&chat);
    host.RegisterProtocol(&json);
    host.RegisterProtocol(&broker);
    EXPECT_EQ(chat.NotifyEvents(), neNoSync);
    auto* c = NewConnection(k.connectionProtocol);
    host.SignalConnect(c);
    host.SignalMessage(c, "hi");
    // SignalError takes no text; the error reported is the one stored on the connection, so it has
    // to be set first.
    c->SetMsgError("e");
    host.SignalError(c);
    // Must come last, since it releases the connection. Whichever component hears the event, even
    // in the unmatched cases, the release has to happen once.
    host.SignalDisconnect(c);
    EXPECT_EQ(log.Take(), k.expected) << k.name;
    EXPECT_EQ(host.Released, 1) << k.name;
  }
}

TEST(ComponentPlugins, AnOwnedProtocolRaisesTheComponentsOwnEvents) {
  Log log;
  {
    Host host;
    Hook(host, "host", log);
    // Registering by name makes the host create and own the protocol. Its events are then raised
    // through the host's handlers, which is why the log below shows "host" although the connection
    // matched "chat".
    TqvnWSProtocol* p = host.RegisterProtocol("chat");
    EXPECT_EQ(p->Owner(), &host);
    EXPECT_EQ(host.Protocol(), "chat");
    auto* c = NewConnection("chat");
    host.SignalMessage(c, "via protocol");
    host.SignalDisconnect(c);
    EXPECT_EQ(log.Take(), (std::vector<std::string>{"host message via protocol", "host disconnect"}));
    EXPECT_EQ(host.Released, 1);
    // Names are compared without regard to case here too. The pointer p is not used after this,
    // because the host owned that protocol.
    host.UnRegisterProtocol("CHAT");
    EXPECT_TRUE(host.Protocols().empty());
    EXPECT_EQ(host.Protocol(), "");
  }
  // A protocol owned elsewhere is unlisted but stays alive.
  TqvnWSProtocol outside(nullptr, "chat");
  {
    Host host;
    host.RegisterProtocol(&outside);
    host.UnRegisterProtocol("chat");
    // Both ends of the link are cleared, so a plug-in that outlives the host does not keep a
    // pointer to it.
    EXPECT_EQ(outside.Component(), nullptr);
  }
  // A destroyed plug-in leaves the list.
  Host host;
  {
    // Destroyed at the end of the inner block without being unregistered, while the host lives on;
    // the list must not keep its address.
    TqvnWSProtocol gone(nullptr, "gone");
    host.RegisterProtocol(&gone);
    EXPECT_EQ(host.Protocol(), "gone");
  }
  EXPECT_EQ(host.Protocol(), "");
}

TEST(ComponentPlugins, TheAPITakesTheReportsUnlessRawMessages) {
  struct Case {
    const char* name;
    bool raw;
    std::vector<std::string> expected;
    std::vector<std::string> rawSeen;
  };
  // With raw messages off, the API takes the events and the host hears none. With them on, connect
  // and disconnect reach both, API first, while the message goes to the API through DoRawMessage
  // and to the host through OnMessage, and the binary data raises an event on the host alone.
  const Case cases[] = {
      {"API only", false, {"api connect", "api message m", "api binary", "api disconnect"}, {}},
      {"raw: both", true,
       {"api connect", "host connect", "host message m", "host binary", "api disconnect", "host disconnect"}, {"m"}},
  };
  for (const Case& k : cases) {
    Log log;
    Host host;
    RecordingAPI api;
    Hook(host, "host", log);
    Hook(api, "api", log);
    api.SetRawMessages(k.raw);
    // Set to a different mode on purpose: registration must overwrite it with the host's, or the
    // API's events would not yet be in the log when it is read.
    api.SetNotifyEvents(neAsynchronous);
    host.RegisterAPI(&api);
    EXPECT_EQ(api.NotifyEvents(), neNoSync);
    auto* c = NewConnection("");
    host.SignalConnect(c);
    host.SignalMessage(c, "m");
    TStringStream b("b");
    host.SignalBinary(c, b);
    host.SignalDisconnect(c);
    EXPECT_EQ(log.Take(), k.expected) << k.name;
    EXPECT_EQ(api.Raw, k.rawSeen) << k.name;
    EXPECT_EQ(host.Released, 1) << k.name << ": the connection is released exactly once";
  }
}

// Both components queue to the main thread; the connection is released after both events ran.
TEST(ComponentPlugins, RawAPIDisconnectInTheMainThreadReleasesOnceAfterBothEvents) {
  // Makes this thread the one that queued events run on. The inner block ends before
  // DoneMainThread, so host and API are destroyed while the queue still exists.
  InitMainThread();
  {
    Log log;
    Host host;
    // Replaces the mode set in Host's constructor, and does so before RegisterAPI, which passes
    // the host's mode on to the API.
    host.SetNotifyEvents(neAsynchronous);
    RecordingAPI api;
    api.SetRawMessages(true);
    host.RegisterAPI(&api);
    Hook(host, "host", log);
    Hook(api, "api", log);
    auto* c = NewConnection("");
    // Signalled from another thread, so the events are queued rather than run. They take place in
    // CheckSynchronize below, after the join.
    std::thread t([&] { host.SignalDisconnect(c); });
    t.join();
    // The time limit turns a release that never comes into a failed expectation instead of a
    // hanging test.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (host.Released == 0 && std::chrono::steady_clock::now() < end) CheckSynchronize(10);
    EXPECT_EQ(log.Take(), (std::vector<std::string>{"api disconnect", "host disconnect"}));
    EXPECT_EQ(host.Released, 1);
  }
  DoneMainThread();
}

TEST(ComponentPlugins, ServerHandsHTTPRequestsToItsAPI) {
  class Server : public TqvnWSComponent_Server {
   public:
    // As in Host, reporting ends before the overrides of this class disappear.
    ~Server() override { StopReporting(); }
    void Broadcast(const std::string&, const std::string&, const std::string&, const std::string&,
                   const std::string&) override {}
    void Broadcast(TStream&, const std::string&, const std::string&, const std::string&, const std::string&, int,
                   TwsStreaming) override {}
    bool WriteData(const std::string&, const std::string&) override { return false; }
    bool WriteData(const std::string&, TStream&, int, TwsStreaming) override { return false; }
    void LockList() override {}
    void UnLockList() override {}
  } server;
  TqvnHTTPResponse response;
  // Without an API nobody handles the request, and false tells the caller so; the same holds again
  // after UnRegisterAPI at the end.
  EXPECT_FALSE(server.DoHTTPRequestAPI("GET", "/api/x", "a=1", "", response));
  RecordingAPI api;
  server.RegisterAPI(&api);
  ASSERT_TRUE(server.DoHTTPRequestAPI("POST", "/api/x", "a=1", "body", response));
  EXPECT_EQ(response.Code, 200);
  EXPECT_EQ(response.Content, "POST /api/x?a=1 body");
  server.UnRegisterAPI(&api);
  EXPECT_FALSE(server.DoHTTPRequestAPI("GET", "/api/x", "", "", response));
}

TEST(ComponentPlugins, AClientTakesOnlyClientAPIs) {
  TestClient client;
  RecordingAPI serverOnly;
  try {
    // The class is checked at run time, and the message names the actual class of the API.
    // Unregistering one is refused in the same way, and the client's API stays null.
    client.RegisterAPI(&serverOnly);
    FAIL() << "registered";
  } catch (const TqvnWSException& e) {
    EXPECT_STREQ(e.what(), "Error API: RecordingAPI not supported.");
  }
  EXPECT_THROW(client.UnRegisterAPI(&serverOnly), TqvnWSException);
  EXPECT_EQ(client.API(), nullptr);

  ServiceAPI api;
  // One call from the API's side sets both ends of the link and hands URL() to the client. Passing
  // null undoes it, and RegisterAPI on the client makes the same link from the other side.
  api.SetClient(&client);
  EXPECT_EQ(client.API(), &api);
  EXPECT_EQ(api.Client(), &client);
  EXPECT_EQ(client.LastURL, "wss://service.example/feed");
  api.SetClient(nullptr);
  EXPECT_EQ(client.API(), nullptr);
  client.RegisterAPI(&api);
  EXPECT_EQ(api.Client(), &client);
}

TEST(ComponentPlugins, AnAPIForgetsADestroyedClientAndTheOtherWayRound) {
  // Outlives the client in the first half; in the second half the roles are swapped. Whichever is
  // destroyed first has to clear the pointer held by the other.
  ServiceAPI api;
  {
    TestClient client;
    api.SetClient(&client);
  }
  EXPECT_EQ(api.Client(), nullptr);
  EXPECT_EQ(api.Host(), nullptr);
  TestClient client;
  {
    ServiceAPI gone;
    gone.SetClient(&client);
  }
  EXPECT_EQ(client.API(), nullptr);
}

TEST(ComponentPlugins, ProtocolRawMessageHookCanTakeTheMessage) {
  Log log;
  Host host;
  TqvnWSProtocol chat(nullptr, "chat");
  Hook(chat, "chat", log);
  // Runs ahead of OnMessage for every message on this protocol, and handled decides whether
  // OnMessage follows. "private" sets it to true and is logged once as raw; "public" leaves it
  // false and is logged twice.
  chat.OnRawMessage = [&](TqvnWSConnection*, const std::string& t, bool& handled) {
    log.Add("raw " + t);
    handled = t == "private";
  };
  host.RegisterProtocol(&chat);
  auto* c = NewConnection("chat");
  host.SignalMessage(c, "private");
  host.SignalMessage(c, "public");
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"raw private", "raw public", "chat message public"}));
  // No disconnect is signalled in this test, so the host never releases the connection and the
  // test has to.
  c->Free();
}
