// qvn-http: a small curl over TqvnIdHTTP.
#include <openssl/crypto.h>

#include <csignal>
#include <iostream>

#include "Options.h"
#include "Transfer.h"
#include "base/qvnBase_Classes.h"

using namespace qvn;

int main(int argc, char** argv) {
  // A closed pipe on standard output is a write error (exit 23), not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  tools::THttpToolOptions options;
  std::string error = tools::ParseOptions(argc, argv, options);
  if (options.Help) {
    std::cout << tools::UsageText();
    return tools::exOK;
  }
  if (options.Version) {
    std::cout << "qvn-http " << qvnVersion << " (qvnWebSockets " << qvnVersion << ") " << OpenSSL_version(OPENSSL_VERSION)
              << "\nProtocols: http https\n";
    return tools::exOK;
  }
  if (!error.empty()) {
    std::cerr << "qvn-http: " << error << " (qvn-http --help lists the options)\n";
    return tools::exUsage;
  }
  return tools::RunTransfer(options);
}
