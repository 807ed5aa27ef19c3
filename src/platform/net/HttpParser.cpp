/*
 * Turns HTTP/1.x start lines, header lines and chunked bodies into structures, and rejects bad
 * input by throwing EHTTPParseError with a status code. A message starts with ParseRequestLine or
 * ParseStatusLine, then THttpHeaderCollector takes header lines up to the blank one. The collected
 * list decides the body framing, the Host check and whether the connection stays open, and
 * TChunkedDecoder unpacks a body framed as chunked. The free functions keep no state, while the
 * collector and the decoder carry their counts from call to call. A limit of 0 switches its check
 * off, except for MaxChunkLine.
 */
#include "platform/net/HttpParser.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace qvn::net {

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case ('A' 0x41 becomes 0x61), so one range test
  // covers both.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the terminating zero of the string, so without the first test a NUL byte
  // would count as a token character.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  return true;
}

// "HTTP/d.d"; gives false when the text is not of that form.
bool ParseVersion(std::string_view v, int& major, int& minor) {
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return false;
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

[[noreturn]] void Bad(int status, const std::string& text) { throw EHTTPParseError(status, text); }

bool ParseDecimal(std::string_view s, int64_t& v) {
  // Eighteen digits stay below the int64_t maximum of about 9.22e18, so the sum below cannot
  // overflow. Leading zeros count towards the 18.
  if (s.empty() || s.size() > 18) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return true;
}

}  // namespace

THttpRequestLine ParseRequestLine(std::string_view line, const THttpLimits& limits) {
  if (limits.MaxStartLine && line.size() > limits.MaxStartLine) Bad(414, "Request line too long");
  THttpRequestLine r;
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two blanks are allowed, so a doubled blank or a blank inside the target is refused.
  // Without a first blank sp2 is npos as well, and the short circuit avoids searching from npos +
  // 1, which wraps to 0.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    Bad(400, "Malformed request line");
  r.Method = std::string(line.substr(0, sp1));
  r.Target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  r.Version = std::string(line.substr(sp2 + 1));
  if (!IsToken(r.Method)) Bad(400, "Malformed request method");
  if (r.Target.empty()) Bad(400, "Empty request target");
  for (char c : r.Target) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 32 || u == 127) Bad(400, "Malformed request target");
  }
  if (!ParseVersion(r.Version, r.Major, r.Minor)) Bad(400, "Malformed HTTP version");
  // The form is checked first, so "HTTP/2.0" gets 505 while a garbled version gets 400.
  if (r.Major != 1) Bad(505, "HTTP version not supported");
  return r;
}

THttpStatusLine ParseStatusLine(std::string_view line, const THttpLimits& limits) {
  if (limits.MaxStartLine && line.size() > limits.MaxStartLine) Bad(400, "Status line too long");
  THttpStatusLine r;
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || !ParseVersion(line.substr(0, sp1), r.Major, r.Minor))
    Bad(400, "Malformed status line");
  r.Version = std::string(line.substr(0, sp1));
  std::string_view rest = line.substr(sp1 + 1);
  // The size test comes first so that the three digits can be indexed. The code runs from 100 to
  // 999, and a fourth character must be a blank: "200" and "200 OK" pass, "2000" does not.
  if (rest.size() < 3 || rest[0] < '1' || rest[0] > '9' || rest[1] < '0' || rest[1] > '9' || rest[2] < '0' ||
      rest[2] > '9' || (rest.size() > 3 && rest[3] != ' '))
    Bad(400, "Malformed status code");
  r.Code = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
  if (rest.size() > 4) r.Text = std::string(rest.substr(4));
  for (char c : r.Text) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 32 && u != '\t') || u == 127) Bad(400, "Malformed reason phrase");
  }
  return r;
}

