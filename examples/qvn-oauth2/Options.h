// Command-line options of qvn-oauth2, one table row per option.
#pragma once
#include <string>
#include <vector>

#include "OptionTable.h"

namespace qvn::tools {

struct TOAuth2ToolOptions {
  std::string Command;  // "client-credentials", "code" or "serve"
  std::string AuthURL, TokenURL, ClientId;
  bool HasSecret = false;
  std::string ClientSecret, ClientSecretFile;
  std::vector<std::string> Scopes;
  int Port = -1;  // -1: not given; code: listener port (0: any free one); serve: listening port (0 likewise)
  std::string CACert;
  bool Insecure = false;
  std::string Browser = "xdg-open";
  bool NoBrowser = false;
  int TimeoutSeconds = 300;
  // serve
  std::string ClientsFile, UsersFile, CertFile, KeyFile, Bind = "127.0.0.1";
  bool Help = false;
};

const TOptionTable<TOAuth2ToolOptions>& OptionTable();
// Parses argv; gives an error text (empty when fine).
std::string ParseOptions(int argc, char** argv, TOAuth2ToolOptions& options);
std::string UsageText();

}  // namespace qvn::tools
