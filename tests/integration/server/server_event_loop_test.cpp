// The WebSocket server on the event-loop scheduler: many connections each echo and close cleanly
// without a thread each, and a client that stops reading costs only its own connection.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ServerFixture.h"
#include "support/WsRawClient.h"

using namespace qvn;
using qvn::test::EchoServerFixture;
using qvn::test::WaitUntil;
using qvn::test::WsRawClient;
using qvn::test::ThreadsOfThisProcess;

namespace {

TEST(ServerEventLoop, ManyConnectionsEchoWithoutAThreadEachAndCloseCleanly) {
  constexpr int kConns = 1000;
  EchoServerFixture f;
  f.Server.SetScheduler(net::skEventLoop);
  // A thousand clients have to get in, so the connection cap is set to 0 rather than left at its
  // default.
  f.Server.SetMaxConnections(0);
  f.Start();
  // Counted after the start, so the server's own threads are in the baseline and only growth
  // caused by connections is measured.
  int before = ThreadsOfThisProcess();
  std::vector<std::unique_ptr<WsRawClient>> clients;
  for (int i = 0; i < kConns; ++i) {
    clients.push_back(std::make_unique<WsRawClient>(f.Port));
    ASSERT_NE(clients.back()->Handshake().find(" 101 "), std::string::npos) << "connection " << i;
  }
  // A client can hold its 101 before the server has counted the connection, hence the polling.
  ASSERT_TRUE(WaitUntil([&] { return f.Connects == kConns; }, 10000)) << f.Connects;
  EXPECT_LT(ThreadsOfThisProcess() - before, 100) << "connections hold threads";
  // The sends finish before the first read, so a thousand echoes are outstanding together.
  for (int i = 0; i < kConns; ++i) ASSERT_TRUE(clients[i]->Send(WsRawClient::Frame(0x1, "m" + std::to_string(i))));
  int good = 0;
  for (int i = 0; i < kConns; ++i) {
    WsRawClient::TFrame fr;
    good += clients[i]->ReadFrame(fr) && fr.Opcode == 0x1 && fr.Payload == "m" + std::to_string(i);
  }
  EXPECT_EQ(good, kConns);
  // The close payload is the status code in network byte order: 0x03E8 is 1000, a normal closure.
  // ReadUntilClose below has to report the same code.
  for (auto& c : clients) c->Send(WsRawClient::Frame(0x8, std::string("\x03\xe8", 2)));
  int closed = 0;
  for (auto& c : clients) closed += c->ReadUntilClose() == 1000;
  EXPECT_EQ(closed, kConns);
  EXPECT_TRUE(WaitUntil([&] { return f.Disconnects == kConns; }, 10000)) << f.Disconnects << "\n" << f.AllEvents();
}

TEST(ServerEventLoop, AClientThatStopsReadingDoesNotStallTheOthers) {
  EchoServerFixture f;
  f.Server.SetScheduler(net::skEventLoop);
  f.Start();
  WsRawClient slow(f.Port);
  ASSERT_NE(slow.Handshake().find(" 101 "), std::string::npos);
  // A small receive buffer lets the client's side absorb little, so the unread echoes back up into
  // the server.
  slow.SetReceiveBuffer(4096);
  // Echoes of 6 MiB pile up toward a client that reads nothing.
  std::string big(256 * 1024, 'b');
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(slow.Send(WsRawClient::Frame(0x2, big)));
  for (int i = 0; i < 20; ++i) {
    WsRawClient quick(f.Port);
    ASSERT_NE(quick.Handshake().find(" 101 "), std::string::npos);
    ASSERT_TRUE(quick.Send(WsRawClient::Frame(0x1, "q" + std::to_string(i))));
    WsRawClient::TFrame fr;
    // The slow client is still open here, so a stalled loop shows up as a missed 2000 ms limit.
    ASSERT_TRUE(quick.ReadFrame(fr, 2000)) << "connection " << i << " got no echo";
    EXPECT_EQ(fr.Payload, "q" + std::to_string(i));
  }
}

}  // namespace
