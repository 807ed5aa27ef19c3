// The connection's frame reader and writer over the in-memory transport: what arrives is fed in,
// what the connection answers is read back and decoded by the small decoder below.
#include <gtest/gtest.h>

#include <thread>

#include "platform/rtl/CodePages.h"
#include "support/TestSupport.h"
#include "websocket/qvnWebSocket_FrameMemory.h"

using namespace qvn;

namespace {

// A frame as a peer would build it, written out by hand (not with the codec under test).
TBytes PeerFrame(uint8_t byte0, const TBytes& payload, bool masked, uint64_t announced = UINT64_MAX) {
  // UINT64_MAX means that no length was given, and the header then states the real payload size.
  // Another value makes the header claim bytes that do not follow, which lets a test send a huge
  // length without allocating it. UINT64_MAX itself can therefore not be announced.
  const uint64_t n = announced == UINT64_MAX ? payload.size() : announced;
  TBytes f{byte0};
  const uint8_t m = masked ? 0x80 : 0;
  // The shortest form is chosen: 125 fits in the second byte, 126 becomes 126, 0x00, 0x7E, and
  // from 65536 on the marker 127 is followed by eight bytes, highest first.
  if (n < 126) {
    f.push_back(static_cast<uint8_t>(n) | m);
  } else if (n < 65536) {
    f.push_back(126 | m);
    f.push_back(static_cast<uint8_t>(n >> 8));
    f.push_back(static_cast<uint8_t>(n));
  } else {
    f.push_back(127 | m);
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<uint8_t>(n >> s));
  }
  const uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
  if (masked) f.insert(f.end(), key, key + 4);
  // The key index starts at 0 with the first payload byte, not with the header. For example 'x'
  // (0x78) becomes 0x78 ^ 0x37 = 0x4F when it comes first.
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(masked ? payload[i] ^ key[i % 4] : payload[i]);
  return f;
}
// A literal ends at its first zero byte here, so payloads that contain zeros have to be given as
// TBytes.
TBytes Text(std::string_view s) { return TBytes(s.begin(), s.end()); }
TBytes Concat(std::initializer_list<TBytes> parts) {
  TBytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Frame {
  bool fin;
  // Kept at its place in the header byte and not shifted down, so RSV1 reads as 0x40.
  uint8_t rsv;
  uint8_t op;
  bool masked;
  TBytes payload;
};
// Decodes everything the connection wrote.
std::vector<Frame> Decode(const TBytes& b) {
  std::vector<Frame> out;
  size_t i = 0;
  // One call may hold several frames back to back, and the result keeps their order. The input
  // must end on a frame boundary.
  while (i + 2 <= b.size()) {
    Frame f;
    f.fin = b[i] & 0x80;
    f.rsv = b[i] & 0x70;
    f.op = b[i] & 0x0F;
    f.masked = b[i + 1] & 0x80;
    uint64_t n = b[i + 1] & 0x7F;
    i += 2;
    if (n == 126) {
      n = (uint64_t(b[i]) << 8) | b[i + 1];
      i += 2;
    } else if (n == 127) {
      n = 0;
      for (int k = 0; k < 8; ++k) n = (n << 8) | b[i + k];
      i += 8;
    }
    uint8_t key[4] = {0, 0, 0, 0};
    if (f.masked) {
      std::copy(b.begin() + i, b.begin() + i + 4, key);
      i += 4;
    }
    f.payload.assign(b.begin() + i, b.begin() + i + n);
    // Applying the same XOR again undoes the masking, and the key position starts anew with each
    // frame.
    for (size_t k = 0; k < n; ++k) f.payload[k] ^= key[k % 4];
    i += n;
    out.push_back(std::move(f));
  }
  return out;
}
// The code is the first two payload bytes, highest first: 0x03, 0xEA gives 1002. A frame without a
// code gives -1, which no test expects.
int CloseCodeOf(const Frame& f) { return f.payload.size() >= 2 ? (f.payload[0] << 8) | f.payload[1] : -1; }

// A connection with recorders for everything it reports.
struct Conn {
  TqvnWSConnection_Memory c;
  std::vector<std::string> texts;
  std::vector<TBytes> binaries;
  // One OnFragmented call, with its data copied out of the stream so that it can be compared after
  // the read.
  struct Fragment {
    TBytes data;
    TOpcode op;
    bool more;
  };
  std::vector<Fragment> fragments;

  explicit Conn(bool server = true) {
    c.SetTransport(trpRFC6455);
    c.SetEnabled(true);
    // Covers only what this connection writes. Whether incoming frames must be masked is the
    // second argument of Read, so a client test has to pass false in both places.
    c.SetMasked(!server);
    // The recorders capture this, so a Conn must not be copied or moved after construction.
    c.OnMessage = [this](TqvnWSConnection*, const std::string& t) { texts.push_back(t); };
    c.OnBinary = [this](TqvnWSConnection*, TMemoryStream& s) {
      // Rewound first, so the whole content is recorded wherever the connection left the position.
      s.SetPosition(0);
      binaries.push_back(s.ReadRemaining());
    };
    c.OnFragmented = [this](TqvnWSConnection*, TMemoryStream& s, TOpcode op, bool more) {
      s.SetPosition(0);
      fragments.push_back({s.ReadRemaining(), op, more});
    };
  }
  // Feeds the bytes and runs the read loop; gives the text of a raised protocol failure.
  std::string Read(const TBytes& b, bool mustBeMasked = true) {
    // Bytes of an unfinished frame stay with the connection, so a frame may be spread over several
    // calls. An empty result means that no protocol failure was raised, and other exception types
    // pass through and fail the test.
    c.Feed(b);
    try {
      c.ReadData(mustBeMasked);
    } catch (const TqvnWSException& e) {
      return e.Message();
    }
    return "";
  }
  // Taking the output also empties it, so each call gives the frames written since the last one.
  // Some tests call it just to drop earlier frames.
  std::vector<Frame> Out() { return Decode(c.TakeOutput()); }
};

}  // namespace

