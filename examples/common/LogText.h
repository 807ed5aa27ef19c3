// Log lines of the tools: one event, one line. Texts from outside (peers' subprotocol lists,
// request paths, error texts that quote what a peer sent) may hold line breaks or terminal
// controls; written as they are, one event would read as two, or a peer could forge a line.
#pragma once
#include <string>
#include <string_view>

namespace qvn::tools {

// The text with every control character written as an escape: "\r", "\n", "\t", otherwise
// "\xHH"; a backslash doubles so that an escape in the line always came from here.
inline std::string EscapeLogText(std::string_view aText) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(aText.size());
  for (char ch : aText) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\') out += "\\\\";
    else if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// "host:port", with brackets around an IPv6 address.
inline std::string HostAndPort(const std::string& aHost, int aPort) {
  const bool v6 = aHost.find(':') != std::string::npos && aHost.front() != '[';
  return (v6 ? "[" + aHost + "]" : aHost) + ":" + std::to_string(aPort);
}

}  // namespace qvn::tools
