// Secrets for the tools come from files, never from the command line (where every user of the
// machine can read them): the first line of the file, without surrounding blanks.
#pragma once
#include <fstream>
#include <string>

namespace qvn::tools {

// Gives an error text ("cannot read FILE", "FILE holds no secret"), empty on success.
inline std::string ReadSecretFile(const std::string& aFileName, std::string& aSecret) {
  std::ifstream in(aFileName);
  if (!in) return "cannot read " + aFileName;
  std::string line;
  std::getline(in, line);
  const size_t b = line.find_first_not_of(" \t\r");
  const size_t e = line.find_last_not_of(" \t\r");
  aSecret = b == std::string::npos ? std::string() : line.substr(b, e - b + 1);
  if (aSecret.empty()) return aFileName + " holds no secret";
  return {};
}

}  // namespace qvn::tools