TEST(ConnectionRead, PayloadLengthBoundaries) {
  // The lengths lie on both sides of the two changes of header form, 125 to 126 and 65535 to
  // 65536, along with the empty payload.
  for (size_t n : {0, 1, 125, 126, 127, 65535, 65536, 70000}) {
    for (bool fromClient : {true, false}) {
      Conn s(fromClient);  // a server reads masked frames, a client unmasked ones
      TBytes payload(n);
      // Neighbouring bytes differ, so a payload read from the wrong offset or unmasked with a
      // shifted key would not match.
      for (size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(i * 31);
      EXPECT_EQ(s.Read(PeerFrame(0x82, payload, fromClient), fromClient), "") << n;
      // A length of 0 must also give one notification, with an empty payload.
      ASSERT_EQ(s.binaries.size(), 1u) << n;
      EXPECT_EQ(s.binaries[0], payload) << n;
    }
  }
}

TEST(ConnectionRead, FrameArrivingOneByteAtATime) {
  Conn s;
  TBytes payload(300, 'z');
  TBytes f = Concat({PeerFrame(0x01, Text("hel"), true), PeerFrame(0x89, Text("p"), true),
                     PeerFrame(0x80, Text("lo"), true), PeerFrame(0x82, payload, true)});
  // Each byte is a read of its own, so the reader is interrupted at every position: inside the
  // header, the 16-bit length of the 300-byte payload, the key and the data. The ping also arrives
  // this way, between the halves of "hello".
  for (uint8_t b : f) ASSERT_EQ(s.Read(TBytes{b}), "");
  EXPECT_EQ(s.texts, std::vector<std::string>{"hello"});
  ASSERT_EQ(s.binaries.size(), 1u);
  EXPECT_EQ(s.binaries[0], payload);
}

TEST(ConnectionRead, EmptyTextFromClientAndServer) {
  Conn s;
  // The mask bit is set with length 0, so the four key bytes still follow and must be consumed
  // although there is nothing to unmask.
  EXPECT_EQ(s.Read(TBytes{0x81, 0x80, 1, 2, 3, 4}), "");
  EXPECT_EQ(s.texts, std::vector<std::string>{""});
  Conn c(false);
  EXPECT_EQ(c.Read(TBytes{0x81, 0x00}, false), "");
  EXPECT_EQ(c.texts, std::vector<std::string>{""});
}

TEST(ConnectionRead, ClientAcceptsMaskedFrames) {
  Conn c(false);
  // Passing false lifts the demand for a mask but does not forbid one. The mask bit of the frame
  // decides whether a key is read.
  EXPECT_EQ(c.Read(PeerFrame(0x81, Text("masked anyway"), true), false), "");
  EXPECT_EQ(c.texts, std::vector<std::string>{"masked anyway"});
}

TEST(ConnectionRead, ProtocolViolations) {
  // One row is one input for a new server: the bytes, the text of the raised failure and the code
  // of the close frame sent in answer. UTF-8 checking is off and the default size limit applies
  // unless the row says otherwise.
  struct Case {
    const char* name;
    TBytes input;
    std::string text;
    int code;
    bool validateUTF8 = false;
    int64_t maxMessage = wsDefaultMaxMessageSize;
  };
  TBytes key{1, 2, 3, 4};
  // The first header byte is FIN 0x80, RSV1 0x40 to RSV3 0x10, and the opcode in the low half, so
  // 0x92 is a final binary frame with RSV3. Among the close codes, 1005 and 1006 are reserved for
  // local reporting and may not be sent, while 2999 and 5000 lie just outside the range 3000 to
  // 4999. The frames of 2^31 bytes and more consist of a header alone, so they must be refused on
  // the announced length, before any payload arrives.
  const Case cases[] = {
      {"continuation without a message", PeerFrame(0x80, Text("x"), true),
       "Unfragmented message after continuation frame with FIN", 1002},
      {"text inside an unfinished message", Concat({PeerFrame(0x01, Text("a"), true), PeerFrame(0x81, Text("b"), true)}),
       "OpCode error, received opText after Continuation not finished", 1002},
      {"binary after a ping inside an unfinished message",
       Concat({PeerFrame(0x01, Text("a"), true), PeerFrame(0x89, {}, true), PeerFrame(0x82, Text("b"), true)}),
       "OpCode error, received opBinary after Continuation not finished", 1002},
      {"opcode 3", PeerFrame(0x83, {}, true), "Invalid Control OptCode", 1002},
      {"opcode 11", PeerFrame(0x8B, {}, true), "Invalid Control OptCode", 1002},
      {"RSV1 without extension", PeerFrame(0xC1, Text("x"), true), "Invalid value of RSV while no Extension Negotiated",
       1002},
      {"RSV3 without extension", PeerFrame(0x92, Text("x"), true), "Invalid value of RSV while no Extension Negotiated",
       1002},
      {"fragmented ping", PeerFrame(0x09, {}, true), "Control Message must not be fragmented", 1002},
      {"unmasked frame to a server", PeerFrame(0x81, Text("x"), false), "Message is not masked", 1002},
      {"ping with 16-bit length", PeerFrame(0x89, TBytes(126, 0), true),
       "Control frames are only allowed to have payload up to and including 125 octets", 1002},
      {"close with one byte", PeerFrame(0x88, TBytes{3}, true), "Invalid Payload length for close code", 1002},
      {"close 999", PeerFrame(0x88, TBytes{0x03, 0xE7}, true), "Invalid close code", 1002},
      {"close 1005", PeerFrame(0x88, TBytes{0x03, 0xED}, true), "Invalid close code", 1002},
      {"close 1006", PeerFrame(0x88, TBytes{0x03, 0xEE}, true), "Invalid close code", 1002},
      {"close 2999", PeerFrame(0x88, TBytes{0x0B, 0xB7}, true), "Invalid close code", 1002},
      {"close 5000", PeerFrame(0x88, TBytes{0x13, 0x88}, true), "Invalid close code", 1002},
      {"close 0", PeerFrame(0x88, TBytes{0, 0}, true), "Invalid close code", 1002},
      {"close 0 with a reason", PeerFrame(0x88, TBytes{0, 0, 'b', 'y', 'e'}, true), "Invalid close code", 1002},
      {"close 1005 with a reason", PeerFrame(0x88, TBytes{0x03, 0xED, 'x'}, true), "Invalid close code", 1002},
      {"surrogate in text", PeerFrame(0x81, TBytes{0xED, 0xA0, 0x80}, true), "Invalid UTF8 message", 1007, true},
      {"overlong in text", PeerFrame(0x81, TBytes{0xC0, 0x80}, true), "Invalid UTF8 message", 1007, true},
      {"bad UTF-8 in the first fragment", Concat({PeerFrame(0x01, TBytes{'o', 0xFF}, true)}), "Invalid UTF8 message",
       1007, true},
      {"cut sequence at the end of a fragmented text",
       Concat({PeerFrame(0x01, Text("ab"), true), PeerFrame(0x80, TBytes{0xE2, 0x82}, true)}), "Invalid UTF8 message",
       1007, true},
      {"bad UTF-8 in a close reason", PeerFrame(0x88, TBytes{0x03, 0xE8, 0xC0, 0x80}, true), "Invalid UTF8 message",
       1007, true},
      {"frame of 2^31 bytes", PeerFrame(0x82, {}, true, 0x80000000ull), "Frame payload length exceeds the supported maximum",
       1009},
      {"frame of 2^63 bytes", PeerFrame(0x82, {}, true, 0x8000000000000000ull),
       "Frame payload length exceeds the supported maximum", 1009},
      {"frame of 2^64-1 bytes", PeerFrame(0x82, {}, true, 0xFFFFFFFFFFFFFFFEull),
       "Frame payload length exceeds the supported maximum", 1009},
      {"message over the limit", PeerFrame(0x82, TBytes(2000, 1), true), "Message exceeds the maximum message size", 1009,
       false, 1000},
      {"endless fragment train", [] {
         // 21 frames of 100 bytes, none of them with FIN. Each is far below the limit of 1000, so
         // the sum has to be checked as the frames arrive: the eleventh brings it to 1100. A check
         // at the end of the message would not be reached.
         TBytes t = PeerFrame(0x02, TBytes(100, 1), true);
         for (int i = 0; i < 20; ++i) {
           TBytes f = PeerFrame(0x00, TBytes(100, 1), true);
           t.insert(t.end(), f.begin(), f.end());
         }
         return t;
       }(), "Message exceeds the maximum message size", 1009, false, 1000},
  };
  for (const auto& c : cases) {
    // A new connection for each row, because the failure leaves it closed.
    Conn s;
    s.c.SetValidateUTF8(c.validateUTF8);
    s.c.SetMaxMessageSize(c.maxMessage);
    EXPECT_EQ(s.Read(c.input), c.text) << c.name;
    auto out = s.Out();
    ASSERT_FALSE(out.empty()) << c.name;
    // The last frame is looked at, not the only one: in the row with a ping, the pong is written
    // before the close frame.
    EXPECT_EQ(out.back().op, 0x8) << c.name;
    EXPECT_FALSE(out.back().masked) << c.name;
    EXPECT_EQ(CloseCodeOf(out.back()), c.code) << c.name;
    EXPECT_TRUE(s.c.Closed()) << c.name;
    EXPECT_TRUE(s.c.Disconnected()) << c.name;
    // Nothing of a refused message may reach the receivers, not even its valid first fragment.
    EXPECT_TRUE(s.texts.empty() && s.binaries.empty()) << c.name;
  }
}

TEST(ConnectionRead, FailureWithoutRaisingStillClosesAndStopsReading) {
  Conn s;
  s.c.SetRaiseDisconnectExceptions(false);
  // Both frames arrive in one feed. The second is valid by itself, so it would show up in texts if
  // the loop went on after the failure.
  EXPECT_EQ(s.Read(Concat({PeerFrame(0x83, {}, true), PeerFrame(0x81, Text("after"), true)})), "");
  EXPECT_TRUE(s.c.Closed());
  EXPECT_TRUE(s.texts.empty());
  auto out = s.Out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(CloseCodeOf(out[0]), 1002);
}

TEST(ConnectionRead, CleanDisconnectOffSendsNoCloseFrame) {
  Conn s;
  s.c.SetCleanDisconnect(false);
  // The setting drops just the close frame. The failure is still raised and the connection still
  // ends up closed.
  EXPECT_EQ(s.Read(PeerFrame(0x83, {}, true)), "Invalid Control OptCode");
  EXPECT_TRUE(s.Out().empty());
  EXPECT_TRUE(s.c.Closed());
}

TEST(ConnectionRead, AcceptedCloseFrames) {
  struct Case {
    const char* name;
    TBytes payload;
    int closeCode;
    std::string reason;
  };
  // 3000 and 4999 are the two ends of the range open to applications, the counterparts of the
  // refused 2999 and 5000. An empty payload is allowed and leaves the close code at 0, whereas a 0
  // actually sent by the peer is refused.
  const Case cases[] = {
      {"1000", {0x03, 0xE8}, 1000, ""},
      {"3000", {0x0B, 0xB8}, 3000, ""},
      {"4999", {0x13, 0x87}, 4999, ""},
      {"1011", {0x03, 0xF3}, 1011, ""},
      {"empty payload", {}, 0, ""},
      {"1001 with a reason", {0x03, 0xE9, 'g', 'o', 'i', 'n', 'g'}, 1001, "going"},
  };
  for (const auto& c : cases) {
    Conn s;
    EXPECT_EQ(s.Read(PeerFrame(0x88, c.payload, true)), "") << c.name;
    EXPECT_EQ(s.c.CloseCode(), c.closeCode) << c.name;
    EXPECT_EQ(s.c.CloseReason(), c.reason) << c.name;
    auto out = s.Out();
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].op, 0x8);
    EXPECT_EQ(CloseCodeOf(out[0]), 1000) << c.name;  // always answered with 1000
    EXPECT_TRUE(s.c.Closed()) << c.name;
  }
}

