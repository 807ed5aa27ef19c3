// The opening handshake as text: keys, the client's request and check, the server's parse and
// answer, Hixie-76.
#include <gtest/gtest.h>

#include "websocket/qvnWebSocket_Extensions.h"
#include "websocket/qvnWebSocket_HandShake.h"

namespace qvn {
namespace {

// Adds the literals in the order given, so a head reads in a test as it stands on the wire, only
// without the line ends.
TStringList Lines(std::initializer_list<const char*> lines) {
  TStringList list;
  for (const char* l : lines) list.Add(l);
  return list;
}

// Copies out the text of each item so that a whole head fits into one EXPECT_EQ: a missing, extra
// or misplaced line fails it, and gtest prints both lists.
std::vector<std::string> AsVector(const TStringList& list) {
  std::vector<std::string> v;
  for (const auto& item : list) v.push_back(item.Text);
  return v;
}

// Turns an outcome into text, so that one table column can hold refusals and successes alike.
// Exception and what derives from it is caught; anything else passes through and reaches gtest as
// an unexpected exception.
template <typename F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.Message();
  }
  // Reached when f returns normally. The tables translate their own mark for "accepted", an empty
  // string or nullptr, into this same text, so a new wording has to be carried into each of them.
  return "(no error)";
}

// RFC 6455 appends a fixed GUID to the key text as sent, without decoding it, and takes the Base64
// of the SHA-1. kKey and GoodResponse reuse this pair, so a break here also shows in the client
// check tests.
TEST(HandshakeKeys, AcceptKeyReproducesTheRfc6455Example) {
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(HandshakeKeys, ClientKeyIsSixteenFreshBytesInBase64) {
  std::string a = ClientKey(), b = ClientKey();
  // Sixteen bytes make five groups of three, 20 characters, and one byte left over, which gives
  // two characters and "==". That is 24 in all, with the padding starting at index 22.
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(a.substr(22), "==");
  // With 128 random bits a chance match is out of the question, so equal keys would mean a
  // constant or a reseeded generator.
  EXPECT_NE(a, b);
}

// Each key's digits form a number that is divided by its count of blanks: 4146546015 / 5 =
// 829309203 for the first, 1299853100 / 5 = 259970620 for the second. The MD5 of both as
// big-endian 32-bit values plus the eight bytes of Key3, passed here in hex, is the 16-byte
// answer.
TEST(HandshakeKeys, Hixie76AnswerReproducesTheDraftExample) {
  // Key3 is the body "^n:ds[4U".
  TBytes answer = Hixie76Answer("4 @1  46546xW%0l 1 5", "12998 5 Y3 1  .P00", "5E6E3A64735B3455");
  EXPECT_EQ(std::string(answer.begin(), answer.end()), "8jKS'y:G*Co,Wxa-");
}

// The count of blanks is the divisor, so "12345" would divide by zero and has to be refused first.
// The second key is well formed, with one blank, which leaves the first as the cause.
TEST(HandshakeKeys, Hixie76KeyWithoutBlanksFails) {
  EXPECT_EQ(ErrorOf([] { Hixie76Answer("12345", "1 2", "0000000000000000"); }), "Error decoding sec-webSocket-key.");
}

// ---------------------------------------------------------------------------------------------

struct RequestCase {
  const char* Name;
  TqvnWSHandShakeRequest Request;
  // The complete head in order, not a selection; a header added to the writer has to be added to
  // every row.
  std::vector<std::string> Expected;
};

// The key is passed in as the plain text "KEY", which keeps the output the same on each run; the
// writer puts it into its line unchanged.
TEST(HandshakeClientRequest, LinesInOrder) {
  TqvnWSHandShakeRequest plain;
  plain.Target = "/chat?room=1";
  plain.Host = "example.com";
  plain.Port = 8080;
  // Copied before the changes below, so target and host carry over. The IPv6 request is copied
  // from plain as well, not from this one, and so has no protocols or authorization.
  TqvnWSHandShakeRequest full = plain;
  full.Port = 443;
  full.Origin = "http://origin.test";
  full.Protocols = "chat,superchat";
  full.BasicAuthentication = true;
  full.User = "usr";
  // In Windows-1252 the last letter is the single byte E9, so "usr:p" and that byte encode to
  // dXNyOnDp. Sent as UTF-8 it would be C3 A9 and the result dXNyOnDDqQ==.
  full.Password = "p\xC3\xA9";  // "pé": sent in Windows-1252
  full.TokenAuthentication = true;
  full.TokenName = "Bearer";
  full.Token = "tok";
  TqvnWSHandShakeRequest v6 = plain;
  v6.Host = "::1";
  // Port 80 is left out of Host like 443, so the brackets stand alone. The Origin line takes the
  // host as it was given, without them.
  v6.Port = 80;
  std::vector<RequestCase> cases = {
      {"port 8080 goes into Host, origin is the host", plain,
       {"GET /chat?room=1 HTTP/1.1", "Host: example.com:8080", "Upgrade: websocket", "Connection: Upgrade",
        "Sec-WebSocket-Key: KEY", "Origin: example.com", "Sec-WebSocket-Version: 13"}},
      {"port 443 is left out, protocols and both authorizations", full,
       {"GET /chat?room=1 HTTP/1.1", "Host: example.com", "Upgrade: websocket", "Connection: Upgrade",
        "Sec-WebSocket-Key: KEY", "Origin: http://origin.test", "Sec-WebSocket-Protocol: chat,superchat",
        "Authorization: Basic dXNyOnDp", "Authorization: Bearer tok", "Sec-WebSocket-Version: 13"}},
      {"IPv6 literal is bracketed", v6,
       {"GET /chat?room=1 HTTP/1.1", "Host: [::1]", "Upgrade: websocket", "Connection: Upgrade",
        "Sec-WebSocket-Key: KEY", "Origin: ::1", "Sec-WebSocket-Version: 13"}},
  };
  for (const auto& c : cases) {
    TStringList lines;
    WriteHandShakeRequest(lines, c.Request, "KEY");
    EXPECT_EQ(AsVector(lines), c.Expected) << c.Name;
  }
}

// The set has to be in client mode with the extensions enabled before the request is written, as
// the offers are taken from it at that moment. Each enabled extension gets a header line of its
// own.
TEST(HandshakeClientRequest, ExtensionOffersComeBeforeTheVersion) {
  TqvnWSExtensions ext;
  ext.SetMode(appClient);
  ext.PerMessage_Deflate().SetEnabled(true);
  ext.DeflateFrame().SetEnabled(true);
  TqvnWSHandShakeRequest r;
  r.Host = "h";
  // The request holds a plain pointer, so the set must still exist when the lines are written.
  r.Extensions = &ext;
  TStringList lines;
  WriteHandShakeRequest(lines, r, "K");
  auto v = AsVector(lines);
  // ASSERT rather than EXPECT, because the indexes below would read past the end of a shorter
  // list. Six fixed lines from GET to Origin come first, which puts the offers at 6 and 7.
  ASSERT_EQ(v.size(), 9u);
  EXPECT_EQ(v[6], "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits");
  EXPECT_EQ(v[7], "Sec-WebSocket-Extensions: x-webkit-deflate-frame");
  EXPECT_EQ(v[8], "Sec-WebSocket-Version: 13");
}

// Over HTTP/2 an extended CONNECT replaces the upgrade, so there is no Upgrade, Connection or key
// line and the function takes no key. Pseudo-headers must precede the ordinary fields, and the
// list holds "name = value" text rather than header lines.
TEST(HandshakeClientRequest, Rfc8441Form) {
  TqvnWSExtensions ext;
  ext.SetMode(appClient);
  ext.PerMessage_Deflate().SetEnabled(true);
  TqvnWSHandShakeRequest r;
  r.Target = "/ws";
  r.Host = "h.test";
  r.Port = 8443;
  r.Protocols = "chat";
  r.Extensions = &ext;
  TStringList lines;
  WriteHandShakeRequestRFC8441(lines, r);
  EXPECT_EQ(AsVector(lines),
            (std::vector<std::string>{":method = CONNECT", ":protocol = websocket", ":scheme = https", ":path = /ws",
                                      ":authority = h.test:8443", "origin = h.test", "sec-websocket-protocol = chat",
                                      "sec-websocket-extensions = permessage-deflate; client_max_window_bits",
                                      "sec-webSocket-version = 13"}));
}

// ---------------------------------------------------------------------------------------------

const char* const kKey = "dGhlIHNhbXBsZSBub25jZQ==";

// The accept value belongs to kKey, so a response from here passes the key check only against that
// key. Without an argument no subprotocol line is added, which differs from adding an empty one.
TStringList GoodResponse(const char* protocolLine = nullptr) {
  TStringList l = Lines({"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade",
                         "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="});
  if (protocolLine) l.Add(protocolLine);
  return l;
}

struct ResponseCase {
  const char* Name;
  TStringList Response;
  // What the client had asked for, as a comma-separated list; an empty string means it asked for
  // none, and then any named subprotocol is an error.
  const char* Requested;
  std::string ExpectedError;  // empty: accepted
  // Compared only in rows that expect acceptance.
  std::string ExpectedProtocol;
};

// The subprotocol has to match the request both ways: naming one that was not requested fails, and
// so does naming none after a request, which leaves the name in the message empty. The short
// responses show that absent Upgrade and Connection lines do not stop the parse, since the error
// is about the accept key.
TEST(HandshakeClientCheck, Table) {
  std::vector<ResponseCase> cases = {
      {"plain accept", GoodResponse(), "", "", ""},
      {"requested chat,superchat, got superchat", GoodResponse("Sec-WebSocket-Protocol: superchat"), "chat,superchat",
       "", "superchat"},
      {"requested with blanks after the commas", GoodResponse("Sec-WebSocket-Protocol: superchat"), "chat, superchat",
       "", "superchat"},
      {"named another subprotocol", GoodResponse("Sec-WebSocket-Protocol: other"), "chat,superchat",
       "Protocol not supported other.", ""},
      {"named none although requested", GoodResponse(), "chat,superchat", "Protocol not supported .", ""},
      {"named one that was not requested", GoodResponse("Sec-WebSocket-Protocol: chat"), "",
       "Protocol not supported chat.", ""},
      {"wrong accept", Lines({"HTTP/1.1 101 Switching Protocols", "Sec-WebSocket-Accept: AAAA"}), "",
       "Handshake Error: Invalid Accept Key", ""},
      {"missing accept", Lines({"HTTP/1.1 101 Switching Protocols"}), "", "Handshake Error: Invalid Accept Key", ""},
      {"302 without Location is no redirect target", Lines({"HTTP/1.1 302 Found"}), "",
       "Handshake Error: Invalid Accept Key", ""},
  };
  for (auto& c : cases) {
    // Declared outside the lambda so that the result outlives it.
    std::string protocol;
    // Parse and check run in one lambda, so a row sees the first error of either step.
    std::string error = ErrorOf([&] {
      TqvnWSHandShakeClient response(c.Response);
      // No extension set is passed, which suits these rows, as none of the responses names an
      // extension.
      protocol = CheckHandShakeResponse(response, kKey, c.Requested, nullptr);
    });
    EXPECT_EQ(error, c.ExpectedError.empty() ? "(no error)" : c.ExpectedError) << c.Name;
    if (c.ExpectedError.empty()) {
      EXPECT_EQ(protocol, c.ExpectedProtocol) << c.Name;
    }
  }
}

// These errors come from the constructor alone, before any key is compared. A wrong Upgrade and a
// wrong Connection give the same text, so the case name has to tell them apart.
TEST(HandshakeClientCheck, ParseFailures) {
  struct Case {
    const char* Name;
    TStringList Response;
    const char* Expected;
  } cases[] = {
      {"status 400", Lines({"HTTP/1.1 400 Bad Request"}),
       "Error Decoding Header: Switching Protocols [HTTP/1.1 400 Bad Request]"},
      {"Upgrade is not websocket", Lines({"HTTP/1.1 101 Switching Protocols", "Upgrade: h2c"}),
       "Error Decoding Header: Upgrade"},
      {"Connection lacks Upgrade", Lines({"HTTP/1.1 101 Switching Protocols", "Connection: close"}),
       "Error Decoding Header: Upgrade"},
  };
  for (auto& c : cases) EXPECT_EQ(ErrorOf([&] { TqvnWSHandShakeClient r(c.Response); }), c.Expected) << c.Name;
}

// Callers that catch by type can tell a bad status from a TqvnWSException. The narrower handler
// stands first, because a handler for a base class placed above it would take both.
TEST(HandshakeClientCheck, StatusErrorIsAPlainException) {
  try {
    TqvnWSHandShakeClient r(Lines({"HTTP/1.1 500 Oops"}));
    FAIL();
  } catch (const TqvnWSException&) {
    FAIL() << "expected a plain Exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Error Decoding Header: Switching Protocols [HTTP/1.1 500 Oops]");
  }
}

