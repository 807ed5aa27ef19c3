// Connection lifecycle over the in-memory transport: close, disconnect, drop, priority queues,
// pings with time-out, WriteAndWaitData, subscriptions and option records.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/TestSupport.h"
#include "websocket/qvnWebSocket_FrameMemory.h"

using namespace qvn;

namespace {
// An enabled RFC 6455 connection over memory. Both setters matter: the transport decides how
// messages are framed, and while the connection is disabled, queued messages stay unsent even when
// flushed.
struct Server {
  TqvnWSConnection_Memory c;
  Server() {
    c.SetTransport(trpRFC6455);
    c.SetEnabled(true);
  }
  // Takes the bytes written since the last call and leaves none behind, so a test must keep the
  // result if it needs it twice. The disconnect test relies on this when its second call comes
  // back empty.
  TBytes Out() { return c.TakeOutput(); }
};
// Opcodes of the frames in a server's (unmasked) output.
std::vector<std::pair<int, std::string>> Frames(const TBytes& b) {
  // Walks the buffer header by header. The low seven bits of the second byte give the length, and
  // 126 means that the next two bytes hold it, high byte first. No mask key is skipped and the
  // 64-bit length form is not read, so payloads must stay under 65536 bytes. For example, 0x81
  // 0x05 "Hello" gives {1, "Hello"} and moves on by 7.
  std::vector<std::pair<int, std::string>> out;
  size_t i = 0;
  while (i + 2 <= b.size()) {
    size_t n = b[i + 1] & 0x7F, h = 2;
    if (n == 126) {
      n = (b[i + 2] << 8) | b[i + 3];
      h = 4;
    }
    out.emplace_back(b[i] & 0x0F, std::string(b.begin() + i + h, b.begin() + i + h + n));
    i += h + n;
  }
  return out;
}
TBytes MaskedPong(const std::string& text) {
  // 0x8A is a final frame with the pong opcode. The second byte shares the mask bit with a
  // seven-bit length, so the text may have at most 125 bytes; "hello?" gives 0x86.
  TBytes f{0x8A, static_cast<uint8_t>(0x80 | text.size()), 0, 0, 0, 0};
  f.insert(f.end(), text.begin(), text.end());
  return f;
}
}  // namespace

TEST(ConnectionLifecycle, CloseSendsTheCodeAndLeavesTheSocketOpen) {
  Server s;
  // With a level set, the write lands in that level's queue instead of the output, which gives
  // Close something to discard.
  s.c.QueueOptions()->Text()->SetLevel(qmLevel1);
  s.c.WriteData("queued");
  EXPECT_EQ(s.c.QueueLevel1().Count(), 1);
  s.c.Close(4000);
  // A close frame with a two-byte payload: 4000 is 0x0FA0, high byte first. The queued text is not
  // in the output, so Close drops it rather than flushing it.
  EXPECT_EQ(s.Out(), (TBytes{0x88, 0x02, 0x0F, 0xA0}));
  EXPECT_TRUE(s.c.Disconnected());
  EXPECT_FALSE(s.c.Closed());
  EXPECT_EQ(s.c.QueueLevel1().Count(), 0);
  // Disconnected: the read loop reads nothing more.
  s.c.Feed(TBytes{0x81, 0x80, 0, 0, 0, 0});
  s.c.ReadData(true);
  // An empty masked text frame has two header bytes and four key bytes. All six are still
  // buffered, so the read took none of them.
  EXPECT_EQ(s.c.InputBufferSize(), 6);
}

TEST(ConnectionLifecycle, CloseOnOtherTransportsDisconnects) {
  Server s;
  // Server-sent events have no close frame, so here Close writes nothing and closes the transport
  // at once, without waiting for the peer as on RFC 6455.
  s.c.SetTransport(trpSSE);
  s.c.Close(1000);
  EXPECT_TRUE(s.Out().empty());
  EXPECT_TRUE(s.c.Closed());
}