TEST(ConnectionRead, PingIsAnsweredAlsoBetweenFragments) {
  Conn s;
  EXPECT_EQ(s.Read(Concat({PeerFrame(0x01, Text("frag"), true), PeerFrame(0x89, Text("are you there"), true),
                           PeerFrame(0x80, Text("ment"), true)})),
            "");
  auto out = s.Out();
  // The fragments themselves cause no answer, so the pong is the one frame written.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].op, 0xA);
  EXPECT_TRUE(out[0].fin);
  EXPECT_EQ(out[0].payload, Text("are you there"));
  // The ping must not disturb the collected text: "frag" is still there when "ment" completes the
  // message.
  EXPECT_EQ(s.texts, std::vector<std::string>{"fragment"});
}

TEST(ConnectionRead, FragmentedMessageModes) {
  // Only the first frame names the type. The second (0x00) and third (0x80) are continuations, and
  // the third carries FIN.
  const TBytes input = Concat({PeerFrame(0x01, Text("one "), true), PeerFrame(0x00, Text("two "), true),
                               PeerFrame(0x80, Text("three"), true)});
  {
    Conn s;
    // The pieces are collected silently and reported once, when FIN arrives.
    s.c.SetFragmentedMessages(frgOnlyBuffer);
    EXPECT_EQ(s.Read(input), "");
    EXPECT_EQ(s.texts, std::vector<std::string>{"one two three"});
    EXPECT_TRUE(s.fragments.empty());
  }
  {
    Conn s;
    // Each piece is handed on by itself and the joined text is not reported.
    s.c.SetFragmentedMessages(frgOnlyFragmented);
    EXPECT_EQ(s.Read(input), "");
    ASSERT_EQ(s.fragments.size(), 3u);
    EXPECT_EQ(s.fragments[0].data, Text("one "));
    EXPECT_EQ(s.fragments[1].data, Text("two "));
    EXPECT_EQ(s.fragments[2].data, Text("three"));
    EXPECT_TRUE(s.fragments[0].more);
    EXPECT_TRUE(s.fragments[1].more);
    EXPECT_FALSE(s.fragments[2].more);
    // The type comes from the first frame, although the later frames carry opcode 0.
    for (auto& f : s.fragments) EXPECT_EQ(f.op, opText);
    EXPECT_TRUE(s.texts.empty());
    // The message is over: a continuation now is an error.
    EXPECT_EQ(s.Read(PeerFrame(0x80, Text("x"), true)), "Unfragmented message after continuation frame with FIN");
  }
  {
    Conn s;
    // Here each notification carries everything received so far, not just the new piece, and the
    // complete text also goes to OnMessage.
    s.c.SetFragmentedMessages(frgAll);
    EXPECT_EQ(s.Read(input), "");
    ASSERT_EQ(s.fragments.size(), 3u);
    EXPECT_EQ(s.fragments[0].data, Text("one "));
    EXPECT_EQ(s.fragments[1].data, Text("one two "));
    EXPECT_EQ(s.fragments[2].data, Text("one two three"));
    EXPECT_FALSE(s.fragments[2].more);
    EXPECT_EQ(s.texts, std::vector<std::string>{"one two three"});
  }
}

