// The component base: where and in which order connection reports become events, held
// messages, error and exception reports, and the copies of exceptions kept for later delivery.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/net/NetExceptions.h"
#include "platform/rtl/Thread.h"
#include "support/TestSupport.h"
#include "websocket/qvnWebSocket_Components.h"
#include "websocket/qvnWebSocket_FrameMemory.h"

using namespace qvn;

namespace {

// Runs the main thread's queue until pred holds; false after timeoutMs.
bool PumpUntil(const std::function<bool()>& pred, int timeoutMs = 5000) {
  // The steady clock keeps the limit right when the system time is changed.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Runs what other threads have queued and waits briefly if there is nothing, so the loop does
    // not spin. It has to be called in the main thread.
    CheckSynchronize(10);
  }
  return true;
}

// Thread is the thread that ran the handler, which is what tells the notify modes apart.
struct Event {
  std::string What;
  std::thread::id Thread;
};

// A component that records its events and the order of releases.
class Recorder : public TqvnWSComponent {
 public:
  // Handlers run in reporting threads or in the main thread depending on the mode, so Events is
  // guarded by Lock. Count is atomic, so that a test can wait for it without the lock.
  std::mutex Lock;
  std::vector<Event> Events;
  std::atomic<int> Count{0};

  Recorder() {
    OnConnect = [this](TqvnWSConnection*) { Add("connect"); };
    OnDisconnect = [this](TqvnWSConnection*, int code) { Add("disconnect " + IntToStr(code)); };
    OnMessage = [this](TqvnWSConnection*, const std::string& t) { Add("message " + t); };
    // The stream is valid only during the event, so its bytes are copied into the recorded text.
    OnBinary = [this](TqvnWSConnection*, TMemoryStream& d) {
      Add("binary " + std::string(d.Memory(), d.Memory() + d.Size()));
    };
    OnFragmented = [this](TqvnWSConnection*, TMemoryStream& d, TOpcode op, bool more) {
      Add("fragment " + std::string(d.Memory(), d.Memory() + d.Size()) + " " + OpcodeName(op) + (more ? " more" : ""));
    };
    OnError = [this](TqvnWSConnection*, const std::string& e) { Add("error " + e); };
    OnException = [this](TqvnWSConnection*, Exception& e) { Add("exception " + e.ClassName() + " " + e.Message()); };
  }
  // Reporting has to stop while Recorder is still whole: the handlers and FreeConnection use its
  // members, which are gone by the time the base destructor runs.
  ~Recorder() override { StopReporting(); }
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> g(Lock);
    Events.push_back({s, std::this_thread::get_id()});
    // Raised after the entry is stored and under the same lock, so whoever sees a count of n finds
    // n events.
    ++Count;
  }
  // The release is recorded before the base class lets go of the connection, which makes its place
  // among the events visible.
  void FreeConnection(TqvnSocketConnection_Base* c) override {
    Add("released");
    TqvnWSComponent::FreeConnection(c);
  }
  std::vector<std::string> Whats() {
    std::lock_guard<std::mutex> g(Lock);
    std::vector<std::string> out;
    for (auto& e : Events) out.push_back(e.What);
    return out;
  }
};

// The caller owns the result until SignalDisconnect hands it to the component for release. Tests
// that report no disconnect call Free themselves.
TqvnWSConnection_Memory* NewConnection() {
  auto* c = new TqvnWSConnection_Memory();
  c->SetTransport(trpRFC6455);
  c->SetEnabled(true);
  return c;
}

// The peer's close frame with this code, read by the connection (its CloseCode).
void ReceiveClose(TqvnWSConnection_Memory* c, int code) {
  // 0x88 is a final close frame and 0x02 the length of its payload, the code with its high byte
  // first: 1001 is sent as 0x03 0xE9.
  c->Feed(TBytes{0x88, 0x02, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code & 0xFF)});
  c->ReadData(false);
}

