// HTTP/1.1 message parsing without sockets: request and status lines, header blocks with
// limits, body framing and the chunked transfer coding. Everything here takes bytes that came
// from the outside and is strict about them; a violation raises EHTTPParseError carrying the
// status a server answers with (400, 413, 414, 431, 501, 505).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/net/HttpHeaders.h"
#include "platform/rtl/SysUtils.h"

namespace qvn::net {

// A request or response head that breaks the HTTP/1.1 grammar or a limit.
class EHTTPParseError : public Exception {
 public:
  EHTTPParseError(int status, std::string message) : Exception(std::move(message)), Status(status) {}
  Exception* Clone() const override { return new EHTTPParseError(*this); }
  [[noreturn]] void Raise() const override { throw *this; }
  int Status;  // the answer a server gives: 400, 413, 414, 431, 501 or 505
};

// Limits applied to outside input. 0 disables a byte limit. The head limits are near what
// browsers send and what nginx allows by default (8 KiB buffers, four of them for one head).
struct THttpLimits {
  size_t MaxStartLine = 8192;         // request or status line, bytes (414 / 400)
  size_t MaxHeaderLine = 8192;        // one header line, bytes (431)
  size_t MaxHeaderCount = 100;        // header lines (431)
  size_t MaxHeaderBytes = 32768;      // whole head, request line included (431)
  int64_t MaxBody = 64LL << 20;       // body bytes (413); 0 = unlimited
  size_t MaxChunkLine = 1024;         // chunk-size line with extensions (400)
};

// The parts of a request line.
struct THttpRequestLine {
  std::string Method;   // upper-case token as sent ("GET")
  std::string Target;   // request target as sent ("/a/b?x=1")
  std::string Version;  // "HTTP/1.1"
  int Major = 1, Minor = 1;
};

// The parts of a status line.
struct THttpStatusLine {
  std::string Version;  // "HTTP/1.1"
  int Major = 1, Minor = 1;
  int Code = 0;
  std::string Text;     // reason phrase, may be empty
};

// "METHOD SP target SP HTTP/x.y". The method must be a token; the target printable ASCII
// without blanks; the version HTTP/1.0 or HTTP/1.1 (other HTTP/ versions: 505).
THttpRequestLine ParseRequestLine(std::string_view line, const THttpLimits& limits = {});
// "HTTP/x.y SP 3DIGIT [SP reason]".
THttpStatusLine ParseStatusLine(std::string_view line, const THttpLimits& limits = {});

// Checks a request head, complete or still arriving (the bytes so far, up to and without the
// empty line), against the start-line, header-line, header-count and head limits, so that a
// reader can refuse it before it has all arrived: a too long request line raises 414, anything
// else 431.
void CheckRequestHeadLimits(std::string_view head, const THttpLimits& limits);

// Collects header lines one by one (without their CR LF) until the empty line, enforcing the
// limits; a header name must be a token, no blank before the colon, no control characters in
// values. Obsolete folding is refused (400) as a request smuggling vector.
class THttpHeaderCollector {
 public:
  explicit THttpHeaderCollector(const THttpLimits& limits = {}) : FLimits(limits) {}
  // Gives true when line was the empty line that ends the block.
  bool AddLine(std::string_view line);
  THeaderList& Headers() { return FHeaders; }

 private:
  THttpLimits FLimits;
  THeaderList FHeaders;
  size_t FBytes = 0;
};

// How a message body is delimited.
enum THttpBodyKind { hbkNone, hbkLength, hbkChunked, hbkUntilClose };
// How a message body is delimited: none, a length, chunks, or the end of the connection.
struct THttpBodyFraming {
  THttpBodyKind Kind = hbkNone;
  int64_t Length = 0;  // for hbkLength
};
// Request body: chunked when Transfer-Encoding ends in chunked (other codings: 501), else
// Content-Length (must be digits; repeated values must agree), else none. Both at once: 400.
// A length beyond limits.MaxBody: 413.
THttpBodyFraming RequestBodyFraming(const THeaderList& headers, const THttpLimits& limits = {});
// Response body for a request with method requestMethod: none for HEAD, 1xx, 204 and 304;
// chunked; Content-Length; otherwise until the connection closes.
THttpBodyFraming ResponseBodyFraming(const THeaderList& headers, int status, std::string_view requestMethod);

// The Host rules of a request (RFC 9112 3.2): at most one Host line; its value a host (name,
// IPv4 address or bracketed IPv6 literal) with an optional ":port"; present and not empty in
// HTTP/1.1. A violation raises EHTTPParseError 400.
void CheckRequestHost(const THeaderList& headers, int major, int minor);
// Whether value is a valid Host field value (the empty value included).
bool IsValidHostValue(std::string_view value);

// Whether the connection stays open after this message: HTTP/1.1 unless "Connection: close",
// HTTP/1.0 only with "Connection: keep-alive".
bool KeepAliveWanted(const THeaderList& headers, int major, int minor);

// Incremental decoder of the chunked transfer coding. Feed bytes as they arrive; decoded data
// is appended to out. Trailer lines are read and dropped.
class TChunkedDecoder {
 public:
  explicit TChunkedDecoder(const THttpLimits& limits = {}) : FLimits(limits) {}
  // Consumes bytes of data up to the end of the coded body; gives the number consumed
  // (less than size only when Done()).
  size_t Feed(const uint8_t* data, size_t size, std::string& out);
  bool Done() const { return FState == sDone; }
  int64_t Total() const { return FTotal; }

 private:
  enum TState { sSize, sData, sDataCR, sDataLF, sTrailer, sDone };
  THttpLimits FLimits;
  TState FState = sSize;
  std::string FLine;
  uint64_t FRemaining = 0;
  int64_t FTotal = 0;
  size_t FTrailerBytes = 0;
};

// Encodes one chunk ("<hex size> CR LF data CR LF"); the last chunk is ChunkEncode({}).
std::string ChunkEncode(std::string_view data);

// The standard reason phrase of a status code ("Not Found"), or "Unknown".
std::string StatusText(int code);

}  // namespace qvn::net
