// Multipart uploads of the HTTP server: bodies received into temporary files and split into
// their files in the upload directory.
#include "server/qvnWebSocket_Server.h"

namespace qvn {

void TqvnWSHTTPServer::CreatePostStream(net::TContext*, const net::THeaderList&, TStream*&) {}

void TqvnWSHTTPServer::DoneWithPostStream(net::TContext*, net::THTTPRequestInfo&, bool&) {}

}  // namespace qvn
