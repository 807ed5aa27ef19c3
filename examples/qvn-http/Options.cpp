#include "Options.h"

namespace qvn::tools {

const TOptionTable<THttpToolOptions>& OptionTable() {
  static const TOptionTable<THttpToolOptions> table = {
      {"-X", "METHOD", "request method (GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS, TRACE)",
       [](THttpToolOptions& o, const std::string& v) { o.Method = v; return std::string(); }},
      {"-d", "BODY", "request body (makes the default method POST)",
       [](THttpToolOptions& o, const std::string& v) {
         o.HasBody = true;
         o.Body = v;
         return std::string();
       }},
      {"-H", "'Name: value'", "extra header line (repeatable)",
       [](THttpToolOptions& o, const std::string& v) { o.Headers.push_back(v); return std::string(); }},
      {"--proxy", "URL", "http://[user:pass@]host:port, socks4://, socks4a:// or socks5://[user:pass@]host:port",
       [](THttpToolOptions& o, const std::string& v) { o.Proxy = v; return std::string(); }},
      {"--tls-version", "1.0|1.1|1.2|1.3", "TLS protocol version",
       [](THttpToolOptions& o, const std::string& v) { o.TLSVersion = v; return std::string(); }},
      {"--tls-engine", "openssl|schannel", "TLS engine (default openssl)",
       [](THttpToolOptions& o, const std::string& v) { o.TLSEngine = v; return std::string(); }},
      {"--verify", nullptr, "verify the server certificate", [](THttpToolOptions& o, const std::string&) { o.Verify = true; return std::string(); }},
      {"--cacert", "FILE", "trusted root certificates (PEM)",
       [](THttpToolOptions& o, const std::string& v) { o.CACert = v; return std::string(); }},
      {"--cert", "FILE", "client certificate (PEM)", [](THttpToolOptions& o, const std::string& v) { o.Cert = v; return std::string(); }},
      {"--key", "FILE", "client key (PEM)", [](THttpToolOptions& o, const std::string& v) { o.Key = v; return std::string(); }},
      {"--cert-hash", "SHA1", "SChannel: client certificate from the personal store by SHA-1 hash (40 hex digits)",
       [](THttpToolOptions& o, const std::string& v) { o.CertHash = v; return std::string(); }},
      {"--cert-pfx", "FILE", "SChannel: client certificate and key from a PKCS #12 file",
       [](THttpToolOptions& o, const std::string& v) { o.CertPfx = v; return std::string(); }},
      {"--cert-password", "P", "SChannel: password of the PKCS #12 file",
       [](THttpToolOptions& o, const std::string& v) { o.CertPassword = v; return std::string(); }},
      {"--cipher-list", "LIST", "SChannel: allowed algorithms, CALG_ names separated by ':'",
       [](THttpToolOptions& o, const std::string& v) { o.CipherList = v; return std::string(); }},
      {"--cert-store", "DIR", "SChannel: folder of the certificate stores (MY, Root, CA per location)",
       [](THttpToolOptions& o, const std::string& v) { o.CertStore = v; return std::string(); }},
      {"--log", "FILE", "traffic log file", [](THttpToolOptions& o, const std::string& v) { o.LogFile = v; return std::string(); }},
      {"--include", nullptr, "print the status line and headers before the body",
       [](THttpToolOptions& o, const std::string&) { o.Include = true; return std::string(); }},
      {"--help", nullptr, "this text", [](THttpToolOptions& o, const std::string&) { o.Help = true; return std::string(); }},
  };
  return table;
}

std::string ParseOptions(int argc, char** argv, THttpToolOptions& options) {
  std::vector<std::string> positional;
  std::string error = ParseOptionTable(argc, argv, OptionTable(), options, positional);
  if (!error.empty()) return error;
  if (options.Help) return {};
  if (positional.size() > 1) return "more than one URL given: " + positional[1];
  if (positional.empty()) return "no URL given";
  options.URL = positional[0];
  if (options.Method.empty()) options.Method = options.HasBody ? "POST" : "GET";
  return {};
}

std::string UsageText() {
  std::string s =
      "Usage: qvn-http [options] URL\n"
      "Sends one HTTP request and prints the response body.\n"
      "Exit codes: 0 on 2xx/3xx, 22 on an HTTP error status, 5 proxy failure, 6 unknown host,\n"
      "7 connection failure, 28 time-out, 35 TLS failure, 2 bad usage, 1 other errors.\n\nOptions:\n";
  s += OptionTableHelp(OptionTable(), 31);
  return s;
}

}  // namespace qvn::tools
