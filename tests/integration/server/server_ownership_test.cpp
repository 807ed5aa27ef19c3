// Who owns a server connection: writes from other threads reach the peer through the owner,
// handles keep a closed connection valid, a broadcast frames each kind of connection once, and
// the outboxes of peers that do not read are bounded together.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ServerFixture.h"
#include "support/WsRawClient.h"

namespace qvn::test {
namespace {

bool Upgraded(const std::string& head) { return head.find("HTTP/1.1 101") == 0; }

// The receiving side of permessage-deflate, with or without context between messages.
class RawInflater {
 public:
  RawInflater() { inflateInit2(&FZ, -15); }
  ~RawInflater() { inflateEnd(&FZ); }
  std::string Inflate(std::string data) {
    data.append("\x00\x00\xff\xff", 4);
    std::string out(1 << 16, '\0');
    FZ.next_in = reinterpret_cast<Bytef*>(data.data());
    FZ.avail_in = static_cast<uInt>(data.size());
    FZ.next_out = reinterpret_cast<Bytef*>(out.data());
    FZ.avail_out = static_cast<uInt>(out.size());
    inflate(&FZ, Z_SYNC_FLUSH);
    out.resize(out.size() - FZ.avail_out);
    return out;
  }

 private:
  z_stream FZ{};
};

TEST(ServerOwnership, AHandleKeepsAClosedConnectionValid) {
  EchoServerFixture f;
  f.Start();
  TqvnWSConnectionServerRef held;
  std::string guid;
  {
    WsRawClient c(f.Port);
    ASSERT_TRUE(Upgraded(c.Handshake()));
    ASSERT_TRUE(WaitUntil([&] { return f.Connects == 1; }));
    held = f.Server.Connections(0);
    ASSERT_TRUE(held);
    guid = held->Guid();
    EXPECT_EQ(f.Server.ConnectionsByGUID(guid).get(), held.get());
  }
  ASSERT_TRUE(WaitUntil([&] { return f.Disconnects == 1 && f.Server.Count() == 0; })) << f.AllEvents();
  // Released by the server, still reachable through the handle; writes to it go nowhere.
  EXPECT_TRUE(held->Freed());
  EXPECT_TRUE(held->Disconnected());
  EXPECT_EQ(held->Guid(), guid);
  EXPECT_FALSE(f.Server.ConnectionsByGUID(guid));
  EXPECT_FALSE(f.Server.WriteData(guid, "gone"));
  EXPECT_THROW(held->WriteData("to nobody"), Exception);  // no socket any more, and none freed touched
  EXPECT_EQ(held->RefCount(), 1);
  held.reset();
}

TEST(ServerOwnership, WritesFromOtherThreadsArriveWholeAndInOrder) {
  EchoServerFixture f;
  f.Start();
  WsRawClient c(f.Port);
  ASSERT_TRUE(Upgraded(c.Handshake()));
  ASSERT_TRUE(WaitUntil([&] { return f.Connects == 1; }));
  const std::string guid = f.Server.Connections(0)->Guid();
  // Two writer threads and the owner's own echoes at once: every frame whole, each writer's in order.
  constexpr int kEach = 300;
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) f.Server.WriteData(guid, "w" + std::to_string(w) + ":" + std::to_string(i));
    });
  for (int i = 0; i < kEach; ++i) c.Send(WsRawClient::Frame(0x1, "e:" + std::to_string(i)));
  for (auto& t : writers) t.join();
  int next[3] = {0, 0, 0};
  for (int n = 0; n < 3 * kEach; ++n) {
    WsRawClient::TFrame fr;
    ASSERT_TRUE(c.ReadFrame(fr, 10000)) << "frame " << n;
    ASSERT_EQ(fr.Opcode, 0x1);
    const size_t colon = fr.Payload.find(':');
    ASSERT_NE(colon, std::string::npos) << fr.Payload;
    const std::string who = fr.Payload.substr(0, colon);
    const int k = who == "w0" ? 0 : who == "w1" ? 1 : 2;
    ASSERT_EQ(fr.Payload.substr(colon + 1), std::to_string(next[k])) << fr.Payload;
    ++next[k];
  }
}

TEST(ServerOwnership, ABroadcastReachesEveryKindOfConnectionOnce) {
  EchoServerFixture f;
  f.Server.Extensions()->PerMessage_Deflate().SetEnabled(true);
  f.Start();
  struct Peer {
    const char* Name;
    std::vector<std::string> Offer;
    bool Compressed;
  } peers[] = {
      {"plain", {}, false},
      {"plain too", {}, false},
      {"deflate, no context", {"Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover"}, true},
      {"deflate, no context too", {"Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover"}, true},
      {"deflate with context", {"Sec-WebSocket-Extensions: permessage-deflate"}, true},
  };
  std::vector<std::unique_ptr<WsRawClient>> clients;
  std::vector<std::unique_ptr<RawInflater>> inflaters;
  for (const Peer& p : peers) {
    clients.push_back(std::make_unique<WsRawClient>(f.Port));
    inflaters.push_back(std::make_unique<RawInflater>());
    const std::string head = clients.back()->Handshake("/", p.Offer);
    ASSERT_TRUE(Upgraded(head)) << p.Name << head;
    ASSERT_EQ(head.find("permessage-deflate") != std::string::npos, p.Compressed) << p.Name << head;
  }
  ASSERT_TRUE(WaitUntil([&] { return f.Connects == static_cast<int>(std::size(peers)); }));
  const std::vector<std::string> texts = {"the same words, the same words, the same words", "and again the same words"};
  for (const std::string& t : texts) f.Server.Broadcast(t);
  TMemoryStream binary;
  binary.WriteBuffer("\x01\x02\x03 binary binary binary", 24);
  f.Server.Broadcast(binary);
  for (size_t i = 0; i < clients.size(); ++i) {
    for (size_t m = 0; m <= texts.size(); ++m) {
      WsRawClient::TFrame fr;
      ASSERT_TRUE(clients[i]->ReadFrame(fr, 5000)) << peers[i].Name << " message " << m;
      const std::string plain = peers[i].Compressed ? inflaters[i]->Inflate(fr.Payload) : fr.Payload;
      if (m < texts.size()) {
        EXPECT_EQ(fr.Opcode, 0x1) << peers[i].Name;
        EXPECT_EQ(plain, texts[m]) << peers[i].Name;
      } else {
        EXPECT_EQ(fr.Opcode, 0x2) << peers[i].Name;
        EXPECT_EQ(plain, std::string("\x01\x02\x03 binary binary binary", 24)) << peers[i].Name;
      }
    }
    WsRawClient::TFrame extra;
    EXPECT_FALSE(clients[i]->ReadFrame(extra, 100)) << peers[i].Name << ": a message came twice";
  }
}

