// The start of the server programs: their command line, their stop signals and the port they got.
#pragma once
#include <pthread.h>

#include <csignal>
#include <iostream>
#include <string>

#include "server/qvnWebSocket_Server.h"

namespace qvn::tools {

// The exit code when the command line ends the program (2 after an error, 0 after the usage
// text), else -1.
inline int CommandLineExit(const char* aProgram, const std::string& aError, bool aHelp, const std::string& aUsage) {
  if (!aError.empty()) {
    std::cerr << aProgram << ": " << aError << "\n" << "Try '" << aProgram << " --help'.\n";
    return 2;
  }
  if (aHelp) {
    std::cout << aUsage;
    return 0;
  }
  return -1;
}

// The signals that stop the program, blocked in the calling thread so that the server's threads,
// which inherit the mask, leave them to its sigwait; a peer that went away is not a signal.
inline sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  return set;
}

// The port the first binding got (a port of 0 asks for any free one), else the one configured.
inline int BoundPort(TqvnWSHTTPServer& s) {
  net::TSocketHandles& b = s.Bindings();
  return b.Count() > 0 ? b[0].BoundPort() : s.Port();
}

}  // namespace qvn::tools
