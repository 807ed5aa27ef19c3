// Frames of a connection whose handshake negotiated compression: RSV1 marks, round trips in every
// write form, control frames in the middle of compressed messages, and the inflate bound.
#include <gtest/gtest.h>


#include "support/RawDeflate.h"
#include "websocket/qvnWebSocket_Extensions.h"
#include "websocket/qvnWebSocket_FrameMemory.h"

using namespace qvn;
using qvn::test::RawDeflate;

namespace {
// Two connections joined by hand. Nothing passes between them until a test takes the client's
// output and feeds it to the server, which lets a test inspect or rearrange the bytes on the way.
struct Pair {
  TqvnWSConnection_Memory client, server;
  std::vector<std::string> texts;
  std::vector<TBytes> binaries;
  std::vector<TBytes> fragments;

  explicit Pair(bool deflateFrame = false) {
    for (auto* c : {&client, &server}) {
      c->SetTransport(trpRFC6455);
      c->SetEnabled(true);
    }
    client.SetMasked(true);
    client.Extensions()->SetMode(appClient);
    server.Extensions()->SetMode(appServer);
    if (deflateFrame) {
      client.Extensions()->DeflateFrame().SetEnabled(true);
      server.Extensions()->DeflateFrame().SetEnabled(true);
      // No handshake runs here. Each side gets the extension header it would have received: the
      // server an offer, the client the answer to it.
      server.Extensions()->DecodeExtensions("x-webkit-deflate-frame");
      client.Extensions()->DecodeExtensions("x-webkit-deflate-frame");
    } else {
      client.Extensions()->PerMessage_Deflate().SetEnabled(true);
      server.Extensions()->PerMessage_Deflate().SetEnabled(true);
      server.Extensions()->DecodeExtensions("permessage-deflate; client_max_window_bits");
      client.Extensions()->DecodeExtensions("permessage-deflate; client_max_window_bits=15");
    }
    // The recorders capture this, so a Pair must stay where it was built and must not be copied or
    // moved.
    server.OnMessage = [this](TqvnWSConnection*, const std::string& t) { texts.push_back(t); };
    server.OnBinary = [this](TqvnWSConnection*, TMemoryStream& s) {
      s.SetPosition(0);
      binaries.push_back(s.ReadRemaining());
    };
    server.OnFragmented = [this](TqvnWSConnection*, TMemoryStream& s, TOpcode, bool) {
      s.SetPosition(0);
      fragments.push_back(s.ReadRemaining());
    };
  }
  // Moves the client's output to the server and reads it; gives a raised failure text.
  std::string Deliver(TBytes* raw = nullptr) {
    TBytes out = client.TakeOutput();
    // Copied before reading, so the raw bytes are available even when the server raises.
    if (raw) *raw = out;
    server.Feed(out);
    try {
      server.ReadData(true);
    } catch (const TqvnWSException& e) {
      return e.Message();
    }
    return "";
  }
};
// First header bytes of each frame in a masked stream.
std::vector<uint8_t> Heads(const TBytes& b) {
  // Walks from header to header without unmasking or inflating, so it works on compressed payloads
  // too. The input has to consist of whole frames. A length of 300 arrives as 126, 0x01, 0x2C, and
  // the next frame then starts 4 + 4 + 300 bytes further on.
  std::vector<uint8_t> h;
  size_t i = 0;
  while (i + 2 <= b.size()) {
    h.push_back(b[i]);
    uint64_t n = b[i + 1] & 0x7F;
    size_t hl = 2;
    if (n == 126) {
      n = (b[i + 2] << 8) | b[i + 3];
      hl = 4;
    } else if (n == 127) {
      n = 0;
      for (int k = 0; k < 8; ++k) n = (n << 8) | b[i + 2 + k];
      hl = 10;
    }
    if (b[i + 1] & 0x80) hl += 4;
    i += hl + n;
  }
  return h;
}
}  // namespace

