// Command-line options of qvn-jwt. Each option is one row of a table (name, value, help and how
// it applies), so new options are new rows.
#pragma once
#include <string>
#include <vector>

#include "OptionTable.h"

namespace qvn::tools {

struct TJwtToolOptions {
  std::string Command;  // "sign", "verify" or "decode"
  std::string Alg;
  bool HasSecret = false;
  std::string Secret;
  std::string SecretFile;
  std::string KeyFile;     // sign: PEM private key
  std::string PubKeyFile;  // verify: PEM public key
  std::string Kid;
  std::vector<std::string> Claims;  // "key=value"
  long long Ttl = 0;
  std::string Token;
  bool Help = false;
};

const TOptionTable<TJwtToolOptions>& OptionTable();
// Parses argv; gives an error text (empty when fine).
std::string ParseOptions(int argc, char** argv, TJwtToolOptions& options);
std::string UsageText();

}  // namespace qvn::tools
