// The TCP client with its read thread, against a real server on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "LoopbackServer.h"
#include "platform/net/NetExceptions.h"
#include "socket/qvnTCP_Client.h"
#include "support/TestSupport.h"

using namespace qvn;
using qvn::test::LoopbackServer;
using qvn::test::WaitUntil;

namespace {

// What the client's events saw.
struct Recorder {
  // Guards Data and Errors, which the read thread fills while the test thread looks at them. The
  // two counters are atomic, so they can be polled without it.
  std::mutex Lock;
  std::string Data;
  std::vector<std::string> Errors;  // "<class>: <message>"
  std::atomic<int> Reads{0};
  std::atomic<int> Ticks{0};

  // Returns a copy made under the lock, so a polling predicate can compare it while the read
  // thread goes on appending.
  std::string Text() {
    std::lock_guard<std::mutex> g(Lock);
    return Data;
  }
  std::vector<std::string> ErrorList() {
    std::lock_guard<std::mutex> g(Lock);
    return Errors;
  }
  // Puts class and message into one string, so a test compares both at once, as in "EConvertError:
  // bad frame". An exception that is not the framework's own has no ClassName() and is listed as
  // "std::exception".
  void Error(const std::exception& e) {
    auto* q = dynamic_cast<const Exception*>(&e);
    std::lock_guard<std::mutex> g(Lock);
    Errors.push_back((q ? q->ClassName() : std::string("std::exception")) + ": " + e.what());
  }
};

// Binds the client's events to a recorder; OnRead takes everything buffered.
void Wire(TqvnIdTCPClient& c, Recorder& r) {
  // The events hold references to the client and the recorder, so both must outlive the read
  // thread. The tests declare the recorder before the client, which destroys the client first.
  c.OnRead = [&c, &r](TObject* Sender) {
    EXPECT_EQ(Sender, &c);
    // One call may carry several of the peer's sends or only part of one, since TCP keeps no
    // message boundaries. That is why the tests compare the collected text and not the number of
    // reads.
    std::string s = c.IOHandler()->InputBuffer().Extract();
    ++r.Reads;
    std::lock_guard<std::mutex> g(r.Lock);
    r.Data += s;
  };
  c.OnReadException = [&r](const std::exception& e) { r.Error(e); };
  c.OnThread = [&r](TObject*) { ++r.Ticks; };
}

void Aim(TqvnIdTCPClient& c, int port) {
  c.Host = "127.0.0.1";
  c.Port = port;
  c.ConnectTimeout = 5000;
}

// The modes differ in how long the read thread lives: tcpmDefault ends it with the connection,
// tcpmCommands keeps it and only switches the socket reading on and off.
const TqvnTCPMode kModes[] = {tcpmDefault, tcpmCommands};
const char* ModeName(TqvnTCPMode m) { return m == tcpmDefault ? "default" : "commands"; }

TEST(TCPClient, DeliversWhatThePeerSends) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
  };
  std::string big(300000, '\0');
  // The bytes cycle through the alphabet: index 25 is 'z' and index 26 is 'a' again. Blocks that
  // arrive in the wrong order would normally break the pattern and show up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // The binary case gives its length of 5 explicitly, because a string built from the bare literal
  // would stop at the first zero byte and be empty.
  const Case cases[] = {
      {"one byte", {"x"}},
      {"text in pieces", {"hello ", "over ", "tcp"}},
      {"binary with zero bytes", {std::string("\0\1\2\0\xff", 5)}},
      {"300 KB", {big}},
  };
  for (TqvnTCPMode mode : kModes)
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(ModeName(mode)) + ": " + c.name);
      LoopbackServer server;
      Recorder r;
      TqvnIdTCPClient client;
      client.SetTCPMode(mode);
      Wire(client, r);
      Aim(client, server.Port());
      client.Connect();
      ASSERT_TRUE(client.Connected());
      // A connect can succeed while the connection still sits in the listen queue. Peer 0 can be
      // addressed only once the server has accepted it.
      ASSERT_TRUE(server.WaitPeers(1));
      std::string expected;
      for (const auto& chunk : c.chunks) {
        server.Send(0, chunk);
        expected += chunk;
      }
      // Waits for the size and not for equality, so wrong content ends the wait at once and the
      // next line shows the difference.
      EXPECT_TRUE(WaitUntil([&] { return r.Text().size() >= expected.size(); }, 10000));
      EXPECT_EQ(r.Text(), expected);
      EXPECT_TRUE(r.ErrorList().empty());
      EXPECT_GT(r.Ticks.load(), 0);  // OnThread runs on every pass
      client.Disconnect();
      EXPECT_FALSE(client.Connected());
    }
}

