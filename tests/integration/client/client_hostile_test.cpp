// The WebSocket client against a server that misbehaves: one row per class of fault. Each row
// sends a text first ("before"), then the fault; the client must report a clear error, send
// the close code RFC 6455 asks for (when the link was a WebSocket), lose nothing it accepted
// before, and connect again afterwards.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <string>

#include "client/qvnWebSocket_Client.h"
#include "support/RawDeflate.h"
#include "support/WsClientRecorder.h"
#include "support/WsHostileServer.h"

using namespace qvn;
using namespace qvn::test;

namespace {

// A row pairs one server fault with the error text and close code expected from the client. The
// parameterized test gives the first connection to Fault and serves the second one properly, so a
// row proves both the failure and the recovery. Rows with a close code go through AcceptAndBefore,
// which completes the handshake and sends a good message ahead of the fault; the others break the
// handshake itself.
struct FaultCase {
  const char* Name;
  // Writes the fault once the request has been read.
  std::function<void(WsHostilePeer&)> Fault;
  // In the OnException / OnError text.
  std::string Error;
  // The close code the client must send (0: no WebSocket yet, only the socket closes).
  int CloseCode;
  // Makes the client offer permessage-deflate. It is off by default, which is what turns the
  // server's unasked extension and the RSV bit into faults.
  bool Deflate = false;
};

// The text goes out right before the fault, so both may reach the client in one read; it must
// still deliver the text first. Header lines passed in extra need their own CRLF.
void AcceptAndBefore(WsHostilePeer& p, const std::string& extra = {}) {
  p.Accept(extra);
  p.SendFrame(0x81, "before");
}

std::vector<FaultCase> FaultCases() {
  // The compression row captures this by value, because its function runs long after this one has
  // returned.
  const std::string deflateAnswer = "Sec-WebSocket-Extensions: permessage-deflate\r\n";
  return {
      {"garbage_answer", [](WsHostilePeer& p) { p.Send("garbage, not HTTP\r\n\r\n"); }, "Handshake Error: Invalid Accept Key", 0},
      {"status_not_101", [](WsHostilePeer& p) { p.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"); },
       "Error Decoding Header: Switching Protocols [HTTP/1.1 404 Not Found]", 0},
      {"wrong_accept_key",
       [](WsHostilePeer& p) {
         // The head is well formed apart from the accept value, which is fixed and so cannot
         // answer the key the client made for this connection.
         p.Send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
       },
       "Handshake Error: Invalid Accept Key", 0},
      {"bad_upgrade",
       [](WsHostilePeer& p) {
         // The accept value is computed from the client's key here, leaving the Upgrade header as
         // the thing to object to.
         p.Send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                p.AcceptValue() + "\r\n\r\n");
       },
       "Error Decoding Header: Upgrade", 0},
      {"unoffered_subprotocol", [](WsHostilePeer& p) { p.Accept("Sec-WebSocket-Protocol: chat\r\n"); },
       "Protocol not supported chat.", 0},
      {"unoffered_extension", [](WsHostilePeer& p) { p.Accept("Sec-WebSocket-Extensions: permessage-deflate\r\n"); },
       "Error Decoding Header: extension not offered: permessage-deflate", 0},
      {"endless_header",
       [](WsHostilePeer& p) {
         p.Send("HTTP/1.1 101 Switching Protocols\r\n");
         // The blank line that ends a head is not sent. The 2000 lines add up to more than 200,000
         // bytes, so the client has to give up on size; the loop stops as soon as sending fails
         // because the client has closed.
         for (int i = 0; i < 2000; ++i)
           if (!p.Send("X-Filler-" + std::to_string(i) + ": " + std::string(100, 'x') + "\r\n")) break;
       },
       "Error Decoding Header: response head too long", 0},
      {"closed_mid_handshake",
       [](WsHostilePeer& p) {
         // Closing just the sending side lets the client see the end of the stream inside the
         // head, while this side can still wait for the client to close.
         p.Send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n");
         ::shutdown(p.Fd(), SHUT_WR);
       },
       "Error Decoding Header: connection closed during the handshake", 0},
      {"length_2_pow_63",
       [](WsHostilePeer& p) {
         AcceptAndBefore(p);
         // The payload is empty while a huge length is announced, so the client has to refuse on
         // the frame header, before waiting for data or reserving memory.
         p.SendFrame(0x82, "", int64_t(1) << 62);  // the top bit is masked off by the length field
       },
       "Frame payload length exceeds the supported maximum", 1009},
      {"reserved_opcode", [](WsHostilePeer& p) { AcceptAndBefore(p); p.SendFrame(0x83, "x"); }, "Invalid Control OptCode", 1002},
      {"reserved_control_opcode", [](WsHostilePeer& p) { AcceptAndBefore(p); p.SendFrame(0x8B, ""); }, "Invalid Control OptCode", 1002},
      {"rsv_without_extension", [](WsHostilePeer& p) { AcceptAndBefore(p); p.SendFrame(0xC1, "x"); },
       "Invalid value of RSV while no Extension Negotiated", 1002},
      {"invalid_utf8", [](WsHostilePeer& p) { AcceptAndBefore(p); p.SendFrame(0x81, "\xce\xba\xe1\xbd\xb9\xed\xa0\x80"); },
       "Invalid UTF8 message", 1007},
      {"invalid_utf8_first_fragment_fails_fast",
       [](WsHostilePeer& p) {
         AcceptAndBefore(p);
         // F4 90 would start a code point above U+10FFFF, so these bytes are wrong whatever
         // follows. The first byte 0x01 has no FIN bit, so a client that checked just complete
         // messages would wait here.
         p.SendFrame(0x01, "ok \xf4\x90\x80\x80");  // the rest never comes
       },
       "Invalid UTF8 message", 1007},
      {"fragmented_ping", [](WsHostilePeer& p) { AcceptAndBefore(p); p.SendFrame(0x09, "x"); },
       "Control Message must not be fragmented", 1002},
      {"ping_126_bytes", [](WsHostilePeer& p) { AcceptAndBefore(p); p.SendFrame(0x89, std::string(126, 'p')); },
       "Control frames are only allowed to have payload up to and including 125 octets", 1002},
      {"continuation_without_start", [](WsHostilePeer& p) { AcceptAndBefore(p); p.SendFrame(0x80, "x"); },
       "Unfragmented message after continuation frame with FIN", 1002},
      {"text_inside_fragments",
       [](WsHostilePeer& p) {
         AcceptAndBefore(p);
         // Without FIN this opens a fragmented message. The next frame then starts a new text
         // where a continuation (opcode 0) is due.
         p.SendFrame(0x01, "a");
         p.SendFrame(0x81, "b");
       },
       "OpCode error, received opText after Continuation not finished", 1002},
      {"close_code_999", [](WsHostilePeer& p) { AcceptAndBefore(p); p.SendFrame(0x88, std::string("\x03\xe7", 2)); },
       "Invalid close code", 1002},
      {"close_one_byte", [](WsHostilePeer& p) { AcceptAndBefore(p); p.SendFrame(0x88, "\x03"); },
       "Invalid Payload length for close code", 1002},
      {"close_reason_not_utf8", [](WsHostilePeer& p) { AcceptAndBefore(p); p.SendFrame(0x88, std::string("\x03\xe8\xff\xfe", 4)); },
       "Invalid UTF8 message", 1007},
      {"compression_bomb",
       [=](WsHostilePeer& p) {
         AcceptAndBefore(p, deflateAnswer);
         // 0xC1 is FIN, RSV1 (compressed) and text. A run of 83,886,080 equal letters packs into a
         // small frame, so the size limit has to be applied to the inflated data and not to the
         // frame length.
         p.SendFrame(0xC1, test::RawDeflate(std::string(80u << 20, 'a')));
       },
       "Message exceeds the maximum message size", 1009, true},
  };
}

class ClientAgainstFault : public testing::TestWithParam<FaultCase> {};

TEST_P(ClientAgainstFault, ReportsClosesAndConnectsAgain) {
  const FaultCase& c = GetParam();
  // -2 means that the handler has not stored a result yet, which keeps "still waiting" apart from
  // a wrong code.
  std::atomic<int> closeCode{-2};
  std::atomic<bool> eof{false};
  std::atomic<int> served{0};
  WsHostileServer server([&](WsHostilePeer& p) {
    const int n = served++;
    if (!p.ReadRequest()) return;
    if (n == 0) {
      c.Fault(p);
      // Read just for rows that got as far as a WebSocket. After a failed handshake the client has
      // no close frame to send.
      if (c.CloseCode != 0) closeCode = p.ReadCloseCode();
      eof = p.WaitForEOF();
      return;
    }
    // The next connection is a good one: one echo.
    p.Accept(p.Header("Sec-WebSocket-Extensions").empty() ? "" : "Sec-WebSocket-Extensions: permessage-deflate\r\n");
    uint8_t b0;
    std::string payload;
    // Returning the frame with its own first byte also serves the compressed row: the payload is
    // not unpacked here, and the compression bit goes back with it.
    if (p.ReadFrame(b0, payload)) p.SendFrame(b0, payload);
    p.ReadCloseCode();
  });
  TqvnWSClient client;
  WsClientRecorder rec(client);
  if (c.Deflate) client.Extensions()->PerMessage_Deflate().SetEnabled(true);
  client.SetURL(server.Url("/"));
  // The result is left unchecked on purpose: handshake faults make it fail, while a fault that
  // follows a good handshake may come after Connect has already succeeded.
  client.Connect(5000);
  ASSERT_TRUE(rec.WaitFor("disconnect")) << rec.Dump();
  // The event may come before the client has finished closing, and the second Connect below needs
  // an inactive client.
  ASSERT_TRUE(PumpUntil([&] { return !client.Active(); }));
  // The fault may be reported through either event, so both prefixes are accepted. Comparing just
  // the start allows further text after the message.
  const std::string reported = "exception " + c.Error;
  bool found = false;
  for (const std::string& l : rec.Lines())
    if (l.rfind(reported, 0) == 0 || l.rfind("error " + c.Error, 0) == 0) found = true;
  EXPECT_TRUE(found) << "want: " << c.Error << "\n" << rec.Dump();
  if (c.CloseCode != 0) {
    EXPECT_TRUE(rec.Has("message before")) << rec.Dump();
    EXPECT_TRUE(PumpUntil([&] { return closeCode.load() != -2; }, 5000));
    EXPECT_EQ(closeCode.load(), c.CloseCode);
  }
  EXPECT_TRUE(PumpUntil([&] { return eof.load(); }, 5000)) << "the client kept the socket open";

  // Removes the events of the first connection, so the checks below speak for the new one alone.
  rec.Clear();
  ASSERT_TRUE(client.Connect(5000)) << rec.Dump();
  client.WriteData("again");
  EXPECT_TRUE(rec.WaitFor("message again")) << rec.Dump();
  EXPECT_TRUE(client.Disconnect(5000));
}

INSTANTIATE_TEST_SUITE_P(Faults, ClientAgainstFault, testing::ValuesIn(FaultCases()),
                         [](const testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.Name); });

