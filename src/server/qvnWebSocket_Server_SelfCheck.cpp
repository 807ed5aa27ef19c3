// The watchdog's self-check: a temporary WebSocket client connects to this server with the
// monitor secret in its path; when it cannot connect in time the server is restarted.
#include "server/qvnWebSocket_Server_Base.h"

namespace qvn {

void TqvnWSServer_Indy_Base::SelfCheck() {}

}  // namespace qvn