TEST(ConnectionCompressed, WholeMessagesRoundTripWithRsv1OnTheFirstFrameOnly) {
  for (bool deflateFrame : {false, true}) {
    Pair p(deflateFrame);
    const std::string text(5000, 'c');
    TBytes raw;
    p.client.WriteData(text);
    EXPECT_EQ(p.Deliver(&raw), "");
    // 0xC1 is FIN (0x80), RSV1 (0x40) and the text opcode (0x01), and the single entry shows that
    // one frame was sent.
    ASSERT_EQ(Heads(raw), std::vector<uint8_t>{0xC1});
    EXPECT_LT(raw.size(), text.size() / 10);

    // A binary message cut into fragments: compressed whole, RSV1 on the first frame.
    TBytes big(100000);
    // The pattern repeats every 251 bytes, which does not divide the fragment size of 1000, so
    // pieces joined in the wrong order would not give the same bytes.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i % 251);
    TBytesStream bs(big);
    p.client.WriteData(bs, 1000);
    EXPECT_EQ(p.Deliver(&raw), "");
    auto heads = Heads(raw);
    ASSERT_GE(heads.size(), 1u);
    // How many frames result depends on the compressed size. A lone frame carries FIN as well
    // (0xC2), while the first of several has RSV1 and the opcode without FIN (0x42).
    EXPECT_EQ(heads[0], heads.size() == 1 ? 0xC2 : 0x42);
    for (size_t i = 1; i < heads.size(); ++i) EXPECT_EQ(heads[i] & 0x70, 0) << i;

    // A text cut by a fragment size, with a ping between its frames on the wire.
    p.client.WriteData(std::string(3000, 'x') + "end", 100);
    TBytes frames = p.client.TakeOutput();
    p.client.Ping("mid");
    TBytes ping = p.client.TakeOutput();
    // Two header bytes, four key bytes and the payload. The 7-bit length is enough because the
    // fragment size of 100 stays below 126.
    const size_t firstLen = 2 + 4 + (frames[1] & 0x7F);
    TBytes mixed(frames.begin(), frames.begin() + firstLen);
    mixed.insert(mixed.end(), ping.begin(), ping.end());
    mixed.insert(mixed.end(), frames.begin() + firstLen, frames.end());
    // Fed directly, since Deliver would take the client's output, which is already empty. A raised
    // failure is not caught here and fails the test.
    p.server.Feed(mixed);
    p.server.ReadData(true);

    // Streamed pieces are sent uncompressed (no RSV1), which the peer reads as they are.
    p.client.WriteData("pie", 0, stmFirst);
    p.client.WriteData("ces", 0, stmLast);
    EXPECT_EQ(p.Deliver(&raw), "");
    EXPECT_EQ(Heads(raw), (std::vector<uint8_t>{0x01, 0x80}));

    p.client.WriteData("");
    EXPECT_EQ(p.Deliver(&raw), "");
    // 0x81 has no RSV1 bit, so an empty text goes out uncompressed even with the extension
    // negotiated.
    EXPECT_EQ(Heads(raw), std::vector<uint8_t>{0x81});

    // All the messages used the same Pair, so compression state left over from one of them would
    // spoil a later text.
    ASSERT_EQ(p.texts.size(), 4u) << deflateFrame;
    EXPECT_EQ(p.texts[0], text);
    EXPECT_EQ(p.texts[1], std::string(3000, 'x') + "end");
    EXPECT_EQ(p.texts[2], "pieces");
    EXPECT_EQ(p.texts[3], "");
    ASSERT_EQ(p.binaries.size(), 1u);
    EXPECT_EQ(p.binaries[0], big);
    // The ping in the middle was answered, uncompressed.
    TBytes pong = p.server.TakeOutput();
    // The server does not mask, so the pong is two header bytes followed directly by the three
    // bytes of "mid".
    ASSERT_GE(pong.size(), 5u);
    EXPECT_EQ(pong[0], 0x8A);
    EXPECT_EQ(std::string(pong.begin() + 2, pong.begin() + 5), "mid");
  }
}

TEST(ConnectionCompressed, FragmentNotificationsCarryTheInflatedMessage) {
  Pair p;
  p.server.SetFragmentedMessages(frgOnlyFragmented);
  p.client.WriteData(std::string(2000, 'f') + "!", 300);
  EXPECT_EQ(p.Deliver(), "");
  // One notification is expected for the whole inflated text, and OnMessage stays silent in this
  // mode.
  ASSERT_EQ(p.fragments.size(), 1u);
  EXPECT_EQ(std::string(p.fragments[0].begin(), p.fragments[0].end()), std::string(2000, 'f') + "!");
  EXPECT_TRUE(p.texts.empty());
}

TEST(ConnectionCompressed, InflatedSizeIsBounded) {
  Pair p;
  p.server.SetMaxMessageSize(1 << 20);
  // 16 MiB of zeros compress to a few kilobytes.
  TBytes bomb = RawDeflate(TBytes(16 << 20, 0));
  // The compressed size is far below the 1 MiB limit, so a check of the length on the wire would
  // let this frame through. The limit has to be applied to the inflated data.
  ASSERT_LT(bomb.size(), 100000u);
  TBytes frame{0xC2, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
  // Writes the length with the highest byte first: k = 0 shifts by 56 and k = 7 by 0. The 64-bit
  // form fits whatever size the compressor gives.
  for (int k = 0; k < 8; ++k) frame[2 + k] = static_cast<uint8_t>(uint64_t(bomb.size()) >> (56 - 8 * k));
  for (size_t i = 0; i < bomb.size(); ++i) frame.push_back(bomb[i] ^ frame[10 + i % 4]);
  p.server.Feed(frame);
  try {
    p.server.ReadData(true);
    FAIL() << "no error";
  } catch (const TqvnWSException& e) {
    EXPECT_EQ(e.Message(), "Message exceeds the maximum message size");
  }
  TBytes out = p.server.TakeOutput();
  // Two header bytes and the two-byte code, so the close frame carries no reason text.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out, (TBytes{0x88, 0x02, 0x03, 0xF1}));  // 1009
  EXPECT_TRUE(p.binaries.empty());
}

TEST(ConnectionCompressed, CorruptCompressedDataIsReported) {
  Pair p;
  p.server.Feed(TBytes{0xC1, 0x84, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
  try {
    p.server.ReadData(true);
    FAIL() << "no error";
  } catch (const TqvnWSException& e) {
    // rfind from position 0 is a test for the prefix, which leaves the detail after the colon
    // open.
    EXPECT_EQ(e.Message().rfind("Error Deflating Frame: ", 0), 0u) << e.Message();
  }
  EXPECT_TRUE(p.texts.empty());
}