// Works on the raw text of a head, which may stop in the middle of a line, so limits can be
// enforced before the head is complete. It looks only at sizes and counts; the syntax is left to
// the line parsers.
void CheckRequestHeadLimits(std::string_view head, const THttpLimits& limits) {
  if (limits.MaxHeaderBytes && head.size() > limits.MaxHeaderBytes) Bad(431, "Request head too large");
  size_t count = 0;
  for (size_t at = 0; at < head.size(); ++count) {
    size_t nl = head.find('\n', at);
    const bool complete = nl != std::string_view::npos;
    if (!complete) nl = head.size();
    size_t length = nl - at;
    // The CR is left out of the length only when its LF has arrived. The test for length > 0 keeps
    // head[nl - 1] from reaching into the previous line.
    if (complete && length > 0 && head[nl - 1] == '\r') --length;
    if (count == 0) {
      if (limits.MaxStartLine && length > limits.MaxStartLine) Bad(414, "Request line too long");
    } else {
      if (limits.MaxHeaderLine && length > limits.MaxHeaderLine) Bad(431, "Header line too long");
      if (limits.MaxHeaderCount && count > limits.MaxHeaderCount) Bad(431, "Too many header lines");
    }
    at = nl + 1;
  }
}

// Gives true at the blank line that ends the headers and false after storing a line. The line
// comes without its line end; the checks run before Add, so a refused line is not stored.
bool THttpHeaderCollector::AddLine(std::string_view line) {
  if (line.empty()) return true;
  if (FLimits.MaxHeaderLine && line.size() > FLimits.MaxHeaderLine) Bad(431, "Header line too long");
  // The 2 stands for the CR LF that was taken off the line.
  FBytes += line.size() + 2;
  if (FLimits.MaxHeaderBytes && FBytes > FLimits.MaxHeaderBytes) Bad(431, "Header block too large");
  if (FLimits.MaxHeaderCount && static_cast<size_t>(FHeaders.Count()) >= FLimits.MaxHeaderCount)
    Bad(431, "Too many header lines");
  // Folding is refused here, although THeaderList::SetText joins such lines.
  if (line[0] == ' ' || line[0] == '\t') Bad(400, "Folded header line");
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) Bad(400, "Malformed header line");
  for (char c : line.substr(colon + 1)) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 32 && u != '\t') || u == 127) Bad(400, "Malformed header value");
  }
  FHeaders.Add(std::string(line));
  return false;
}

// Without either header the default framing is returned. Transfer-Encoding is looked at first, and
// together with Content-Length it is an error: two parties that picked different headers would
// disagree on where the next request starts.
THttpBodyFraming RequestBodyFraming(const THeaderList& headers, const THttpLimits& limits) {
  THttpBodyFraming f;
  std::vector<std::string> te = headers.ValueList("Transfer-Encoding");
  bool hasLength = headers.HasHeader("Content-Length");
  if (!te.empty()) {
    if (hasLength) Bad(400, "Both Content-Length and Transfer-Encoding");
    if (!SameText(te.back(), "chunked")) Bad(501, "Transfer coding not supported");
    // Only a single "chunked" gets through: "chunked, chunked" gives 400, while "gzip, chunked"
    // passes this loop and gets 501 below.
    for (size_t i = 0; i + 1 < te.size(); ++i)
      if (SameText(te[i], "chunked")) Bad(400, "Chunked applied twice");
    if (te.size() > 1) Bad(501, "Transfer coding not supported");
    f.Kind = hbkChunked;
    return f;
  }
  if (!hasLength) return f;
  int64_t length = -1;
  for (int i = 0; i < headers.Count(); ++i) {
    if (!SameText(headers.Names(i), "Content-Length")) continue;
    int64_t v;
    for (const std::string& item : SplitString(headers.ValueFromIndex(i), ",")) {
      if (!ParseDecimal(Trim(item), v)) Bad(400, "Malformed Content-Length");
      // Repeated lengths are accepted when they agree, within one line or across lines: "5, 5"
      // gives 5, "5, 6" fails. A length of -1 means that none has been read yet.
      if (length >= 0 && v != length) Bad(400, "Conflicting Content-Length");
      length = v;
    }
  }
  if (limits.MaxBody && length > limits.MaxBody) Bad(413, "Body too large");
  f.Kind = length > 0 ? hbkLength : hbkNone;
  f.Length = length;
  return f;
}

