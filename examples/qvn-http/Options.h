// Command-line options of qvn-http. Each option is one row of a table (name, value, help and how
// it applies), so new options are new rows.
#pragma once
#include <string>
#include <vector>

#include "OptionTable.h"

namespace qvn::tools {

struct THttpToolOptions {
  std::string Method;
  bool HasBody = false;
  std::string Body;
  std::vector<std::string> Headers;
  std::string Proxy;
  std::string TLSVersion;
  std::string TLSEngine;
  bool Verify = false;
  std::string CACert, Cert, Key;
  std::string CertHash, CertPfx, CertPassword, CipherList, CertStore;  // SChannel engine
  std::string LogFile;
  bool Include = false;
  bool Help = false;
  std::string URL;
};

const TOptionTable<THttpToolOptions>& OptionTable();
// Parses argv; gives an error text (empty when fine).
std::string ParseOptions(int argc, char** argv, THttpToolOptions& options);
std::string UsageText();

}  // namespace qvn::tools