// Reports one connection's life from a socket thread.
void ReportLife(TqvnWSComponent& comp, TqvnWSConnection_Memory* c) {
  // After SignalDisconnect the connection belongs to the component and must not be touched by the
  // caller.
  comp.SignalConnect(c);
  for (const char* t : {"one", "two", "three"}) {
    // The same field is overwritten for each message, so an event that runs later must carry its
    // own copy of the text or it would show "three" three times.
    c->SetMsgReceived(t);
    comp.SignalMessage(c);
  }
  c->MsgBinaryReceived().Clear();
  c->MsgBinaryReceived().WriteString("bin");
  comp.SignalBinary(c);
  // This stream is gone when the function returns, possibly before the event runs, so the report
  // has to copy its content.
  TStringStream frag("part");
  comp.SignalFragmented(c, frag, opText, true);
  c->SetMsgError("broken");
  comp.SignalError(c);
  // The close frame has to be read before the disconnect is reported, because the event passes on
  // the code taken from it.
  ReceiveClose(c, 1001);
  comp.SignalDisconnect(c);
}

// The events of one ReportLife call in order, ending with the release. The waiting tests also use
// its size as the number of events to expect.
const std::vector<std::string> kLife = {"connect",  "message one",     "message two",
                                        "message three", "binary bin", "fragment part text more",
                                        "error broken",  "disconnect 1001", "released"};

class ComponentEvents : public ::testing::Test {
 protected:
  // Makes the thread that runs the test the main thread for queued events. Without it a component
  // starts in neNoSync.
  void SetUp() override { InitMainThread(); }
  void TearDown() override { DoneMainThread(); }
};

}  // namespace

TEST(ComponentStart, NotifyEventsFollowsTheMainThreadDispatcher) {
  {
    // Kept out of the fixture, which would already have set up the dispatcher. The inner scopes
    // build each component in the state under test and destroy the second one before
    // DoneMainThread.
    Recorder library;
    EXPECT_EQ(library.NotifyEvents(), neNoSync);
  }
  InitMainThread();
  {
    Recorder program;
    EXPECT_EQ(program.NotifyEvents(), neAsynchronous);
  }
  DoneMainThread();
}

TEST_F(ComponentEvents, NoSyncRunsEveryEventInTheReportingThreadBeforeTheReportReturns) {
  Recorder comp;
  comp.SetNotifyEvents(neNoSync);
  std::thread::id reporter;
  std::vector<std::string> seenWhenDone;
  std::thread t([&] {
    reporter = std::this_thread::get_id();
    ReportLife(comp, NewConnection());
    // Taken in the reporting thread right after the last report, so it shows that the events ran
    // before the reports returned and not at some point before the join.
    seenWhenDone = comp.Whats();
  });
  t.join();
  EXPECT_EQ(seenWhenDone, kLife);
  for (auto& e : comp.Events) EXPECT_EQ(e.Thread, reporter) << e.What;
}

TEST_F(ComponentEvents, AsynchronousQueuesToTheMainThreadInArrivalOrder) {
  Recorder comp;
  ASSERT_EQ(comp.NotifyEvents(), neAsynchronous);
  std::thread t([&] { ReportLife(comp, NewConnection()); });
  t.join();  // the reporter finished without anybody running the main thread's queue
  EXPECT_EQ(comp.Count.load(), 0);
  // By now the reporting thread has ended and its local data is gone, so the events can only draw
  // on what the component kept.
  ASSERT_TRUE(PumpUntil([&] { return comp.Count.load() == static_cast<int>(kLife.size()); }));
  EXPECT_EQ(comp.Whats(), kLife);
  for (auto& e : comp.Events) EXPECT_EQ(e.Thread, std::this_thread::get_id()) << e.What;
}

TEST_F(ComponentEvents, SynchronousRunsInTheMainThreadWhileTheReporterWaits) {
  Recorder comp;
  comp.SetNotifyEvents(neSynchronous);
  std::atomic<int> afterReturn{-1};
  std::atomic<bool> done{false};
  std::thread t([&] {
    auto* c = NewConnection();
    c->SetMsgReceived("waited");
    comp.SignalMessage(c);
    afterReturn = comp.Count.load();  // the event already ran when the report returns
    ReportLife(comp, c);
    done = true;
  });
  // Pumping has to come before the join. The reporter waits for the main thread here, so joining
  // first would block both for good.
  ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
  t.join();
  EXPECT_EQ(afterReturn.load(), 1);
  // One connection serves both parts, so its single message comes before the whole life.
  std::vector<std::string> expected = {"message waited"};
  expected.insert(expected.end(), kLife.begin(), kLife.end());
  EXPECT_EQ(comp.Whats(), expected);
  for (auto& e : comp.Events) EXPECT_EQ(e.Thread, std::this_thread::get_id()) << e.What;
}

