// A throw-away redis-server on a free loopback port: no persistence, stopped with the object.
#pragma once
#include <memory>
#include <string>

#include "support/TestSupport.h"

namespace qvn::test {

class RedisPeer {
 public:
  // Starts redis-server and waits until it answers; throws std::runtime_error when it cannot.
  RedisPeer();
  int Port() const { return FPort; }
  // "redis://127.0.0.1:<port>/<db>"
  std::string URL(int db = 0) const;
  // A command through redis-cli, its output trimmed.
  std::string Cli(const std::vector<std::string>& args) const;
  // SIGKILL: Redis goes away without a word, and with it everything it held.
  void Kill();
  // A fresh, empty redis-server on the same port (after Kill); throws when it cannot.
  void Restart();

 private:
  void Launch();
  TempDir FDir;
  int FPort = 0;
  std::unique_ptr<Process> FProcess;
};

}  // namespace qvn::test
