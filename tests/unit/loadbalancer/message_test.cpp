// The load-balancer messages: exact wire forms, what survives a round trip, and the refusals of
// heads that do not fit and of malformed input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loadbalancer/qvnWebSocket_LoadBalancer_Message.h"
#include "platform/rtl/Streams.h"

using namespace qvn;

namespace {

// Writes messages, compares the bytes with literal expectations and feeds them to a second
// object's Read, so writer and reader are checked both apart and together. Relayed text is three
// digits, a JSON head of that many characters, then the text. Relayed binary is framed inside the
// caller's stream: ten digits, the GUID, then the payload. The connection, binding and data
// messages are plain JSON told apart by their method member. Bad input runs through tables of
// cases, each expecting an exact error and cleared fields.
const std::string kGuid = "0123456789ABCDEF0123456789ABCDEF";

// Pads the length to three digits, so the 10 bytes of {"guid":5} become 010{"guid":5}. It counts
// bytes, which equal the characters Read counts only while the JSON is ASCII.
std::string Head(const std::string& json) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%.3d", static_cast<int>(json.size()));
  return digits + json;
}

// Copies by address range rather than as a C string, so zero bytes in the payload survive, and the
// stream's position plays no part.
std::string StreamText(TMemoryStream& s) { return std::string(s.Memory(), s.Memory() + s.Size()); }

// ---------------------------------------------------------------------------------------------
// Relayed text

TEST(LoadBalancerMessage, WriteToOneGuidCarriesItAndFourEmptyMembers) {
  TqvnWSLoadBalancerMessage m;
  m.SetGuid(kGuid);
  m.SetText("hello");
  // The head is 64 characters with every member empty, and the 32 of the GUID make 96. All five
  // members are written even when empty, in this fixed order.
  const std::string head = R"({"guid":")" + kGuid + R"(","channel":"","protocol":"","include":"","exclude":""})";
  EXPECT_EQ(m.Write(), "096" + head + "hello");
  EXPECT_EQ(head.size(), 96u);
}

TEST(LoadBalancerMessage, EmptyTextIsDigitsAndHeadOnly) {
  TqvnWSLoadBalancerMessage m;
  m.SetChannel("news");
  m.SetProtocol("chat");
  m.SetInclude("A,B");
  m.SetExclude("C");
  EXPECT_EQ(m.Write(), Head(R"({"guid":"","channel":"news","protocol":"chat","include":"A,B","exclude":"C"})"));

  TqvnWSLoadBalancerMessage r;
  r.Read(m.Write());
  EXPECT_EQ(r.Guid(), "");
  EXPECT_EQ(r.Channel(), "news");
  EXPECT_EQ(r.Protocol(), "chat");
  EXPECT_EQ(r.Include(), "A,B");
  EXPECT_EQ(r.Exclude(), "C");
  EXPECT_EQ(r.Text(), "");
}

TEST(LoadBalancerMessage, TextLookingLikeAHeadIsCarriedUnchanged) {
  // The text itself starts with digits and an object and has a brace too many. Only a reader that
  // cuts at the declared length, without searching for a closing brace, returns it whole.
  const std::string text = R"(042{"guid":"X","channel":"c"}})" "\r\n\x01 tail";
  TqvnWSLoadBalancerMessage m;
  m.SetGuid("G");
  m.SetText(text);
  TqvnWSLoadBalancerMessage r;
  r.Read(m.Write());
  EXPECT_EQ(r.Guid(), "G");
  EXPECT_EQ(r.Text(), text);
}

TEST(LoadBalancerMessage, AwkwardValuesSurviveTheTrip) {
  // Each value aims at one escaping hazard: quotes, trailing backslashes, control characters,
  // multi-byte UTF-8, or text that would pass for JSON structure. The last one needs its explicit
  // length of 8, or the string would end at the zero byte.
  const std::vector<std::string> values = {
      R"(a"b)", R"(x\",y)", R"(\)", "ends with backslash\\", "line\r\nbreak\t", "caf\xC3\xA9 \xF0\x9F\x98\x80",
      R"(}{"guid":"evil"})", R"({"a":1})", "[1,2]", "/slash/", std::string("nul\0byte", 8)};
  // The same value goes into four members and the text at once, so a badly escaped one would spill
  // into its neighbours. The GUID stays unset to show that the value holding a guid member cannot
  // inject one.
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    TqvnWSLoadBalancerMessage m;
    m.SetChannel(v);
    m.SetProtocol(v);
    m.SetInclude(v);
    m.SetExclude(v);
    m.SetText(v);
    const std::string wire = m.Write();
    TqvnWSLoadBalancerMessage r;
    r.Read(wire);
    EXPECT_EQ(r.Guid(), "");
    EXPECT_EQ(r.Channel(), v);
    EXPECT_EQ(r.Protocol(), v);
    EXPECT_EQ(r.Include(), v);
    EXPECT_EQ(r.Exclude(), v);
    EXPECT_EQ(r.Text(), v);
  }
}

