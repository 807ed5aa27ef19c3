// qvn-ws-client's command line.
#pragma once
#include <string>
#include <vector>

namespace qvn::tools {

struct TWsClientOptions {
  std::string URL;
  bool Help = false;
  bool Deflate = false;
  std::vector<std::string> Protocols;
  std::string Origin;
  std::vector<std::string> Headers;
  std::string TLSEngine = "openssl";
  std::string TLSVersion;
  std::string CACert;
  bool Insecure = false;
  std::string Proxy;
  std::string Auth;
  std::string User, Password, Token;
  int HeartBeat = 0, HeartBeatTimeout = 0;
  int Reconnect = 0, Attempts = 0;
  bool Echo = false;
  bool Hex = false;
  // Standard input goes out as binary messages; what arrives is written as it came.
  bool Binary = false;
  int ConnectTimeout = 15000;
  // Messages from the server larger than this fail the connection (1009).
  long long MaxMessageSize = 64ll * 1024 * 1024;
  // The URL without credentials (what messages show); credentials in the URL are taken as Basic.
  std::string ShownURL;
  // Secrets given as arguments, or other things worth saying before the session: on stderr.
  std::vector<std::string> Warnings;
};

// Gives an error text, empty when the command line is fine.
std::string ParseOptions(int argc, char** argv, TWsClientOptions& options);
std::string UsageText();

// Exit codes (--help and README list them).
enum {
  exOK = 0,            // closed cleanly with 1000 or 1001
  exFailed = 1,        // no connection: resolve, connect, TLS, proxy or handshake failed
  exUsage = 2,         // bad command line
  exCloseCode = 3,     // closed cleanly, but with another code than 1000 or 1001
  exNotClean = 4,      // the connection ended without a complete close handshake
  exProtocol = 5,      // the server broke the protocol (this side failed the connection)
};

// Runs the session; gives the exit code.
int RunSession(const TWsClientOptions& options);

}  // namespace qvn::tools
