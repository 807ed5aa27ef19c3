// Header fields read as RFC 9110 section 5 says (names without case, optional blanks and tabs
// around the value), and request heads held to their limits while they arrive.
#include <gtest/gtest.h>

#include "platform/net/HttpHeaders.h"
#include "platform/net/HttpParser.h"
#include "websocket/qvnWebSocket_Helpers.h"

namespace qvn::net {
namespace {

// Takes std::string, unlike a list of literals, so that tests can pass lines put together at run
// time. The request line is added here and callers give header lines only.
TStringList Request(std::initializer_list<std::string> lines) {
  TStringList list;
  list.Add("GET / HTTP/1.1");
  for (const std::string& l : lines) list.Add(l);
  return list;
}

TEST(HeaderField, SpellingsOfOneFieldReadAlike) {
  struct Case {
    const char* Name;
    const char* Line;
    // False means the line is no header field at all. An empty value alone cannot show that, since
    // "Origin:" is a field whose value is empty.
    bool Field;
    const char* Value;
  } cases[] = {
      {"usual blank", "Origin: http://a.example", true, "http://a.example"},
      {"no blank", "Origin:http://a.example", true, "http://a.example"},
      {"tab", "Origin:\thttp://a.example", true, "http://a.example"},
      {"blanks and tabs both ends", "Origin: \t http://a.example \t ", true, "http://a.example"},
      {"lower-case name", "origin: http://a.example", true, "http://a.example"},
      {"empty value", "Origin:", true, ""},
      {"blank before the colon", "Origin : http://a.example", false, ""},
      {"tab before the colon", "Origin\t: http://a.example", false, ""},
      {"leading blank (folding)", " Origin: http://a.example", false, ""},
      {"no colon", "Origin http://a.example", false, ""},
      {"empty name", ": http://a.example", false, ""},
  };
  for (const auto& c : cases) {
    std::string_view name, value;
    EXPECT_EQ(SplitHeaderField(c.Line, name, value), c.Field) << c.Name;
    if (c.Field) {
      EXPECT_TRUE(SameText(name, "origin")) << c.Name;
      EXPECT_EQ(value, c.Value) << c.Name;
    }
    // Looked up in capitals to show that case does not matter. For a line that is no field the
    // lookup gives an empty string, the same as for an empty value.
    EXPECT_EQ(HeaderFieldValue(Request({c.Line}), "ORIGIN"), c.Value) << c.Name;
  }
}

TEST(HeaderField, TheServerPredicatesReadEverySpelling) {
  struct Case {
    const char* Name;
    // Only the separator, placed between name and value, so each row runs through all six
    // functions.
    std::string Line;
  } cases[] = {{"blank", ": "}, {"none", ":"}, {"tab", ":\t"}, {"blank and tab", ": \t"}};
  for (const auto& c : cases) {
    EXPECT_TRUE(IsWebSocketUpgradeRequest(Request({"Upgrade" + c.Line + "websocket"}))) << c.Name;
    EXPECT_TRUE(IsEventSourceRequest(Request({"accept" + c.Line + "text/event-stream"}))) << c.Name;
    EXPECT_TRUE(HasAuthorization(Request({"Authorization" + c.Line + "Basic dTpw"}))) << c.Name;
    // dTpw is the Base64 of "u:p".
    EXPECT_EQ(GetBasicAuthorization(Request({"authorization" + c.Line + "Basic dTpw"})), "u:p") << c.Name;
    EXPECT_EQ(GetBearerToken(Request({"Authorization" + c.Line + "bearer tok"})), "tok") << c.Name;
    EXPECT_EQ(GetContentLength(Request({"content-length" + c.Line + "42"})), 42) << c.Name;
  }
  EXPECT_FALSE(IsWebSocketUpgradeRequest(Request({"Upgrade : websocket"})));
  // The scheme has to match as a whole word, and a field name as a whole name: X-Content-Length is
  // a different header, and -1 stands for no length found.
  EXPECT_FALSE(HasBasicAuthorization(Request({"Authorization: Basicx dTpw"})));
  EXPECT_EQ(GetContentLength(Request({"X-Content-Length: 42"})), -1);
}

// The line end does not count towards a line: "X: " and 47 letters make 50 and pass, 48 make 51
// and fail. A line without its end is measured too, so input that never sends one is still
// stopped. The last row has no header line above 50, but its head adds up to 16 + 3 * 52 + 40 =
// 212 bytes, above 200.
TEST(RequestHeadLimits, RefusedWhileArriving) {
  THttpLimits limits;
  limits.MaxStartLine = 100;
  limits.MaxHeaderLine = 50;
  limits.MaxHeaderCount = 3;
  limits.MaxHeaderBytes = 200;
  struct Case {
    const char* Name;
    std::string Head;
    int Status;  // 0: within the limits
  } cases[] = {
      {"small head", "GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket", 0},
      {"line at the limit", "GET / HTTP/1.1\r\nX: " + std::string(47, 'a') + "\r\n", 0},
      {"line past the limit", "GET / HTTP/1.1\r\nX: " + std::string(48, 'a') + "\r\n", 431},
      {"unfinished line past the limit", "GET / HTTP/1.1\r\nX: " + std::string(60, 'a'), 431},
      {"request line past its limit", "GET /" + std::string(100, 'a') + " HTTP/1.1\r\n", 414},
      {"too many lines", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n", 431},
      {"head past its limit in short lines",
       "GET / HTTP/1.1\r\n" + std::string(10, 'x').append(": ").append(std::string(38, 'v')) + "\r\n" +
           std::string(50, 'y') + "\r\n" + std::string(50, 'z') + "\r\n" + std::string(40, 'w'),
       431},
  };
  for (const auto& c : cases) {
    // Stays 0 when nothing is thrown, which is how the table marks a head within the limits. An
    // overlong request line gives 414, the header limits give 431.
    int status = 0;
    try {
      CheckRequestHeadLimits(c.Head, limits);
    } catch (const EHTTPParseError& e) {
      status = e.Status;
    }
    EXPECT_EQ(status, c.Status) << c.Name;
  }
}

// Pins two of the defaults, so changing either in THttpLimits has to be a deliberate step made
// here as well.
TEST(RequestHeadLimits, DefaultsAreNearWhatBrowsersAndNginxUse) {
  THttpLimits limits;
  EXPECT_EQ(limits.MaxHeaderLine, 8192u);
  EXPECT_EQ(limits.MaxHeaderBytes, 32768u);
}

}  // namespace
}  // namespace qvn::net
