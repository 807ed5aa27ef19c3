/*
 * Turns the argument list into a THttpToolOptions and builds the usage text, both from the same
 * table. Each row carries a small function that stores the option's value and returns an error
 * text, where empty means success. ParseOptions lets ParseOptionTable work through the arguments,
 * then checks the number of URLs and fills in the settings that depend on several options at once.
 * That last step has to wait until the arguments are read, because options may come in any order.
 */
#include "Options.h"

#include <cmath>
#include <cstdlib>

#include "platform/rtl/SysUtils.h"

namespace qvn::tools {

namespace {

using TApply = std::function<std::string(THttpToolOptions&, const std::string&)>;

// Builds the apply function for a plain text option. It captures just the member pointer and
// writes to the options object passed in, so one table serves any number of parses. The text is
// not checked here, and a repeated option overwrites the earlier value.
TApply Text(std::string THttpToolOptions::*field) {
  return [field](THttpToolOptions& o, const std::string& v) {
    o.*field = v;
    return std::string();
  };
}

// The value parameter lets two options drive one field in opposite directions: -k sets Insecure
// and --verify clears it, so the one applied last decides.
TApply Switch(bool THttpToolOptions::*field, bool value = true) {
  return [field, value](THttpToolOptions& o, const std::string&) {
    o.*field = value;
    return std::string();
  };
}

// Seconds as curl takes them ("2", "0.5") into milliseconds.
TApply Seconds(int THttpToolOptions::*field) {
  return [field](THttpToolOptions& o, const std::string& v) {
    char* end = nullptr;
    // For an empty value strtod is not called and end stays null, which the next test rejects.
    double s = v.empty() ? -1 : std::strtod(v.c_str(), &end);
    // The whole text must be a number, so "2s" fails because end stops at the "s". strtod also
    // accepts "inf" and "nan", hence the finite test. The upper bound gives 2,000,000,000
    // milliseconds, which still fits a 32-bit int.
    if (end == nullptr || *end != '\0' || !std::isfinite(s) || s <= 0 || s > 2000000)
      return "not a positive number of seconds: " + v;
    // "0.5" becomes 500. "0.0001" would round to 0, which MaxTimeMs takes as no limit, so the
    // result is raised to at least 1.
    o.*field = std::max(1, static_cast<int>(std::lround(s * 1000)));
    return std::string();
  };
}

// Both spellings send a file's bytes as they are.
TApply Data() {
  // Notes where the data comes from without opening a file; reading happens when the request body
  // is built. "a=1" is kept as literal text, "@f.txt" as the file name "f.txt", and "@-" as the
  // file name "-". Each use adds a part, so repeated options add up instead of replacing one
  // another.
  return [](THttpToolOptions& o, const std::string& v) {
    THttpDataPart part;
    part.FromFile = v.starts_with("@");
    part.Text = part.FromFile ? v.substr(1) : v;
    if (part.FromFile && part.Text.empty()) return std::string("no file name after @");
    o.Data.push_back(part);
    return std::string();
  };
}

}  // namespace

const TOptionTable<THttpToolOptions>& OptionTable() {
  // Built on the first call and shared from then on. The rows keep no state of a parse, as their
  // functions receive the options object as an argument.
  static const TOptionTable<THttpToolOptions> table = {
      {"-X, --request", "METHOD", "request method (GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS, TRACE)",
       Text(&THttpToolOptions::Method)},
      {"-d, --data", "DATA", "request body, or @FILE for a file's bytes (@- standard input); makes it a POST",
       Data()},
      {"--data-binary", "DATA", "the same as -d", Data()},
      {"-H, --header", "'Name: value'", "extra header line (repeatable); 'Name:' drops a line the tool would send",
       [](THttpToolOptions& o, const std::string& v) { o.Headers.push_back(v); return std::string(); }},
      {"-u, --user", "USER:PASSWORD", "Basic credentials (sent only to the host of the URL given)",
       [](THttpToolOptions& o, const std::string& v) {
         // Splits at the first colon, so a password may contain more of them: "joe:a:b" gives the
         // user "joe" and the password "a:b". "joe:" is accepted with an empty password.
         size_t colon = v.find(':');
         if (colon == std::string::npos) return std::string("option -u needs USER:PASSWORD");
         o.HasUser = true;
         o.User = v.substr(0, colon);
         o.Password = v.substr(colon + 1);
         return std::string();
       }},
      {"-A, --user-agent", "TEXT", "User-Agent line",
       [](THttpToolOptions& o, const std::string& v) {
         // The flag tells an empty -A "" apart from no -A at all; the text alone could not.
         o.HasUserAgent = true;
         o.UserAgent = v;
         return std::string();
       }},
      {"-L, --location", nullptr, "follow redirections", Switch(&THttpToolOptions::Location)},
      {"--max-redirs", "NUM", "redirections -L follows at most (default 50, -1 no limit)",
       [](THttpToolOptions& o, const std::string& v) {
         long long n;
         // The range is checked on the wide integer, so the cast below cannot cut the value. With
         // -L, 0 makes the first redirection an error, while -1 removes the limit.
         if (!TryStrToInt(v, n) || n < -1 || n > 100000) return "not a number of redirections: " + v;
         o.MaxRedirs = static_cast<int>(n);
         return std::string();
       }},
      {"-i, --include", nullptr, "print the status line and headers before the body",
       Switch(&THttpToolOptions::Include)},
      {"-I, --head", nullptr, "send HEAD and print the status line and headers", Switch(&THttpToolOptions::Head)},
      {"-o, --output", "FILE", "write the body to FILE instead of standard output",
       Text(&THttpToolOptions::OutputFile)},
      {"-s, --silent", nullptr, "no error messages", Switch(&THttpToolOptions::Silent)},
      {"-S, --show-error", nullptr, "error messages even with -s", Switch(&THttpToolOptions::ShowError)},
      {"-v, --verbose", nullptr, "request (\"> \") and response (\"< \") heads on standard error",
       Switch(&THttpToolOptions::Verbose)},
      {"-f, --fail", nullptr, "exit 22 on an HTTP error status (always so)",
       [](THttpToolOptions&, const std::string&) { return std::string(); }},
      {"--connect-timeout", "SECONDS", "time allowed for connecting (default 15)",
       Seconds(&THttpToolOptions::ConnectTimeoutMs)},
      {"-m, --max-time", "SECONDS", "time allowed for the whole transfer", Seconds(&THttpToolOptions::MaxTimeMs)},
      {"-x, --proxy", "URL", "http://[user:pass@]host:port, socks4://, socks4a:// or socks5://[user:pass@]host:port",
       Text(&THttpToolOptions::Proxy)},
      {"--tls-version", "1.0|1.1|1.2|1.3", "TLS protocol version", Text(&THttpToolOptions::TLSVersion)},
      {"--tls-engine", "openssl|schannel", "TLS engine (default openssl)", Text(&THttpToolOptions::TLSEngine)},
      {"-k, --insecure", nullptr, "do not check the server's certificate and host name",
       Switch(&THttpToolOptions::Insecure)},
      {"--verify", nullptr, "check the server's certificate and host name (the default)",
       Switch(&THttpToolOptions::Insecure, false)},
      {"--cacert", "FILE", "trust the CA certificates in FILE (PEM) instead of the system's",
       Text(&THttpToolOptions::CACert)},
      {"-E, --cert", "FILE", "client certificate (PEM)", Text(&THttpToolOptions::Cert)},
      {"--key", "FILE", "client key (PEM)", Text(&THttpToolOptions::Key)},
      {"--cert-hash", "SHA1", "SChannel: client certificate from the personal store by SHA-1 hash (40 hex digits)",
       Text(&THttpToolOptions::CertHash)},
      {"--cert-pfx", "FILE", "SChannel: client certificate and key from a PKCS #12 file",
       Text(&THttpToolOptions::CertPfx)},
      {"--cert-password", "P", "SChannel: password of the PKCS #12 file", Text(&THttpToolOptions::CertPassword)},
      {"--cipher-list", "LIST", "SChannel: allowed algorithms, CALG_ names separated by ':'",
       Text(&THttpToolOptions::CipherList)},
      {"--cert-store", "DIR", "SChannel: folder of the certificate stores (MY, Root, CA per location)",
       Text(&THttpToolOptions::CertStore)},
      {"--log", "FILE", "traffic log file", Text(&THttpToolOptions::LogFile)},
      {"-V, --version", nullptr, "print the version and exit", Switch(&THttpToolOptions::Version)},
      {"-h, --help", nullptr, "this text", Switch(&THttpToolOptions::Help)},
  };
  return table;
}

// Returns an error text, empty on success. After an error the options may be partly filled, since
// rows are applied as the arguments are read.
std::string ParseOptions(int argc, char** argv, THttpToolOptions& options) {
  std::vector<std::string> positional;
  std::string error = ParseOptionTable(argc, argv, OptionTable(), options, positional);
  if (!error.empty()) return error;
  // Must come before the URL checks, or "-h" alone would fail with "no URL given". URL is left
  // unset in this case.
  if (options.Help || options.Version) return {};
  if (positional.size() > 1) return "more than one URL given";
  if (positional.empty()) return "no URL given";
  options.URL = positional[0];
  // A HEAD answer has no body to write, so -I turns on the printing of the head.
  if (options.Head) options.Include = true;
  // An explicit -X wins, then -I, then the presence of data: "-X PUT -d x" sends PUT, "-I -d x"
  // sends HEAD and "-d x" sends POST.
  if (options.Method.empty()) options.Method = options.Head ? "HEAD" : !options.Data.empty() ? "POST" : "GET";
  return {};
}

// The option list is generated from the table, so a new row shows up without a change here. The
// exit codes are written out by hand and have to be kept in step with those the transfer returns.
std::string UsageText() {
  std::string s =
      "Usage: qvn-http [options] URL\n"
      "Sends one HTTP request and writes the response body as it arrives. The server's certificate\n"
      "and host name are checked unless -k is given.\n"
      "Exit codes: 0 on 2xx/3xx, 1 unsupported protocol or other errors, 2 bad usage, 3 malformed URL,\n"
      "5 proxy failure, 6 unknown host, 7 connection failure, 18 body cut short, 22 HTTP error status,\n"
      "23 write error, 26 read error, 28 time-out, 35 TLS failure, 47 too many redirections,\n"
      "52 empty reply, 56 receive failure, 60 certificate not trusted.\n\nOptions:\n";
  s += OptionTableHelp(OptionTable(), 34);
  return s;
}

}  // namespace qvn::tools
