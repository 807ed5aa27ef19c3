// qvn-oauth2 serve: the authorization server over TLS, with client applications and users read
// from files.
#pragma once
#include "Options.h"

namespace qvn::tools {

// Runs until SIGINT or SIGTERM; gives the exit status.
int Serve(const TOAuth2ToolOptions& o);

}  // namespace qvn::tools
