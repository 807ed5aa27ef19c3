// Command-line options of qvn-http, spelled as curl spells them. Each option is one row of a
// table (names, value, help and how it applies), so new options are new rows.
#pragma once
#include <string>
#include <vector>

#include "OptionTable.h"

namespace qvn::tools {

// One -d / --data-binary argument: literal text, or "@FILE" (the file's bytes, "@-" standard input).
struct THttpDataPart {
  bool FromFile = false;
  std::string Text;  // the text, or the file name
};

struct THttpToolOptions {
  std::string Method;                // -X; empty: GET, POST with a body, HEAD with -I
  std::vector<THttpDataPart> Data;   // joined with "&" when there are several
  std::vector<std::string> Headers;  // "Name: value"
  std::string Proxy;
  std::string TLSVersion;
  std::string TLSEngine;
  bool Insecure = false;  // -k: no certificate or host name check
  std::string CACert, Cert, Key;
  std::string CertHash, CertPfx, CertPassword, CipherList, CertStore;  // SChannel engine
  std::string LogFile;
  bool Include = false;   // -i: response heads on standard output
  bool Head = false;      // -I
  bool Location = false;  // -L
  int MaxRedirs = 50;     // -1: no limit
  std::string OutputFile; // -o; empty or "-": standard output
  bool Silent = false, ShowError = false, Verbose = false;
  bool HasUser = false;
  std::string User, Password;  // -u user:password
  int ConnectTimeoutMs = 15000;
  int MaxTimeMs = 0;  // 0: no limit on the whole transfer
  bool HasUserAgent = false;
  std::string UserAgent;
  bool Version = false;
  bool Help = false;
  std::string URL;
};

const TOptionTable<THttpToolOptions>& OptionTable();
// Parses argv; gives an error text (empty when fine).
std::string ParseOptions(int argc, char** argv, THttpToolOptions& options);
std::string UsageText();

}  // namespace qvn::tools