TEST_F(ComponentEvents, ReportsFromSeveralThreadsKeepEachConnectionsOrder) {
  Recorder comp;
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      auto* c = NewConnection();
      for (int k = 0; k < kEach; ++k) comp.SignalMessage(c, IntToStr(i) + ":" + IntToStr(k));
      // The connection is freed while messages of its own may still be queued; all 4 * 50 = 200
      // must arrive nevertheless.
      c->Free();
    });
  ASSERT_TRUE(PumpUntil([&] { return comp.Count.load() == kThreads * kEach; }, 10000));
  for (auto& t : threads) t.join();
  // Messages of different threads may mix freely, so only the order within each connection is
  // checked: next[i] is the number expected next from thread i.
  std::vector<int> next(kThreads, 0);
  for (const std::string& w : comp.Whats()) {
    // "message " has eight characters; what follows is the thread and the message number, such as
    // "2:17".
    auto parts = SplitString(w.substr(8), ":");
    int i = static_cast<int>(StrToInt(parts[0]));
    EXPECT_EQ(StrToInt(parts[1]), next[i]++) << w;
  }
}

// A handler may wait for the reporting thread while that thread reports the same kind again.
TEST_F(ComponentEvents, AHandlerCanWaitForAReporterOfTheSameKind) {
  Recorder comp;
  TEvent secondReported;
  bool waited = false;
  // Replaces the recorder's handler, so these texts are recorded without the "message " prefix.
  comp.OnMessage = [&](TqvnWSConnection*, const std::string& t) {
    comp.Add(t);
    // The handler waits until the second report has returned. If the component held a lock while
    // running a handler, that report would block and the wait would end after 5000 ms with waited
    // still false.
    if (t == "first") waited = secondReported.WaitFor(5000) == wrSignaled;
  };
  auto* c = NewConnection();
  std::thread t([&] {
    comp.SignalMessage(c, "first");
    comp.SignalMessage(c, "second");
    secondReported.SetEvent();
  });
  ASSERT_TRUE(PumpUntil([&] { return comp.Count.load() == 2; }));
  t.join();
  EXPECT_TRUE(waited);
  // The second message was queued while the first handler ran, and is delivered after it and not
  // inside it.
  EXPECT_EQ(comp.Whats(), (std::vector<std::string>{"first", "second"}));
  c->Free();
}

TEST_F(ComponentEvents, ADisconnectRaisesTheEventWithTheCloseCodeThenReleases) {
  Recorder comp;
  TqvnWSConnection* inEvent = nullptr;
  int code = 0;
  comp.OnDisconnect = [&](TqvnWSConnection* c, int aCode) {
    inEvent = c;
    code = aCode;
    comp.Add("disconnect");
  };
  auto* c = NewConnection();
  std::thread t([&] {
    ReceiveClose(c, 4000);
    comp.SignalDisconnect(c);
  });
  t.join();
  ASSERT_TRUE(PumpUntil([&] { return comp.Count.load() == 2; }));
  // The connection has already been released, so only the pointers are compared and nothing is
  // read through them.
  EXPECT_EQ(inEvent, c);
  EXPECT_EQ(code, 4000);
  EXPECT_EQ(comp.Whats(), (std::vector<std::string>{"disconnect", "released"}));
}

TEST_F(ComponentEvents, ConnectionsThatAreNotReportedOnlyGetReleased) {
  struct Case {
    const char* name;
    bool internal, notifyConnection, notifyDisconnection;
    std::vector<std::string> expected;
  };
  // An internal connection raises no events, whatever its flags say. Each flag silences just its
  // own event and leaves messages alone. The release happens in all three rows, or the connection
  // would leak.
  const Case cases[] = {
      {"internal", true, true, true, {"released"}},
      {"connect not notified", false, false, true, {"message hi", "disconnect 1000", "released"}},
      {"disconnect not notified", false, true, false, {"connect", "message hi", "released"}},
  };
  for (const Case& k : cases) {
    Recorder comp;
    comp.SetNotifyEvents(neNoSync);
    auto* c = NewConnection();
    c->SetIsInternal(k.internal);
    c->NotifyConnection = k.notifyConnection;
    c->NotifyDisconnection = k.notifyDisconnection;
    comp.SignalConnect(c);
    comp.SignalMessage(c, "hi");
    ReceiveClose(c, 1000);
    comp.SignalDisconnect(c);
    EXPECT_EQ(comp.Whats(), k.expected) << k.name;
  }
}