TEST(ConnectionRead, FragmentOnlyDeliveryStillChecksUTF8) {
  Conn s;
  s.c.SetValidateUTF8(true);
  s.c.SetFragmentedMessages(frgOnlyFragmented);
  // 0xE2, 0x82 opens a three-byte character whose last byte is missing. With FIN set nothing more
  // can come, so the incomplete end is an error. "ok " was valid when it arrived and has already
  // been handed on by then.
  EXPECT_EQ(s.Read(Concat({PeerFrame(0x01, Text("ok "), true), PeerFrame(0x80, TBytes{0xE2, 0x82}, true)})),
            "Invalid UTF8 message");
  ASSERT_EQ(s.fragments.size(), 1u);  // the broken last piece is not handed on
  EXPECT_EQ(s.fragments[0].data, Text("ok "));
}

TEST(ConnectionRead, Hixie76TextIsBounded) {
  Conn s;
  s.c.SetSpecification(spHixie76);
  s.c.SetTransport(trpHixie76);
  s.c.SetMaxMessageSize(100);
  // In this framing 0x00 opens a text and 0xFF ends it, with no length in front. The end mark is
  // missing here, so the limit must take effect while the reader is still waiting for it.
  EXPECT_EQ(s.Read(Concat({TBytes{0x00}, TBytes(500, 'a')})), "Message exceeds the maximum message size");
  EXPECT_TRUE(s.texts.empty());
  EXPECT_TRUE(s.c.Closed());
}

