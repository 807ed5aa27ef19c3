// The server's reading of first requests: lines, classification order and the credentials each
// authentication mode carries.
#include <gtest/gtest.h>

#include "base/qvnBase_Helpers.h"
#include "server/qvnWebSocket_Server_Request.h"

namespace qvn {
namespace {

// Feeds literal request text to free functions that split it, classify it and pull credentials out
// of it, so no socket or server object takes part. SplitFirstRequest comes first for the
// classifier and for XHRTargetGuid, which take its list of lines; the other readers get a request
// line alone or a hand-built list. The strings u and p are reused from call to call, and their
// contents are compared only after a call expected to succeed.
const std::string kUpgrade = "Upgrade: websocket\r\nSec-WebSocket-Key: x\r\n";

TEST(ServerRequest, ClassificationFollowsTheRowOrder) {
  struct Case {
    const char* Name;
    std::string Text;
    bool SessionIssue;
    TqvnWSFirstRequest Kind;
  };
  // One request can meet several conditions, and the first matching rule wins: the session path
  // with upgrade headers is a WebSocket, without them a session issue, and with the flag off plain
  // HTTP. The policy request is built with length 23, its 22 visible characters plus the NUL,
  // because a bare literal would end before the NUL.
  const std::vector<Case> cases = {
      {"upgrade", "GET /chat HTTP/1.1\r\n" + kUpgrade + "\r\n", true, frqWebSocket},
      {"upgrade beats session", "GET /qvn/req/auth/session/a/b HTTP/1.1\r\n" + kUpgrade + "\r\n", true, frqWebSocket},
      {"upgrade needs GET", "POST /chat HTTP/1.1\r\n" + kUpgrade + "\r\n", true, frqHTTP},
      {"upgrade needs HTTP/1", "GET /chat HTTP/2\r\n" + kUpgrade + "\r\n", true, frqUnknown},
      {"session issue", "GET /qvn/req/auth/session/a/b HTTP/1.1\r\n\r\n", true, frqSessionIssue},
      {"session issue off", "GET /qvn/req/auth/session/a/b HTTP/1.1\r\n\r\n", false, frqHTTP},
      {"xhr", "POST /qvn/xhr/ABC HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", true, frqXHR},
      {"protocol post", "POST /qvn/protocol/chat/x HTTP/1.1\r\n\r\n", true, frqProtocolPost},
      {"flash with NUL", std::string("<policy-file-request/>\0", 23), true, frqFlashPolicy},
      {"event source", "GET /e HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n", true, frqServerSentEvents},
      {"plain http", "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", true, frqHTTP},
      {"raw bytes", "\x01\x02 hello", true, frqUnknown},
      {"empty", "", true, frqUnknown},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ClassifyFirstRequest(SplitFirstRequest(c.Text), c.SessionIssue), c.Kind) << c.Name;
}

TEST(ServerRequest, LinesStopAtTheEmptyLine) {
  TStringList l = SplitFirstRequest("GET / HTTP/1.1\r\nHost: x\r\n\r\nbody line\r\n");
  ASSERT_EQ(l.Count(), 2);
  EXPECT_EQ(l[1], "Host: x");
  // Even empty text gives one entry, so index 0 can be read without checking the count.
  EXPECT_EQ(SplitFirstRequest("").Count(), 1);
}

TEST(ServerRequest, CredentialsOfEachMode) {
  std::string u, p;
  EXPECT_TRUE(URLCredentials("GET /qvn/auth/url/alice/s3cret HTTP/1.1", u, p));
  EXPECT_EQ(u + "|" + p, "alice|s3cret");
  // The URL form needs both name and password, while the session form below accepts a name alone
  // and leaves the password empty.
  EXPECT_FALSE(URLCredentials("GET /qvn/auth/url/alice HTTP/1.1", u, p));
  EXPECT_TRUE(SessionIssueCredentials("GET /qvn/req/auth/session/bob HTTP/1.1", u, p));
  EXPECT_EQ(u + "|" + p, "bob|");
  EXPECT_FALSE(SessionIssueCredentials("GET /qvn/req/auth/session HTTP/1.1", u, p));
  EXPECT_EQ(SessionUseID("GET /qvn/auth/session/ABC HTTP/1.1"), "ABC");
  EXPECT_EQ(SessionUseID("GET /qvn/auth/ HTTP/1.1"), "");
  struct BasicCase {
    std::string Line;
    bool Ok;
  };
  // The decoded text must hold exactly one colon: "a:b" passes, "a:b:c" has two and "ab" has none.
  for (const BasicCase& c : std::vector<BasicCase>{{"Authorization: Basic " + qvnEncodeBase64("a:b"), true},
                                                   {"Authorization: Basic " + qvnEncodeBase64("a:b:c"), false},
                                                   {"Authorization: Basic " + qvnEncodeBase64("ab"), false},
                                                   {"Authorization: Basic !!!", false},
                                                   {"Authorization: Bearer x", false}}) {
    TStringList h;
    h.Add("GET / HTTP/1.1");
    h.Add(c.Line);
    EXPECT_EQ(BasicCredentials(h, u, p), c.Ok) << c.Line;
  }
  TStringList h;
  h.Add("GET / HTTP/1.1");
  // The header name is matched in any case, and only the first space after the type separates, so
  // "abc def" stays in one piece.
  h.Add("authorization: Token abc def");
  std::string type, data;
  AuthorizationParts(h, type, data);
  EXPECT_EQ(type + "|" + data, "Token|abc def");
  // The id ends at the question mark: "ABCD?x=1" gives "ABCD".
  TStringList x = SplitFirstRequest("POST /qvn/xhr/ABCD?x=1 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(XHRTargetGuid(x), "ABCD");
}

TEST(ServerRequest, SecretsCompareWhole) {
  EXPECT_TRUE(SameSecret("s3cret", "s3cret"));
  // A comparison that stopped at the shorter length would accept this five-character prefix.
  EXPECT_FALSE(SameSecret("s3cret", "s3cre"));
  EXPECT_FALSE(SameSecret("s3cret", "s3cret "));
  EXPECT_FALSE(SameSecret("", "x"));
  EXPECT_TRUE(SameSecret("", ""));
}

}  // namespace
}  // namespace qvn
