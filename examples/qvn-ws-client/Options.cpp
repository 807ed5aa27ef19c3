/*
 * Turns the command line into a TWsClientOptions and builds the help text. One static table drives
 * both: each row carries its help wording and a handler that stores the value or returns an error
 * text, where empty means accepted. ParseOptions runs the table first, then checks the single URL,
 * moves any credentials out of it, and last tests the combinations that depend on several options.
 * Nothing is printed here; errors are returned and warnings are collected in the options for the
 * caller.
 */
#include "Options.h"

#include "OptionTable.h"
#include "SecretFile.h"
#include "platform/net/Uri.h"

namespace qvn::tools {

namespace {

// Leaves out untouched unless the whole text is a non-negative int. Empty text and values too
// large for int make stoi throw, and the catch turns them into the same error as a bad number.
std::string Seconds(const std::string& v, int& out, const char* what) {
  try {
    size_t used = 0;
    int n = std::stoi(v, &used);
    // stoi stops at the first character it can't use: "5s" gives n = 5 with used = 1 against a
    // size of 2, so it is refused. Zero passes, and for the heartbeat and reconnect intervals it
    // means off.
    if (used != v.size() || n < 0) throw 0;
    out = n;
    return {};
  } catch (...) {
    return std::string(what) + " wants a number of seconds, not \"" + v + "\"";
  }
}

// Trims spaces around each item and drops empty ones, keeping the order: "a, b,,c" gives a, b and
// c. An empty text gives an empty list.
std::vector<std::string> SplitList(const std::string& v) {
  std::vector<std::string> out;
  size_t start = 0;
  // start may equal the size after a trailing comma. substr then gives an empty item, which is
  // dropped, and the missing next comma ends the loop.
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

// A secret given on the command line: taken, with a warning that every local user can read it.
std::function<std::string(TWsClientOptions&, const std::string&)> SecretArgument(std::string TWsClientOptions::*field,
                                                                                 const char* option, const char* what,
                                                                                 const char* fileOption) {
  // Captures by value because the handler outlives this call. The text pointers are copied as
  // pointers only, so callers must pass string literals or other text that lasts as long as the
  // table.
  return [=](TWsClientOptions& o, const std::string& v) {
    o.*field = v;
    o.Warnings.push_back(std::string(option) + " shows " + what + " to every user of this machine (ps); prefer " +
                         fileOption);
    return std::string();
  };
}

// Built on the first call and shared by parsing and help, so a new row shows up in both. Handlers
// that take no value ignore their second parameter.
const TOptionTable<TWsClientOptions>& Table() {
  static const TOptionTable<TWsClientOptions> table{
      {"-h, --help", nullptr, "this help", [](TWsClientOptions& o, const std::string&) { o.Help = true; return std::string(); }},
      {"--echo", nullptr, "send every message received straight back until the server closes",
       [](TWsClientOptions& o, const std::string&) { o.Echo = true; return std::string(); }},
      {"--hex", nullptr, "print binary messages as hexadecimal instead of [binary N bytes]",
       [](TWsClientOptions& o, const std::string&) { o.Hex = true; return std::string(); }},
      {"--binary", nullptr, "send standard input as binary messages (one per read, up to 64 KiB); write every "
       "message received as it came, adding nothing",
       [](TWsClientOptions& o, const std::string&) { o.Binary = true; return std::string(); }},
      {"--max-message-size", "BYTES", "fail the connection (1009) on a message larger than this (default 64 MiB)",
       [](TWsClientOptions& o, const std::string& v) {
         try {
           size_t used = 0;
           const long long n = std::stoll(v, &used);
           // Refuses zero, negatives and trailing text: "64k" stops after 2 of its 3 characters.
           // Overflow throws from stoll and ends in the same message.
           if (used != v.size() || n < 1) throw 0;
           o.MaxMessageSize = n;
           return std::string();
         } catch (...) {
           return "--max-message-size wants a number of bytes, not \"" + v + "\"";
         }
       }},
      {"--deflate", nullptr, "offer permessage-deflate compression",
       [](TWsClientOptions& o, const std::string&) { o.Deflate = true; return std::string(); }},
      {"--protocol", "LIST", "subprotocols to offer, comma-separated",
       [](TWsClientOptions& o, const std::string& v) { o.Protocols = SplitList(v); return std::string(); }},
      {"--origin", "O", "the Origin header (default: the host name)",
       [](TWsClientOptions& o, const std::string& v) { o.Origin = v; return std::string(); }},
      {"-H, --header", "'Name: value'", "an extra handshake header (repeatable)",
       [](TWsClientOptions& o, const std::string& v) {
         // The session inserts this text as one line of the handshake request, so a line break
         // inside it would add further lines. Only the colon is required of the rest.
         if (v.find(':') == std::string::npos || v.find_first_of("\r\n") != std::string::npos)
           return std::string("--header wants 'Name: value'");
         o.Headers.push_back(v);
         return std::string();
       }},
      {"--tls-engine", "openssl|schannel", "the TLS engine for wss:// (default openssl)",
       [](TWsClientOptions& o, const std::string& v) {
         // Must be checked here: the session takes every value other than "schannel" as OpenSSL.
         if (v != "openssl" && v != "schannel") return std::string("--tls-engine is openssl or schannel");
         o.TLSEngine = v;
         return std::string();
       }},
      {"--tls-version", "V", "1.0, 1.1, 1.2 or 1.3",
       [](TWsClientOptions& o, const std::string& v) {
         // The session compares against these four texts and sets no version for another one, so a
         // typing error would otherwise pass unnoticed.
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
         // The session enables the one method whose name equals this text; an unknown name would
         // switch authentication on with none of them enabled.
         if (v != "url" && v != "session" && v != "basic" && v != "token")
           return std::string("--auth is url, session, basic or token");
         o.Auth = v;
         return std::string();
       }},
      {"--user", "U", "user name for --auth url|session|basic",
       [](TWsClientOptions& o, const std::string& v) { o.User = v; return std::string(); }},
      {"--password", "P", "password for --auth url|session|basic (visible to every local user; prefer --password-file)",
       SecretArgument(&TWsClientOptions::Password, "--password", "the password", "--password-file")},
      {"--password-file", "F", "the password, first line of F (mode 600)",
       [](TWsClientOptions& o, const std::string& v) { return ReadSecretFile(v, o.Password); }},
      {"--token", "T", "bearer token for --auth token (visible to every local user; prefer --token-file)",
       SecretArgument(&TWsClientOptions::Token, "--token", "the token", "--token-file")},
      {"--token-file", "F", "the bearer token, first line of F (mode 600); implies --auth token",
       [](TWsClientOptions& o, const std::string& v) {
         // A mode already chosen stays, and a later --auth still replaces this one.
         if (o.Auth.empty()) o.Auth = "token";
         return ReadSecretFile(v, o.Token);
       }},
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
  // Help returns before the URL checks, so --help works without a URL.
  if (!error.empty() || options.Help) return error;
  if (positional.size() != 1) return positional.empty() ? "no URL given" : "one URL only";
  options.URL = positional[0];
  // Without "://" this is the whole text; the test below refuses that case separately.
  const std::string scheme = options.URL.substr(0, options.URL.find("://"));
  if (options.URL.find("://") == std::string::npos ||
      (scheme != "ws" && scheme != "wss" && scheme != "tcp" && scheme != "tcps"))
    return "the URL must start with ws://, wss://, tcp:// or tcps://";
  // ws://user:pass@host/ as curl and the browsers' clients take it: Basic, the URL itself
  // going on without them.
  net::TURI u(options.URL);
  // Set even when there are no credentials, because the session's messages name the connection by
  // it.
  options.ShownURL = options.URL;
  if (!u.Username.empty() || !u.Password.empty()) {
    const size_t authority = options.URL.find("://") + 3;
    const size_t end = options.URL.find_first_of("/?#", authority);
    const size_t at = options.URL.rfind('@', end == std::string::npos ? std::string::npos : end);
    options.ShownURL = options.URL.substr(0, authority) + options.URL.substr(at + 1);
    options.URL = options.ShownURL;
    // Explicit options win, and each part is filled on its own: --user can go with a password from
    // the URL. Percent escapes are decoded, so "p%40w" becomes "p@w".
    if (options.User.empty()) options.User = net::URLDecode(u.Username);
    if (options.Password.empty()) options.Password = net::URLDecode(u.Password);
    // Basic is only the default; with --auth url or session the same credentials serve that mode.
    if (options.Auth.empty()) options.Auth = "basic";
  }
  // Has to wait until all options are read, since --auth and the token may come in either order.
  if (options.Auth == "token" && options.Token.empty()) return "--auth token needs --token or --token-file";
  // Echo mode never reads standard input, while binary mode exists to send it.
  if (options.Binary && options.Echo) return "--binary and --echo do not go together";
  return {};
}

// The exit status list is written by hand and must be kept in step with the enum in Options.h; the
// option list comes from the table.
std::string UsageText() {
  return "Usage: qvn-ws-client [options] URL\n"
         "Connects to a WebSocket server (ws://, wss://; tcp://, tcps:// for raw TCP), sends every line\n"
         "of standard input as a text message and prints every text message received on a line of its\n"
         "own. The server's certificate and name are verified unless -k is given. Credentials in the\n"
         "URL (ws://user:pass@host/) are sent as Basic authentication. Errors are one line on standard\n"
         "error: the step (resolve, connect, TLS, proxy, handshake, connection), the target, the reason;\n"
         "a close by the server is reported there with its code and reason.\n\n"
         "Exit status:\n"
         "  0  the connection closed cleanly with 1000 (normal) or 1001 (going away)\n"
         "  1  no connection: resolve, connect, TLS, proxy or handshake failed\n"
         "  2  bad command line\n"
         "  3  closed cleanly, with another close code (printed)\n"
         "  4  not closed cleanly: the connection was lost, or the server never answered our close\n"
         "  5  the server broke the protocol (e.g. a frame or message too large, invalid UTF-8)\n\n"
         "Options:\n" +
         OptionTableHelp(Table(), 34);
}

}  // namespace qvn::tools
