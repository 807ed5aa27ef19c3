// examples/qvn-ws-server run as a child process on a reserved loopback port, for tests that
// put real clients (browsers, curl, proxies) in front of the tool.
//
//   QvnWsServerProcess server({"--echo", "--html-files", "--fallback-sse"});
//   ASSERT_TRUE(server.Started()) << server.Output();
//   ... connect to server.Url("/qvnWebSockets.html") ...
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace qvn::test {

class QvnWsServerProcess {
 public:
  // Adds "--bind 127.0.0.1 --port <port>" to options (0: a reserved port, ReservedLoopbackPort);
  // with tls, also "--tls-port" on a second reserved port. Waits up to timeoutMs for the ports to accept.
  explicit QvnWsServerProcess(std::vector<std::string> options, bool tls = false, int port = 0, int timeoutMs = 10000);
  // Stops the server (SIGTERM, then SIGKILL) and gives its exit code.
  int Stop();
  bool Started() const { return FStarted; }
  int Port() const { return FPort; }
  int TLSPort() const { return FTLSPort; }
  // "http://127.0.0.1:<port>" + path (https and the TLS port with tls).
  std::string Url(const std::string& path, bool tls = false) const;
  std::string Output() const;

 private:
  int FPort = 0, FTLSPort = 0;
  bool FStarted = false;
  std::unique_ptr<Process> FProcess;
};

// Runs tests/interop/node/browser_peer.js with the arguments (bounded by timeoutMs).
RunResult RunBrowserPeer(const std::vector<std::string>& args, int timeoutMs = 60000);

}  // namespace qvn::test