TEST(ConnectionRead, ValidUTF8IsDeliveredWhenChecking) {
  Conn s;
  s.c.SetValidateUTF8(true);
  // The split after three bytes leaves 0xE1 at the end of the first fragment and its other two
  // bytes in the second. Checking each fragment by itself would refuse this valid text, so the
  // check has to carry its state across frames.
  const TBytes kosme{0xCE, 0xBA, 0xE1, 0xBD, 0xB9, 0xCF, 0x83, 0xCE, 0xBC, 0xCE, 0xB5};
  // Split inside a character across two fragments, and a lone F4 at the end.
  EXPECT_EQ(s.Read(Concat({PeerFrame(0x01, TBytes(kosme.begin(), kosme.begin() + 3), true),
                           PeerFrame(0x80, TBytes(kosme.begin() + 3, kosme.end()), true),
                           PeerFrame(0x81, TBytes{'a', 0xF4}, true)})),
            "");
  ASSERT_EQ(s.texts.size(), 2u);
  EXPECT_EQ(s.texts[0], std::string(kosme.begin(), kosme.end()));
}

TEST(ConnectionRead, PongBookkeeping) {
  Conn s;
  // No ping queued: only the stamp moves.
  EXPECT_EQ(s.Read(PeerFrame(0x8A, Text("unsolicited"), true)), "");
  EXPECT_NE(s.c.LastPong(), TDateTime{});
  // The text of a pong that answers no ping is not recorded, and the connection stays open.
  EXPECT_EQ(s.c.Pong(), "");
  EXPECT_FALSE(s.c.Disconnected());
  // A ping sent, its pong received.
  s.c.Ping("p1");
  // The text of a ping is queued until its pong arrives, and the matching pong removes it again.
  EXPECT_EQ(s.c.QueuePingList().Count(), 1);
  EXPECT_EQ(s.Read(PeerFrame(0x8A, Text("p1"), true)), "");
  EXPECT_EQ(s.c.Pong(), "p1");
  EXPECT_EQ(s.c.QueuePingList().Count(), 0);
  // A pong that matches nothing.
  s.c.Ping("p2");
  // Drops the ping frames written so far, so that the next call holds just the reaction to the
  // wrong pong.
  s.Out();
  EXPECT_EQ(s.Read(PeerFrame(0x8A, Text("other"), true)), "Received Pong is different from Sent Ping");
  auto out = s.Out();
  ASSERT_EQ(out.size(), 1u);
  // This failure closes with 1000, unlike the protocol violations above, which use 1002.
  EXPECT_EQ(CloseCodeOf(out[0]), 1000);
}