TEST(ConnectionLifecycle, DisconnectWithAndWithoutCloseFrame) {
  struct Case {
    const char* name;
    bool clean;
    TBytes expected;
  };
  // The clean case expects a close frame carrying 1001, which is 0x03E9. The other case ends in
  // the same closed state with no bytes sent.
  const Case cases[] = {{"clean", true, {0x88, 0x02, 0x03, 0xE9}}, {"not clean", false, {}}};
  for (const auto& c : cases) {
    Server s;
    s.c.SetCleanDisconnect(c.clean);
    s.c.Disconnect(1001);
    EXPECT_EQ(s.Out(), c.expected) << c.name;
    EXPECT_TRUE(s.c.Closed()) << c.name;
    EXPECT_TRUE(s.c.DoDisconnect()) << c.name;
    // A second disconnect does nothing more.
    s.c.Disconnect(1000);
    EXPECT_TRUE(s.Out().empty()) << c.name;
  }
}

TEST(ConnectionLifecycle, DropSendsNothing) {
  Server s;
  s.c.DropConnection();
  EXPECT_TRUE(s.Out().empty());
  EXPECT_TRUE(s.c.Closed());
  EXPECT_TRUE(s.c.Disconnected());
}

TEST(ConnectionLifecycle, WritesFailCleanlyOnAClosedTransport) {
  Server s;
  // Closes the transport beneath the connection, without a close handshake, so the failure comes
  // up in the write itself and must surface as the library's own exception.
  s.c.CloseTransport();
  try {
    s.c.WriteData("late");
    FAIL() << "no error";
  } catch (const TqvnWSException& e) {
    EXPECT_EQ(e.Message(), "Error writing message Disconnected..");
  }
}

TEST(ConnectionLifecycle, PriorityQueuesFlushByLevel) {
  Server s;
  // The levels run against the order of writing: text is written first but has level 2, and binary
  // is written second with level 0. A flush in order of arrival would therefore fail the checks
  // below.
  s.c.QueueOptions()->Text()->SetLevel(qmLevel2);
  s.c.QueueOptions()->Binary()->SetLevel(qmLevel0);
  s.c.QueueOptions()->Ping()->SetLevel(qmLevel1);
  s.c.WriteData("text first");
  TStringStream bin("binary second");
  s.c.WriteData(bin);
  s.c.Ping("ping third");
  EXPECT_TRUE(s.Out().empty());
  EXPECT_EQ(s.c.LastPing(), TDateTime{});  // a queued ping is stamped when it is sent
  s.c.FlushQueues();
  auto f = Frames(s.Out());
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], std::make_pair(0x2, std::string("binary second")));
  EXPECT_EQ(f[1], std::make_pair(0x9, std::string("ping third")));
  EXPECT_EQ(f[2], std::make_pair(0x1, std::string("text first")));
  EXPECT_NE(s.c.LastPing(), TDateTime{});
  EXPECT_NE(s.c.FirstPing(), TDateTime{});
}

TEST(ConnectionLifecycle, QueuedWritesWaitForTheHandshake) {
  Server s;
  // Disabled stands for a handshake that is not finished. The first flush must keep the message,
  // not lose it, because the second one has to deliver it.
  s.c.SetEnabled(false);
  s.c.QueueOptions()->Text()->SetLevel(qmLevel0);
  s.c.WriteData("held");
  s.c.FlushQueues();
  EXPECT_TRUE(s.Out().empty());
  s.c.SetEnabled(true);
  s.c.FlushQueues();
  EXPECT_EQ(Frames(s.Out()).size(), 1u);
}

