// Real WebSocket peers for interop tests: the Node ws and Python websockets scripts in
// tests/interop/{node,python}, run as child processes on ephemeral loopback ports.
//
//   WsPeerServer server(wsPeerNode, {"--deflate", "--protocols", "chat"});
//   ... connect to server.Url("/path") ...; server.Output() has its CONNECTED/CLOSED lines
//
//   WsPeerResult r = RunWsPeerClient(wsPeerPython, "ws://127.0.0.1:port/x", {"--deflate"});
//   EXPECT_TRUE(r.Ok()) << r.Output;
//
// Both peers take the same options (--deflate, --client-no-context-takeover,
// --server-no-context-takeover, --server-max-window-bits N, --client-max-window-bits N,
// --protocols a,b). A server echoes every message with its type and answers the texts "info"
// (JSON: request headers, offered and negotiated extensions, protocol), "fragments" (a text in
// three frames: frag1 frag2 frag3), "big <n>" (n bytes of compressible text, see WsPeerBigText)
// and "close <code>". A client runs a fixed exchange against an echo server: a text, 1024 binary
// bytes, a text in three frames, a 200000-byte text, the same text twice, a non-ASCII text, then
// a close with 1000; it prints "RESULT ok extensions=... protocol=... close=<code>".
//
// A peer that cannot start (node_modules missing, python3-websockets missing) fails the test
// with its output; nothing is skipped.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace qvn::test {

enum WsPeerKind { wsPeerNode, wsPeerPython };

// "node" or "python" for test names.
const char* WsPeerName(WsPeerKind kind);

// The command line that runs the peer script in that mode, with options.
std::vector<std::string> WsPeerCommand(WsPeerKind kind, const std::string& mode, const std::vector<std::string>& options);

// An echo server peer, started by the constructor and stopped by the destructor.
class WsPeerServer {
 public:
  // Waits up to timeoutMs for the peer to listen; Started() tells whether it did.
  WsPeerServer(WsPeerKind kind, std::vector<std::string> options = {}, int timeoutMs = 15000);
  bool Started() const { return FPort > 0; }
  int Port() const { return FPort; }
  // "ws://127.0.0.1:<port>" + path.
  std::string Url(const std::string& path = "/") const;
  // What the peer printed so far (stdout, then stderr).
  std::string Output() const;
  // Waits until the output holds text; false after timeoutMs.
  bool WaitForOutput(const std::string& text, int timeoutMs = 10000) const;

 private:
  std::unique_ptr<Process> FProcess;
  int FPort = 0;
};

struct WsPeerResult {
  int ExitCode = -1;
  std::string Output;  // stdout, then stderr
  bool Ok() const { return ExitCode == 0 && Output.find("RESULT ok") != std::string::npos; }
  // The value of "name=" on the RESULT line (e.g. "extensions"), up to the next " name=" or the end.
  std::string Field(const std::string& name) const;
};

// Runs a client peer against url (bounded by timeoutMs) and gives its result.
WsPeerResult RunWsPeerClient(WsPeerKind kind, const std::string& url, const std::vector<std::string>& options = {},
                             int timeoutMs = 30000);

// The text the peers send for "big <n>" (and the client's 200000-byte message).
std::string WsPeerBigText(size_t n);

// The parts of an extension header as the peers report it, each trimmed, empty ones dropped, in
// sorted order: two headers that offer the same parameters compare equal.
std::vector<std::string> SortedHeaderParts(const std::string& header);

}  // namespace qvn::test