TEST(ConnectionRead, Hixie76Framing) {
  Conn s;
  s.c.SetSpecification(spHixie76);
  s.c.SetTransport(trpHixie76);
  // The stray 0x42 between the end of one text and the start of the next is skipped and appears in
  // neither message.
  EXPECT_EQ(s.Read(Concat({TBytes{0x00}, Text("first"), TBytes{0xFF, 0x42, 0x00}, Text("second"), TBytes{0xFF}})), "");
  EXPECT_EQ(s.texts, (std::vector<std::string>{"first", "second"}));
  // 0xFF, 0x00 is the closing handshake of this framing, and it is answered with the same two
  // bytes.
  EXPECT_EQ(s.Read(TBytes{0xFF, 0x00}), "");
  EXPECT_EQ(s.c.TakeOutput(), (TBytes{0xFF, 0x00}));
  s.c.WriteData("hi");
  EXPECT_EQ(s.c.TakeOutput(), (TBytes{0x00, 'h', 'i', 0xFF}));
}

TEST(ConnectionRead, RawTcpDelimiting) {
  struct Case {
    const char* name;
    TtcpEOFScanBuffer scan;
    std::vector<std::string> chunks;
    std::vector<std::string> expected;
  };
  // With eofScanLatestBytes the marker counts at the end of the collected data: "ab" and "c\r\n"
  // join to one message, while "d\r\ne" keeps waiting because it ends in 'e'. With eofScanAllBytes
  // the data is cut at each marker: "cd" waits for the next chunk, which completes it, gives a
  // bare "\r\n" and leaves "ef" waiting.
  const Case cases[] = {
      {"no marker: every chunk", eofScanNone, {"ab", "cd"}, {"ab", "cd"}},
      {"marker at the end of a chunk", eofScanLatestBytes, {"ab", "c\r\n", "d\r\ne"}, {"abc\r\n"}},
      {"marker anywhere", eofScanAllBytes, {"ab\r\ncd", "\r\n\r\nef"}, {"ab\r\n", "cd\r\n", "\r\n"}},
  };
  for (const auto& c : cases) {
    Conn s;
    s.c.SetTransport(trpTCP);
    s.c.SetTCPEndOfFrameScanBuffer(c.scan);
    // Each call adds one byte to the marker, so the two calls together make the sequence CR LF and
    // their order matters.
    s.c.AddTCPEndOfFrame('\r');
    s.c.AddTCPEndOfFrame('\n');
    for (const auto& chunk : c.chunks) EXPECT_EQ(s.Read(Text(chunk)), "") << c.name;
    std::vector<std::string> got;
    // Raw TCP data has no type of its own and is reported through OnBinary.
    for (auto& b : s.binaries) got.emplace_back(b.begin(), b.end());
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(ConnectionWrite, LengthFormsAndMasking) {
  for (size_t n : {0, 125, 126, 65535, 65536}) {
    Conn server;
    std::string text(n, 'q');
    server.c.WriteData(text);
    TBytes raw = server.c.TakeOutput();
    ASSERT_GE(raw.size(), 2u);
    EXPECT_EQ(raw[0], 0x81);
    const size_t expectHeader = n <= 125 ? 2 : n <= 65535 ? 4 : 10;
    // There is no key in a server's frame, so the size is the header and the payload alone.
    EXPECT_EQ(raw.size(), expectHeader + n) << n;
    // The whole byte is compared, which also proves that the mask bit is clear.
    EXPECT_EQ(raw[1], n <= 125 ? n : n <= 65535 ? 126 : 127) << n;
    if (n == 126) {
      EXPECT_EQ(TBytes(raw.begin() + 1, raw.begin() + 4), (TBytes{0x7E, 0x00, 0x7E}));
    }
    if (n == 65536) {
      // 65536 is 0x10000, so after the marker 0x7F the eight length bytes are five zeros, 1, 0, 0.
      EXPECT_EQ(TBytes(raw.begin() + 1, raw.begin() + 10), (TBytes{0x7F, 0, 0, 0, 0, 0, 1, 0, 0}));
    }

    Conn client(false);
    client.c.WriteData(text);
    auto frames = client.Out();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].masked);
    // Decode has already removed the mask, so this shows that key and payload belong together.
    EXPECT_EQ(std::string(frames[0].payload.begin(), frames[0].payload.end()), text);
  }
}

