/*
 * Runs the interop scripts as child processes and reads their results from what they print.
 * WsPeerCommand builds the command line for both roles. WsPeerServer holds its process and learns
 * the port from a LISTENING line, while RunWsPeerClient runs a client to its end and Field picks
 * values out of the RESULT line. The last two functions give tests the expected text and a
 * comparable form of an extension header.
 */
#include "support/WsPeers.h"

#include "platform/rtl/SysUtils.h"

#include <algorithm>

namespace qvn::test {

namespace {

std::string ReadPort(const std::string& output) {
  size_t at = output.find("LISTENING ");
  if (at == std::string::npos) return {};
  size_t end = output.find('\n', at);
  if (end == std::string::npos) return {};  // the line is not complete yet
  return output.substr(at + 10, end - at - 10);
}

}  // namespace

const char* WsPeerName(WsPeerKind kind) { return kind == wsPeerNode ? "node" : "python"; }

std::vector<std::string> WsPeerCommand(WsPeerKind kind, const std::string& mode, const std::vector<std::string>& options) {
  std::vector<std::string> argv;
  if (kind == wsPeerNode) {
    std::string node = FindProgram("node");
    argv = {node.empty() ? "node" : node, SourcePath("tests/interop/node/ws_peer.js"), mode};
  } else {
    // Debian's python3-websockets belongs to this interpreter, not to the python3 on PATH.
    argv = {"/usr/bin/python3", SourcePath("tests/interop/python/ws_peer.py"), mode};
  }
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

WsPeerServer::WsPeerServer(WsPeerKind kind, std::vector<std::string> options, int timeoutMs) {
  FProcess = std::make_unique<Process>(WsPeerCommand(kind, "server", options), std::map<std::string, std::string>{},
                                       kind == wsPeerNode ? SourcePath("tests/interop/node") : std::string());
  std::string port;
  // The wait also ends when the process exits, so a script that fails at start does not cost the
  // full time-out; without a port, FPort stays 0 and Started() is false.
  WaitUntil([&] {
    port = ReadPort(FProcess->Stdout());
    return !port.empty() || !FProcess->Running();
  }, timeoutMs);
  if (!port.empty()) FPort = std::stoi(port);
}

std::string WsPeerServer::Url(const std::string& path) const {
  return "ws://127.0.0.1:" + std::to_string(FPort) + path;
}

std::string WsPeerServer::Output() const { return FProcess->Stdout() + FProcess->Stderr(); }

bool WsPeerServer::WaitForOutput(const std::string& text, int timeoutMs) const {
  return WaitUntil([&] { return FProcess->Stdout().find(text) != std::string::npos; }, timeoutMs);
}

std::string WsPeerResult::Field(const std::string& name) const {
  size_t line = Output.find("RESULT ");
  if (line == std::string::npos) return {};
  size_t lineEnd = Output.find('\n', line);
  std::string text = Output.substr(line, lineEnd == std::string::npos ? std::string::npos : lineEnd - line);
  // The leading blank keeps name from matching the tail of a longer word; the 2 added below skips
  // it and the "=".
  size_t at = text.find(" " + name + "=");
  if (at == std::string::npos) return {};
  at += name.size() + 2;
  // Values may hold blanks and "=" (extension parameters): a value ends where the next of the
  // RESULT line's own fields begins.
  size_t end = text.size();
  // The nearest following field wins: in "RESULT ok extensions=a; b=1 protocol=chat close=1000",
  // extensions gives "a; b=1".
  for (const char* next : {" extensions=", " protocol=", " close="}) {
    size_t p = text.find(next, at);
    if (p != std::string::npos) end = std::min(end, p);
  }
  return text.substr(at, end - at);
}

WsPeerResult RunWsPeerClient(WsPeerKind kind, const std::string& url, const std::vector<std::string>& options,
                             int timeoutMs) {
  std::vector<std::string> o = {"--url", url};
  o.insert(o.end(), options.begin(), options.end());
  RunResult r = Run(WsPeerCommand(kind, "client", o), timeoutMs);
  WsPeerResult result;
  result.ExitCode = r.ExitCode;
  result.Output = r.Out + r.Err;
  return result;
}

std::string WsPeerBigText(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 977) + " of the big text\n";
  s.resize(n);
  return s;
}

std::vector<std::string> SortedHeaderParts(const std::string& header) {
  std::vector<std::string> parts;
  // "b; a" and "a;b" both give a, b. Repeated parts stay repeated, so headers that differ in that
  // compare unequal.
  for (const std::string& p : SplitString(header, ";"))
    if (!Trim(p).empty()) parts.push_back(Trim(p));
  std::sort(parts.begin(), parts.end());
  return parts;
}

}  // namespace qvn::test