TEST(TCPClient, PeerCloseIsReported) {
  for (TqvnTCPMode mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    LoopbackServer server;
    Recorder r;
    TqvnIdTCPClient client;
    client.SetTCPMode(mode);
    Wire(client, r);
    Aim(client, server.Port());
    client.Connect();
    ASSERT_TRUE(server.WaitPeers(1));
    // The close follows the data directly, so the read thread may find both waiting in the same
    // pass. It must hand over the text before it reports the end.
    server.Send(0, "last words");
    server.Close(0);
    ASSERT_TRUE(WaitUntil([&] { return !r.ErrorList().empty(); }));
    EXPECT_EQ(r.Text(), "last words");  // data before the close is delivered first
    EXPECT_EQ(r.ErrorList(), std::vector<std::string>{"EConnClosedGracefully: Connection Closed Gracefully."});
    TqvnTCPReadThread* t = client.TCPRead();
    if (mode == tcpmDefault) {
      // Checked without waiting: the thread has to be marked as terminated by the time its error
      // can be seen in the recorder.
      EXPECT_TRUE(t->Terminated());  // the thread ends
    } else {
      // The thread lives on, no longer watching the socket.
      EXPECT_FALSE(t->ReadSocket());
      EXPECT_FALSE(t->Terminated());
      // Several further passes are asked for, so one that was already under way cannot satisfy the
      // check. With 7 ticks at this point, the wait ends at 11.
      const int ticks = r.Ticks;
      EXPECT_TRUE(WaitUntil([&] { return r.Ticks > ticks + 3; }));
    }
    EXPECT_EQ(r.ErrorList().size(), 1u);  // reported once
    client.Disconnect();
  }
}

TEST(TCPClient, CommandsModeKeepsTheThreadAcrossConnections) {
  LoopbackServer server;
  Recorder r;
  TqvnIdTCPClient client;
  client.SetTCPMode(tcpmCommands);
  Wire(client, r);
  Aim(client, server.Port());

  // In this mode TCPRead() makes the thread on demand. With ReadSocket() false it still loops and
  // calls OnThread, which is how the ticks below rise without a connection.
  TqvnTCPReadThread* thread = client.TCPRead();  // made before any connect, idle
  EXPECT_FALSE(thread->ReadSocket());
  EXPECT_TRUE(WaitUntil([&] { return r.Ticks > 0; }));

  client.Connect();
  // The same pointer after each connect and disconnect shows that the thread object was kept and
  // not replaced.
  EXPECT_EQ(client.TCPRead(), thread);
  EXPECT_TRUE(thread->ReadSocket());
  ASSERT_TRUE(server.WaitPeers(1));
  server.Send(0, "first");
  ASSERT_TRUE(WaitUntil([&] { return r.Text() == "first"; }));

  client.Disconnect();
  EXPECT_EQ(client.TCPRead(), thread);
  EXPECT_FALSE(thread->ReadSocket());
  EXPECT_FALSE(thread->Terminated());
  EXPECT_TRUE(WaitUntil([&] { return server.PeerClosed(0); }));
  const int ticks = r.Ticks;
  EXPECT_TRUE(WaitUntil([&] { return r.Ticks > ticks; }));  // still running

  // The server goes on counting the closed first connection, so this one is peer 1: the test waits
  // for two peers and sends to index 1. The recorder is not cleared either, hence "firstsecond"
  // below.
  client.Connect();
  EXPECT_EQ(client.TCPRead(), thread);
  EXPECT_TRUE(thread->ReadSocket());
  ASSERT_TRUE(server.WaitPeers(2));
  server.Send(1, "second");
  ASSERT_TRUE(WaitUntil([&] { return r.Text() == "firstsecond"; }));
  EXPECT_TRUE(r.ErrorList().empty());
}