// Broadcasts that pile up far beyond what the socket takes at once for a peer that reads late,
// while another peer reads at once: both get every message, whole and in order.
TEST(ServerOwnership, BroadcastsToAPeerThatReadsLateArriveWholeAndInOrder) {
  EchoServerFixture f;
  f.Server.Options()->SetMaxPendingWrite(64 * 1024 * 1024);
  f.Start();
  WsRawClient late(f.Port);
  late.SetReceiveBuffer(64 * 1024);
  ASSERT_TRUE(Upgraded(late.Handshake()));
  WsRawClient prompt(f.Port);
  ASSERT_TRUE(Upgraded(prompt.Handshake()));
  ASSERT_TRUE(WaitUntil([&] { return f.Connects == 2; }));
  constexpr int kCount = 640;  // 640 x 16 KiB: several times what the sockets and the queue take
  auto text = [](int i) { return std::to_string(i) + ":" + std::string(16 * 1024, static_cast<char>('a' + i % 26)); };
  std::thread broadcaster([&] {
    for (int i = 0; i < kCount; ++i) f.Server.Broadcast(text(i));
  });
  for (int i = 0; i < kCount; ++i) {
    WsRawClient::TFrame fr;
    ASSERT_TRUE(prompt.ReadFrame(fr, 10000)) << "prompt, message " << i;
    ASSERT_EQ(fr.Payload, text(i)) << "prompt, message " << i;
  }
  broadcaster.join();
  for (int i = 0; i < kCount; ++i) {
    WsRawClient::TFrame fr;
    ASSERT_TRUE(late.ReadFrame(fr, 10000)) << "late, message " << i;
    ASSERT_EQ(fr.Payload, text(i)) << "late, message " << i;
  }
  EXPECT_EQ(f.Disconnects, 0);
}

TEST(ServerOwnership, PeersThatDoNotReadShareOneBound) {
  EchoServerFixture f;
  f.Server.Options()->SetMaxPendingWrite(64 * 1024 * 1024);
  f.Server.Options()->SetMaxPendingWriteTotal(1024 * 1024);
  f.Start();
  std::vector<std::unique_ptr<WsRawClient>> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(std::make_unique<WsRawClient>(f.Port));
    silent.back()->SetReceiveBuffer(4096);
    ASSERT_TRUE(Upgraded(silent.back()->Handshake()));
  }
  WsRawClient reader(f.Port);
  ASSERT_TRUE(Upgraded(reader.Handshake()));
  ASSERT_TRUE(WaitUntil([&] { return f.Connects == 5; }));
  const std::string chunk(64 * 1024, 'b');
  int sent = 0;
  while (f.Disconnects < 4 && sent < 4000) {
    f.Server.Broadcast(chunk);
    ++sent;
    WsRawClient::TFrame fr;
    ASSERT_TRUE(reader.ReadFrame(fr, 5000)) << "broadcast " << sent;
    ASSERT_EQ(fr.Payload.size(), chunk.size());
  }
  // Each alone stays far below its own bound: the shared one drops them.
  EXPECT_EQ(f.Disconnects, 4) << "after " << sent << " broadcasts";
  reader.Send(WsRawClient::Frame(0x1, "still here"));
  WsRawClient::TFrame fr;
  ASSERT_TRUE(reader.ReadFrame(fr));
  EXPECT_EQ(fr.Payload, "still here");
}

// An answer much larger than what the socket takes at once, then the close: all of it arrives.
class BigAnswerAPI : public TqvnWSAPI {
 public:
  bool DoHTTPRequest(const TqvnHTTPRequest&, TqvnHTTPResponse& a) override {
    a.Code = 200;
    a.ContentType = "text/plain";
    a.Content = std::string(12 << 20, 'z') + "END";
    return true;
  }
};

TEST(ServerOwnership, AnAnswerWrittenBeforeTheCloseArrivesWhole) {
  EchoServerFixture f;
  BigAnswerAPI api;
  f.Server.RegisterProtocol("chat");
  f.Server.RegisterAPI(&api);
  f.Start();
  WsRawClient c(f.Port);
  ASSERT_TRUE(c.Send("POST /qvn/protocol/chat/x HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"));
  const std::string answer = c.ReadAll(20000);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer.substr(0, 200);
  EXPECT_GE(answer.size(), (12u << 20) + 3);
  EXPECT_EQ(answer.substr(answer.size() - 3), "END");
  f.Server.UnRegisterAPI(&api);
}

}  // namespace
}  // namespace qvn::test
