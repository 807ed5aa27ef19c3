// A peer program (a Python script, usually) run as a child process until it prints its marker
// and the port it listens on ("LISTENING 40123"), for tests that meet real peers on a port the
// peer bound itself.
#pragma once
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace qvn::test {

class ListeningPeer {
 public:
  // Raises when the peer does not print marker and a port within 15 s.
  ListeningPeer(std::vector<std::string> argv, const std::string& marker) {
    FProcess = std::make_unique<Process>(argv);
    WaitUntil([&] { return (FPort = NumberAfter(FProcess->Stdout(), marker)) >= 0 || !FProcess->Running(); }, 15000);
    if (FPort < 0) FPort = NumberAfter(FProcess->Stdout(), marker);  // printed just before it ended
    if (FPort < 0) throw std::runtime_error(argv.back() + " did not start: " + FProcess->Stderr());
  }
  int Port() const { return FPort; }
  std::string Output() const { return FProcess->Stdout() + FProcess->Stderr(); }

 private:
  std::unique_ptr<Process> FProcess;
  int FPort = -1;
};

}  // namespace qvn::test
