/*
 * Launches the built server program as a child and records in FStarted whether its ports came up,
 * instead of throwing. When the program is not built, FProcess stays null, and Stop and Output
 * check for that. RunBrowserPeer is separate: it runs a Node script to its end and returns the
 * result.
 */
#include "support/QvnWsServerProcess.h"

namespace qvn::test {

QvnWsServerProcess::QvnWsServerProcess(std::vector<std::string> options, bool tls, int port, int timeoutMs) {
  std::string program = BuiltProgram("qvn-ws-server");
  if (program.empty()) return;
  FPort = port > 0 ? port : ReservedLoopbackPort();
  std::vector<std::string> argv = {program, "--bind", "127.0.0.1", "--port", std::to_string(FPort)};
  if (tls) {
    // Two reservations may give the same number, so it draws again until the ports differ.
    FTLSPort = ReservedLoopbackPort();
    while (FTLSPort == FPort) FTLSPort = ReservedLoopbackPort();
    argv.insert(argv.end(), {"--tls-port", std::to_string(FTLSPort)});
  }
  argv.insert(argv.end(), options.begin(), options.end());
  FProcess = std::make_unique<Process>(argv);
  // Each port gets the full timeoutMs, so with TLS the wait can last twice as long.
  FStarted = WaitForPort(FPort, timeoutMs) && (!tls || WaitForPort(FTLSPort, timeoutMs));
}

int QvnWsServerProcess::Stop() {
  if (!FProcess) return -1;
  FProcess->Kill();
  return FProcess->Wait(10000);
}

std::string QvnWsServerProcess::Url(const std::string& path, bool tls) const {
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(tls ? FTLSPort : FPort) + path;
}

std::string QvnWsServerProcess::Output() const {
  if (!FProcess) return "qvn-ws-server is not built";
  return FProcess->Stdout() + FProcess->Stderr();
}

RunResult RunBrowserPeer(const std::vector<std::string>& args, int timeoutMs) {
  std::vector<std::string> argv = {FindProgram("node"), SourcePath("tests/interop/node/browser_peer.js")};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, timeoutMs);
}

}  // namespace qvn::test
