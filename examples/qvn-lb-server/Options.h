// Command line of qvn-lb-server.
#pragma once
#include <string>

#include "OperatorOptions.h"
#include "LbRelay.h"
#include "OptionTable.h"

namespace qvn::tools {

struct TLbServerOptions {
  int Port = 0;
  bool HasPort = false;
  std::string Bind = "127.0.0.1";
  std::string Redis;
  int RedisTTL = 30;
  // While Redis is unreachable: how long and how many bytes relayed messages wait at most.
  int RedisQueueSeconds = 30;
  long long RedisQueueBytes = 64LL << 20;
  // Servers must send "Authorization: Bearer <token>" on their link (read from --token-file).
  std::string Token;
  bool Verbose = false;
  // --max-links, --max-clients-per-link.
  lbrelay::TLbRelayLimits Limits;
  // --metrics, --metrics-port, --log-format.
  TOperatorOptions Operator;
  bool Help = false;
};

const TOptionTable<TLbServerOptions>& LbOptionTable();
std::string LbUsageText();
// Gives an error text, empty when the options are usable (or --help was asked for).
std::string ParseLbOptions(int argc, char** argv, TLbServerOptions& options);

}  // namespace qvn::tools