TEST(ConnectionLifecycle, PingWithTimeOut) {
  Server s;
  // No thread reads here, so the first call waits out its 100 ms and fails. A time-out of 0 fails
  // without an answer too.
  EXPECT_FALSE(s.c.Ping("nobody", 100));
  EXPECT_FALSE(s.c.Ping("no wait", 0));

  // Answered by the reading thread while the caller waits.
  std::atomic<bool> answered{false};
  std::thread reader([&] {
    // The two unanswered pings above stay in the list, so a third entry means that "hello?" is
    // registered. Feeding the pong earlier could let it arrive before there is a ping to match.
    ASSERT_TRUE(test::WaitUntil([&] { return s.c.QueuePingList().Count() >= 3; }, 5000));
    s.c.Feed(MaskedPong("hello?"));
    s.c.ReadData(true);
    answered = true;
  });
  EXPECT_TRUE(s.c.Ping("hello?", 5000));
  reader.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(s.c.Pong(), "hello?");
  // The same text again succeeds at once.
  EXPECT_TRUE(s.c.Ping("hello?", 1));
}

TEST(ConnectionLifecycle, WriteAndWaitData) {
  Server s;
  EXPECT_EQ(s.c.WriteAndWaitData("question", 50), "");
  std::thread reader([&] {
    // Sent bytes include headers: "question" makes a frame of 2 + 8 = 10 bytes. The timed-out call
    // above accounts for 10, so only the second question takes the count past 12, to 20.
    ASSERT_TRUE(test::WaitUntil([&] { return s.c.SendBytes() > 12; }, 5000));
    s.c.Feed(TBytes{0x81, 0x86, 0, 0, 0, 0, 'a', 'n', 's', 'w', 'e', 'r'});
    s.c.ReadData(true);
  });
  EXPECT_EQ(s.c.WriteAndWaitData("question", 5000), "answer");
  reader.join();
}

TEST(ConnectionLifecycle, Subscriptions) {
  Server s;
  std::vector<std::string> subs, unsubs;
  s.c.OnSubscription = [&](TqvnWSConnection*, const std::string& ch) { subs.push_back(ch); };
  s.c.OnUnSubscription = [&](TqvnWSConnection*, const std::string& ch) { unsubs.push_back(ch); };
  // An empty channel name counts as subscribed even before any subscription exists.
  EXPECT_TRUE(s.c.Subscribed(""));
  EXPECT_FALSE(s.c.Subscribed("news"));
  s.c.DoSubscribe("news,sport,news, news");
  // The list is split at commas without trimming, so " news" is a channel of its own, while the
  // repeated "news" raises no second event.
  EXPECT_EQ(subs, (std::vector<std::string>{"news", "sport", " news"}));
  // One known channel in the list is enough for true. Unsubscribing below raises an event only for
  // "sport", since "weather" was never subscribed.
  EXPECT_TRUE(s.c.Subscribed("weather,sport"));
  EXPECT_FALSE(s.c.Subscribed("weather"));
  s.c.DoUnSubscribe("sport,weather");
  EXPECT_EQ(unsubs, std::vector<std::string>{"sport"});
  EXPECT_FALSE(s.c.Subscribed("sport"));
  EXPECT_EQ(s.c.LastSubscription, " news");
  EXPECT_EQ(s.c.LastUnSubscription, "sport");
}

TEST(ConnectionLifecycle, ConcurrentWritersNeverInterleaveFrames) {
  Server s;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      // Each thread has its own length and letter; thread 2 writes 102 times 'c'. Bytes from two
      // frames mixed together would break the frame walk, the length or the letters.
      for (int i = 0; i < 200; ++i) s.c.WriteData(std::string(100 + t, char('a' + t)));
    });
  for (auto& w : writers) w.join();
  auto f = Frames(s.Out());
  ASSERT_EQ(f.size(), 800u);
  for (auto& [op, payload] : f) {
    EXPECT_EQ(op, 1);
    const int t = payload[0] - 'a';
    EXPECT_EQ(payload, std::string(100 + t, char('a' + t)));
  }
}

TEST(ConnectionLifecycle, IdentityAndCounters) {
  Server s;
  const std::string g = s.c.Guid();
  EXPECT_EQ(g.size(), 32u);
  EXPECT_EQ(s.c.Guid(), g);
  s.c.WriteData("12345");
  // Headers count as well: 2 + 5 bytes out here, and 2 + 4 bytes in for the empty masked frame
  // below.
  EXPECT_EQ(s.c.SendBytes(), 7);
  s.c.Feed(TBytes{0x81, 0x80, 0, 0, 0, 0});
  s.c.ReadData(true);
  EXPECT_EQ(s.c.RecBytes(), 6);
}

