#include "support/GeoStandIn.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qvn::test {

GeoStandIn::GeoStandIn(const std::string& apiKey) : FPort(ReservedLoopbackPort()) {
  std::string exe = BuiltProgram("geo-stand-in");
  if (exe.empty()) throw std::runtime_error("geo-stand-in is not built");
  FProcess = std::make_unique<Process>(std::vector<std::string>{
      exe, "--port", std::to_string(FPort), "--api-key", apiKey, "--state-dir", FDir.Path(), "--record",
      FDir.File("requests.log")});
  if (!WaitForPort(FPort, 20000))
    throw std::runtime_error("geo-stand-in did not start: " + FProcess->Stderr());
}

std::string GeoStandIn::LastAuthorization() const {
  std::ifstream in(FDir.File("requests.log"));
  std::string line, last;
  while (std::getline(in, line)) last = line;
  // The marker is 15 characters: a tab, the 13 letters of the name and the equals sign. The rest
  // of the line is the value.
  auto p = last.find("\tauthorization=");
  return p == std::string::npos ? std::string() : last.substr(p + 15);
}

}  // namespace qvn::test