TEST(TCPClient, DefaultModeEndsTheThreadOnDisconnectAndMakesANewOne) {
  LoopbackServer server;
  Recorder r;
  TqvnIdTCPClient client;
  // No mode is set here, so the test also pins down which mode a new client starts in.
  Wire(client, r);
  Aim(client, server.Port());
  client.Connect();
  TqvnTCPReadThread* first = client.TCPRead();
  EXPECT_TRUE(first->ReadSocket());
  client.Disconnect();
  // No wait is needed, because in this mode Disconnect() returns only after the read thread has
  // been brought to its end.
  EXPECT_TRUE(first->Terminated());
  EXPECT_TRUE(WaitUntil([&] { return server.PeerCount() == 1 && server.PeerClosed(0); }));

  client.Connect();
  // The two pointers are not compared, since a new thread object may be given the address of a
  // freed one. The test looks at the state of the new thread instead, and no longer touches the
  // first.
  TqvnTCPReadThread* second = client.TCPRead();
  EXPECT_FALSE(second->Terminated());
  EXPECT_TRUE(second->ReadSocket());
  ASSERT_TRUE(server.WaitPeers(2));
  server.Send(1, "again");
  EXPECT_TRUE(WaitUntil([&] { return r.Text() == "again"; }));
  EXPECT_TRUE(r.ErrorList().empty());
}

TEST(TCPClient, OnReadExceptionStopsReading) {
  for (TqvnTCPMode mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    LoopbackServer server;
    Recorder r;
    TqvnIdTCPClient client;
    client.SetTCPMode(mode);
    Wire(client, r);
    // Replaces the handler set by Wire and leaves the input buffer untouched. "garbage" therefore
    // stays buffered and would cause another call if the thread kept reading, which the count of
    // exactly 1 rules out.
    client.OnRead = [&](TObject*) {
      ++r.Reads;
      throw EConvertError("bad frame");
    };
    Aim(client, server.Port());
    client.Connect();
    ASSERT_TRUE(server.WaitPeers(1));
    server.Send(0, "garbage");
    ASSERT_TRUE(WaitUntil([&] { return !r.ErrorList().empty(); }));
    EXPECT_EQ(r.ErrorList(), std::vector<std::string>{"EConvertError: bad frame"});
    EXPECT_EQ(r.Reads.load(), 1);
    TqvnTCPReadThread* t = client.TCPRead();
    if (mode == tcpmDefault) {
      EXPECT_TRUE(t->Terminated());
    } else {
      EXPECT_FALSE(t->ReadSocket());
      EXPECT_FALSE(t->Terminated());
    }
    // The connection itself is left to the owner.
    EXPECT_TRUE(client.Connected());
    // Ending the connection with unread bytes still in the buffer must not lead to one more
    // OnRead.
    client.Disconnect();
    EXPECT_EQ(r.Reads.load(), 1);
  }
}

