/*
 * Turns the command line into a TWsClientOptions and rejects what the session could not use.
 * ParseOptions hands the arguments to the shared table parser, which runs the handler of each
 * option; a handler stores its value or returns an error text. Checks that involve the URL or two
 * options together follow once the whole line is read, because options may come in any order. The
 * same table also produces the help text, so the two stay in step.
 */
#include "Options.h"

#include "OptionTable.h"

namespace qvn::tools {

namespace {

// Accepts a whole non-negative number and leaves out unchanged on failure. stoi stops at the first
// character it cannot use, so used is compared with the length: "10s" gives 10 with used 2 of 3
// and is refused. The throw for that case lands in the same catch as stoi's own exceptions for
// text without digits or a number too large for int.
std::string Seconds(const std::string& v, int& out, const char* what) {
  try {
    size_t used = 0;
    int n = std::stoi(v, &used);
    if (used != v.size() || n < 0) throw 0;
    out = n;
    return {};
  } catch (...) {
    return std::string(what) + " wants a number of seconds, not \"" + v + "\"";
  }
}

// Splits at commas, trims spaces and drops empty items. For "a, b," the items are "a", then " b"
// trimmed to "b", then an empty one that is skipped.
std::vector<std::string> SplitList(const std::string& v) {
  std::vector<std::string> out;
  size_t start = 0;
  // start may equal the size after a trailing comma; substr accepts that position and gives an
  // empty string, while a larger one would throw.
  while (start <= v.size()) {
    size_t comma = v.find(',', start);
    std::string item = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Built on the first call and shared by parsing and help. In each row nullptr as the second entry
// marks an option without a value, and its handler ignores the string it is passed. An empty
// string from a handler means the option was accepted.
const TOptionTable<TWsClientOptions>& Table() {
  static const TOptionTable<TWsClientOptions> table{
      {"-h, --help", nullptr, "this help", [](TWsClientOptions& o, const std::string&) { o.Help = true; return std::string(); }},
      {"--echo", nullptr, "send every message received straight back until the server closes",
       [](TWsClientOptions& o, const std::string&) { o.Echo = true; return std::string(); }},
      {"--hex", nullptr, "print binary messages as hexadecimal instead of [binary N bytes]",
       [](TWsClientOptions& o, const std::string&) { o.Hex = true; return std::string(); }},
      {"--deflate", nullptr, "offer permessage-deflate compression",
       [](TWsClientOptions& o, const std::string&) { o.Deflate = true; return std::string(); }},
      {"--protocol", "LIST", "subprotocols to offer, comma-separated",
       [](TWsClientOptions& o, const std::string& v) { o.Protocols = SplitList(v); return std::string(); }},
      {"--origin", "O", "the Origin header (default: the host name)",
       [](TWsClientOptions& o, const std::string& v) { o.Origin = v; return std::string(); }},
      {"-H, --header", "'Name: value'", "an extra handshake header (repeatable)",
       [](TWsClientOptions& o, const std::string& v) {
         // A line break inside the value would split it into several handshake lines, so CR and LF
         // are refused along with text that has no colon.
         if (v.find(':') == std::string::npos || v.find_first_of("\r\n") != std::string::npos)
           return std::string("--header wants 'Name: value'");
         // Appended rather than assigned, so repeated options add up and keep their order.
         o.Headers.push_back(v);
         return std::string();
       }},
      {"--tls-engine", "openssl|schannel", "the TLS engine for wss:// (default openssl)",
       [](TWsClientOptions& o, const std::string& v) {
         // Checked here because the session takes any text other than "schannel" as OpenSSL.
         if (v != "openssl" && v != "schannel") return std::string("--tls-engine is openssl or schannel");
         o.TLSEngine = v;
         return std::string();
       }},
      {"--tls-version", "V", "1.0, 1.1, 1.2 or 1.3",
       [](TWsClientOptions& o, const std::string& v) {
         // The session sets no version for a text it does not know, so a typing error would pass
         // silently without this check.
         if (v != "1.0" && v != "1.1" && v != "1.2" && v != "1.3") return std::string("--tls-version is 1.0, 1.1, 1.2 or 1.3");
         o.TLSVersion = v;
         return std::string();
       }},
      {"--cacert", "F", "CA certificates (PEM) to verify the server with",
       [](TWsClientOptions& o, const std::string& v) { o.CACert = v; return std::string(); }},
      {"-k, --insecure", nullptr, "do not verify the server's certificate and name",
       [](TWsClientOptions& o, const std::string&) { o.Insecure = true; return std::string(); }},
      {"--proxy", "URL", "http://, socks4://, socks4a:// or socks5://[user:pass@]host:port",
       [](TWsClientOptions& o, const std::string& v) { o.Proxy = v; return std::string(); }},
      {"--auth", "MODE", "url, session, basic or token",
       [](TWsClientOptions& o, const std::string& v) {
         // The session switches authentication on for any non-empty mode and then enables the
         // matching method; an unknown mode would leave all four methods off.
         if (v != "url" && v != "session" && v != "basic" && v != "token")
           return std::string("--auth is url, session, basic or token");
         o.Auth = v;
         return std::string();
       }},
      {"--user", "U", "user name for --auth url|session|basic",
       [](TWsClientOptions& o, const std::string& v) { o.User = v; return std::string(); }},
      {"--password", "P", "password for --auth url|session|basic",
       [](TWsClientOptions& o, const std::string& v) { o.Password = v; return std::string(); }},
      {"--token", "T", "bearer token for --auth token",
       [](TWsClientOptions& o, const std::string& v) { o.Token = v; return std::string(); }},
      {"--heartbeat", "SECONDS", "send a ping every SECONDS",
       [](TWsClientOptions& o, const std::string& v) { return Seconds(v, o.HeartBeat, "--heartbeat"); }},
      {"--heartbeat-timeout", "SECONDS", "drop the link when pings stay unanswered that long",
       [](TWsClientOptions& o, const std::string& v) { return Seconds(v, o.HeartBeatTimeout, "--heartbeat-timeout"); }},
      {"--reconnect", "SECONDS", "reconnect SECONDS after the link is lost",
       [](TWsClientOptions& o, const std::string& v) { return Seconds(v, o.Reconnect, "--reconnect"); }},
      {"--attempts", "N", "give up after N reconnects in a row (default: never)",
       [](TWsClientOptions& o, const std::string& v) { return Seconds(v, o.Attempts, "--attempts"); }},
  };
  return table;
}

}  // namespace

std::string ParseOptions(int argc, char** argv, TWsClientOptions& options) {
  std::vector<std::string> positional;
  std::string error = ParseOptionTable(argc, argv, Table(), options, positional);
  // Help returns before the URL checks, so --help works on its own.
  if (!error.empty() || options.Help) return error;
  if (positional.size() != 1) return positional.empty() ? "no URL given" : "one URL only";
  options.URL = positional[0];
  const std::string scheme = options.URL.substr(0, options.URL.find("://"));
  if (options.URL.find("://") == std::string::npos ||
      (scheme != "ws" && scheme != "wss" && scheme != "tcp" && scheme != "tcps"))
    return "the URL must start with ws://, wss://, tcp:// or tcps://";
  // Can only be judged here, since --token may follow --auth on the line.
  if (options.Auth == "token" && options.Token.empty()) return "--auth token needs --token";
  return {};
}

std::string UsageText() {
  return "Usage: qvn-ws-client [options] URL\n"
         "Connects to a WebSocket server (ws://, wss://; tcp://, tcps:// for raw TCP), sends every line\n"
         "of standard input as a text message and prints every text message received on a line of its\n"
         "own. The server's certificate and name are verified unless -k is given. Exit status: 0 after a\n"
         "clean close, 1 when the connect, the handshake or the connection failed (the reason on\n"
         "standard error), 2 for a bad command line.\n\nOptions:\n" +
         OptionTableHelp(Table(), 34);
}

}  // namespace qvn::tools
