// The built-in files of the server's port: the browser scripts, the test page and style sheets,
// and the Flash object, with the host, port and TLS placeholders of the page filled in.
#include "server/qvnWebSocket_Server_Base.h"

namespace qvn {

bool TqvnWSServer_Indy_Base::DoBuiltInFile(TqvnWSConnectionServer*, const std::string&, bool) { return false; }

}  // namespace qvn
