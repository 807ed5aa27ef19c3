/*
 * Turns the command line into a filled TWsServerOptions by way of a table that ties an option name
 * to its help text and a setter. Small factories build the common setters from a member pointer,
 * while options with side effects or their own syntax use lambdas; a setter returns an empty
 * string on success and an error text otherwise. Parsing runs the table first and then checks how
 * the options combine, because a setter sees one value and the options may come in either order.
 * The usage text is rendered from the same table, so a new entry shows up in both.
 */
#include "Options.h"

#include "SecretFile.h"
#include "platform/rtl/SysUtils.h"

namespace qvn::tools {

namespace {

// Builds a setter for an int within min and max, both included. The optional flag maps the options
// to a bool that is set once the value is accepted; --port uses it because 0 is a valid port and
// so cannot also mean "not given".
std::function<std::string(TWsServerOptions&, const std::string&)> Number(int TWsServerOptions::*field, int min,
                                                                        int max, bool* (*flag)(TWsServerOptions&) = nullptr) {
  return [field, min, max, flag](TWsServerOptions& o, const std::string& v) {
    long long n;
    // The range is tested on the long long, so the cast below cannot cut the value: 70000 for a
    // port is refused and the field keeps what it held.
    if (!TryStrToInt(v, n) || n < min || n > max)
      return "not a number from " + IntToStr(min) + " to " + IntToStr(max) + ": " + v;
    o.*field = static_cast<int>(n);
    if (flag) *flag(o) = true;
    return std::string();
  };
}

// A byte count with an optional K, M or G (powers of 1024).
std::function<std::string(TWsServerOptions&, const std::string&)> Bytes(int64_t TWsServerOptions::*field) {
  return [field](TWsServerOptions& o, const std::string& v) {
    std::string digits = v;
    int shift = 0;
    // back() needs a non-empty string, so an empty value skips the suffix step and is left to the
    // number check.
    if (!digits.empty()) {
      // Clearing bit 0x20 turns a lower-case ASCII letter into its capital, so "k" and "K" mean
      // the same. A digit becomes a control character here, matches no unit and stays in the
      // number.
      const char unit = static_cast<char>(digits.back() & ~0x20);
      shift = unit == 'K' ? 10 : unit == 'M' ? 20 : unit == 'G' ? 30 : 0;
      if (shift) digits.pop_back();
    }
    long long n;
    // The limit shrinks with the unit so that the shifted result stays at or below 2^62 and fits
    // int64_t. For "32M" the shift is 20, the limit 2^42, and the stored value 32 << 20 =
    // 33554432.
    if (!TryStrToInt(digits, n) || n < 0 || n > (1LL << (62 - shift)))
      return "not a byte count (digits, optionally followed by K, M or G): " + v;
    o.*field = static_cast<int64_t>(n) << shift;
    return std::string();
  };
}

// The value argument is ignored and the field can only be turned on, which is why --echo needs a
// lambda of its own to clear Broadcast.
std::function<std::string(TWsServerOptions&, const std::string&)> Switch(bool TWsServerOptions::*field) {
  return [field](TWsServerOptions& o, const std::string&) {
    o.*field = true;
    return std::string();
  };
}

// Stores the value unchecked. An empty value looks the same as an option that was not given, since
// the later checks go by empty().
std::function<std::string(TWsServerOptions&, const std::string&)> Text(std::string TWsServerOptions::*field) {
  return [field](TWsServerOptions& o, const std::string& v) {
    o.*field = v;
    return std::string();
  };
}

// "user=password" entries; aWhere names the source in the error (never the password).
std::string AddAuthUsers(TWsServerOptions& o, const std::vector<std::string>& aEntries, const std::string& aWhere) {
  for (const std::string& p : aEntries) {
    // An empty entry has no '=' and is refused by the first test, so front() is not reached on an
    // empty string. "=pw" fails the second test for its missing name; "bob=a=b" passes, as further
    // '=' signs are not looked at.
    if (p.find('=') == std::string::npos || p.front() == '=')
      return aWhere + ": user without a user=password form";
    // Entries ahead of a bad one are already added when the error returns, so the options are not
    // to be used after a failure.
    o.AuthUsers.push_back(p);
  }
  return {};
}

}  // namespace

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference.
const TOptionTable<TWsServerOptions>& OptionTable() {
  static const TOptionTable<TWsServerOptions> table = WithOperatorOptions<TWsServerOptions>({
      {"--port", "N", "listening port (required; 0 picks a free one, printed at start)",
       Number(&TWsServerOptions::Port, 0, 65535, [](TWsServerOptions& o) { return &o.HasPort; })},
      {"--bind", "ADDR", "listening address (default: every IPv4 address; :: every IPv6 one, ::1 IPv6 loopback)", Text(&TWsServerOptions::Bind)},
      {"--tls", nullptr, "serve TLS (every port, or only --tls-port)", Switch(&TWsServerOptions::TLS)},
      {"--cert", "FILE", "TLS: PEM certificate (chain)", Text(&TWsServerOptions::CertFile)},
      {"--key", "FILE", "TLS: PEM private key", Text(&TWsServerOptions::KeyFile)},
      {"--tls-port", "N", "TLS: a second port that speaks TLS; --port stays plain",
       Number(&TWsServerOptions::TLSPort, 1, 65535)},
      {"--deflate", nullptr, "accept permessage-deflate and deflate-frame compression",
       Switch(&TWsServerOptions::Deflate)},
      {"--echo", nullptr, "send every message back to its sender (the default)",
       [](TWsServerOptions& o, const std::string&) {
         // Undoes an earlier --broadcast: of the two options, the one whose setter runs last
         // decides.
         o.Broadcast = false;
         return std::string();
       }},
      {"--broadcast", nullptr, "send every message to every connection of the same subprotocol",
       Switch(&TWsServerOptions::Broadcast)},
      {"--protocols", "LIST", "comma-separated subprotocols to accept", Text(&TWsServerOptions::Protocols)},
      {"--document-root", "DIR", "serve plain HTTP GET requests from this folder (a folder: its index.html)",
       Text(&TWsServerOptions::DocumentRoot)},
      {"--test-page", nullptr,
       "serve the browser test page /qvnWebSockets.html and its scripts (--html-files --js-files); "
       "its address is printed at start",
       [](TWsServerOptions& o, const std::string&) {
         // The page needs its scripts, so both file switches go on with it. TestPage itself just
         // makes main print the address.
         o.TestPage = o.HTMLFiles = o.JSFiles = true;
         return std::string();
       }},
      {"--html-files", nullptr, "serve the built-in pages (/qvnWebSockets.html) and style sheets",
       Switch(&TWsServerOptions::HTMLFiles)},
      {"--js-files", nullptr, "serve the built-in browser scripts (/qvnWebSockets.js)", Switch(&TWsServerOptions::JSFiles)},
      {"--fallback-sse", nullptr, "server-sent events + XHR fallback for browsers without WebSocket",
       Switch(&TWsServerOptions::FallbackSSE)},
      {"--fallback-flash", nullptr, "answer the Flash policy request", Switch(&TWsServerOptions::FallbackFlash)},
      {"--auth-users", "U=P,...",
       "require authentication (URL, session or Basic) against these users (visible to every local user; "
       "prefer --auth-users-file)",
       [](TWsServerOptions& o, const std::string& v) {
         // Queued instead of printed, because a setter does no output; main writes the warnings
         // once the whole command line has been accepted.
         o.Warnings.push_back(
             "--auth-users shows the passwords to every user of this machine (ps); prefer --auth-users-file");
         // Splitting at commas means a password with a comma cannot be given this way. The file
         // form splits at line ends and has no such limit.
         return AddAuthUsers(o, SplitString(v, ","), "--auth-users");
       }},
      {"--auth-users-file", "FILE",
       "as --auth-users, from FILE: one user=password a line (# comments); mode 600",
       [](TWsServerOptions& o, const std::string& v) {
         std::string text;
         if (std::string error = ReadSecretText(v, text); !error.empty()) return error;
         std::vector<std::string> lines;
         for (std::string line : SplitString(text, "\n")) {
           line = Trim(line);
           // The line is already trimmed, so an indented # is a comment too, and a user name
           // cannot begin with #.
           if (!line.empty() && line.front() != '#') lines.push_back(line);
         }
         // A file with nothing but comments must fail here: with AuthUsers empty the server would
         // start with authentication left off.
         if (lines.empty()) return v + " names no user";
         return AddAuthUsers(o, lines, v);
       }},
      {"--allow-non-auth", nullptr, "with --auth-users: let unauthenticated WebSocket clients in",
       Switch(&TWsServerOptions::AllowNonAuth)},
      {"--origins", "LIST", "comma-separated Origin masks allowed (\"*\" any text)", Text(&TWsServerOptions::Origins)},
      {"--max-connections", "N", "refuse sockets beyond N at once (default: the descriptor limit less a tenth; 1024 on threads)",
       Number(&TWsServerOptions::MaxConnections, 0, 1000000)},
      {"--heartbeat", "SECONDS", "ping every connection this often", Number(&TWsServerOptions::HeartBeat, 1, 86400)},
      {"--heartbeat-timeout", "SECONDS", "drop a connection whose pings go unanswered this long",
       Number(&TWsServerOptions::HeartBeatTimeout, 1, 86400)},
      {"--upload-dir", "DIR", "save multipart/form-data uploads into this folder", Text(&TWsServerOptions::UploadDir)},
      {"--upload-max-size", "BYTES", "with --upload-dir: refuse a larger upload with 413 (default 32M; 0: no limit)",
       Bytes(&TWsServerOptions::UploadMaxSize)},
      {"--upload-quota", "BYTES", "with --upload-dir: refuse uploads past this total in the folder with 507 (default 1G; 0: none)",
       Bytes(&TWsServerOptions::UploadQuota)},
      {"--threads", "N", "reuse a pool of N idle connection threads", Number(&TWsServerOptions::Threads, 1, 100000)},
      {"--scheduler", "KIND", "event (epoll loops, the default), thread (a thread per connection) or pool (reused threads)",
       [](TWsServerOptions& o, const std::string& v) {
         if (v != "thread" && v != "pool" && v != "event")
           return std::string("--scheduler takes thread, pool or event");
         o.Scheduler = v;
         return std::string();
       }},
      {"--lb", "HOST:PORT", "register with a load-balancer relay (qvn-lb-server); broadcasts go through it",
       [](TWsServerOptions& o, const std::string& v) {
         // The last colon separates the port, because an IPv6 host has colons of its own:
         // "[::1]:5000" gives the host "[::1]" and the port 5000. A leading colon means an empty
         // host and is refused.
         const size_t colon = v.rfind(':');
         long long port;
         if (colon == std::string::npos || colon == 0 || !TryStrToInt(v.substr(colon + 1), port) || port < 1 ||
             port > 65535)
           return "not a HOST:PORT: " + v;
         o.LBHost = v.substr(0, colon);
         // The brackets serve the HOST:PORT form alone, so "[::1]" is stored as "::1". The size
         // test leaves a bare "[]" as it is instead of turning it into an empty host, which would
         // read as no relay at all.
         if (o.LBHost.size() > 2 && o.LBHost.front() == '[' && o.LBHost.back() == ']')
           o.LBHost = o.LBHost.substr(1, o.LBHost.size() - 2);
         o.LBPort = static_cast<int>(port);
         return std::string();
       }},
      {"--lb-guid", "ID", "with --lb: this server's identity at the relay (default: a new GUID)",
       Text(&TWsServerOptions::LBGuid)},
      {"--lb-token-file", "FILE", "with --lb: present the relay's token kept in FILE",
       [](TWsServerOptions& o, const std::string& v) { return ReadSecretFile(v, o.LBToken); }},
      {"--help", nullptr, "this text", Switch(&TWsServerOptions::Help)},
  }, &TWsServerOptions::Operator);
  return table;
}

std::string UsageText() {
  return "usage: qvn-ws-server --port N [options]\n"
         "A WebSocket and HTTP server: echoes (or broadcasts) every message, with TLS, compression,\n"
         "browser fallbacks, built-in scripts, a document root, uploads and authentication.\n"
         "Logs one line per connection, disconnection, error and HTTP request on stdout; SIGINT or\n"
         "SIGTERM close every connection with 1001 and stop. The browser test page: --test-page,\n"
         "then open the address it prints (http://HOST:PORT/qvnWebSockets.html).\n\n" +
         OptionTableHelp(OptionTable(), 28);
}

// The options are filled even when an error comes back, so the caller can still look at Help. The
// first problem found is the one reported.
std::string ParseOptions(int argc, char** argv, TWsServerOptions& options) {
  std::vector<std::string> positional;
  std::string error = ParseOptionTable(argc, argv, OptionTable(), options, positional);
  if (!error.empty()) return error;
  // Help ends the checks, or a lone --help would be answered with "missing --port".
  if (options.Help) return {};
  if (!positional.empty()) return "unexpected argument: " + positional[0];
  if (!options.HasPort) return "missing --port";
  if (options.TLS && (options.CertFile.empty() || options.KeyFile.empty())) return "--tls needs --cert and --key";
  // TLSPort starts at 0 and its setter takes nothing below 1, so a non-zero value proves the
  // option was given. "--port 80 --tls-port 443" without --tls stops here instead of starting with
  // a plain server.
  if (!options.TLS && (options.TLSPort || !options.CertFile.empty() || !options.KeyFile.empty()))
    return "--cert, --key and --tls-port need --tls";
  if (options.AllowNonAuth && options.AuthUsers.empty())
    return "--allow-non-auth needs --auth-users or --auth-users-file";
  // Both values are used just while setting up a relay, so without --lb they would be dropped
  // silently.
  if ((!options.LBGuid.empty() || !options.LBToken.empty()) && options.LBHost.empty())
    return "--lb-guid and --lb-token-file need --lb";
  return {};
}

}  // namespace qvn::tools
