// What the tools say when something fails: one line, "<step> <target>: <reason>", where the
// step is where it failed (resolve, connect, TLS, proxy, handshake, connection), the target what
// was being reached (a host, host:port or URL, never with credentials) and the reason the
// library's own text, made one line.
#pragma once
#include <string>

namespace qvn::tools {

// The library's text of an error, a socket error's code ("Socket Error # 111" and the system's
// words on a line of their own) going after the words: "Connection refused (socket error 111)".
// Other line breaks stay; the log writers escape them (LogText.h).
inline std::string OneLineReason(const std::string& aText) {
  static const std::string socket = "Socket Error # ";
  if (aText.rfind(socket, 0) == 0) {
    const size_t nl = aText.find('\n');
    if (nl != std::string::npos && nl + 1 < aText.size())
      return aText.substr(nl + 1) + " (socket error " + aText.substr(socket.size(), nl - socket.size()) + ")";
  }
  return aText;
}

// The step a failure before the WebSocket handshake belongs to. The components hand such
// failures on as plain exceptions with the framework's fixed texts (NetExceptions.h), so the
// text tells: a name that did not resolve, a socket error or time-out, a TLS failure; what else
// fails on the way through a proxy is the proxy's answer.
inline const char* ConnectStepOf(const std::string& aText, bool aThroughProxy) {
  if (aText.rfind("Host not found: ", 0) == 0) return "resolve";
  if (aText.rfind("Socket Error # ", 0) == 0 || aText == "Connect timed out.") return "connect";
  if (aText.rfind("Error connecting with SSL.", 0) == 0 || aText.rfind("Error accepting connection with SSL.", 0) == 0 ||
      aText.rfind("TLS ", 0) == 0 || aText.rfind("No TLS ", 0) == 0)
    return "TLS";
  return aThroughProxy ? "proxy" : "connect";
}

// For a name that did not resolve: the name ("Host not found: NAME (reason)") and the
// resolver's reason alone; false when the text has another form.
inline bool SplitHostNotFound(const std::string& aText, std::string& aName, std::string& aReason) {
  static const std::string prefix = "Host not found: ";
  if (aText.rfind(prefix, 0) != 0) return false;
  const std::string rest = aText.substr(prefix.size());
  const size_t open = rest.find(" (");
  aName = rest.substr(0, open);
  aReason = open == std::string::npos || rest.back() != ')' ? std::string("no such host")
                                                             : rest.substr(open + 2, rest.size() - open - 3);
  return !aName.empty();
}

}  // namespace qvn::tools
