/*
 * Reads the command line of a tool with three commands: client-credentials, code and serve. One
 * table drives both the parsing and the option list in the usage text, and its handlers store one
 * value each, a few of them checking it first. The command is a positional argument, so what it
 * requires is checked afterwards in ParseOptions, which returns the first problem found as text,
 * or an empty string when there is none or help was asked for.
 */
#include "Options.h"

#include "PortNumber.h"
#include "platform/rtl/SysUtils.h"

namespace qvn::tools {

namespace {

// Adapts ParsePortNumber to what a table handler returns: an error text, or an empty string once
// the port is accepted.
std::string Port(int& target, const std::string& v) {
  if (!ParsePortNumber(v, target)) return "not a port number: " + v;
  return {};
}

}  // namespace

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// The "code:" and "serve:" prefixes are help text only: a handler does not know the command, so
// "serve" with --timeout 60 stores the 60 without complaint.
const TOptionTable<TOAuth2ToolOptions>& OptionTable() {
  using O = TOAuth2ToolOptions;
  static const TOptionTable<O> table = {
      {"--auth-url", "URL", "code: the authorization endpoint",
       [](O& o, const std::string& v) { o.AuthURL = v; return std::string(); }},
      {"--token-url", "URL", "the token endpoint (https only)",
       [](O& o, const std::string& v) { o.TokenURL = v; return std::string(); }},
      {"--client-id", "ID", "the client identifier",
       [](O& o, const std::string& v) { o.ClientId = v; return std::string(); }},
      {"--client-secret", "TEXT", "the client secret (visible to other local users; prefer --client-secret-file)",
       [](O& o, const std::string& v) {
         // Records that the option was given, so the check in ParseOptions does not depend on the
         // secret's text.
         o.HasSecret = true;
         o.ClientSecret = v;
         return std::string();
       }},
      {"--client-secret-file", "FILE", "the client secret read from a file (a final line break is dropped)",
       [](O& o, const std::string& v) { o.ClientSecretFile = v; return std::string(); }},
      {"--scope", "SCOPE", "a scope to ask for (repeatable)",
       [](O& o, const std::string& v) { o.Scopes.push_back(v); return std::string(); }},
      {"-p, --port", "N",
       "code: port of the local redirect listener (default 0: a free one, shown in the URL); serve: listening "
       "port (required; 0 picks a free one, printed at start)",
       [](O& o, const std::string& v) { return Port(o.Port, v); }},
      {"--cacert", "FILE", "CA certificates to check the token endpoint with (default: the system's)",
       [](O& o, const std::string& v) { o.CACert = v; return std::string(); }},
      {"-k, --insecure", nullptr, "do not check the token endpoint's certificate",
       [](O& o, const std::string&) { o.Insecure = true; return std::string(); }},
      {"--browser", "COMMAND", "code: program that opens the URL (default xdg-open)",
       [](O& o, const std::string& v) { o.Browser = v; return std::string(); }},
      {"--no-browser", nullptr, "code: only print the URL to open",
       [](O& o, const std::string&) { o.NoBrowser = true; return std::string(); }},
      {"--timeout", "SECONDS", "code: how long to wait for the sign-in (default 300)",
       [](O& o, const std::string& v) {
         long long n;
         // The order matters: n has no value until TryStrToInt succeeds. The range is tested
         // before narrowing to int; "86400", one day, is the most accepted, while "0" and "86401"
         // are refused.
         if (!TryStrToInt(v, n) || n <= 0 || n > 86400) return "not a number of seconds: " + v;
         o.TimeoutSeconds = static_cast<int>(n);
         return std::string();
       }},
      {"--clients", "FILE", "serve: client applications, one per line: NAME REDIRECT_URI CLIENT_ID CLIENT_SECRET",
       [](O& o, const std::string& v) { o.ClientsFile = v; return std::string(); }},
      {"--users", "FILE", "serve: users who may sign in, one per line: USER=PASSWORD or USER=sha256:HEX",
       [](O& o, const std::string& v) { o.UsersFile = v; return std::string(); }},
      {"--cert", "FILE", "serve: PEM certificate of the TLS listener",
       [](O& o, const std::string& v) { o.CertFile = v; return std::string(); }},
      {"--key", "FILE", "serve: PEM private key of the TLS listener",
       [](O& o, const std::string& v) { o.KeyFile = v; return std::string(); }},
      {"--bind", "IP", "serve: address to listen on (default 127.0.0.1)",
       [](O& o, const std::string& v) { o.Bind = v; return std::string(); }},
      {"-h, --help", nullptr, "this text", [](O& o, const std::string&) { o.Help = true; return std::string(); }},
  };
  return table;
}

std::string ParseOptions(int argc, char** argv, TOAuth2ToolOptions& o) {
  std::vector<std::string> positional;
  std::string error = ParseOptionTable(argc, argv, OptionTable(), o, positional);
  if (!error.empty()) return error;
  // Comes before the command checks, so --help needs neither a command nor its required options.
  if (o.Help) return {};
  if (positional.empty()) return "missing command: client-credentials, code or serve";
  // Exactly one positional argument is allowed; with "code extra" the message names "extra".
  if (positional.size() > 1) return "unexpected argument: " + positional[1];
  // Stored before it is known to be valid; an unknown word falls through both blocks to the last
  // return.
  o.Command = positional[0];
  if (o.Command == "client-credentials" || o.Command == "code") {
    if (o.TokenURL.empty()) return "missing --token-url";
    if (o.ClientId.empty()) return "missing --client-id";
    // Only code sends the user to an authorization endpoint; client-credentials asks the token
    // endpoint directly.
    if (o.Command == "code" && o.AuthURL.empty()) return "missing --auth-url";
    // Either source of the secret will do, and the file is not opened here, so an unreadable one
    // is not noticed at this point. The code command passes without a secret, as its usage line
    // shows by putting --client-secret-file in brackets.
    if (o.Command == "client-credentials" && !o.HasSecret && o.ClientSecretFile.empty())
      return "missing --client-secret or --client-secret-file";
    return {};
  }
  if (o.Command == "serve") {
    if (o.ClientsFile.empty()) return "missing --clients";
    // Giving only one of the two is refused with the same message as giving neither.
    if (o.CertFile.empty() || o.KeyFile.empty()) return "serve needs --cert and --key (the endpoints answer over TLS only)";
    // Only a negative Port counts as missing, so --port 0 passes as a request for a free port. The
    // check relies on the field starting below zero.
    if (o.Port < 0) return "missing --port (0 picks a free one)";
    return {};
  }
  // The comparisons above are exact, so "Serve" ends up here as well.
  return "unknown command: " + o.Command;
}

// The option list comes from the table, so a new row shows up by itself. The synopsis, the notes
// on each command and the exit statuses are written by hand and must be kept in step with
// ParseOptions and the program's return codes.
std::string UsageText() {
  return "usage: qvn-oauth2 client-credentials --token-url URL --client-id ID --client-secret-file FILE [--scope S]...\n"
         "       qvn-oauth2 code --auth-url URL --token-url URL --client-id ID [--client-secret-file FILE]\n"
         "                       [--scope S]... [--port N]\n"
         "       qvn-oauth2 serve --port N --clients FILE --users FILE --cert FILE --key FILE\n"
         "\n"
         "client-credentials and code print the token endpoint's JSON answer on standard output.\n"
         "client-credentials needs a token endpoint that serves that grant (qvn-oauth2 serve does not).\n"
         "code runs the authorization code grant with PKCE through a local redirect listener on\n"
         "127.0.0.1; it prints the URL to open on standard error and starts the browser.\n"
         "\n"
         "serve runs an OAuth 2.0 authorization server over TLS: sign-in page /qvn/oauth2/auth,\n"
         "token endpoint /qvn/oauth2/token. It grants the authorization code grant (with PKCE)\n"
         "and the refresh token grant only: a client-credentials request to it is answered\n"
         "\"unsupported_grant_type\". It prints \"listening port N\" on standard output once it listens.\n"
         "\n"
         "Redirect URIs are compared exactly: the redirect_uri of a request must equal the one\n"
         "registered for the client in --clients character for character (scheme, host, port,\n"
         "path, query; no trailing slash is added, 127.0.0.1 is not localhost, any other port is\n"
         "refused with 404). A request may leave redirect_uri out; the registered one is then used.\n"
         "The redirect URI of code is http://127.0.0.1:PORT with no path, so register exactly that\n"
         "and run code with --port PORT (the default, a free port, only suits servers that take any\n"
         "loopback port, RFC 8252).\n"
         "\n"
         "options:\n" +
         OptionTableHelp(OptionTable(), 28) +
         "\n"
         "exit status: 0 token printed (serve: stopped cleanly), 1 the server refused or failed,\n"
         "2 usage error, 3 the token endpoint could not be reached (name, connection or TLS failure,\n"
         "reported with the host, port and reason).\n";
}

}  // namespace qvn::tools