// The order of the tests matters: method and status come first, because a HEAD or 304 response may
// carry a Content-Length with no body behind it. Waiting for those bytes would hang on a
// kept-alive connection.
THttpBodyFraming ResponseBodyFraming(const THeaderList& headers, int status, std::string_view requestMethod) {
  THttpBodyFraming f;
  if (SameText(requestMethod, "HEAD") || (status >= 100 && status < 200) || status == 204 || status == 304)
    return f;
  std::vector<std::string> te = headers.ValueList("Transfer-Encoding");
  if (!te.empty()) {
    if (SameText(te.back(), "chunked")) {
      f.Kind = hbkChunked;
    } else {
      // Unless chunked is the last coding, nothing in the body marks its end, so the body runs
      // until the connection closes.
      f.Kind = hbkUntilClose;
    }
    return f;
  }
  if (headers.HasHeader("Content-Length")) {
    int64_t v;
    if (!ParseDecimal(Trim(SplitString(headers.Values("Content-Length"), ",")[0]), v))
      Bad(400, "Malformed Content-Length");
    f.Kind = hbkLength;
    f.Length = v;
    return f;
  }
  f.Kind = hbkUntilClose;
  return f;
}

// Checks the form "host", "host:port" or "[address]:port". The port is tested only for being at
// most five digits, so "host:" passes and so does an empty value; CheckRequestHost refuses the
// empty one for HTTP/1.1 itself.
bool IsValidHostValue(std::string_view v) {
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::string_view host = v;
  size_t portAt = std::string_view::npos;
  if (!v.empty() && v.front() == '[') {
    size_t close = v.find(']');
    if (close == std::string_view::npos) return false;
    host = v.substr(1, close - 1);
    if (host.empty()) return false;
    for (char c : host)
      if (!(isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.')) return false;
    if (close + 1 < v.size()) {
      if (v[close + 1] != ':') return false;
      portAt = close + 2;
    }
  } else {
    size_t colon = v.find(':');
    host = v.substr(0, colon);
    if (colon != std::string_view::npos) portAt = colon + 1;
    // reg-name: unreserved, percent-encoded and sub-delimiter characters.
    for (size_t i = 0; i < host.size(); ++i) {
      char c = host[i];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) ||
                std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
      if (c == '%') {
        // Both hex digits must lie inside the host: "a%2" fails, "a%2F" passes. The skip of 2 and
        // the loop's own increment move past the whole escape.
        ok = i + 2 < host.size() && std::isxdigit(static_cast<unsigned char>(host[i + 1])) &&
             std::isxdigit(static_cast<unsigned char>(host[i + 2]));
        i += 2;
      }
      if (!ok) return false;
    }
  }
  if (portAt != std::string_view::npos) {
    std::string_view port = v.substr(std::min(portAt, v.size()));
    if (port.size() > 5) return false;
    for (char c : port)
      if (!isDigit(c)) return false;
  }
  return true;
}

void CheckRequestHost(const THeaderList& headers, int major, int minor) {
  int lines = 0;
  std::string value;
  for (int i = 0; i < headers.Count(); ++i) {
    if (!SameText(headers.Names(i), "Host")) continue;
    if (++lines > 1) throw EHTTPParseError(400, "Duplicate Host header");
    value = Trim(headers.ValueFromIndex(i));
  }
  // HTTP/1.0 requests may leave Host out; value then stays empty and passes the form check below.
  // A second Host line is refused for every version.
  bool http11 = major == 1 && minor >= 1;
  if (http11 && lines == 0) throw EHTTPParseError(400, "Missing Host header");
  if (http11 && value.empty()) throw EHTTPParseError(400, "Empty Host header");
  if (!IsValidHostValue(value)) throw EHTTPParseError(400, "Invalid Host header");
}

// "close" is searched through the whole list first, so it wins over "keep-alive" in either order.
// Without it HTTP/1.1 stays open, and HTTP/1.0 does so only when "keep-alive" is named.
bool KeepAliveWanted(const THeaderList& headers, int major, int minor) {
  std::vector<std::string> conn = headers.ValueList("Connection");
  for (const std::string& c : conn)
    if (SameText(c, "close")) return false;
  if (major == 1 && minor >= 1) return true;
  for (const std::string& c : conn)
    if (SameText(c, "keep-alive")) return true;
  return false;
}

// A state machine that can be fed pieces cut at any byte: state, partial line and remaining count
// live in members. Decoded bytes are appended to out. It returns how many bytes it used, which is
// less than size when the body ends inside data, so the rest belongs to whatever follows.
size_t TChunkedDecoder::Feed(const uint8_t* data, size_t size, std::string& out) {
  size_t i = 0;
  while (i < size && FState != sDone) {
    switch (FState) {
      case sSize: {
        char c = static_cast<char>(data[i++]);
        if (c != '\n') {
          FLine += c;
          if (FLine.size() > FLimits.MaxChunkLine) Bad(400, "Chunk size line too long");
          break;
        }
        if (!FLine.empty() && FLine.back() == '\r') FLine.pop_back();
        std::string_view sizeText = FLine;
        // Chunk extensions after the semicolon are ignored: "1A;x=1" is read as 1A, which is 26
        // bytes.
        if (size_t semi = sizeText.find(';'); semi != std::string_view::npos) sizeText = sizeText.substr(0, semi);
        while (!sizeText.empty() && (sizeText.back() == ' ' || sizeText.back() == '\t')) sizeText.remove_suffix(1);
        // Fifteen hex digits are at most 60 bits, so the value fits uint64_t and the cast to
        // int64_t below stays positive.
        if (sizeText.empty() || sizeText.size() > 15) Bad(400, "Malformed chunk size");
        uint64_t v = 0;
        for (char h : sizeText) {
          int d = (h >= '0' && h <= '9') ? h - '0' : ((h | 0x20) >= 'a' && (h | 0x20) <= 'f') ? (h | 0x20) - 'a' + 10 : -1;
          if (d < 0) Bad(400, "Malformed chunk size");
          v = v * 16 + static_cast<uint64_t>(d);
        }
        FLine.clear();
        // The announced size is checked before any of its data is taken, so an oversized chunk
        // fails at its size line.
        if (FLimits.MaxBody && FTotal + static_cast<int64_t>(v) > FLimits.MaxBody) Bad(413, "Body too large");
        FRemaining = v;
        FState = v == 0 ? sTrailer : sData;
        break;
      }
      case sData: {
        // Takes what this piece holds of the chunk. With 10 bytes remaining and 4 available, 4 are
        // copied and the state stays sData for the next call.
        size_t n = static_cast<size_t>(std::min<uint64_t>(FRemaining, size - i));
        out.append(reinterpret_cast<const char*>(data + i), n);
        i += n;
        FRemaining -= n;
        FTotal += static_cast<int64_t>(n);
        if (FRemaining == 0) FState = sDataCR;
        break;
      }
      case sDataCR:
        // Each chunk's data must be followed by a line end, either CR LF or a bare LF. The CR gets
        // its own state because the LF may come only with the next call.
        if (data[i] == '\r') {
          ++i;
          FState = sDataLF;
        } else if (data[i] == '\n') {
          ++i;
          FState = sSize;
        } else {
          Bad(400, "Malformed chunk end");
        }
        break;
      case sDataLF:
        if (data[i++] != '\n') Bad(400, "Malformed chunk end");
        FState = sSize;
        break;
      case sTrailer: {
        char c = static_cast<char>(data[i++]);
        // Counts all trailer bytes, line ends included, so many short lines are bounded as well as
        // one long line.
        if (++FTrailerBytes > FLimits.MaxHeaderBytes && FLimits.MaxHeaderBytes) Bad(431, "Trailer too large");
        if (c != '\n') {
          FLine += c;
          if (FLine.size() > FLimits.MaxHeaderLine && FLimits.MaxHeaderLine) Bad(431, "Trailer line too long");
          break;
        }
        if (!FLine.empty() && FLine.back() == '\r') FLine.pop_back();
        // Trailer lines are read and dropped; the first empty one ends the body. For "0", CR LF,
        // CR LF that is the line right after the size.
        if (FLine.empty()) FState = sDone;
        FLine.clear();
        break;
      }
      case sDone:
        break;
    }
  }
  return i;
}

// The size is written in hex, so 26 bytes start with "1A". Empty data gives "0" and two line ends,
// which is the complete end of a chunked body, so it must be passed only to finish one.
std::string ChunkEncode(std::string_view data) {
  char head[24];
  std::snprintf(head, sizeof head, "%zX\r\n", data.size());
  std::string s = head;
  s.append(data);
  s += "\r\n";
  return s;
}

// A code without an entry gives "Unknown", so the result is never empty.
std::string StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

}  // namespace qvn::net