TEST(TCPClient, DestroyedFromItsOwnCallback) {
  struct Case {
    const char* name;
    TqvnTCPMode mode;
    bool fromException;  // destroyed in OnReadException instead of OnRead
  };
  const Case cases[] = {
      {"default, in OnRead", tcpmDefault, false},
      {"commands, in OnRead", tcpmCommands, false},
      {"default, in OnReadException", tcpmDefault, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    std::atomic<bool> destroyed{false};
    // Made with new because the callback deletes it. Once Connect() has returned, the test thread
    // must not touch the client again and learns the outcome through the destroyed flag.
    auto* client = new TqvnIdTCPClient;
    client->SetTCPMode(c.mode);
    Aim(*client, server.Port());
    // This lambda lives on the test's stack and the events only refer to it. Setting the flag
    // after the delete therefore reads nothing that belonged to the client, and the wait below
    // keeps this frame alive until then.
    auto destroy = [&, client] {
      delete client;  // must not wait for the read thread we are running on
      destroyed = true;
    };
    // The exception case sets no OnRead and is triggered by the server closing; the other two are
    // triggered by data.
    if (c.fromException) client->OnReadException = [&](const std::exception&) { destroy(); };
    else client->OnRead = [&](TObject*) { destroy(); };
    client->Connect();
    ASSERT_TRUE(server.WaitPeers(1));
    if (c.fromException) server.Close(0);
    else server.Send(0, "bye");
    ASSERT_TRUE(WaitUntil([&] { return destroyed.load(); }));
    // The client's socket went with it.
    if (!c.fromException) {
      // Left out for the exception case, where the server closed the connection itself and the
      // check would prove nothing.
      EXPECT_TRUE(WaitUntil([&] { return server.PeerClosed(0); }));
    }
  }
}

TEST(TCPClient, DisconnectFromItsOwnOnRead) {
  for (TqvnTCPMode mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    LoopbackServer server;
    Recorder r;
    TqvnIdTCPClient client;
    client.SetTCPMode(mode);
    Wire(client, r);
    client.OnRead = [&](TObject*) {
      ++r.Reads;
      // Runs on the read thread, so Disconnect() must not wait for that thread to end, as it would
      // when called from outside.
      client.Disconnect();
    };
    Aim(client, server.Port());
    client.Connect();
    ASSERT_TRUE(server.WaitPeers(1));
    server.Send(0, "stop");
    ASSERT_TRUE(WaitUntil([&] { return server.PeerClosed(0); }));
    TqvnTCPReadThread* t = client.TCPRead();
    if (mode == tcpmDefault) {
      // Polled, because the server can see the socket close while the read thread is still on its
      // way out of the callback.
      EXPECT_TRUE(WaitUntil([&] { return t->Terminated(); }));
    } else {
      EXPECT_FALSE(t->ReadSocket());
    }
    EXPECT_FALSE(client.Connected());
    EXPECT_EQ(r.Reads.load(), 1);
    EXPECT_TRUE(r.ErrorList().empty());
  }
}

TEST(TCPClient, DisconnectEndsAReadBlockedInTheCallback) {
  for (TqvnTCPMode mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    LoopbackServer server;
    Recorder r;
    TqvnIdTCPClient client;
    client.SetTCPMode(mode);
    Wire(client, r);
    std::atomic<bool> inCallback{false}, left{false};
    client.OnRead = [&](TObject*) {
      inCallback = true;
      TBytes frame;
      try {
        // The peer sends only the 15 bytes of "head of a frame", so the read stays 985 bytes short
        // and blocks until the connection is taken away.
        client.IOHandler()->ReadBytes(frame, 1000);  // waits for bytes that never come
      } catch (const std::exception&) {
        left = true;
        // Passed on so that the failure reaches the read thread, which has to tell it apart from
        // one worth reporting.
        throw;
      }
    };
    Aim(client, server.Port());
    client.Connect();
    ASSERT_TRUE(server.WaitPeers(1));
    server.Send(0, "head of a frame");
    ASSERT_TRUE(WaitUntil([&] { return inCallback.load(); }));
    client.Disconnect();  // from another thread, while the read blocks
    // tcpmDefault waits for the thread to end; tcpmCommands only switches the reading off.
    if (mode == tcpmDefault) {
      EXPECT_TRUE(left.load());
    }
    EXPECT_TRUE(WaitUntil([&] { return left.load(); }));
    // The streamed front() is evaluated only when the expectation fails, so it does not run on an
    // empty list.
    EXPECT_FALSE(client.Connected());
    // The failure of a read the owner ended itself is no news to report.
    EXPECT_TRUE(r.ErrorList().empty()) << r.ErrorList().front();
    if (mode == tcpmDefault) {
      EXPECT_TRUE(client.TCPRead()->Terminated());
    } else {
      EXPECT_FALSE(client.TCPRead()->ReadSocket());
    }
  }
}

TEST(TCPClient, FailedConnectRaisesBeforeAnyThread) {
  const int port = test::ReservedLoopbackPort();  // nobody listens
  Recorder r;
  TqvnIdTCPClient client;
  Wire(client, r);
  Aim(client, port);
  EXPECT_THROW(client.Connect(), net::ENetError);
  EXPECT_FALSE(client.HasReadThread());
  EXPECT_FALSE(client.Connected());
}

TEST(TCPClient, OwnerWritesWhileTheThreadReads) {
  LoopbackServer server(/*echo=*/true);
  Recorder r;
  TqvnIdTCPClient client;
  Wire(client, r);
  Aim(client, server.Port());
  client.Connect();
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    std::string line = Format("line %d of the owner\n", i);
    // The writes come from the test thread while the read thread collects the echo from the same
    // socket. The text must still come back whole and in order.
    client.IOHandler()->Write(line);
    expected += line;
  }
  EXPECT_TRUE(WaitUntil([&] { return r.Text().size() >= expected.size(); }, 10000));
  EXPECT_EQ(r.Text(), expected);
  // The owner's use of the connection under the client lock does not starve the thread.
  client.EnterCS();
  EXPECT_TRUE(client.Connected());
  client.LeaveCS();
  client.Disconnect();
}

}  // namespace
