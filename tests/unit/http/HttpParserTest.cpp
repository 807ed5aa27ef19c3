// Request/status line parsing, header collection with limits, body framing and the chunked coding.
#include <gtest/gtest.h>

#include "platform/net/HttpParser.h"

namespace qvn::net {
namespace {

// Turns a parser call into a number the tables can compare: the Status of the error it throws, or
// 0 if it returns. Exceptions of other types pass through and fail the test.
int StatusOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const EHTTPParseError& e) {
    return e.Status;
  }
  return 0;
}

struct LineCase {
  // Becomes part of the test's name, so it must be unique within its table and hold only letters,
  // digits or underscores.
  const char* Name;
  std::string Line;
  int Status;  // 0 = accepted
};

class RequestLines : public ::testing::TestWithParam<LineCase> {};
TEST_P(RequestLines, Status) {
  THttpLimits limits;
  // The longest case has 5 + 100 + 9 = 114 characters and exceeds this limit; the other lines stay
  // below it.
  limits.MaxStartLine = 64;
  EXPECT_EQ(StatusOf([&] { ParseRequestLine(GetParam().Line, limits); }), GetParam().Status);
}
// Exactly one blank separates the three parts, so a double or trailing blank is refused. An
// unknown method is fine as long as its characters are allowed. A well-formed version with another
// major number gives 505, while a misspelt one gives 400.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestLines,
    ::testing::Values(LineCase{"Get", "GET /a?x=1 HTTP/1.1", 0}, LineCase{"Http10", "POST / HTTP/1.0", 0},
                      LineCase{"Asterisk", "OPTIONS * HTTP/1.1", 0},
                      LineCase{"ExtensionMethod", "PROPFIND /x HTTP/1.1", 0},
                      LineCase{"MissingVersion", "GET /", 400}, LineCase{"DoubleBlank", "GET  / HTTP/1.1", 400},
                      LineCase{"TrailingBlank", "GET / HTTP/1.1 ", 400},
                      LineCase{"BadMethodChar", "G(T / HTTP/1.1", 400},
                      LineCase{"ControlInTarget", std::string("GET /\x01 HTTP/1.1"), 400},
                      LineCase{"LowerVersion", "GET / http/1.1", 400}, LineCase{"Http2", "GET / HTTP/2.0", 505},
                      LineCase{"TooLong", "GET /" + std::string(100, 'a') + " HTTP/1.1", 414}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(RequestLines, Fields) {
  THttpRequestLine r = ParseRequestLine("DELETE /a/b?c HTTP/1.0");
  EXPECT_EQ(r.Method, "DELETE");
  EXPECT_EQ(r.Target, "/a/b?c");
  EXPECT_EQ(r.Version, "HTTP/1.0");
  EXPECT_EQ(r.Minor, 0);
}

class StatusLines : public ::testing::TestWithParam<LineCase> {};
TEST_P(StatusLines, Status) {
  EXPECT_EQ(StatusOf([&] { ParseStatusLine(GetParam().Line); }), GetParam().Status);
}
// The code must have exactly three digits. The reason may be missing, empty or contain repeated
// blanks, unlike a request line, where a double blank is an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusLines,
    ::testing::Values(LineCase{"Ok", "HTTP/1.1 200 OK", 0}, LineCase{"NoReason", "HTTP/1.1 204", 0},
                      LineCase{"EmptyReason", "HTTP/1.1 204 ", 0}, LineCase{"LongReason", "HTTP/1.0 404 Not  Found", 0},
                      LineCase{"TwoDigits", "HTTP/1.1 20 OK", 400}, LineCase{"FourDigits", "HTTP/1.1 2000 OK", 400},
                      LineCase{"NoCode", "HTTP/1.1", 400}, LineCase{"Garbage", "ICY 200 OK", 400}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(StatusLines, Fields) {
  THttpStatusLine s = ParseStatusLine("HTTP/1.1 404 Not Found");
  EXPECT_EQ(s.Code, 404);
  EXPECT_EQ(s.Text, "Not Found");
}

struct HeaderCase {
  const char* Name;
  std::vector<std::string> Lines;
  int Status;
};
class HeaderBlocks : public ::testing::TestWithParam<HeaderCase> {};
TEST_P(HeaderBlocks, Status) {
  THttpLimits limits;
  // The limits are chosen so that each case breaks only one. In BlockTooLarge each line has 38
  // characters, under 40, and there are three lines, which is allowed, but together they make 114,
  // over 100.
  limits.MaxHeaderCount = 3;
  limits.MaxHeaderLine = 40;
  limits.MaxHeaderBytes = 100;
  EXPECT_EQ(StatusOf([&] {
              THttpHeaderCollector c(limits);
              // AddLine throws at the line that breaks a rule, so the lines after it are not read.
              for (const auto& l : GetParam().Lines) c.AddLine(l);
            }),
            GetParam().Status);
}
// Exceeded limits give 431 and malformed lines give 400. A folded line is refused here, although
// THeaderList::SetText joins such lines.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderBlocks,
    ::testing::Values(HeaderCase{"Plain", {"Host: a", "Accept: */*"}, 0},
                      HeaderCase{"EmptyValue", {"X-Empty:"}, 0},
                      HeaderCase{"TooMany", {"A: 1", "B: 2", "C: 3", "D: 4"}, 431},
                      HeaderCase{"LineTooLong", {"A: " + std::string(50, 'x')}, 431},
                      HeaderCase{"BlockTooLarge", {"A: " + std::string(35, 'x'), "B: " + std::string(35, 'x'),
                                                   "C: " + std::string(35, 'x')}, 431},
                      HeaderCase{"Folded", {"A: 1", " more"}, 400},
                      HeaderCase{"NoColon", {"Host a"}, 400},
                      HeaderCase{"BlankBeforeColon", {"Host : a"}, 400},
                      HeaderCase{"ControlInValue", {std::string("A: x\x01y")}, 400}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(HeaderBlocks, EndsAtEmptyLineAndLooksUpWithoutCase) {
  THttpHeaderCollector c;
  EXPECT_FALSE(c.AddLine("Content-Type:  text/html; charset=utf-8 "));
  EXPECT_FALSE(c.AddLine("X-A: 1"));
  EXPECT_FALSE(c.AddLine("x-a: 2"));
  // True marks the empty line that ends the block; header lines return false.
  EXPECT_TRUE(c.AddLine(""));
  // Lookup removes the blanks around the value, but the stored line keeps them, as the Text check
  // below shows.
  EXPECT_EQ(c.Headers().Values("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(HeaderParam(c.Headers().Values("Content-Type"), "CHARSET"), "utf-8");
  EXPECT_EQ(HeaderMainValue(c.Headers().Values("Content-Type")), "text/html");
  EXPECT_EQ(c.Headers().ValueList("X-A"), (std::vector<std::string>{"1", "2"}));
  // Setting a value replaces both existing X-A lines with a single one.
  c.Headers().SetValues("X-A", "3");
  EXPECT_EQ(c.Headers().Text(), "Content-Type:  text/html; charset=utf-8 \r\nX-A: 3\r\n");
}

TEST(HeaderBlocks, SetTextJoinsFoldedLines) {
  THeaderList h;
  // The folded line joins the previous value with one blank. Both CRLF and a bare LF end a line,
  // and the empty line adds no entry, so the count is 2.
  h.SetText("A: 1\r\n  two\r\nB: 3\n\r\n");
  EXPECT_EQ(h.Count(), 2);
  EXPECT_EQ(h.Values("a"), "1 two");
}

// Kind and Length are compared only when Status is 0; in the error rows they are just fillers.
struct FramingCase {
  const char* Name;
  std::string Headers;
  THttpBodyKind Kind;
  int64_t Length;
  int Status;
};
class RequestFraming : public ::testing::TestWithParam<FramingCase> {};
TEST_P(RequestFraming, Kind) {
  THeaderList h;
  h.SetText(GetParam().Headers);
  THttpLimits limits;
  limits.MaxBody = 1000;
  THttpBodyFraming f;
  EXPECT_EQ(StatusOf([&] { f = RequestBodyFraming(h, limits); }), GetParam().Status);
  if (GetParam().Status == 0) {
    EXPECT_EQ(f.Kind, GetParam().Kind);
    EXPECT_EQ(f.Length, GetParam().Length);
  }
}
// Equal repeated lengths count as one, but differing ones are refused because the end of the body
// would be ambiguous. The same holds for a length next to chunked. Huge does not fit in 64 bits
// and is malformed, so it gives 400, while 1001 is readable but over the limit of 1000 and gives
// 413. A length of 0 means no body. Codings other than chunked give 501.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestFraming,
    ::testing::Values(FramingCase{"None", "Host: a", hbkNone, 0, 0},
                      FramingCase{"Length", "Content-Length: 12", hbkLength, 12, 0},
                      FramingCase{"ZeroLength", "Content-Length: 0", hbkNone, 0, 0},
                      FramingCase{"RepeatedSame", "Content-Length: 5\r\nContent-Length: 5", hbkLength, 5, 0},
                      FramingCase{"ListSame", "Content-Length: 5, 5", hbkLength, 5, 0},
                      FramingCase{"Conflicting", "Content-Length: 5\r\nContent-Length: 6", hbkNone, 0, 400},
                      FramingCase{"Negative", "Content-Length: -1", hbkNone, 0, 400},
                      FramingCase{"Signed", "Content-Length: +1", hbkNone, 0, 400},
                      FramingCase{"Huge", "Content-Length: 99999999999999999999", hbkNone, 0, 400},
                      FramingCase{"BeyondLimit", "Content-Length: 1001", hbkNone, 0, 413},
                      FramingCase{"Chunked", "Transfer-Encoding: Chunked", hbkChunked, 0, 0},
                      FramingCase{"ChunkedAndLength", "Transfer-Encoding: chunked\r\nContent-Length: 3", hbkNone, 0, 400},
                      FramingCase{"Gzip", "Transfer-Encoding: gzip", hbkNone, 0, 501},
                      FramingCase{"GzipChunked", "Transfer-Encoding: gzip, chunked", hbkNone, 0, 501},
                      FramingCase{"ChunkedTwice", "Transfer-Encoding: chunked, chunked", hbkNone, 0, 400}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(ResponseFraming, ByStatusAndMethod) {
  THeaderList h;
  h.SetText("Content-Length: 10");
  // A HEAD request, 204 and 304 have no body even with a Content-Length. Waiting for the 10 bytes
  // would block, since they are never sent.
  EXPECT_EQ(ResponseBodyFraming(h, 200, "HEAD").Kind, hbkNone);
  EXPECT_EQ(ResponseBodyFraming(h, 204, "GET").Kind, hbkNone);
  EXPECT_EQ(ResponseBodyFraming(h, 304, "GET").Kind, hbkNone);
  EXPECT_EQ(ResponseBodyFraming(h, 200, "GET").Length, 10);
  // With neither a length nor chunked coding, only the closing of the connection marks the end of
  // the response.
  EXPECT_EQ(ResponseBodyFraming(THeaderList(), 200, "GET").Kind, hbkUntilClose);
}

TEST(KeepAlive, ByVersionAndConnectionHeader) {
  THeaderList none, close, keep;
  close.SetText("Connection: Close");
  keep.SetText("Connection: keep-alive");
  // HTTP/1.1 keeps the connection unless "close" is given, in any case of letters; HTTP/1.0 closes
  // it unless "keep-alive" is given.
  EXPECT_TRUE(KeepAliveWanted(none, 1, 1));
  EXPECT_FALSE(KeepAliveWanted(close, 1, 1));
  EXPECT_FALSE(KeepAliveWanted(none, 1, 0));
  EXPECT_TRUE(KeepAliveWanted(keep, 1, 0));
}

// Feeds the input in pieces of step bytes until the decoder is done or the input runs out.
// consumed receives the number of bytes the decoder took.
std::string DecodeAll(const std::string& coded, size_t step, size_t* consumed = nullptr, THttpLimits limits = {}) {
  TChunkedDecoder d(limits);
  std::string out;
  size_t used = 0;
  for (size_t i = 0; i < coded.size() && !d.Done(); i += step) {
    size_t n = std::min(step, coded.size() - i);
    // Feed may take fewer bytes than offered when the message ends inside a piece, so the sum is
    // the offset of the first byte after the message.
    used += d.Feed(reinterpret_cast<const uint8_t*>(coded.data() + i), n, out);
  }
  if (consumed) *consumed = used;
  // A marker instead of the partial output, so a missing end cannot be mistaken for a short or
  // empty body.
  if (!d.Done()) return "<incomplete>";
  return out;
}

TEST(Chunked, DecodesInAnySplit) {
  // Covers a plain chunk, one with an extension, the zero chunk and a trailer. NEXT stands for the
  // following message and must stay unread.
  std::string coded = ChunkEncode("Hello, ") + "6;ext=1\r\nworld!\r\n0\r\nTrailer: x\r\n\r\nNEXT";
  // Encoding empty data gives the end marker, so it must not be used for an empty piece in the
  // middle of a body.
  EXPECT_EQ(ChunkEncode(""), "0\r\n\r\n");
  // Step 1 splits every size line and CRLF across calls, while 1000 passes the whole input at
  // once.
  for (size_t step : {1u, 2u, 3u, 7u, 1000u}) {
    size_t used = 0;
    EXPECT_EQ(DecodeAll(coded, step, &used), "Hello, world!") << step;
    EXPECT_EQ(coded.substr(used), "NEXT") << step;
  }
}

struct ChunkCase {
  const char* Name;
  std::string Coded;
  int Status;
};
class ChunkErrors : public ::testing::TestWithParam<ChunkCase> {};
TEST_P(ChunkErrors, Status) {
  THttpLimits limits;
  // Sizes are hexadecimal: "11" is 17 and exceeds 16 before any data arrives. Two chunks of 9 pass
  // one by one but add up to 18.
  limits.MaxBody = 16;
  limits.MaxChunkLine = 20;
  // Only thrown errors count here; the decoded text is dropped. Feeding one byte at a time makes
  // the checks work across calls.
  EXPECT_EQ(StatusOf([&] { DecodeAll(GetParam().Coded, 1, nullptr, limits); }), GetParam().Status);
}
// A bare LF is accepted as a line end. In MissingCRLF the size is 3, so the "d" stands where the
// line end is due.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkErrors,
    ::testing::Values(ChunkCase{"Good", "3\r\nabc\r\n0\r\n\r\n", 0}, ChunkCase{"BareLF", "3\nabc\n0\n\n", 0},
                      ChunkCase{"NotHex", "x\r\n", 400}, ChunkCase{"EmptySize", "\r\n", 400},
                      ChunkCase{"MissingCRLF", "3\r\nabcd\r\n", 400},
                      ChunkCase{"SizeOverflow", "ffffffffffffffffff\r\n", 400},
                      ChunkCase{"LongExtension", "1;" + std::string(40, 'e') + "\r\n", 400},
                      ChunkCase{"BeyondBodyLimit", "11\r\n", 413},
                      ChunkCase{"SumBeyondLimit", "9\r\n123456789\r\n9\r\n", 413}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace qvn::net