// What a well-behaved but demanding server may do.
TEST(ClientAgainstServer, SilentServerEndsTheHandshakeAfterItsTimeout) {
  WsHostileServer server([&](WsHostilePeer& p) {
    if (!p.ReadRequest()) return;
    p.WaitForEOF();
  });
  TqvnWSClient client;
  WsClientRecorder rec(client);
  // Well below the 2000 given to Connect, so it is the handshake limit that ends the attempt, as
  // the number in the expected message confirms.
  client.SetHandshakeTimeout(300);
  client.SetURL(server.Url("/"));
  EXPECT_FALSE(client.Connect(2000));
  ASSERT_TRUE(rec.WaitFor("disconnect", 3000)) << rec.Dump();
  EXPECT_TRUE(rec.Has("exception Handshake Error: no answer within 300 ms")) << rec.Dump();
}

TEST(ClientAgainstServer, FrameStormIsDeliveredInOrder) {
  const int n = 20000;
  WsHostileServer server([&](WsHostilePeer& p) {
    if (!p.ReadRequest()) return;
    p.Accept();
    std::string all;
    for (int i = 0; i < n; ++i) {
      std::string t = std::to_string(i);
      // A frame is the byte 0x81, one length byte and the text: 123 becomes 81 03 31 32 33. The
      // longest number has five digits, far below 126, where the longer length form would begin.
      all += std::string(1, '\x81') + static_cast<char>(t.size()) + t;
    }
    // One large write lets reads end anywhere, also between a header and its payload, so the
    // client has to keep partial frames from one read to the next.
    p.Send(all);
    p.ReadCloseCode();
  });
  TqvnWSClient client;
  WsClientRecorder rec(client);
  client.SetURL(server.Url("/"));
  ASSERT_TRUE(client.Connect(5000));
  ASSERT_TRUE(rec.WaitForCount("message ", n, 20000)) << rec.Count("message ");
  std::vector<std::string> texts = rec.Texts();
  // Fatal, so one lost message is reported once and not as thousands of shifted ones. The count
  // awaited above makes the indexing valid.
  for (int i = 0; i < n; ++i) ASSERT_EQ(texts[i], std::to_string(i));
}

