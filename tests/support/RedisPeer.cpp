/*
 * Runs a redis-server child on a port reserved once in the constructor, so URL and Cli stay valid
 * across Kill and Restart. Launch serves both the first start and each restart.
 */
#include "support/RedisPeer.h"

#include <signal.h>

#include <stdexcept>

namespace qvn::test {

RedisPeer::RedisPeer() {
  FPort = ReservedLoopbackPort();
  Launch();
}

void RedisPeer::Launch() {
  const std::string server = FindProgram("redis-server");
  if (server.empty()) throw std::runtime_error("redis-server is not installed");
  FProcess = std::make_unique<Process>(std::vector<std::string>{
      server, "--port", std::to_string(FPort), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no", "--dir",
      FDir.Path(), "--protected-mode", "yes"});
  if (!WaitForPort(FPort, 10000)) throw std::runtime_error("redis-server did not start: " + FProcess->Stderr());
}

void RedisPeer::Kill() {
  if (!FProcess) return;
  ::kill(FProcess->Pid(), SIGKILL);
  // Waiting for the exit before dropping the object matters to Restart, which binds the same port
  // straight afterwards.
  FProcess->Wait(5000);
  FProcess.reset();
}

void RedisPeer::Restart() {
  // Does nothing when Kill was already called, so Restart works on a running or a stopped server.
  Kill();
  Launch();
}

std::string RedisPeer::URL(int db) const { return "redis://127.0.0.1:" + std::to_string(FPort) + "/" + std::to_string(db); }

std::string RedisPeer::Cli(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{FindProgram("redis-cli"), "-h", "127.0.0.1", "-p", std::to_string(FPort)};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = Run(argv, 10000);
  std::string out = r.Out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // Only trailing line ends are cut: "PONG\n" becomes "PONG", while line breaks inside a longer
  // reply stay.
  return out;
}

}  // namespace qvn::test
