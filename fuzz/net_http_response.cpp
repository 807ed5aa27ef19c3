// Response heads from a server: status line, header block, body framing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/net/HttpParser.h"

// Only EHTTPParseError counts as a normal refusal; another exception type leaves the target and
// ends the run as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvn::net;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    THttpStatusLine s = ParseStatusLine(line);
    THeaderList h;
    // Without the npos test, nl + 1 would wrap to 0 and the status line would be read again as a
    // header.
    h.SetText(nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1));
    ResponseBodyFraming(h, s.Code, "GET");
    HeaderParam(h.Values("Content-Type"), "charset");
  } catch (const EHTTPParseError&) {
  }
  return 0;
}