TEST(ConnectionOptions, AssignCopiesEveryMember) {
  TqvnWSQueueOptions q1, q2;
  q1.Text()->SetLevel(qmLevel2);
  q1.Binary()->SetLevel(qmLevel1);
  q1.Ping()->SetLevel(qmLevel0);
  q2.Assign(q1);
  EXPECT_EQ(q2.Text()->Level(), qmLevel2);
  EXPECT_EQ(q2.Binary()->Level(), qmLevel1);
  EXPECT_EQ(q2.Ping()->Level(), qmLevel0);

  TqvnWSSpecifications sp1, sp2;
  EXPECT_TRUE(sp1.RFC6455());
  EXPECT_FALSE(sp1.RFC8441());
  EXPECT_TRUE(sp1.Drafts()->Hixie76());
  // Both values are moved away from their defaults before the copy; otherwise an Assign that did
  // nothing would pass too.
  sp1.Drafts()->SetHixie76(false);
  sp1.SetRFC8441(true);
  sp2.Assign(sp1);
  EXPECT_FALSE(sp2.Drafts()->Hixie76());
  EXPECT_TRUE(sp2.RFC8441());

  TqvnWSWatchDogClient_Options w;
  EXPECT_EQ(w.Interval(), 10);
  TqvnWSWatchDogServer_Options ws1, ws2;
  ws1.Monitor()->SetEnabled(true);
  ws1.SetAttempts(3);
  ws2.Assign(ws1);
  EXPECT_TRUE(ws2.Monitor()->Enabled());
  EXPECT_EQ(ws2.Attempts(), 3);

  TqvnWSLogFile l1, l2;
  EXPECT_TRUE(l1.UnMaskFrames());
  l1.SetUnMaskFrames(false);
  l1.SetFileName("x.log");
  l2.Assign(l1);
  EXPECT_FALSE(l2.UnMaskFrames());
  EXPECT_EQ(l2.FileName(), "x.log");

  TqvnWSAuthentication_Token t;
  EXPECT_EQ(t.AuthName(), "Bearer");
  TqvnWSOptimization_Options o;
  EXPECT_TRUE(o.Connections()->Enabled());
  EXPECT_EQ(o.Connections()->CacheSize(), 100);
  EXPECT_EQ(o.ConnectionsFree()->Interval(), 60);

  try {
    q2.Assign(sp1);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Cannot assign a TqvnWSSpecifications to a TqvnWSQueueOptions.");
  }
}

TEST(ConnectionLifecycle, OverlongPingIsRefusedBeforeItReachesThePeer) {
  Server s;
  // 125 bytes is the most a control frame may carry. The length is checked before anything is sent
  // or listed, so a refused ping leaves no entry waiting for a pong.
  EXPECT_THROW(s.c.Ping(std::string(126, 'p')), TqvnWSException);
  EXPECT_TRUE(s.Out().empty());
  EXPECT_EQ(s.c.QueuePingList().Count(), 0);
  s.c.Ping(std::string(125, 'p'));
  EXPECT_EQ(Frames(s.Out()).size(), 1u);
}

TEST(ConnectionLifecycle, FlushStopsAtAWriteError) {
  Server s;
  s.c.QueueOptions()->Text()->SetLevel(qmLevel0);
  s.c.WriteData("one");
  s.c.WriteData("two");
  // Closed only after both writes are queued, so the error arises inside the flush, at its first
  // message.
  s.c.CloseTransport();
  EXPECT_THROW(s.c.FlushQueues(), TqvnWSException);
  EXPECT_EQ(s.c.QueueLevel0().Count(), 0);  // taken out, the rest freed
  EXPECT_TRUE(s.Out().empty());
}