TEST(ClientAgainstServer, PingsAreAnsweredAndUnsolicitedPongsIgnored) {
  std::atomic<bool> pongOk{false};
  WsHostileServer server([&](WsHostilePeer& p) {
    if (!p.ReadRequest()) return;
    p.Accept();
    p.SendFrame(0x8A, "unsolicited");
    // 125 bytes is the most a control frame may carry, and the pong has to return them unchanged.
    const std::string payload(125, 'z');
    p.SendFrame(0x89, payload);
    uint8_t b0;
    std::string got;
    // This is the first frame read from the client, so an answer to the unsolicited pong would
    // land here and fail the comparison.
    if (p.ReadFrame(b0, got)) pongOk = b0 == 0x8A && got == payload;
    // Sent after pongOk is stored, so the test can read the flag without waiting once "after" has
    // arrived.
    p.SendFrame(0x81, "after");
    p.ReadCloseCode();
  });
  TqvnWSClient client;
  WsClientRecorder rec(client);
  client.SetURL(server.Url("/"));
  ASSERT_TRUE(client.Connect(5000));
  ASSERT_TRUE(rec.WaitFor("message after")) << rec.Dump();
  EXPECT_TRUE(pongOk.load());
  EXPECT_FALSE(rec.Has("exception")) << rec.Dump();
}