// "Upgrade: nonsense" would be refused in a 101 response, yet here the redirect is reported
// without an error. Of the two Location lines the first is kept.
TEST(HandshakeClientCheck, RedirectTakesOnlyTheFirstLocation) {
  TqvnWSHandShakeClient r(Lines({"HTTP/1.1 302 Found", "Upgrade: nonsense", "Location: ws://a.test/x",
                                 "Location: ws://b.test/"}));
  EXPECT_TRUE(r.Redirect);
  EXPECT_EQ(r.Location, "ws://a.test/x");
}

TEST(HandshakeClientCheck, ResponseExtensionsReachTheSet) {
  TqvnWSExtensions ext;
  ext.SetMode(appClient);
  ext.PerMessage_Deflate().SetEnabled(true);
  TStringList l = GoodResponse("Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover");
  // The parser is not given the set and can only collect the header text; the set changes in
  // CheckHandShakeResponse below, and must be in client mode with the extension enabled by then.
  TqvnWSHandShakeClient r(l);
  CheckHandShakeResponse(r, kKey, "", &ext);
  EXPECT_TRUE(ext.ExtensionNegotiated());
  EXPECT_TRUE(ext.PerMessage_Deflate().ServerNoContextTakeOver());
}

// ---------------------------------------------------------------------------------------------