TEST(LoadBalancerMessage, HeadLengthCountsCharactersOfAForeignHead) {
  // Another writer may leave non-ASCII characters raw: 16 characters, 18 bytes.
  const std::string head = "{\"channel\":\"\xC3\xA9\xC3\xA9\"}";
  TqvnWSLoadBalancerMessage r;
  // Taking 16 as bytes would end the head two bytes early, before the closing quote and brace, and
  // push those into the text.
  r.Read("016" + head + "rest");
  EXPECT_EQ(r.Channel(), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(r.Text(), "rest");
}

TEST(LoadBalancerMessage, HeadOfExactly999FitsAndOneMoreIsRefused) {
  TqvnWSLoadBalancerMessage m;
  // WriteHead includes the three digits, which the limit does not count. Taking them off leaves
  // 64, so 935 letters fill the head to 999 and 936 make it 1000.
  const size_t base = m.WriteHead().size() - 3;  // the head with every member empty
  m.SetInclude(std::string(999 - base, 'A'));
  m.SetText("t");
  const std::string wire = m.Write();
  EXPECT_EQ(wire.substr(0, 3), "999");
  TqvnWSLoadBalancerMessage r;
  r.Read(wire);
  EXPECT_EQ(r.Include().size(), 999 - base);
  EXPECT_EQ(r.Text(), "t");

  m.SetInclude(std::string(1000 - base, 'A'));
  try {
    m.Write();
    FAIL() << "a head of 1000 characters was written";
  } catch (const TqvnWSLoadBalancerException& e) {
    EXPECT_STREQ(e.what(), "Load-balancer message head too long: 1000 characters (at most 999).");
  }
}

TEST(LoadBalancerMessage, NothingPastTheRelayLimitIsWritten) {
  // An empty message is all head: 3 digits plus 64 characters, 67 bytes. The relay limit covers
  // head and payload together, so the largest text is 67108864 - 67 = 67108797 bytes.
  const int64_t textHead = static_cast<int64_t>(TqvnWSLoadBalancerMessage().Write().size());
  const int64_t binaryHead = 10;
  // Payload is the size without the head. The 64 MiB - 16 case is below the limit by itself and
  // passes it only once the 67 bytes of head are added, which catches a check on the payload
  // alone.
  struct Case {
    const char* Name;
    bool Binary;
    int64_t Payload;
    bool Written;
  } cases[] = {
      {"text that fills the limit with its head", false, qvnLBMaxRelayedMessage - textHead, true},
      {"text one byte past it", false, qvnLBMaxRelayedMessage - textHead + 1, false},
      {"text of 64 MiB - 16", false, (64LL << 20) - 16, false},
      {"binary that fills the limit with its head", true, qvnLBMaxRelayedMessage - binaryHead, true},
      {"binary one byte past it", true, qvnLBMaxRelayedMessage - binaryHead + 1, false},
  };
  for (const auto& c : cases) {
    const std::string payload(static_cast<size_t>(c.Payload), 'p');
    std::string error;
    int64_t written = 0;
    try {
      if (c.Binary) {
        TStringStream s(payload);
        // The stream lives only in this block, so its size has to be checked here before the
        // exception goes on to the outer handler. A refusal must come before the header is put
        // into the stream.
        try {
          TqvnWSLoadBalancerBinary().Write(s);
        } catch (...) {
          EXPECT_EQ(s.Size(), c.Payload) << c.Name << ": the stream is left as it was";
          throw;
        }
        // Write changes the stream in place, so its size afterwards is the payload plus the ten
        // digits.
        written = s.Size();
      } else {
        TqvnWSLoadBalancerMessage m;
        m.SetText(payload);
        written = static_cast<int64_t>(m.Write().size());
      }
    } catch (const TqvnWSLoadBalancerException& e) {
      error = e.Message();
    }
    if (c.Written) {
      EXPECT_EQ(error, "") << c.Name;
      EXPECT_EQ(written, qvnLBMaxRelayedMessage) << c.Name;
    } else {
      // The error reports the full size it would have had: text one byte past the limit gives
      // 67108798 + 67 = 67108865.
      EXPECT_EQ(error, "Load-balancer message too large: " + std::to_string(c.Payload + (c.Binary ? binaryHead : textHead)) +
                           " bytes with its head (at most 67108864).")
          << c.Name;
    }
  }
}

TEST(LoadBalancerMessage, EscapesCountTowardsTheHeadLimit) {
  // 200 quotes become 1200 characters of escapes.
  TqvnWSLoadBalancerMessage m;
  // The refusal depends on six characters per quote: 64 + 1200 is past 999, while a two-character
  // escape would give 464 and fit.
  m.SetChannel(std::string(200, '"'));
  EXPECT_THROW(m.Write(), TqvnWSLoadBalancerException);
}

// One row of a refusal table. Error holds only the middle of the message; the loops add the common
// prefix and the final full stop.
struct MalformedCase {
  const char* Name;
  std::string Wire;
  const char* Error;
};

TEST(LoadBalancerMessage, MalformedTextIsRefusedAndLeavesTheMessageCleared) {
  // Lengths are checked before the JSON is parsed, so 050 before an 11-character head fails as too
  // short. The last row shows that characters are UTF-16 units: the emoji takes two, and a length
  // of 3 would end the head between them.
  const std::vector<MalformedCase> cases = {
      {"empty", "", "head length is not three digits"},
      {"two digits", "12", "head length is not three digits"},
      {"letters", "abc{}", "head length is not three digits"},
      {"sign", "-01{}", "head length is not three digits"},
      {"short head", "050{\"guid\":\"\"}", "head shorter than its length"},
      {"not an object", "005hello world", "head is not a JSON object"},
      {"array head", "002[]", "head is not a JSON object"},
      {"guid of another kind", Head(R"({"guid":5})"), "guid is not a string"},
      {"include as object", Head(R"({"include":{"a":"b"}})"), "include is not a string"},
      {"inside a pair", "003{\"\xF0\x9F\x98\x80\"}", "head shorter than its length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TqvnWSLoadBalancerMessage r;
    // Old values are planted so that the checks after the failure prove Read clears the message,
    // rather than finding fields that were empty all along.
    r.SetGuid("old");
    r.SetText("old");
    try {
      r.Read(c.Wire);
      ADD_FAILURE() << "accepted";
    } catch (const TqvnWSLoadBalancerException& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Malformed load-balancer message: ") + c.Error + ".");
    }
    EXPECT_EQ(r.Guid(), "");
    EXPECT_EQ(r.Text(), "");
  }
}

TEST(LoadBalancerMessage, AbsentMembersReadEmpty) {
  TqvnWSLoadBalancerMessage r;
  r.Read("002{}text");
  EXPECT_EQ(r.Guid(), "");
  EXPECT_EQ(r.Channel(), "");
  EXPECT_EQ(r.Text(), "text");
}

// ---------------------------------------------------------------------------------------------
// Relayed binary

TEST(LoadBalancerBinary, WriteForA32CharacterGuid) {
  TqvnWSLoadBalancerBinary b;
  b.SetGuid(kGuid);
  TMemoryStream s;
  // The explicit length of 11 keeps the leading zero byte, at which a plain literal would end.
  s.WriteString(std::string("\x00\x01\xFF payload", 11));
  s.SetPosition(5);  // the whole stream is relayed whatever its position
  b.Write(s);
  EXPECT_EQ(StreamText(s), "0000000032" + kGuid + std::string("\x00\x01\xFF payload", 11));
  EXPECT_EQ(s.Position(), 0);

  TqvnWSLoadBalancerBinary r;
  // The binary header has room for a GUID only, so Read must reset the channel instead of leaving
  // the earlier value in a reused object.
  r.SetChannel("stale");
  r.Read(s);
  EXPECT_EQ(r.Guid(), kGuid);
  EXPECT_EQ(r.Channel(), "");
  // Read strips the 42 bytes of header from the same stream and rewinds it, leaving the payload
  // ready to be consumed from the start.
  EXPECT_EQ(StreamText(s), std::string("\x00\x01\xFF payload", 11));
  EXPECT_EQ(s.Position(), 0);
}

TEST(LoadBalancerBinary, BroadcastCarriesNoFieldsAndArrivesWithoutTheHeader) {
  TqvnWSLoadBalancerBinary b;
  b.SetChannel("news");
  b.SetProtocol("chat");
  b.SetInclude("A");
  b.SetExclude("B");
  b.SetSize(7);
  b.SetStreaming(stmFirst);
  TMemoryStream s;
  // The payload begins with ten digits of its own. Read must remove exactly one header, or it
  // would take 99 as a GUID length.
  s.WriteString("0000000099 looks like a header");
  b.Write(s);
  EXPECT_EQ(StreamText(s), "0000000000" "0000000099 looks like a header");

  TqvnWSLoadBalancerBinary r;
  r.Read(s);
  EXPECT_EQ(r.Guid(), "");
  EXPECT_EQ(r.Channel(), "");
  EXPECT_EQ(r.Include(), "");
  // Size and streaming state were set to 7 and stmFirst on the writer but never go on the wire, so
  // the reader shows its defaults.
  EXPECT_EQ(r.Size(), 0);
  EXPECT_EQ(r.Streaming(), stmNone);
  EXPECT_EQ(StreamText(s), "0000000099 looks like a header");
}

TEST(LoadBalancerBinary, EmptyPayload) {
  TqvnWSLoadBalancerBinary b;
  b.SetGuid("G");
  TMemoryStream s;
  b.Write(s);
  EXPECT_EQ(StreamText(s), "0000000001G");
  TqvnWSLoadBalancerBinary r;
  r.Read(s);
  EXPECT_EQ(r.Guid(), "G");
  EXPECT_EQ(s.Size(), 0);
}

TEST(LoadBalancerBinary, MalformedIsRefusedAndTheStreamKept) {
  // The last row needs more than 32 bits; its length must be compared with the bytes left without
  // wrapping round to a small number.
  const std::vector<MalformedCase> cases = {
      {"empty", "", "GUID length is not ten digits"},
      {"nine digits", "000000001", "GUID length is not ten digits"},
      {"blank inside", "00000 0001G", "GUID length is not ten digits"},
      {"beyond the end", "0000000005abc", "GUID shorter than its length"},
      {"huge", "9999999999x", "GUID shorter than its length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TMemoryStream s;
    s.WriteString(c.Wire);
    TqvnWSLoadBalancerBinary r;
    r.SetGuid("old");
    try {
      r.Read(s);
      ADD_FAILURE() << "accepted";
    } catch (const TqvnWSLoadBalancerException& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Malformed load-balancer message: ") + c.Error + ".");
    }
    EXPECT_EQ(r.Guid(), "");
    // Unlike the fields, the stream is not cleared: the header may be removed only after it has
    // been checked in full.
    EXPECT_EQ(StreamText(s), c.Wire);
  }
}

// ---------------------------------------------------------------------------------------------
// JSON messages

TEST(LoadBalancerClientConnection, WireFormAndRoundTrip) {
  TqvnWSLoadBalancerClientConnection c;
  c.SetActive(true);
  c.SetGuid(kGuid);
  c.SetIP("127.0.0.1");
  c.SetChannel("news\r\nsport\r\n");
  c.SetProtocol("chat");
  // Inside the raw literal the \r\n are backslash escapes, as JSON needs them, while SetChannel
  // was given real line breaks.
  EXPECT_EQ(c.Write(), R"({"method":"qvn@lb@client@connection","active":true,"guid":")" + kGuid +
                           R"(","ip":"127.0.0.1","channel":"news\r\nsport\r\n","protocol":"chat"})");
  TqvnWSLoadBalancerClientConnection r;
  r.Read(c.Write());
  EXPECT_TRUE(r.Active());
  EXPECT_EQ(r.Guid(), kGuid);
  EXPECT_EQ(r.IP(), "127.0.0.1");
  EXPECT_EQ(r.Channel(), "news\r\nsport\r\n");
  EXPECT_EQ(r.Protocol(), "chat");

  c.SetActive(false);
  // The reader still holds true from the first message, so this shows that an explicit false
  // overwrites it.
  r.Read(c.Write());
  EXPECT_FALSE(r.Active());

  TqvnWSLoadBalancerClientConnection copy;
  copy.Assign(c);
  EXPECT_EQ(copy.Write(), c.Write());
}

TEST(LoadBalancerServerBinding, WireFormLookupWithoutMethodAndBadPorts) {
  TqvnWSLoadBalancerServerBinding b;
  b.SetHost("127.0.0.1");
  b.SetPort(8443);
  b.SetSSL(true);
  EXPECT_EQ(b.Write(), R"({"method":"qvn@lb@server@binding","host":"127.0.0.1","port":8443,"ssl":true})");

  TqvnWSLoadBalancerServerBinding r;
  // A lookup answer may come without a method, with blanks and in another member order; Read goes
  // by member names alone.
  r.Read(R"({ "ssl" : false, "port" : 80, "host" : "example.org" })");
  EXPECT_EQ(r.Host(), "example.org");
  EXPECT_EQ(r.Port(), 80);
  EXPECT_FALSE(r.SSL());

  // A port must be a JSON integer that fits 16 bits: 65536 and -1 sit just outside either end, and
  // neither text nor a fraction is converted.
  const std::vector<MalformedCase> cases = {
      {"port as text", R"({"host":"h","port":"80"})", "port is not a port number"},
      {"port too big", R"({"host":"h","port":65536})", "port is not a port number"},
      {"negative port", R"({"host":"h","port":-1})", "port is not a port number"},
      {"fractional port", R"({"host":"h","port":80.5})", "port is not a port number"},
      {"ssl as text", R"({"host":"h","port":1,"ssl":"true"})", "ssl is not a boolean"},
      {"html body", "<html>502</html>", "not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      r.Read(c.Wire);
      ADD_FAILURE() << "accepted";
    } catch (const TqvnWSLoadBalancerException& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Malformed load-balancer message: ") + c.Error + ".");
    }
    // The first row finds example.org and 80 left from the good read, and the host in the rows
    // parses well. Both must be gone, so a failed Read leaves neither old nor half-read values.
    EXPECT_EQ(r.Host(), "");
    EXPECT_EQ(r.Port(), 0);
  }

  TqvnWSLoadBalancerServerBinding copy;
  copy.Assign(b);
  EXPECT_EQ(copy.Write(), b.Write());
  // Assign takes only its own kind of message; another kind raises the conversion error instead of
  // copying the members they share.
  EXPECT_THROW(copy.Assign(TqvnWSLoadBalancerServerData()), EConvertError);
}

TEST(LoadBalancerServerData, WireFormAndRoundTrip) {
  TqvnWSLoadBalancerServerData d;
  d.SetGuid(kGuid);
  EXPECT_EQ(d.Write(), R"({"method":"qvn@lb@server@data","guid":")" + kGuid + R"("})");
  TqvnWSLoadBalancerServerData r;
  r.Read(d.Write());
  EXPECT_EQ(r.Guid(), kGuid);
  TqvnWSLoadBalancerServerData copy;
  copy.Assign(d);
  EXPECT_EQ(copy.Guid(), kGuid);
}

TEST(LoadBalancerMessageMethod, TellsTheKinds) {
  TqvnWSLoadBalancerServerData d;
  TqvnWSLoadBalancerServerBinding b;
  TqvnWSLoadBalancerClientConnection c;
  TqvnWSLoadBalancerMessage m;
  EXPECT_EQ(qvnLBMessageMethod(d.Write()), qvnLBMethodServerData);
  EXPECT_EQ(qvnLBMessageMethod(b.Write()), qvnLBMethodServerBinding);
  EXPECT_EQ(qvnLBMessageMethod(c.Write()), qvnLBMethodClientConnection);
  // Whatever has no readable method gives an empty string and no exception: relayed text starts
  // with digits, a method of 7 is no string, and a lone brace is broken JSON. Callers can
  // therefore probe any text with it.
  EXPECT_EQ(qvnLBMessageMethod(m.Write()), "");
  EXPECT_EQ(qvnLBMessageMethod(qvnLBServerReady), "");
  EXPECT_EQ(qvnLBMessageMethod(R"({"method":7})"), "");
  EXPECT_EQ(qvnLBMessageMethod("{"), "");
}

}  // namespace
