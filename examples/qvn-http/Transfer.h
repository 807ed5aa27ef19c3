// One qvn-http run: configures TqvnIdHTTP from the options, sends the request (following
// redirections itself with -L, so that every hop gets the TLS checks and proxy of its own URL and
// credentials never travel to another server), streams the answer and maps failures to curl's
// exit codes and one-line messages.
#pragma once
#include "Options.h"

namespace qvn::tools {

enum THttpToolExit {
  exOK = 0,
  exOther = 1,  // also: unsupported protocol
  exUsage = 2,
  exMalformedURL = 3,
  exProxy = 5,
  exHost = 6,
  exConnect = 7,
  exPartial = 18,
  exHTTP = 22,
  exWrite = 23,
  exRead = 26,
  exTimeout = 28,
  exTLS = 35,
  exTooManyRedirects = 47,
  exEmptyReply = 52,
  exReceive = 56,
  exCertificate = 60,
};

// Runs the transfer the options describe; gives the exit code. Errors go to standard error
// (unless silenced), the body to standard output or the output file.
int RunTransfer(const THttpToolOptions& options);

}  // namespace qvn::tools