TEST_F(ComponentEvents, ReportsQueuedForADestroyedComponentAreDropped) {
  // Declared outside the scope of the component, so a handler that still ran after its destruction
  // would be counted.
  std::atomic<int> raised{0};
  {
    Recorder comp;
    comp.OnMessage = [&](TqvnWSConnection*, const std::string&) { ++raised; };
    comp.OnDisconnect = [&](TqvnWSConnection*, int) { ++raised; };
    std::thread t([&] {
      auto* c = NewConnection();
      comp.SignalMessage(c, "late");
      comp.SignalDisconnect(c);  // the connection goes with the component
    });
    t.join();
  }
  // Runs what is left in the queue. Both reports were still waiting when the component was
  // destroyed, so a handler would run here if they had not been dropped.
  CheckSynchronize(50);
  EXPECT_EQ(raised.load(), 0);
}

TEST_F(ComponentEvents, HeldMessagesAreReplayedInOrderWhenTheHoldEnds) {
  Recorder comp;
  comp.SetNotifyEvents(neNoSync);
  auto* c = NewConnection();
  comp.SetQueueMessages(true);
  comp.SignalMessage(c, "a");
  TStringStream x("x"), f("f");
  comp.SignalBinary(c, x);
  comp.SignalMessage(c, "b");
  comp.SignalFragmented(c, f, opBinary, false);
  comp.SignalMessage(c, "c");
  EXPECT_TRUE(comp.Whats().empty());
  comp.SetQueueMessages(false);
  // Replay goes by kind, texts first, then binary messages, then fragments, and keeps the order of
  // arrival within a kind. Reported as a, x, b, f, c, they come out as a, b, c, x, f.
  EXPECT_EQ(comp.Whats(), (std::vector<std::string>{"message a", "message b", "message c", "binary x",
                                                    "fragment f binary"}));

  comp.SetQueueMessages(true);
  comp.SignalMessage(c, "dropped");
  comp.SignalBinary(c, x);
  comp.SignalFragmented(c, f, opText, true);
  // Empties the queues of all three kinds, so ending the hold replays nothing and the count stays
  // at the five events from before.
  comp.QueueClear();
  comp.SetQueueMessages(false);
  EXPECT_EQ(comp.Whats().size(), 5u);
  c->Free();
}

TEST_F(ComponentEvents, ErrorReports) {
  struct Case {
    const char* name;
    bool handler, withConnection;
    std::vector<std::string> expected;
    bool dropped;
  };
  // The connection is dropped whether or not somebody handles the error. In the last row the
  // report names no connection, so c stays open.
  const Case cases[] = {
      {"no handler closes the connection silently", false, true, {}, true},
      {"handler gets the text, connection dropped", true, true, {"error write failed"}, true},
      {"handler without connection", true, false, {"error write failed"}, false},
  };
  for (const Case& k : cases) {
    Recorder comp;
    if (!k.handler) comp.OnError = nullptr;
    auto* c = NewConnection();
    std::thread t([&] { comp.ReportError(k.withConnection ? c : nullptr, "write failed"); });
    t.join();
    // With no events expected this returns at once, so the extra CheckSynchronize below gives an
    // unexpected event the chance to show up.
    PumpUntil([&] { return comp.Count.load() == static_cast<int>(k.expected.size()); }, 1000);
    CheckSynchronize(20);
    EXPECT_EQ(comp.Whats(), k.expected) << k.name;
    EXPECT_EQ(c->Closed(), k.dropped) << k.name;
    c->Free();
  }
}