TEST(ConnectionWrite, EveryFrameHasItsOwnKey) {
  Conn client(false);
  for (int i = 0; i < 50; ++i) client.c.WriteData("same text");
  TBytes raw = client.c.TakeOutput();
  std::set<std::string> keys;
  // A frame here is 2 header bytes, 4 key bytes and the 9 bytes of "same text", so frames start
  // every 15 bytes and the key lies at offsets 2 to 5.
  for (size_t i = 0; i < raw.size(); i += 2 + 4 + 9) keys.insert(std::string(raw.begin() + i + 2, raw.begin() + i + 6));
  // The bound leaves a few of the 50 random keys room to coincide, while a fixed or rarely changed
  // key would fail.
  EXPECT_GT(keys.size(), 45u);
}

TEST(ConnectionWrite, FragmentSizeCutsTheMessage) {
  Conn s;
  // Ten bytes cut by four give pieces of 4, 4 and 2. The opcode stands on the first alone and FIN
  // on the last.
  s.c.WriteData("0123456789", 4);
  auto out = s.Out();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].op, 0x1);
  EXPECT_FALSE(out[0].fin);
  EXPECT_EQ(out[0].payload, Text("0123"));
  EXPECT_EQ(out[1].op, 0x0);
  EXPECT_FALSE(out[1].fin);
  EXPECT_EQ(out[1].payload, Text("4567"));
  EXPECT_EQ(out[2].op, 0x0);
  EXPECT_TRUE(out[2].fin);
  EXPECT_EQ(out[2].payload, Text("89"));

  // The size test counts characters, the pieces are UTF-8 bytes: "ééé" (6 bytes) fits in 3.
  Conn u;
  u.c.WriteData("\xC3\xA9\xC3\xA9\xC3\xA9", 3);
  EXPECT_EQ(u.Out().size(), 1u);
  // Three characters exceed 2, so the text is cut, and now into pieces of two bytes. Each piece
  // happens to hold one whole "é".
  u.c.WriteData("\xC3\xA9\xC3\xA9\xC3\xA9", 2);
  auto pieces = u.Out();
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].payload, (TBytes{0xC3, 0xA9}));
}

TEST(ConnectionWrite, StreamingModes) {
  struct Case {
    const char* name;
    TwsStreaming mode;
    int size;
    std::vector<std::pair<uint8_t, bool>> frames;  // opcode, FIN
  };
  // The mode sets the opcode of the first frame and the FIN bit of the last. Cutting "abcdef" by 3
  // under stmContinueAndLast gives two continuation frames, and just the second has FIN.
  const Case texts[] = {
      {"none", stmNone, 0, {{0x1, true}}},
      {"first", stmFirst, 0, {{0x1, false}}},
      {"continue", stmContinue, 0, {{0x0, false}}},
      {"last", stmLast, 0, {{0x0, true}}},
      {"continue and last", stmContinueAndLast, 0, {{0x0, true}}},
      {"continue and last, cut", stmContinueAndLast, 3, {{0x0, false}, {0x0, true}}},
  };
  for (const auto& c : texts) {
    // Each mode starts on a new connection, so a continuation is written as such even though no
    // first piece was sent. Keeping the pieces in order is up to the caller.
    Conn s;
    s.c.WriteData("abcdef", c.size, c.mode);
    auto out = s.Out();
    ASSERT_EQ(out.size(), c.frames.size()) << c.name;
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].op, c.frames[i].first) << c.name;
      EXPECT_EQ(out[i].fin, c.frames[i].second) << c.name;
    }
  }
  // The same rules for the stream overload, where a message starts with the binary opcode 0x2.
  // Cutting by 4 leaves a last piece of two bytes.
  const Case streams[] = {
      {"none", stmNone, 0, {{0x2, true}}},
      {"none, cut", stmNone, 4, {{0x2, false}, {0x0, true}}},
      {"first", stmFirst, 0, {{0x2, false}}},
      {"continue", stmContinue, 0, {{0x0, false}}},
      {"last", stmLast, 0, {{0x0, true}}},
      {"continue and last, cut", stmContinueAndLast, 4, {{0x0, false}, {0x0, true}}},
  };
  for (const auto& c : streams) {
    Conn s;
    TStringStream data("abcdef");
    s.c.WriteData(data, c.size, c.mode);
    auto out = s.Out();
    ASSERT_EQ(out.size(), c.frames.size()) << c.name;
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].op, c.frames[i].first) << c.name;
      EXPECT_EQ(out[i].fin, c.frames[i].second) << c.name;
    }
  }
}