TEST(ClientAgainstServer, FragmentsWithControlFramesBetween) {
  WsHostileServer server([&](WsHostilePeer& p) {
    if (!p.ReadRequest()) return;
    p.Accept();
    // The first bytes are 0x01 (text, no FIN), 0x00 (continuation) and 0x80 (continuation with
    // FIN). The ping and pong between them must neither end the message nor mix their payload into
    // it.
    p.SendFrame(0x01, "fra");
    p.SendFrame(0x89, "mid");
    p.SendFrame(0x00, "gme");
    p.SendFrame(0x8A, "pong");
    p.SendFrame(0x80, "nted \xce\xba");  // the last fragment ends a UTF-8 sequence started here
    p.ReadCloseCode();
  });
  TqvnWSClient client;
  WsClientRecorder rec(client);
  client.SetURL(server.Url("/"));
  ASSERT_TRUE(client.Connect(5000));
  ASSERT_TRUE(rec.WaitFor("message fragmented \xce\xba")) << rec.Dump();
}

TEST(ClientAgainstServer, OurCloseIsAnsweredOrTimesOut) {
  for (bool answer : {true, false}) {
    std::atomic<int> code{-2};
    WsHostileServer server([&](WsHostilePeer& p) {
      if (!p.ReadRequest()) return;
      p.Accept();
      code = p.ReadCloseCode();
      // The bytes 03 E8 are 1000 in network order, the code the client itself sent.
      if (answer) p.SendFrame(0x88, std::string("\x03\xe8", 2));
      else p.WaitForEOF();  // never answers: the client must end the socket itself
    });
    TqvnWSClient client;
    WsClientRecorder rec(client);
    // Much shorter than the 5000 given to Disconnect. In the unanswered round this timer has to
    // end the wait, and the 3000 bound below tells the two apart.
    client.SetCloseTimeout(300);
    client.SetURL(server.Url("/"));
    ASSERT_TRUE(client.Connect(5000));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.Disconnect(5000));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(code.load(), 1000) << answer;
    // Expected in both rounds: with no answer from the server, the client reports its own code.
    ASSERT_TRUE(rec.WaitFor("disconnect 1000")) << rec.Dump();
    EXPECT_LT(ms, 3000) << answer;
  }
}

