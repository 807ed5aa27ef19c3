// qvn-ws-client: a command-line WebSocket client over TqvnWSClient.
#include <csignal>
#include <iostream>

#include "Options.h"

using namespace qvn;

int main(int argc, char** argv) {
  // Ignoring SIGPIPE makes a write to a closed socket or pipe fail with an error instead of ending
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  tools::TWsClientOptions options;
  std::string error = tools::ParseOptions(argc, argv, options);
  // Help is tested ahead of the error, so a help request prints the usage even when parsing also
  // failed.
  if (options.Help) {
    std::cout << tools::UsageText();
    return tools::exOK;
  }
  if (!error.empty()) {
    std::cerr << "qvn-ws-client: " << error << " (qvn-ws-client --help lists the options)\n";
    return tools::exUsage;
  }
  for (const std::string& w : options.Warnings) std::cerr << "qvn-ws-client: warning: " << w << "\n";
  return tools::RunSession(options);
}
