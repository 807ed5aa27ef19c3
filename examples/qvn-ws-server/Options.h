// The command line of qvn-ws-server.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "OperatorOptions.h"
#include "OptionTable.h"

namespace qvn::tools {

struct TWsServerOptions {
  int Port = 0;
  bool HasPort = false;
  std::string Bind;
  bool TLS = false;
  std::string CertFile, KeyFile;
  int TLSPort = 0;
  bool Deflate = false;
  bool Broadcast = false;
  std::string Protocols;
  std::string DocumentRoot;
  bool HTMLFiles = false, JSFiles = false;
  // The browser test page and the scripts it loads.
  bool TestPage = false;
  bool FallbackSSE = false, FallbackFlash = false;
  // "user=password" pairs; the passwords never reach the output.
  std::vector<std::string> AuthUsers;
  bool AllowNonAuth = false;
  std::string Origins;
  int MaxConnections = 0;
  int HeartBeat = 0, HeartBeatTimeout = 0;
  std::string UploadDir;
  // Bytes; -1 keeps the component's bound, 0 lifts it.
  int64_t UploadMaxSize = -1, UploadQuota = -1;
  int Threads = 0;
  // "thread", "pool" or "event"; empty = the server's default.
  std::string Scheduler;
  // A load-balancer relay to register with (qvn-lb-server): host and port, and this server's
  // identity there.
  std::string LBHost;
  int LBPort = 0;
  std::string LBGuid;
  // The relay's token (from --lb-token-file); a secret, never printed.
  std::string LBToken;
  // --metrics, --metrics-port, --log-format.
  TOperatorOptions Operator;
  bool Help = false;
  // What the command line asks for but should not (secrets in arguments): said on stderr.
  std::vector<std::string> Warnings;
};

const TOptionTable<TWsServerOptions>& OptionTable();
// Gives an error text, empty when the command line is fine.
std::string ParseOptions(int argc, char** argv, TWsServerOptions& options);
std::string UsageText();

}  // namespace qvn::tools
