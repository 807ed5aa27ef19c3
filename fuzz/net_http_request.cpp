// Request heads from the outside: request line, header block, body framing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/net/HttpParser.h"

// Puts the same bytes through three passes: the limits on an unfinished head, the field splitter
// on each raw line, then a whole head from request line to body framing and keep-alive.
// EHTTPParseError is an accepted refusal in the first and last pass; the splitter runs outside any
// try, so a throw there ends the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvn::net;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  THttpLimits limits;
  limits.MaxHeaderCount = 32;
  try {
    // The bounds a server applies while a head is still arriving, on every prefix shape.
    CheckRequestHeadLimits(in.substr(0, in.find("\r\n\r\n")), limits);
  } catch (const EHTTPParseError&) {
  }
  for (size_t at = 0; at < in.size();) {
    size_t e = in.find('\n', at);
    std::string_view line = in.substr(at, e == std::string_view::npos ? std::string_view::npos : e - at);
    std::string_view name, value;
    // An accepted field must have a name, and its value can't be longer than the line it came
    // from.
    if (SplitHeaderField(line, name, value) && (value.size() > line.size() || name.empty())) __builtin_trap();
    at = e == std::string_view::npos ? in.size() : e + 1;
  }
  try {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    THttpRequestLine r = ParseRequestLine(line, limits);
    THttpHeaderCollector headers(limits);
    // With no newline the whole input is the request line, and the header loop is skipped.
    size_t pos = nl == std::string_view::npos ? in.size() : nl + 1;
    while (pos < in.size()) {
      size_t e = in.find('\n', pos);
      std::string_view h = in.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos);
      pos = e == std::string_view::npos ? in.size() : e + 1;
      if (!h.empty() && h.back() == '\r') h.remove_suffix(1);
      // A true result ends the header loop, leaving later bytes unread.
      if (headers.AddLine(h)) break;
    }
    RequestBodyFraming(headers.Headers(), limits);
    KeepAliveWanted(headers.Headers(), r.Major, r.Minor);
  } catch (const EHTTPParseError&) {
  }
  return 0;
}
