// Port numbers given on a command line: decimal digits only, 0 to 65535 (0 = any free port).
#pragma once
#include <string>

namespace qvn::tools {

// Gives false (port untouched) for anything else: "abc", "", "-1", "99999", "80x", " 80".
inline bool ParsePortNumber(const std::string& text, int& port) {
  if (text.empty() || text.size() > 5) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return false;
  port = v;
  return true;
}

}  // namespace qvn::tools
