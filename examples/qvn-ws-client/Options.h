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
  int ConnectTimeout = 15000;
};

// Gives an error text, empty when the command line is fine.
std::string ParseOptions(int argc, char** argv, TWsClientOptions& options);
std::string UsageText();

// Exit codes.
enum { exOK = 0, exFailed = 1, exUsage = 2 };

// Runs the session; gives the exit code.
int RunSession(const TWsClientOptions& options);

}  // namespace qvn::tools
