// A built command-line server run as a child process until it prints "listening port <n>", for
// tests that drive the tools as their users do.
#pragma once
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace qvn::test {

class ListeningTool {
 public:
  // Raises when the program is not built or does not report its port within 10 s.
  ListeningTool(const std::string& name, std::vector<std::string> args) {
    const std::string exe = BuiltProgram(name);
    if (exe.empty()) throw std::runtime_error(name + " not built");
    args.insert(args.begin(), exe);
    FProcess = std::make_unique<Process>(args);
    if (!WaitUntil([&] { return (FPort = NumberAfter(FProcess->Stdout(), "listening port ")) >= 0; }, 10000))
      throw std::runtime_error(name + " did not start: " + FProcess->Stderr());
  }
  int Port() const { return FPort; }
  Process& P() { return *FProcess; }

 private:
  std::unique_ptr<Process> FProcess;
  int FPort = 0;
};

}  // namespace qvn::test