TEST(ConnectionWrite, ClientToServerRoundTrip) {
  Conn client(false), server(true);
  TBytes big(200000);
  // The high byte is mixed in so that neighbouring blocks of 256 bytes differ: index 0 gives 0,
  // but index 256 gives 1.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i ^ (i >> 8));
  TBytesStream bs(big);
  client.c.WriteData("short");
  client.c.WriteData(std::string(70000, 'L'), 1000);
  // 200000 bytes make three frames of 65536, which need the 64-bit length, and a last one of 3392
  // with the 16-bit length.
  client.c.WriteData(bs, 65536);
  client.c.Ping("beat");
  // All the frames arrive in a single feed, so one ReadData call has to work through the whole
  // sequence.
  EXPECT_EQ(server.Read(client.c.TakeOutput()), "");
  ASSERT_EQ(server.texts.size(), 2u);
  EXPECT_EQ(server.texts[0], "short");
  EXPECT_EQ(server.texts[1], std::string(70000, 'L'));
  ASSERT_EQ(server.binaries.size(), 1u);
  EXPECT_EQ(server.binaries[0], big);
  // The server's pong goes back and matches the client's ping.
  EXPECT_EQ(client.Read(server.c.TakeOutput(), false), "");
  EXPECT_EQ(client.c.Pong(), "beat");
}

TEST(ConnectionWrite, NothingBeforeTheHandshake) {
  Conn s;
  // Until the connection is enabled, both overloads drop the data without raising and write
  // nothing.
  s.c.SetEnabled(false);
  s.c.WriteData("early");
  TStringStream data("early");
  s.c.WriteData(data);
  EXPECT_TRUE(s.c.TakeOutput().empty());
}

TEST(ConnectionWrite, ServerSentEvents) {
  Conn s;
  s.c.SetTransport(trpSSE);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
      "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
      "Expires: Fri, 01 Jan 1990 00:00:00 GMT\r\nPragma: no-cache\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string text, line;
  };
  // A text that already starts with a field name and its colon is sent as it is, and other text
  // gets "data: " in front. "identity" shows that the colon counts, as it starts with the letters
  // of "id" but is no field.
  const Case cases[] = {{"hello", "data: hello"}, {"data: x", "data: x"}, {"retry: 5", "retry: 5"},
                        {"event: e", "event: e"},  {"id: 7", "id: 7"},    {"identity", "data: identity"}};
  for (const auto& c : cases) {
    s.c.WriteData(c.text);
    TBytes out = s.c.TakeOutput();
    // The header block is expected before each line, so every write is an answer complete in
    // itself.
    EXPECT_EQ(std::string(out.begin(), out.end()), head + c.line + "\r\n") << c.text;
  }
  // There is no ping frame in this transport, so the ping becomes an event with its text as data.
  s.c.Ping("tick");
  TBytes out = s.c.TakeOutput();
  EXPECT_EQ(std::string(out.begin(), out.end()), head + "event: Ping\ndata: tick\r\n");
}

TEST(ConnectionWrite, HttpAnswers) {
  Conn s;
  s.c.WriteHTTPStatus(404, "Not Found");
  TBytes out = s.c.TakeOutput();
  EXPECT_EQ(std::string(out.begin(), out.end()), "HTTP/1.1 404 Not Found\r\n\r\n");

  // Extra headers are expected after Location and before Server, in front of the blank line that
  // ends the header block.
  TStringList extra;
  extra.Add("X-One: 1");
  s.c.WriteHTTPRedirect("/elsewhere", &extra);
  out = s.c.TakeOutput();
  EXPECT_EQ(std::string(out.begin(), out.end()),
            "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\nLocation: /elsewhere\r\nX-One: 1\r\n"
            "Server: qvnWebSockets 2022.4.0\r\n\r\n");

  // Holds a complete header line, name included, and is copied as it is between Content-Type and
  // Server.
  s.c.AltSvc = "Alt-Svc: h2=\":443\"";
  s.c.WriteHTTPText("body", "text/plain");
  out = s.c.TakeOutput();
  EXPECT_EQ(std::string(out.begin(), out.end()),
            "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/plain\r\nAlt-Svc: h2=\":443\"\r\n"
            "Server: qvnWebSockets 2022.4.0\r\n\r\nbody");

  // A line break from outside cannot start a header of its own.
  s.c.WriteHTTPRedirect("/a\r\nSet-Cookie: x=1");
  out = s.c.TakeOutput();
  // The search includes the line break in front of the name, so the words may remain inside the
  // Location value but may not begin a line.
  EXPECT_EQ(std::string(out.begin(), out.end()).find("\r\nSet-Cookie"), std::string::npos);

  // A status line in HTTP/1.1 text has no place on an HTTP/2 connection, so nothing may be
  // written.
  s.c.SetTransport(trpHTTP2);
  s.c.WriteHTTPStatus(200, "OK");
  EXPECT_TRUE(s.c.TakeOutput().empty());
}
