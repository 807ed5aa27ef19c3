#include "Options.h"

namespace qvn::tools {

const std::vector<TOptionSpec>& OptionTable() {
  static const std::vector<TOptionSpec> table = {
      {"-X", "METHOD", "request method (GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS, TRACE)",
       [](THttpToolOptions& o, const std::string& v) { o.Method = v; }},
      {"-d", "BODY", "request body (makes the default method POST)",
       [](THttpToolOptions& o, const std::string& v) {
         o.HasBody = true;
         o.Body = v;
       }},
      {"-H", "'Name: value'", "extra header line (repeatable)",
       [](THttpToolOptions& o, const std::string& v) { o.Headers.push_back(v); }},
      {"--proxy", "URL", "http://[user:pass@]host:port, socks4://, socks4a:// or socks5://[user:pass@]host:port",
       [](THttpToolOptions& o, const std::string& v) { o.Proxy = v; }},
      {"--tls-version", "1.0|1.1|1.2|1.3", "TLS protocol version",
       [](THttpToolOptions& o, const std::string& v) { o.TLSVersion = v; }},
      {"--tls-engine", "openssl|schannel", "TLS engine (default openssl)",
       [](THttpToolOptions& o, const std::string& v) { o.TLSEngine = v; }},
      {"--verify", nullptr, "verify the server certificate", [](THttpToolOptions& o, const std::string&) { o.Verify = true; }},
      {"--cacert", "FILE", "trusted root certificates (PEM)",
       [](THttpToolOptions& o, const std::string& v) { o.CACert = v; }},
      {"--cert", "FILE", "client certificate (PEM)", [](THttpToolOptions& o, const std::string& v) { o.Cert = v; }},
      {"--key", "FILE", "client key (PEM)", [](THttpToolOptions& o, const std::string& v) { o.Key = v; }},
      {"--cert-hash", "SHA1", "SChannel: client certificate from the personal store by SHA-1 hash (40 hex digits)",
       [](THttpToolOptions& o, const std::string& v) { o.CertHash = v; }},
      {"--cert-pfx", "FILE", "SChannel: client certificate and key from a PKCS #12 file",
       [](THttpToolOptions& o, const std::string& v) { o.CertPfx = v; }},
      {"--cert-password", "P", "SChannel: password of the PKCS #12 file",
       [](THttpToolOptions& o, const std::string& v) { o.CertPassword = v; }},
      {"--cipher-list", "LIST", "SChannel: allowed algorithms, CALG_ names separated by ':'",
       [](THttpToolOptions& o, const std::string& v) { o.CipherList = v; }},
      {"--cert-store", "DIR", "SChannel: folder of the certificate stores (MY, Root, CA per location)",
       [](THttpToolOptions& o, const std::string& v) { o.CertStore = v; }},
      {"--log", "FILE", "traffic log file", [](THttpToolOptions& o, const std::string& v) { o.LogFile = v; }},
      {"--include", nullptr, "print the status line and headers before the body",
       [](THttpToolOptions& o, const std::string&) { o.Include = true; }},
      {"--help", nullptr, "this text", [](THttpToolOptions& o, const std::string&) { o.Help = true; }},
  };
  return table;
}

std::string ParseOptions(int argc, char** argv, THttpToolOptions& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.empty() || arg[0] != '-') {
      if (!options.URL.empty()) return "more than one URL given: " + arg;
      options.URL = arg;
      continue;
    }
    const TOptionSpec* spec = nullptr;
    for (const TOptionSpec& s : OptionTable())
      if (arg == s.Name) spec = &s;
    if (!spec) return "unknown option: " + arg;
    std::string value;
    if (spec->ValueName) {
      if (i + 1 >= argc) return std::string("option ") + spec->Name + " needs " + spec->ValueName;
      value = argv[++i];
    }
    spec->Apply(options, value);
  }
  if (options.Help) return {};
  if (options.URL.empty()) return "no URL given";
  if (options.Method.empty()) options.Method = options.HasBody ? "POST" : "GET";
  return {};
}

std::string UsageText() {
  std::string s =
      "Usage: qvn-http [options] URL\n"
      "Sends one HTTP request and prints the response body.\n"
      "Exit codes: 0 on 2xx/3xx, 22 on an HTTP error status, 5 proxy failure, 6 unknown host,\n"
      "7 connection failure, 28 time-out, 35 TLS failure, 2 bad usage, 1 other errors.\n\nOptions:\n";
  for (const TOptionSpec& o : OptionTable()) {
    std::string left = std::string("  ") + o.Name + (o.ValueName ? std::string(" ") + o.ValueName : "");
    if (left.size() < 30) left.resize(30, ' ');
    s += left + " " + o.Help + "\n";
  }
  return s;
}

}  // namespace qvn::tools
