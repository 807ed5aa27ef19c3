// Message compression: the RFC 7692 bytes, round trips with and without context takeover,
// window limits checked against plain zlib peers, bounded inflating and corrupt input.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "websocket/qvnWebSocket_Extensions.h"

namespace qvn {
namespace {

TBytes B(std::string_view s) { return TBytes(s.begin(), s.end()); }
TBytes B(std::initializer_list<int> v) {
  // Taking int lets the expected bytes be written as plain hex constants, with one narrowing cast
  // here instead of one for each value.
  TBytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

// Text that compresses but also refers far back: lines with numbers, and every so often a copy of
// a block seen kilobytes earlier.
TBytes SampleText(size_t size, unsigned seed = 1) {
  // The engine is seeded explicitly, so a seed gives the same text on each run, and a shorter text
  // is the start of a longer one with the same seed. Tests use this to repeat earlier content.
  std::mt19937 rng(seed);
  std::string s;
  std::vector<std::string> seen;
  while (s.size() < size) {
    // Once more than eight blocks are stored, about one round in four repeats one of them. These
    // repeats produce the distant back references that a window limit has to rule out.
    if (seen.size() > 8 && rng() % 4 == 0) {
      s += seen[rng() % seen.size()];
    } else {
      std::string line = "line " + std::to_string(rng() % 100000) + " value=" + std::to_string(rng()) + "\n";
      s += line;
      if (rng() % 8 == 0) seen.push_back(line + std::to_string(rng()));
    }
  }
  // The last line usually overshoots, so the text is cut to the exact size asked for.
  s.resize(size);
  return B(s);
}

// A negotiated pair: a server set and a client set that agreed on an offer.
struct Pair {
  TqvnWSExtensions Server, Client;
  explicit Pair(const std::string& offer, bool deflateFrame = false) {
    Server.SetMode(appServer);
    Client.SetMode(appClient);
    for (auto* e : {&Server, &Client}) {
      e->PerMessage_Deflate().SetEnabled(!deflateFrame);
      e->DeflateFrame().SetEnabled(deflateFrame);
    }
    // The order follows a real handshake: the server decodes the offer first, then writes its
    // answer, and the client decodes that answer without the header name. If the server accepts
    // nothing, the client gets an empty value and stays without compression.
    Server.DecodeExtensions(offer);
    TStringList answer;
    Server.WriteHeader(answer);
    std::string value = answer.IsEmpty() ? "" : answer[0].substr(std::string("Sec-WebSocket-Extensions: ").size());
    Client.DecodeExtensions(value);
  }
  // Sends from one side to the other as the frame codec would; gives what arrives.
  static TBytes Send(TqvnWSExtensions& from, TqvnWSExtensions& to, const TBytes& plain, TBytes* wire = nullptr) {
    TBytes payload = plain;
    // 0x82 is a final binary frame. EncodeHeader adds 0x40, the RSV1 bit, for a compressed
    // message, and the check ties that bit to what WriteBytes reported.
    uint8_t byte0 = 0x82;
    bool compressed = from.WriteBytes(payload);
    from.EncodeHeader(byte0);
    EXPECT_EQ(compressed, (byte0 & 0x40) != 0);
    if (wire) *wire = payload;
    // Must come before ReadBytes, which relies on the mark noted here to decide whether the
    // payload needs inflating.
    to.DecodeHeader(byte0);
    to.ReadBytes(payload);
    return payload;
  }
};

TEST(DeflateMessages, Rfc7692HelloWithAndWithoutContextTakeover) {
  Pair takeover("permessage-deflate");
  TBytes wire;
  EXPECT_EQ(Pair::Send(takeover.Server, takeover.Client, B("Hello"), &wire), B("Hello"));
  // Seven bytes, without the 00 00 FF FF that ends a sync flush: the sender cuts it off and the
  // receiver puts it back.
  EXPECT_EQ(wire, B({0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00}));
  EXPECT_EQ(Pair::Send(takeover.Server, takeover.Client, B("Hello"), &wire), B("Hello"));
  // The first "Hello" is still in the window, so the second is sent as a reference to it and takes
  // five bytes instead of seven.
  EXPECT_EQ(wire, B({0xf2, 0x00, 0x11, 0x00, 0x00}));

  // server_no_context_takeover: every message is compressed as if it were the first.
  Pair fresh("permessage-deflate; server_no_context_takeover");
  // Several rounds on one pair show that the context is dropped after each message. Kept context
  // would give the five-byte form from the second round on.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Pair::Send(fresh.Server, fresh.Client, B("Hello"), &wire), B("Hello"));
    EXPECT_EQ(wire, B({0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00})) << i;
  }
}

struct RoundTripCase {
  const char* Name;
  const char* Offer;
  bool DeflateFrame;
};

TEST(DeflateMessages, RoundTripsBothWays) {
  RoundTripCase cases[] = {
      {"context takeover", "permessage-deflate; client_max_window_bits", false},
      {"client_no_context_takeover", "permessage-deflate; client_no_context_takeover", false},
      {"server_no_context_takeover", "permessage-deflate; server_no_context_takeover", false},
      {"small windows", "permessage-deflate; client_max_window_bits=9; server_max_window_bits=10", false},
      {"8-bit windows", "permessage-deflate; client_max_window_bits=8; server_max_window_bits=8", false},
      {"x-webkit-deflate-frame", "x-webkit-deflate-frame", true},
  };
  // Short and long messages alternate, so state left by one shows up in the next. Several exceed
  // the largest window of 32768 bytes, and TBytes(1, 0) is a single zero byte.
  std::vector<TBytes> messages = {B("Hello"), SampleText(100000, 2), B("Hello"), SampleText(70000, 3),
                                  TBytes(1, 0), SampleText(3000, 2), SampleText(1 << 20, 4)};
  std::mt19937 rng(9);
  TBytes noise(5000);
  // Random bytes hardly compress, so the output can be larger than the input; buffers sized for
  // shrinking data would fail here.
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  messages.push_back(noise);
  for (auto& c : cases) {
    Pair pair(c.Offer, c.DeflateFrame);
    // Without this check a failed negotiation would go unnoticed, because uncompressed messages
    // also arrive unchanged.
    ASSERT_TRUE(pair.Server.Compression() && pair.Client.Compression()) << c.Name;
    for (size_t i = 0; i < messages.size(); ++i) {
      // Both directions run on the same pair, and each side keeps one context for sending and one
      // for receiving. Mixing them up would break the later messages.
      EXPECT_EQ(Pair::Send(pair.Server, pair.Client, messages[i]), messages[i]) << c.Name << " down " << i;
      EXPECT_EQ(Pair::Send(pair.Client, pair.Server, messages[i]), messages[i]) << c.Name << " up " << i;
    }
  }
}

TEST(DeflateMessages, ContextTakeoverMakesTheRepeatSmaller) {
  Pair pair("permessage-deflate");
  TBytes text = SampleText(2000, 5), first, second;
  Pair::Send(pair.Client, pair.Server, text, &first);
  // The 2000 bytes fit in the window, so the repeat is nearly all back references and must take
  // less than a quarter of the first size.
  EXPECT_EQ(Pair::Send(pair.Client, pair.Server, text, &second), text);
  EXPECT_LT(second.size(), first.size() / 4);
}

TEST(DeflateMessages, EmptyPayloadIsNeitherCompressedNorInflated) {
  Pair pair("permessage-deflate");
  TBytes empty;
  EXPECT_FALSE(pair.Server.WriteBytes(empty));
  // 0xC1 marks the message as compressed, yet an empty payload is still left alone and reported as
  // not inflated.
  pair.Client.DecodeHeader(0xC1);
  EXPECT_FALSE(pair.Client.ReadBytes(empty));
  EXPECT_TRUE(empty.empty());
  TMemoryStream stream;
  EXPECT_FALSE(pair.Server.WriteStream(&stream));
  EXPECT_FALSE(pair.Server.WriteStream(nullptr));
}

TEST(DeflateMessages, UnmarkedMessagesPassUnchanged) {
  Pair pair("permessage-deflate");
  TBytes plain = B("not compressed");
  pair.Client.DecodeHeader(0x81);
  EXPECT_FALSE(pair.Client.ReadBytes(plain));
  EXPECT_EQ(plain, B("not compressed"));
}

TEST(DeflateMessages, StreamsAreReplacedInPlaceAndRewound) {
  Pair pair("permessage-deflate");
  TBytesStream s(B("Hello"));
  // Moved off the start on purpose: the whole stream has to be compressed, not the part after the
  // position. The size of 7 below is that of a complete "Hello".
  s.SetPosition(3);
  EXPECT_TRUE(pair.Server.WriteStream(&s));
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(s.Size(), 7);
  pair.Client.DecodeHeader(0xC1);
  EXPECT_TRUE(pair.Client.ReadStream(&s));
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(s.Bytes(), B("Hello"));
}

TEST(DeflateMessages, NoExtensionLeavesThePayloadAlone) {
  TqvnWSExtensions ext;
  TBytes p = B("Hello");
  EXPECT_FALSE(ext.WriteBytes(p));
  EXPECT_EQ(p, B("Hello"));
}

// ---------------------------------------------------------------------------------------------
// Plain zlib on the other end.

TBytes ZlibInflate(const TBytes& payload, z_stream& s) {
  TBytes in = payload;
  // Puts back the sync flush tail that the sender removed. Without it inflate may hold back the
  // end of the message.
  in.insert(in.end(), {0x00, 0x00, 0xFF, 0xFF});
  TBytes out(1 << 22);
  s.next_in = in.data();
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  // The caller owns the stream and passes it in again for the next message, so the window carries
  // over. Z_BUF_ERROR is accepted because it only says that no more progress was possible; the
  // caller's comparison decides whether the text is complete.
  int rc = inflate(&s, Z_SYNC_FLUSH);
  EXPECT_TRUE(rc == Z_OK || rc == Z_BUF_ERROR) << (s.msg ? s.msg : "") << " rc=" << rc;
  out.resize(out.size() - s.avail_out);
  return out;
}

TEST(DeflateZlibPeer, SendingWindowIsHonoured) {
  // A receiver with a window of 2^bits bytes fails on anything that refers further back.
  for (int bits : {8, 9, 10, 12, 15}) {
    Pair pair("permessage-deflate; server_max_window_bits=" + std::to_string(bits));
    z_stream peer{};
    // Negative bits select raw deflate without a zlib header. Here 8 means a window of 256 bytes,
    // a size for which zlib itself offers no raw compression, so the sender needs another way to
    // keep its references that short.
    ASSERT_EQ(inflateInit2(&peer, -bits), Z_OK);
    for (unsigned m = 0; m < 4; ++m) {
      // Each message is 20000 bytes, and the four together are 80000. That exceeds even the 32768
      // bytes of 15 bits, so references that are too long have room to occur at each size.
      TBytes text = SampleText(20000, 10 + m), payload = text;
      ASSERT_TRUE(pair.Server.WriteBytes(payload));
      EXPECT_EQ(ZlibInflate(payload, peer), text) << "bits " << bits << " message " << m;
    }
    inflateEnd(&peer);
  }
}

// What a sender that builds a fresh stream per message does: the history as dictionary, a sync
// flush, then a final empty block, both cut off again.
TBytes FreshStreamCompress(const TBytes& plain, const TBytes& history) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, 1, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // A dictionary has to be set after the init and before the first deflate call. It may be longer
  // than the window, since zlib uses only its end.
  if (!history.empty()) deflateSetDictionary(&s, history.data(), static_cast<uInt>(history.size()));
  TBytes out(deflateBound(&s, plain.size()) + 32);
  s.next_in = const_cast<Bytef*>(plain.data());
  s.avail_in = static_cast<uInt>(plain.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_SYNC_FLUSH);
  deflate(&s, Z_FINISH);
  out.resize(out.size() - s.avail_out);
  deflateEnd(&s);
  EXPECT_GE(out.size(), 7u);
  // Six bytes go: the four of 00 00 FF FF from the sync flush and the two of the final empty
  // block. The check above makes sure that something remains.
  out.resize(out.size() - 6);
  return out;
}

TEST(DeflateZlibPeer, FreshStreamSenderWithHistoryDictionary) {
  TqvnWSExtensions client;
  client.SetMode(appClient);
  client.PerMessage_Deflate().SetEnabled(true);
  client.DecodeExtensions("permessage-deflate");
  TBytes history;
  for (unsigned m = 0; m < 5; ++m) {
    TBytes text = SampleText(30000, 20 + m % 2);
    TBytes payload = FreshStreamCompress(text, history);
    // Added after compressing, so the dictionary holds only what the receiver has already seen.
    // The 65536 bytes kept are twice the largest deflate window.
    history.insert(history.end(), text.begin(), text.end());
    if (history.size() > 65536) history.erase(history.begin(), history.end() - 65536);
    client.DecodeHeader(0xC2);
    ASSERT_TRUE(client.ReadBytes(payload));
    EXPECT_EQ(payload, text) << m;
  }
}

TEST(DeflateZlibPeer, SenderThatEndsItsStreamKeepsItsContext) {
  // The peer ends message 1 with a final block, then compresses message 2 against message 1.
  TqvnWSExtensions client;
  client.SetMode(appClient);
  client.PerMessage_Deflate().SetEnabled(true);
  client.DecodeExtensions("permessage-deflate");
  TBytes first = SampleText(4000, 30);
  z_stream s{};
  ASSERT_EQ(deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  TBytes out(8192);
  s.next_in = first.data();
  s.avail_in = static_cast<uInt>(first.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH marks the last block as final and nothing is cut off, so the receiver's inflate meets
  // a real end of stream inside a message.
  ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - s.avail_out);
  deflateEnd(&s);
  client.DecodeHeader(0xC2);
  ASSERT_TRUE(client.ReadBytes(out));
  EXPECT_EQ(out, first);
  // The dictionary is message 1 itself, so this message can be read only if the receiver kept that
  // text after the stream ended.
  TBytes second = FreshStreamCompress(first, first);
  ASSERT_LT(second.size(), 100u);  // it really refers back
  client.DecodeHeader(0xC2);
  ASSERT_TRUE(client.ReadBytes(second));
  EXPECT_EQ(second, first);
}

TEST(DeflateHistory, BothDirectionsHoldTheLatestWindowOfPlainBytes) {
  TqvnWSDeflater deflater;
  TqvnWSInflater inflater;
  TBytes plain;
  for (unsigned m = 0; m < 6; ++m) {
    TBytes text = SampleText(9000, 40 + m), wire;
    deflater.Compress(text.data(), text.size(), wire, TqvnWSDeflateParams{}, false);
    TBytes back;
    inflater.Decompress(wire.data(), wire.size(), back, false);
    ASSERT_EQ(back, text) << m;
    plain.insert(plain.end(), text.begin(), text.end());
  }
  // Six messages of 9000 bytes make 54000, so the oldest 21232 must have dropped out of both
  // histories and the latest 32768 remain.
  TBytes window(plain.end() - 32768, plain.end());
  EXPECT_EQ(deflater.History(), window);
  EXPECT_EQ(inflater.History(), window);
}

// ---------------------------------------------------------------------------------------------

TEST(DeflateLimits, InflatedSizeIsBounded) {
  Pair pair("permessage-deflate");
  TBytes zeros(8 << 20, 0), payload = zeros;
  ASSERT_TRUE(pair.Client.WriteBytes(payload));
  // 8 MiB of zeros shrinks to under 64 KiB, so the limit has to apply to the inflated size; the
  // received size says little about it.
  ASSERT_LT(payload.size(), 64u * 1024);
  struct Case {
    const char* Name;
    int64_t Max;
    bool Ok;
  } cases[] = {{"unbounded", 0, true}, {"exactly the size", 8 << 20, true}, {"one byte less", (8 << 20) - 1, false},
               {"1 MiB", 1 << 20, false}};
  for (auto& c : cases) {
    // Each case needs a fresh receiver, because the payload was compressed as a first message.
    // Assign copies the settings but not the negotiation, hence the decoding that follows.
    TqvnWSExtensions server;
    server.Assign(pair.Server);
    server.DecodeExtensions("permessage-deflate");
    TBytes p = payload;
    server.DecodeHeader(0xC2);
    try {
      // A maximum of 0 means no limit, and a message of exactly the maximum still passes. With
      // 8388607 the same 8388608 bytes are refused.
      server.ReadBytes(p, c.Max);
      EXPECT_TRUE(c.Ok) << c.Name;
      EXPECT_EQ(p.size(), zeros.size()) << c.Name;
    } catch (const TqvnWSMessageTooBigException& e) {
      EXPECT_FALSE(c.Ok) << c.Name;
      EXPECT_EQ(e.Message(), "Inflated message exceeds " + std::to_string(c.Max) + " bytes") << c.Name;
    }
  }
}

TEST(DeflateLimits, CorruptDataRaisesZlibsMessage) {
  Pair pair("permessage-deflate");
  // Read from the lowest bit, 0xff starts a final block of type 3, which deflate reserves, so
  // inflate fails at the first block header.
  TBytes bad = B({0xff, 0xff, 0xff, 0xff, 0x00});
  pair.Server.DecodeHeader(0xC1);
  try {
    pair.Server.ReadBytes(bad);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_FALSE(e.Message().empty());
  }
  // The set is usable again for a peer that starts afresh.
  TqvnWSExtensions client;
  // A new client, because its first message refers to nothing earlier. The server can read it only
  // if the failed message left no broken stream behind.
  client.SetMode(appClient);
  client.PerMessage_Deflate().SetEnabled(true);
  client.DecodeExtensions("permessage-deflate");
  EXPECT_EQ(Pair::Send(client, pair.Server, B("Hello")), B("Hello"));
}

}  // namespace
}  // namespace qvn