// What reaches OnException after the original exception is long gone.
TEST_F(ComponentEvents, ExceptionCopiesSurviveTheThrow) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string expected;
  };
  // The first four classes survive the copy, so a handler can still tell them apart. The others
  // arrive as a plain Exception that keeps just the message.
  const Case cases[] = {
      {"graceful close keeps its class", [] { throw net::EConnClosedGracefully(); },
       "exception EConnClosedGracefully Connection Closed Gracefully."},
      {"bind failure keeps its class", [] { throw net::EBindError(); },
       "exception EBindError Could not bind socket. Address and port are already in use."},
      {"port range keeps its class", [] { throw net::EInvalidPortRange("Invalid Port Range (9 - 1)"); },
       "exception EInvalidPortRange Invalid Port Range (9 - 1)"},
      {"WebSocket error keeps its class", [] { throw TqvnWSException("Error Decoding Header: Upgrade"); },
       "exception TqvnWSException Error Decoding Header: Upgrade"},
      {"socket error becomes plain", [] { throw net::ESocketError(104); }, ""},
      {"runtime error becomes plain", [] { throw EConvertError("bad value"); }, "exception Exception bad value"},
      {"standard exception becomes plain", [] { throw std::runtime_error("std failure"); },
       "exception Exception std failure"},
  };
  for (const Case& k : cases) {
    for (TwsNotifyEvent mode : {neNoSync, neAsynchronous}) {
      Recorder comp;
      comp.SetNotifyEvents(mode);
      auto* c = NewConnection();
      std::thread t([&] {
        try {
          k.raise();
        } catch (const std::exception& e) {
          // e dies with this catch block, while in asynchronous mode the event runs later in the
          // main thread, so the component has to make its copy during the call.
          comp.ReportException(c, e);
        }
      });
      t.join();
      ASSERT_TRUE(PumpUntil([&] { return comp.Count.load() == 1; })) << k.name;
      std::string got = comp.Whats()[0];
      // The socket error row leaves its expected text empty, and only the beginning of its message
      // is compared.
      if (k.expected.empty()) EXPECT_TRUE(StartsStr("exception Exception Socket Error # 104", got)) << got;
      else EXPECT_EQ(got, k.expected) << k.name << " mode " << mode;
      EXPECT_TRUE(c->Closed()) << k.name;
      c->Free();
    }
  }
}

TEST_F(ComponentEvents, ExceptionsWithoutConnectionGoThroughTheNotifyMode) {
  Recorder comp;
  std::thread t([&] {
    // The object supplies only the class here, since its own message is empty; the text comes from
    // the argument. With a null object the event gets a plain Exception.
    TqvnWSException e("");
    comp.ReportException(nullptr, "HeartBeat Timeout exceeded.", &e);
    comp.ReportException(nullptr, "no object", nullptr);
  });
  t.join();
  // The component is in its default asynchronous mode, so nothing has run although e and the
  // reporting thread are gone.
  EXPECT_EQ(comp.Count.load(), 0);
  ASSERT_TRUE(PumpUntil([&] { return comp.Count.load() == 2; }));
  EXPECT_EQ(comp.Whats(), (std::vector<std::string>{"exception TqvnWSException HeartBeat Timeout exceeded.",
                                                    "exception Exception no object"}));
}

// The handshake lines must be final before they are written: the reporter always waits.
TEST_F(ComponentEvents, HandshakeLinesAreEditedBeforeTheReportReturns) {
  for (TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
    Recorder comp;
    comp.SetNotifyEvents(mode);
    std::thread::id handlerThread, reporter;
    comp.OnHandshake = [&](TqvnWSConnection*, TStringList& headers) {
      handlerThread = std::this_thread::get_id();
      headers.Add("X-Added: " + IntToStr(mode));
    };
    auto* c = NewConnection();
    // Connects the connection's own OnHandshake to the component, which the direct call further
    // down depends on.
    comp.BindConnectionEvents(c);
    c->HeadersResponse().Add("HTTP/1.1 101 Switching Protocols");
    std::atomic<bool> done{false};
    std::string seen;
    std::thread t([&] {
      reporter = std::this_thread::get_id();
      comp.SignalHandshake(c);
      // Read straight after the report: the added line must already be there, even in asynchronous
      // mode.
      seen = c->HeadersResponse().Text();
      TStringList other;
      c->OnHandshake(c, other);  // a list of its own goes the same way
      seen += other.Text();
      done = true;
    });
    // In two of the modes the reporter waits for the main thread, so the queue has to be pumped
    // before the join.
    ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
    t.join();
    std::string added = "X-Added: " + IntToStr(mode) + "\r\n";
    // The added line appears twice, once from the connection's own list and once from the separate
    // one.
    EXPECT_EQ(seen, "HTTP/1.1 101 Switching Protocols\r\n" + added + added) << mode;
    // Asynchronous mode acts like the synchronous one here: the handler runs in the main thread
    // while the reporter waits.
    EXPECT_EQ(handlerThread, mode == neNoSync ? reporter : std::this_thread::get_id()) << mode;
    c->Free();
  }
}