TStringList BrowserRequest(std::initializer_list<const char*> extra = {}) {
  TStringList l = Lines({"GET /chat?x=1 HTTP/1.1", "Host: server.example.com", "Upgrade: websocket",
                         "Connection: keep-alive, Upgrade", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                         "Origin: http://example.com", "Sec-WebSocket-Version: 13"});
  for (const char* e : extra) l.Add(e);
  return l;
}

TEST(HandshakeServerParse, Fields) {
  TqvnWSHandShakeServer r(BrowserRequest({"Sec-WebSocket-Protocol: chat, superchat",
                                          "Sec-WebSocket-Extensions: permessage-deflate"}));
  EXPECT_EQ(r.Get, "/chat?x=1");
  EXPECT_EQ(r.Host, "server.example.com");
  EXPECT_EQ(r.Origin, "http://example.com");
  EXPECT_EQ(r.Key, "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(r.Version, "13");
  // The offer is kept as sent, blank included; splitting it is left to SelectProtocol. The flags
  // below record that a header was present, separately from its value.
  EXPECT_EQ(r.Protocols, "chat, superchat");
  EXPECT_EQ(r.Extensions, "permessage-deflate");
  EXPECT_TRUE(r.IsGET && r.IsHost && r.IsUpgrade && r.IsConnection && r.IsKey && r.IsOrigin && r.IsVersion &&
              r.IsProtocols && r.IsExtensions);
  EXPECT_FALSE(r.IsKey1 || r.IsKey2);
  EXPECT_EQ(r.Specification(), spRFC6455);
}

// All rows but the one for the missing key carry a key, so that its absence cannot be the reason
// for another refusal. A header that is absent may pass where the same header with a wrong value
// fails, as the Host and Upgrade rows show.
TEST(HandshakeServerParse, Failures) {
  struct Case {
    const char* Name;
    TStringList Request;
    const char* Expected;  // nullptr: accepted
  } cases[] = {
      {"HTTP/1.0 request line", Lines({"GET / HTTP/1.0", "Sec-WebSocket-Key: k"}), "Error Decoding Header: GET"},
      {"request line without HTTP", Lines({"GET /index", "Sec-WebSocket-Key: k"}), "Error Decoding Header: GET"},
      {"Upgrade not websocket", Lines({"GET / HTTP/1.1", "Upgrade: h2c", "Sec-WebSocket-Key: k"}),
       "Error Decoding Header: WebSocket"},
      {"Connection without Upgrade", Lines({"GET / HTTP/1.1", "Connection: close", "Sec-WebSocket-Key: k"}),
       "Error Decoding Header: Upgrade"},
      {"no key at all", Lines({"GET / HTTP/1.1", "Host: h", "Upgrade: websocket"}),
       "Error Decoding Header: WebSocket-Key"},
      {"version 8 is accepted like 13", Lines({"GET / HTTP/1.1", "Sec-WebSocket-Version: 8", "Sec-WebSocket-Key: k"}),
       nullptr},
      {"Host is not required", Lines({"GET / HTTP/1.1", "Sec-WebSocket-Key: k"}), nullptr},
      {"header names without regard to case", Lines({"get / HTTP/1.1", "UPGRADE: WebSocket", "sec-websocket-key: k"}),
       nullptr},
  };
  for (auto& c : cases)
    EXPECT_EQ(ErrorOf([&] { TqvnWSHandShakeServer r(c.Request); }), c.Expected ? c.Expected : "(no error)") << c.Name;
}

TEST(HandshakeServerParse, ValuesLoseTheirOptionalWhitespace) {
  TqvnWSHandShakeServer r(Lines({"GET / HTTP/1.1", "Host:  spaced \t", "Sec-WebSocket-Key: k"}));
  EXPECT_EQ(r.Host, "spaced");
}

// A spelling that was dropped silently would leave the origin empty, and CheckOrigin lets an empty
// origin through. That is why a blank before the colon and two differing origins fail in the
// parser, while the spellings it can read go on to the comparison with the allowed list.
TEST(HandshakeServerParse, EverySpellingOfOriginMeetsTheOriginCheck) {
  struct Case {
    const char* Name;
    // Hides the function of the same name only inside Case; the call in the loop below still
    // reaches the function.
    std::vector<std::string> Lines;
    const char* Expected;  // the error text; nullptr: accepted
  } cases[] = {
      {"usual form, refused", {"Origin: http://evil.example"}, "Origin http://evil.example not allowed"},
      {"no blank, refused", {"Origin:http://evil.example"}, "Origin http://evil.example not allowed"},
      {"tab, refused", {"Origin:\thttp://evil.example"}, "Origin http://evil.example not allowed"},
      {"lower case and tabs, refused", {"origin:\t http://evil.example\t"}, "Origin http://evil.example not allowed"},
      {"blank before the colon", {"Origin : http://evil.example"}, "Error Decoding Header: Origin"},
      {"two origins that differ", {"Origin: http://good.example", "Origin:http://evil.example"},
       "Error Decoding Header: Origin"},
      {"no blank, allowed", {"Origin:http://good.example"}, nullptr},
      {"tab, allowed", {"Origin:\thttp://good.example"}, nullptr},
      {"the same origin twice", {"Origin: http://good.example", "origin:http://good.example"}, nullptr},
  };
  for (const auto& c : cases) {
    TStringList lines = Lines({"GET / HTTP/1.1", "Host: h", "Upgrade:websocket", "Connection:\tUpgrade",
                               "Sec-WebSocket-Key:dGhlIHNhbXBsZSBub25jZQ=="});
    for (const std::string& l : c.Lines) lines.Add(l);
    // The parser raises "Error Decoding Header", the answer raises "not allowed", so the text
    // shows which of the two steps refused the request.
    std::string err = ErrorOf([&] {
      TqvnWSHandShakeServer r(lines);
      TqvnWSExtensions ext;
      ext.SetMode(appServer);
      TStringList response;
      AnswerHandShake(r, "", "http://good.example", ext, response);
    });
    EXPECT_EQ(err, c.Expected ? c.Expected : "(no error)") << c.Name;
  }
}

// Fields defined as lists may be split over several lines, and their values are joined with ", "
// in order of arrival. Origin is a single value and is not joined.
TEST(HandshakeServerParse, RepeatedListHeadersJoin) {
  TqvnWSHandShakeServer r(Lines({"GET / HTTP/1.1", "Sec-WebSocket-Key: k", "Sec-WebSocket-Protocol: a",
                                 "sec-websocket-protocol:\tb", "Sec-WebSocket-Extensions:x"}));
  EXPECT_EQ(r.Protocols, "a, b");
  EXPECT_EQ(r.Extensions, "x");
}

TEST(HandshakeClientParse, ResponseFieldsWithoutBlanksOrWithTabs) {
  TqvnWSHandShakeClient r(Lines({"HTTP/1.1 101 Switching Protocols", "upgrade:\tWebSocket", "Connection:Upgrade",
                                 "Sec-WebSocket-Accept:s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", "sec-websocket-protocol: \tchat"}));
  EXPECT_EQ(r.Accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(r.Protocols, "chat");
}

// The third key is not a header but the eight bytes after the head, so the parser gets a function
// to fetch them. It asks once Key1 and Key2 mark the request as Hixie-76, whichever came first,
// and keeps the bytes as upper-case hex, the form Hixie76Answer takes.
TEST(HandshakeServerParse, Hixie76ReadsTheEightBodyBytes) {
  size_t asked = 0;
  TqvnWSHandShakeServer r(Lines({"GET /demo HTTP/1.1", "Host: example.com", "Connection: Upgrade",
                                 "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00", "Upgrade: WebSocket",
                                 "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5", "Origin: http://example.com"}),
                          [&](size_t n) {
                            asked = n;
                            return TBytes{'^', 'n', ':', 'd', 's', '[', '4', 'U'};
                          });
  EXPECT_EQ(asked, 8u);
  EXPECT_EQ(r.Specification(), spHixie76);
  EXPECT_EQ(r.Key3, "5E6E3A64735B3455");
}

// The base class finds its names inside a line, so text before "GET" or "Sec-WebSocket-Key" does
// not matter. It does not read the numbered keys, hence a request with Key1 alone counts as having
// no key.
TEST(HandshakeServerParse, LooserBaseMatchesAnywhereAndIgnoresHixieKeys) {
  TqvnWSHandShakeServer_Base r(Lines({"X-Forwarded: GET /proxied HTTP/1.1", "x-Sec-WebSocket-Key: abc",
                                      "Sec-WebSocket-Key1: 1 2"}));
  EXPECT_EQ(r.Get, "/proxied");
  EXPECT_EQ(r.Key, "abc");
  EXPECT_FALSE(r.IsKey1);
  EXPECT_EQ(ErrorOf([] { TqvnWSHandShakeServer_Base r(Lines({"GET / HTTP/1.1", "Sec-WebSocket-Key1: 1 2"})); }),
            "Error Decoding Header: WebSocket-Key");
}

// ---------------------------------------------------------------------------------------------

TEST(HandshakeServerAnswer, SubprotocolSelection) {
  struct Case {
    const char* Name;
    const char* Offered;
    const char* Own;
    const char* Expected;  // starting with "!" = error text
  } cases[] = {
      {"client's order wins", "json, chat", "chat,json", "json"},
      {"nothing offered", "", "chat", ""},
      {"none in common", "a,b", "chat", "!Error Protocol: a\r\nb\r\n not supported."},
  };
  for (auto& c : cases) {
    // An empty expectation is fine here, as its first character is the terminator. If an expected
    // error fails to come, the result is "!(no error)", which matches no row.
    std::string got = c.Expected[0] == '!' ? "!" + ErrorOf([&] { SelectProtocol(c.Offered, c.Own); })
                                           : SelectProtocol(c.Offered, c.Own);
    EXPECT_EQ(got, c.Expected) << c.Name;
  }
}

// The check applies only when both sides are known: an empty list or an empty origin passes.
// Entries may have a blank after the comma and may hold a * in place of part of the host.
TEST(HandshakeServerAnswer, OriginCheck) {
  struct Case {
    const char* Name;
    const char* Origin;
    const char* Allowed;
    bool Ok;
  } cases[] = {
      {"no list", "http://evil.test", "", true},
      {"no origin", "", "http://good.test", true},
      {"star allows all", "http://any.test", "*", true},
      {"mask match, case-insensitive", "HTTP://app.Good.test", "http://other.test, http://*.good.test", true},
      {"no match", "http://evil.test", "http://good.test", false},
  };
  for (auto& c : cases) {
    std::string err = ErrorOf([&] { CheckOrigin(c.Origin, c.Allowed); });
    EXPECT_EQ(err, c.Ok ? std::string("(no error)") : "Origin " + std::string(c.Origin) + " not allowed") << c.Name;
  }
}

TEST(HandshakeServerAnswer, Rfc6455ResponseWithProtocolAndExtension) {
  TqvnWSExtensions ext;
  ext.SetMode(appServer);
  ext.PerMessage_Deflate().SetEnabled(true);
  TqvnWSHandShakeServer r(BrowserRequest({"Sec-WebSocket-Protocol: chat",
                                          "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits"}));
  // The stale line must be gone afterwards: the answer replaces what the list held and does not
  // append to it.
  TStringList response = Lines({"stale line"});
  TqvnWSHandShakeAnswer a = AnswerHandShake(r, "chat", "", ext, response);
  EXPECT_EQ(a.Specification, spRFC6455);
  EXPECT_EQ(a.Protocol, "chat");
  EXPECT_TRUE(a.Hixie76Answer.empty());
  EXPECT_EQ(AsVector(response),
            (std::vector<std::string>{"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade",
                                      "Sec-WebSocket-Protocol: chat",
                                      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=",
                                      "Server: qvnWebSockets 2022.4.0",
                                      "Sec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=15"}));
}

// The 16 answer bytes come back in the result and are not among the response lines, so the caller
// has to send them after the head. The location is put together from Host and the request target.
TEST(HandshakeServerAnswer, Hixie76Response) {
  TqvnWSExtensions ext;
  TqvnWSHandShakeServer r(Lines({"GET /demo HTTP/1.1", "Host: example.com", "Connection: Upgrade",
                                 "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00", "Upgrade: WebSocket",
                                 "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5", "Origin: http://example.com"}),
                          [](size_t) { return TBytes{'^', 'n', ':', 'd', 's', '[', '4', 'U'}; });
  TStringList response;
  TqvnWSHandShakeAnswer a = AnswerHandShake(r, "", "", ext, response);
  EXPECT_EQ(a.Specification, spHixie76);
  EXPECT_EQ(std::string(a.Hixie76Answer.begin(), a.Hixie76Answer.end()), "8jKS'y:G*Co,Wxa-");
  EXPECT_EQ(AsVector(response),
            (std::vector<std::string>{"HTTP/1.1 101 WebSocket Protocol Handshake", "Upgrade: WebSocket",
                                      "Connection: Upgrade", "Sec-WebSocket-Origin: http://example.com",
                                      "Sec-WebSocket-Location: ws://example.com/demo",
                                      "Sec-WebSocket-Protocol: *", "Server: qvnWebSockets 2022.4.0"}));
}

TEST(HandshakeServerAnswer, ClientAcceptsWhatTheServerWrites) {
  // Both halves together: the server's answer to the client's own request passes the client check.
  TqvnWSExtensions clientExt, serverExt;
  clientExt.SetMode(appClient);
  serverExt.SetMode(appServer);
  clientExt.PerMessage_Deflate().SetEnabled(true);
  // The value 10 travels in the client's offer, is taken over by the server's set and comes back
  // in the response, so both sets must end with 10.
  clientExt.PerMessage_Deflate().SetServerMaxWindowBits(10);
  serverExt.PerMessage_Deflate().SetEnabled(true);
  TqvnWSHandShakeRequest req;
  req.Host = "127.0.0.1";
  req.Port = 9001;
  req.Protocols = "b,a";
  req.Extensions = &clientExt;
  // One key serves both the request and the later check, which computes the expected accept value
  // from it again.
  std::string key = ClientKey();
  TStringList request, response;
  WriteHandShakeRequest(request, req, key);
  TqvnWSHandShakeServer parsed(request);
  AnswerHandShake(parsed, "a,b", "", serverExt, response);
  TqvnWSHandShakeClient check(response);
  // clientExt wrote the offer and now takes the answer. The subprotocol is b because the client
  // listed it first, although the server lists a first.
  EXPECT_EQ(CheckHandShakeResponse(check, key, req.Protocols, &clientExt), "b");
  EXPECT_TRUE(clientExt.Compression());
  EXPECT_EQ(serverExt.PerMessage_Deflate().ServerMaxWindowBits(), 10);
  EXPECT_EQ(clientExt.PerMessage_Deflate().ServerMaxWindowBits(), 10);
}

}  // namespace
}  // namespace qvn
