// The predicates that classify a socket's first request.
#include <gtest/gtest.h>

#include "websocket/qvnWebSocket_Helpers.h"

namespace qvn {
namespace {

// Keeps the order given, so the first argument becomes the first line of the request.
TStringList Lines(std::initializer_list<const char*> lines) {
  TStringList list;
  for (const char* l : lines) list.Add(l);
  return list;
}

// Serves as the positive case for upgrade, target and query, and as the counterexample for Flash,
// event source, XHR and authorization. A header added here can therefore flip rows that expect
// false.
const TStringList kUpgrade = Lines({"GET /chat/room.html?user=a&x=1 HTTP/1.1", "Host: h", "Upgrade: websocket",
                                    "Connection: Upgrade", "Sec-WebSocket-Key: k"});
const TStringList kPost = Lines({"POST /qvn/xhr/send?id=7 HTTP/1.1", "Content-Length: 42", "Authorization: Bearer tok.en"});
// The lower-case header name is deliberate: the ContentLength test reads 5 from it, which shows
// that the name is matched without regard to case.
const TStringList kProtocolPost = Lines({"POST /qvn/protocol/json HTTP/1.1", "content-length: 5"});
const TStringList kEventSource = Lines({"GET /events HTTP/1.1", "Accept: text/event-stream"});
// This path contains "/auth/session/" as well, so a loose match on that text would confuse it with
// kSessionAuth; one row below checks that it does not.
const TStringList kSession = Lines({"GET /qvn/req/auth/session/ HTTP/1.1"});
const TStringList kURLAuth = Lines({"GET /qvn/auth/url/?user=u&password=p HTTP/1.1", "Upgrade: websocket"});
const TStringList kSessionAuth = Lines({"GET /qvn/auth/session/?id=abc HTTP/1.1"});
const TStringList kFlash = Lines({"<policy-file-request/>"});
// The credentials decode to "usr:p" followed by the single byte 0xE9, which is not valid UTF-8 by
// itself.
const TStringList kBasic = Lines({"GET / HTTP/1.1", "Authorization: Basic dXNyOnDp"});
const TStringList kHttp10 = Lines({"GET /old HTTP/1.0", "Upgrade: websocket"});
const TStringList kRaw = Lines({"hello raw tcp"});
const TStringList kEmpty;

// The predicates share one signature, so a function pointer lets a single loop run them all.
// Request points at the constants above, which outlive the table.
struct BoolCase {
  const char* Name;
  bool (*Predicate)(const TStringList&);
  const TStringList* Request;
  bool Expected;
};

TEST(HandshakePredicates, Classification) {
  BoolCase cases[] = {
      {"upgrade request", IsWebSocketUpgradeRequest, &kUpgrade, true},
      {"upgrade needs a GET line", IsWebSocketUpgradeRequest, &kPost, false},
      {"upgrade on HTTP/1.0 is still HTTP/1.x", IsWebSocketUpgradeRequest, &kHttp10, true},
      {"raw bytes are no HTTP request", IsHTTP1Request, &kRaw, false},
      {"empty request", IsHTTP1Request, &kEmpty, false},
      {"flash policy", IsFlashPolicyRequest, &kFlash, true},
      {"flash policy is exact", IsFlashPolicyRequest, &kUpgrade, false},
      {"event source", IsEventSourceRequest, &kEventSource, true},
      {"no event source", IsEventSourceRequest, &kUpgrade, false},
      {"xhr post", IsXHRRequest, &kPost, true},
      {"xhr is a POST", IsXHRRequest, &kUpgrade, false},
      {"protocol post", IsProtocolPostRequest, &kProtocolPost, true},
      {"session request", IsSessionRequest, &kSession, true},
      {"url authentication", IsURLAuthRequest, &kURLAuth, true},
      {"session authentication", IsSessionAuthRequest, &kSessionAuth, true},
      {"session request is not session authentication", IsSessionAuthRequest, &kSession, false},
      {"authorization", HasAuthorization, &kPost, true},
      {"no authorization", HasAuthorization, &kUpgrade, false},
      {"basic authorization", HasBasicAuthorization, &kBasic, true},
      {"bearer is not basic", HasBasicAuthorization, &kPost, false},
  };
  for (auto& c : cases) EXPECT_EQ(c.Predicate(*c.Request), c.Expected) << c.Name;
}

// The same layout for functions that return text. Where nothing matches, the expected value is an
// empty string and not an exception.
struct TextCase {
  const char* Name;
  std::string (*Value)(const TStringList&);
  const TStringList* Request;
  const char* Expected;
};

TEST(HandshakePredicates, Values) {
  // The document is what follows the last slash of the target, with the query still attached:
  // "/chat/room.html?user=a&x=1" gives "room.html?user=a&x=1". GetRequestLine and GetRequestTarget
  // look for GET, while the Post functions look for POST. The credentials row expects 0xE9
  // converted to its UTF-8 form, C3 A9.
  TextCase cases[] = {
      {"request line", GetRequestLine, &kUpgrade, "GET /chat/room.html?user=a&x=1 HTTP/1.1"},
      {"no GET line", GetRequestLine, &kPost, ""},
      {"target", GetRequestTarget, &kUpgrade, "/chat/room.html?user=a&x=1"},
      {"query", GetRequestQuery, &kUpgrade, "user=a&x=1"},
      {"no query", GetRequestQuery, &kEventSource, ""},
      {"document", GetRequestDocument, &kUpgrade, "room.html?user=a&x=1"},
      {"document of a POST", GetRequestDocument, &kProtocolPost, "json"},
      {"first-line target", GetFirstLineTarget, &kUpgrade, "/chat/room.html?user=a&x=1"},
      {"first-line target needs HTTP/1", GetFirstLineTarget, &kRaw, ""},
      {"post line", PostRequestLine, &kPost, "POST /qvn/xhr/send?id=7 HTTP/1.1"},
      {"post target", PostRequestTarget, &kPost, "/qvn/xhr/send?id=7"},
      {"basic credentials in the single-byte code page", GetBasicAuthorization, &kBasic, "usr:p\xC3\xA9"},
      {"bearer token", GetBearerToken, &kPost, "tok.en"},
      {"no bearer token", GetBearerToken, &kBasic, ""},
  };
  for (auto& c : cases) EXPECT_EQ(c.Value(*c.Request), c.Expected) << c.Name;
}

TEST(HandshakePredicates, RequestForAndListContains) {
  EXPECT_TRUE(IsRequestFor(kUpgrade, "room.html"));
  // A part of the name in another case is enough, because "ROOM" is found inside "room.html".
  EXPECT_TRUE(IsRequestFor(kUpgrade, "ROOM"));
  EXPECT_FALSE(IsRequestFor(kUpgrade, "lobby"));
  // Both texts must stand in the same line, the third argument ahead of the second: "Upgrade:
  // websocket" fits, but no line of kUpgrade has them the other way round.
  EXPECT_TRUE(ListContains(kUpgrade, "websocket", "Upgrade"));
  EXPECT_FALSE(ListContains(kUpgrade, "Upgrade", "websocket"));  // part 2 comes first in the line
}

TEST(HandshakePredicates, ContentLength) {
  EXPECT_EQ(GetContentLength(kPost), 42);
  EXPECT_EQ(GetContentLength(kProtocolPost), 5);
  // -1 stands for a missing header and also for a value that is no number, which keeps both apart
  // from a real length of 0.
  EXPECT_EQ(GetContentLength(kUpgrade), -1);
  EXPECT_EQ(GetContentLength(Lines({"POST / HTTP/1.1", "Content-Length: lots"})), -1);
  // 8589934592 is 2^33, so the length has to be held in 64 bits; a 32-bit value would wrap to 0.
  EXPECT_EQ(GetContentLength(Lines({"POST / HTTP/1.1", "Content-Length: 8589934592"})), 8589934592LL);
}

TEST(HandshakePredicates, BadBase64CredentialsGiveNothing) {
  // An asterisk is outside the Base64 alphabet. The caller gets an empty string, the same as with
  // no credentials, and needs no try block.
  EXPECT_EQ(GetBasicAuthorization(Lines({"GET / HTTP/1.1", "Authorization: Basic ***"})), "");
}

}  // namespace
}  // namespace qvn
