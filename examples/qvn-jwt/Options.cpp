/*
 * Turns the qvn-jwt command line into a TJwtToolOptions. Each table row has a function that stores
 * its value and gives an error text, empty when the value is accepted. ParseOptions runs the table
 * first and then reads the remaining arguments as command and token, while UsageText builds its
 * option list from the same table. Key and secret files are just named here; main opens them.
 */
#include "Options.h"

#include "platform/rtl/SysUtils.h"

namespace qvn::tools {

// Built on the first call and shared by reference afterwards.
const TOptionTable<TJwtToolOptions>& OptionTable() {
  static const TOptionTable<TJwtToolOptions> table = {
      {"--alg", "ALG", "HS256 HS384 HS512 RS256 RS384 RS512 ES256 ES384 ES512",
       [](TJwtToolOptions& o, const std::string& v) { o.Alg = v; return std::string(); }},
      {"--secret", "TEXT", "HMAC secret (visible to other local users; prefer --secret-file)",
       [](TJwtToolOptions& o, const std::string& v) {
         // A flag of its own, so that an empty --secret still counts as given.
         o.HasSecret = true;
         o.Secret = v;
         return std::string();
       }},
      {"--secret-file", "FILE", "HMAC secret read from a file (taken as it is, without a final line break)",
       [](TJwtToolOptions& o, const std::string& v) { o.SecretFile = v; return std::string(); }},
      {"--key", "FILE", "sign: PEM private key (RSA: PKCS #1 or PKCS #8; EC: SEC 1 or PKCS #8)",
       [](TJwtToolOptions& o, const std::string& v) { o.KeyFile = v; return std::string(); }},
      {"--pubkey", "FILE", "verify: PEM public key (SubjectPublicKeyInfo; RSA also PKCS #1)",
       [](TJwtToolOptions& o, const std::string& v) { o.PubKeyFile = v; return std::string(); }},
      {"--kid", "ID", "sign: key id in the header",
       [](TJwtToolOptions& o, const std::string& v) { o.Kid = v; return std::string(); }},
      {"--claim", "KEY=VALUE", "sign: a claim (repeatable); true/false give booleans, integers numbers",
       [](TJwtToolOptions& o, const std::string& v) {
         // The find comes first and keeps front() away from an empty string. "=x" is refused for
         // its empty key, while "a=" passes with an empty value.
         if (v.find('=') == std::string::npos || v.front() == '=') return "claim without a key=value form: " + v;
         o.Claims.push_back(v);
         return std::string();
       }},
      {"--ttl", "SECONDS", "sign: lifetime; stamps iat and exp",
       [](TJwtToolOptions& o, const std::string& v) {
         long long n;
         // The upper limit lets main narrow the value to int32_t: 2147483647 passes, 2147483648
         // does not.
         if (!TryStrToInt(v, n) || n <= 0 || n > 0x7FFFFFFF) return "not a positive number of seconds: " + v;
         o.Ttl = n;
         return std::string();
       }},
      {"--help", nullptr, "this text",
       [](TJwtToolOptions& o, const std::string&) { o.Help = true; return std::string(); }},
  };
  return table;
}

// The first error found is returned, and options may by then be partly filled. --help ends the
// parse before a command is asked for.
std::string ParseOptions(int argc, char** argv, TJwtToolOptions& options) {
  std::vector<std::string> positional;
  std::string error = ParseOptionTable(argc, argv, OptionTable(), options, positional);
  if (!error.empty()) return error;
  if (options.Help) return {};
  if (positional.empty()) return "missing command: sign, verify or decode";
  options.Command = positional[0];
  if (options.Command == "sign") {
    if (positional.size() > 1) return "unexpected argument: " + positional[1];
  } else if (options.Command == "verify" || options.Command == "decode") {
    if (positional.size() != 2) return options.Command + " takes exactly one token";
    options.Token = positional[1];
    // decode leaves here because it needs no algorithm; sign and verify go on to the --alg test.
    if (options.Command == "decode") return {};
  } else {
    return "unknown command: " + options.Command;
  }
  // Tests presence alone; main looks the name up.
  if (options.Alg.empty()) return "missing --alg";
  return {};
}

std::string UsageText() {
  std::string s =
      "Usage: qvn-jwt sign   --alg ALG (--secret S | --secret-file F | --key FILE) [--kid ID]\n"
      "                      [--claim KEY=VALUE ...] [--ttl SECONDS]\n"
      "       qvn-jwt verify --alg ALG (--secret S | --secret-file F | --pubkey FILE) TOKEN\n"
      "       qvn-jwt decode TOKEN\n"
      "\n"
      "sign prints a compact JSON Web Token. verify exits 0 when the signature matches, the header\n"
      "names ALG and the time claims (iat, nbf, exp) hold, and then prints the header and payload,\n"
      "one JSON text per line; it exits 1, printing nothing, when not. decode prints the header and\n"
      "payload without checking anything. 2 is for usage errors.\n\nOptions:\n";
  s += OptionTableHelp(OptionTable(), 24);
  return s;
}

}  // namespace qvn::tools