TEST(ClientAgainstServer, MessagesSentBeforeTheServerSawOurCloseStillArrive) {
  // -2 means not reached yet and -1 that no further frame came; another value is the first byte of
  // a frame that should not have been sent.
  std::atomic<int> afterClose{-2};
  WsHostileServer server([&](WsHostilePeer& p) {
    if (!p.ReadRequest()) return;
    p.Accept();
    // Waiting for the close frame puts both late messages into the time when the client has sent
    // its close but not yet received one.
    if (p.ReadCloseCode() != 1000) return;
    p.SendFrame(0x81, "late1");
    p.SendFrame(0x82, "late2");
    p.SendFrame(0x88, std::string("\x0f\xa0", 2));  // 4000
    uint8_t b0;
    std::string payload;
    // Nothing follows our close frame: neither data nor a second close.
    afterClose = p.ReadFrame(b0, payload) ? b0 : -1;
  });
  TqvnWSClient client;
  WsClientRecorder rec(client);
  client.SetURL(server.Url("/"));
  ASSERT_TRUE(client.Connect(5000));
  client.Connection()->Close(1000);
  // Written after the close frame, so it has to be dropped silently: the checks below allow
  // neither an exception nor a frame on the wire.
  client.WriteData("after our close");
  ASSERT_TRUE(rec.WaitFor("disconnect")) << rec.Dump();
  EXPECT_TRUE(rec.Has("message late1")) << rec.Dump();
  EXPECT_TRUE(rec.Has("binary 5")) << rec.Dump();
  // The server's own code is reported, not the 1000 that the client had sent.
  EXPECT_TRUE(rec.Has("disconnect 4000")) << rec.Dump();
  EXPECT_FALSE(rec.Has("exception")) << rec.Dump();
  EXPECT_TRUE(PumpUntil([&] { return afterClose.load() != -2; }, 5000));
  EXPECT_EQ(afterClose.load(), -1);
}

TEST(ClientAgainstServer, ApplicationCloseThatIsNeverAnsweredEndsTheSocket) {
  std::atomic<bool> eof{false};
  WsHostileServer server([&](WsHostilePeer& p) {
    if (!p.ReadRequest()) return;
    p.Accept();
    // The close is read but not answered, so the wait for the end of the stream lasts until the
    // client drops the socket itself.
    p.ReadCloseCode();
    eof = p.WaitForEOF();
  });
  TqvnWSClient client;
  WsClientRecorder rec(client);
  client.SetCloseTimeout(300);
  client.SetURL(server.Url("/"));
  ASSERT_TRUE(client.Connect(5000));
  // Unlike Disconnect, this call is given no time to wait, so the close timer has to finish the
  // connection without a caller standing by.
  client.Connection()->Close(1001);
  ASSERT_TRUE(rec.WaitFor("disconnect", 3000)) << rec.Dump();
  EXPECT_TRUE(PumpUntil([&] { return eof.load(); }, 3000));
}

}  // namespace
