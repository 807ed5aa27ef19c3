// Negotiation of the compression extensions: offers, answers, parameters and their errors.
#include <gtest/gtest.h>

#include "websocket/qvnWebSocket_Extensions.h"

namespace qvn {
namespace {

std::vector<std::string> HeaderLines(const TqvnWSExtensions& ext) {
  TStringList l;
  ext.WriteHeader(l);
  std::vector<std::string> v;
  // Keeps one entry for each header line, so tests can tell a single combined line from several,
  // and no line at all from an empty one.
  for (const auto& item : l) v.push_back(item.Text);
  return v;
}

struct OfferCase {
  const char* Name;
  std::function<void(TqvnWSExtension_PerMessage_Deflate&)> Setup;
  const char* Expected;
};

TEST(ExtensionOffer, PermessageDeflateOfferLines) {
  // A client offers client_max_window_bits even with default settings, without a value while the
  // window is 15. The other parameters appear only when they differ from their defaults.
  std::vector<OfferCase> cases = {
      {"defaults", [](auto&) {}, "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits"},
      {"client window 10 becomes the parameter's value", [](auto& p) { p.SetClientMaxWindowBits(10); },
       "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits=10"},
      {"client_no_context_takeover", [](auto& p) { p.SetClientNoContextTakeOver(true); },
       "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits;client_no_context_takeover"},
      {"server_max_window_bits and server_no_context_takeover",
       [](auto& p) {
         // 9 differs from the default of 15, so it is written out. The client window is untouched
         // and keeps its form without a value.
         p.SetServerMaxWindowBits(9);
         p.SetServerNoContextTakeOver(true);
       },
       "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits;server_max_window_bits=9;"
       "server_no_context_takeover"},
  };
  for (auto& c : cases) {
    TqvnWSExtensions ext;
    ext.SetMode(appClient);
    ext.PerMessage_Deflate().SetEnabled(true);
    // The changes are made on the set's own member, after enabling, so they show in the header
    // line without any further call.
    c.Setup(ext.PerMessage_Deflate());
    EXPECT_EQ(HeaderLines(ext), std::vector<std::string>{c.Expected}) << c.Name;
  }
}

TEST(ExtensionOffer, NothingEnabledOffersNothing) {
  TqvnWSExtensions ext;
  ext.SetMode(appClient);
  // No line is written, rather than a header with an empty value.
  EXPECT_TRUE(HeaderLines(ext).empty());
}

struct AnswerCase {
  const char* Name;
  bool PerMessage, DeflateFrame;  // enabled on the server
  const char* Offer;
  std::vector<std::string> Answer;  // lines the server writes back
  const char* Error;                // nullptr: negotiation succeeds
};

TEST(ExtensionAnswer, ServerSideTable) {
  // The answer repeats only parameters that were offered, in a fixed order: client window, client
  // takeover, server window, server takeover. A client window offered without a value is answered
  // with 15, and a quoted "12" comes back as plain 12. When several offers are acceptable, the
  // first in the client's order wins.
  std::vector<AnswerCase> cases = {
      {"default client offer", true, false, "permessage-deflate; client_max_window_bits",
       {"Sec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=15"}, nullptr},
      {"bare offer", true, false, "permessage-deflate", {"Sec-WebSocket-Extensions: permessage-deflate"}, nullptr},
      {"client_no_context_takeover", true, false, "permessage-deflate; client_no_context_takeover",
       {"Sec-WebSocket-Extensions: permessage-deflate;client_no_context_takeover"}, nullptr},
      {"server_no_context_takeover is repeated", true, false, "permessage-deflate; server_no_context_takeover",
       {"Sec-WebSocket-Extensions: permessage-deflate;server_no_context_takeover"}, nullptr},
      {"server_max_window_bits offer", true, false, "permessage-deflate; server_max_window_bits=10",
       {"Sec-WebSocket-Extensions: permessage-deflate;server_max_window_bits=10"}, nullptr},
      {"quoted value", true, false, "permessage-deflate; client_max_window_bits=\"12\"",
       {"Sec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=12"}, nullptr},
      {"all four", true, false,
       "permessage-deflate; client_max_window_bits=9; client_no_context_takeover; server_max_window_bits=11; "
       "server_no_context_takeover",
       {"Sec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=9;client_no_context_takeover;"
        "server_max_window_bits=11;server_no_context_takeover"},
       nullptr},
      {"client window 7", true, false, "permessage-deflate; client_max_window_bits=7", {},
       "Invalid Value for WindowBits 7"},
      {"server window 16", true, false, "permessage-deflate; server_max_window_bits=16", {},
       "Invalid Value for WindowBits 16"},
      {"window not a number", true, false, "permessage-deflate; server_max_window_bits=ten", {},
       "'ten' is not a valid integer value"},
      {"permessage-deflate first of both", true, true, "permessage-deflate, x-webkit-deflate-frame",
       {"Sec-WebSocket-Extensions: permessage-deflate"}, nullptr},
      {"deflate-frame first of both: only one is taken", true, true, "x-webkit-deflate-frame, permessage-deflate",
       {"Sec-WebSocket-Extensions: x-webkit-deflate-frame"}, nullptr},
      {"the first acceptable of two permessage-deflate offers", true, false,
       "permessage-deflate; server_max_window_bits=10, permessage-deflate",
       {"Sec-WebSocket-Extensions: permessage-deflate;server_max_window_bits=10"}, nullptr},
      {"unknown extension first", true, false, "foo; bar=1, permessage-deflate",
       {"Sec-WebSocket-Extensions: permessage-deflate"}, nullptr},
      {"disabled on the server", false, false, "permessage-deflate", {}, nullptr},
      {"only deflate-frame enabled", false, true, "permessage-deflate, x-webkit-deflate-frame; no_context_takeover",
       {"Sec-WebSocket-Extensions: x-webkit-deflate-frame"}, nullptr},
  };
  for (auto& c : cases) {
    // A new set for each row, since decoding an offer changes the settings and would affect the
    // next row.
    TqvnWSExtensions ext;
    ext.SetMode(appServer);
    ext.PerMessage_Deflate().SetEnabled(c.PerMessage);
    ext.DeflateFrame().SetEnabled(c.DeflateFrame);
    try {
      ext.DecodeExtensions(c.Offer);
      // Reached only when decoding did not throw, so a row that expects an error fails here.
      EXPECT_EQ(c.Error, nullptr) << c.Name;
    } catch (const Exception& e) {
      // The substitute text keeps a null pointer out of the comparison, and an unexpected
      // exception is then reported together with its message.
      EXPECT_EQ(e.Message(), c.Error ? c.Error : "(no error)") << c.Name;
      // After an error the row is finished: the header and the negotiated state are checked only
      // for offers that decoded.
      continue;
    }
    EXPECT_EQ(HeaderLines(ext), c.Answer) << c.Name;
    // Ties the flag to the header: it is set exactly when the server has a line to answer with.
    EXPECT_EQ(ext.ExtensionNegotiated(), !c.Answer.empty()) << c.Name;
  }
}

TEST(ExtensionAnswer, ServerSettingsFollowTheOffer) {
  TqvnWSExtensions ext;
  ext.SetMode(appServer);
  ext.PerMessage_Deflate().SetEnabled(true);
  // Three of the four parameters are offered, with different window sizes, so swapped client and
  // server values would show. The one left out must stay false.
  ext.DecodeExtensions("permessage-deflate; client_max_window_bits=9; server_max_window_bits=11; "
                       "client_no_context_takeover");
  auto& p = ext.PerMessage_Deflate();
  EXPECT_EQ(p.ClientMaxWindowBits(), 9);
  EXPECT_EQ(p.ServerMaxWindowBits(), 11);
  EXPECT_TRUE(p.ClientNoContextTakeOver());
  EXPECT_FALSE(p.ServerNoContextTakeOver());
  // The list holds the bare name of the agreed extension, without its parameters.
  EXPECT_EQ(ext.List().CommaText(), "permessage-deflate");
}

TEST(ExtensionAnswer, ClientAppliesTheServersAnswerToItsOwnCopy) {
  TqvnWSExtensions component;
  component.SetMode(appClient);
  component.PerMessage_Deflate().SetEnabled(true);
  TqvnWSExtensions connection;
  // The connection works on a copy because the server's answer overwrites its settings. If they
  // were shared, one server's window of 12 would carry over to the component's other connections.
  connection.Assign(component);
  connection.DecodeExtensions("permessage-deflate; server_max_window_bits=12; client_no_context_takeover");
  EXPECT_TRUE(connection.Compression());
  EXPECT_EQ(connection.PerMessage_Deflate().ServerMaxWindowBits(), 12);
  EXPECT_TRUE(connection.PerMessage_Deflate().ClientNoContextTakeOver());
  // Still the default, although the connection now has 12.
  EXPECT_EQ(component.PerMessage_Deflate().ServerMaxWindowBits(), 15);
  EXPECT_FALSE(component.Compression());
}

TEST(ExtensionSettings, WindowBitsOutsideTheRangeAreRefusedAndKeepTheOldValue) {
  // Both objects live outside the table, and the lambdas refer to them. Get therefore reads the
  // same object that Set has just tried to change.
  TqvnWSExtension_PerMessage_Deflate p;
  TqvnWSExtension_DeflateFrame d;
  struct Case {
    const char* Name;
    std::function<void()> Set;
    std::function<int()> Get;
  } cases[] = {
      {"client 7", [&] { p.SetClientMaxWindowBits(7); }, [&] { return p.ClientMaxWindowBits(); }},
      {"server 16", [&] { p.SetServerMaxWindowBits(16); }, [&] { return p.ServerMaxWindowBits(); }},
      {"deflate-frame 0", [&] { d.SetWindowBits(0); }, [&] { return d.WindowBits(); }},
  };
  for (auto& c : cases) {
    try {
      c.Set();
      // Reached only if the setter accepted the value. The failure is recorded without ending the
      // test, so the remaining cases still run.
      ADD_FAILURE() << c.Name;
    } catch (const TqvnWSException& e) {
      // Searching backwards from position 0 can match only at the start, so this tests the
      // beginning of the message and leaves out the number, which differs by case.
      EXPECT_EQ(e.Message().rfind("Invalid Value for WindowBits ", 0), 0u) << c.Name;
    }
    // 15 is the starting value in all three cases, so the setters must check the range before they
    // store anything.
    EXPECT_EQ(c.Get(), 15) << c.Name;
  }
  // 8 is the lowest value accepted, right next to the refused 7.
  p.SetClientMaxWindowBits(8);
  EXPECT_EQ(p.ClientMaxWindowBits(), 8);
}

TEST(ExtensionSettings, AssignCopiesSettingsButNotNegotiationState) {
  TqvnWSExtensions a;
  a.SetMode(appServer);
  a.PerMessage_Deflate().SetEnabled(true);
  a.PerMessage_Deflate().SetClientMaxWindowBits(10);
  a.PerMessage_Deflate().SetServerNoContextTakeOver(true);
  a.PerMessage_Deflate().SetMemLevel(4);
  a.DeflateFrame().SetEnabled(true);
  a.DeflateFrame().SetWindowBits(12);
  // The source negotiates before it is copied, so there is state that could leak into the copy.
  // The bare offer names no window, and the 10 set above survives it.
  a.DecodeExtensions("permessage-deflate");
  TqvnWSExtensions b;
  b.Assign(a);
  EXPECT_EQ(b.Mode(), appServer);
  // The mode also has to reach the extension inside the set, because its name and its offer depend
  // on it.
  EXPECT_EQ(b.PerMessage_Deflate().Mode(), appServer);
  EXPECT_TRUE(b.PerMessage_Deflate().Enabled());
  EXPECT_EQ(b.PerMessage_Deflate().ClientMaxWindowBits(), 10);
  EXPECT_TRUE(b.PerMessage_Deflate().ServerNoContextTakeOver());
  EXPECT_EQ(b.PerMessage_Deflate().MemLevel(), 4);
  EXPECT_TRUE(b.DeflateFrame().Enabled());
  EXPECT_EQ(b.DeflateFrame().WindowBits(), 12);
  // The copied settings do not make the copy active: it has to decode an offer of its own before
  // it compresses.
  EXPECT_FALSE(b.Compression());
  EXPECT_FALSE(b.ExtensionNegotiated());
}

TEST(ExtensionSettings, AssignFromAnotherClassFails) {
  TqvnWSExtensions a;
  TqvnWSExtension_DeflateFrame d;
  try {
    // The message names the source class first, then the target. Nothing is converted between the
    // two types, although both hold compression settings.
    a.Assign(d);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Cannot assign a TqvnWSExtension_DeflateFrame to a TqvnWSExtensions.");
  }
}

TEST(ExtensionMarks, Rsv1OnlyWhileActive) {
  TqvnWSExtensions ext;
  ext.SetMode(appServer);
  ext.PerMessage_Deflate().SetEnabled(true);
  uint8_t b = 0x81;
  ext.EncodeHeader(b);
  // Enabling the extension is not enough to mark a frame; the bit may be set only after the peer
  // has agreed.
  EXPECT_EQ(b, 0x81);
  ext.DecodeExtensions("permessage-deflate");
  ext.EncodeHeader(b);
  // 0x81 with 0x40 added gives 0xC1; the final bit and the opcode stay as they were.
  EXPECT_EQ(b, 0xC1);
  ext.DecodeHeader(0xC1);
  EXPECT_TRUE(ext.PerMessage_Deflate().MessageCompressed());
  // A header without the bit must clear the mark from the message before, or plain data would be
  // inflated.
  ext.DecodeHeader(0x82);
  EXPECT_FALSE(ext.PerMessage_Deflate().MessageCompressed());
}

TEST(ExtensionNames, NamesAndList) {
  TqvnWSExtensions ext;
  EXPECT_EQ(ext.DeflateFrame().GetName(), "x-webkit-deflate-frame");
  EXPECT_EQ(ext.PerMessage_Deflate().GetName(), "permessage-deflate");
  ext.SetMode(appClient);
  // In client mode the name carries the parameter of the offer, so it should not be compared with
  // the bare name. Without a mode set, the bare name was returned above.
  EXPECT_EQ(ext.PerMessage_Deflate().GetName(), "permessage-deflate; client_max_window_bits");
  // Asking for names or setting the mode adds nothing to the list; it stays empty until an offer
  // is decoded.
  EXPECT_TRUE(ext.List().IsEmpty());
}

}  // namespace
}  // namespace qvn
