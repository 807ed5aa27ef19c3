// The server's reading of a first request on arbitrary bytes: the split into lines, the
// classification, the credentials of every authentication mode, and for upgrades the parse and
// the answer with compression offers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/qvnWebSocket_Server_Request.h"
#include "websocket/qvnWebSocket_Extensions.h"
#include "websocket/qvnWebSocket_HandShake.h"

using namespace qvn;

extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  TStringList lines = SplitFirstRequest(input);
  LooksLikeHTTPRequest(input.substr(0, 64));
  const std::string line = lines[0];
  std::string user, password, type, dataPart;
  BasicCredentials(lines, user, password);
  URLCredentials(line, user, password);
  SessionIssueCredentials(line, user, password);
  SessionUseID(line);
  AuthorizationParts(lines, type, dataPart);
  XHRTargetGuid(lines);
  FirstRequestHeader(lines, "Content-Length");
  if (ClassifyFirstRequest(lines, true) == frqWebSocket) {
    try {
      TqvnWSHandShakeServer request(lines, [](size_t n) { return TBytes(n, 0x41); });
      TqvnWSExtensions extensions;
      extensions.SetMode(appServer);
      extensions.PerMessage_Deflate().SetEnabled(true);
      extensions.DeflateFrame().SetEnabled(true);
      TStringList response;
      AnswerHandShake(request, "chat,superchat", "http://*.example,https://x", extensions, response);
    } catch (const Exception&) {
      // Refusals are the expected outcome of most inputs.
    }
  }
  return 0;
}
