// Both server-side request parsers, the server's answer and the request predicates, on arbitrary
// bytes: the head up to the first empty line is the request, what follows is the body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "websocket/qvnWebSocket_Extensions.h"
#include "websocket/qvnWebSocket_HandShake.h"

using namespace qvn;

// The digest classes keep OpenSSL's fetched algorithms for the life of the process; what
// OpenSSL allocates for them at the first use is not a leak of the code under test.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t headEnd = input.find("\r\n\r\n");
  std::string_view head = input.substr(0, headEnd);
  std::string_view body = headEnd == std::string_view::npos ? std::string_view() : input.substr(headEnd + 4);
  TStringList lines;
  lines.SetText(head);

  IsWebSocketUpgradeRequest(lines);
  IsFlashPolicyRequest(lines);
  IsEventSourceRequest(lines);
  IsXHRRequest(lines);
  IsProtocolPostRequest(lines);
  IsSessionRequest(lines);
  IsURLAuthRequest(lines);
  IsSessionAuthRequest(lines);
  IsRequestFor(lines, "qvn.js");
  GetRequestTarget(lines);
  GetRequestQuery(lines);
  GetRequestDocument(lines);
  GetFirstLineTarget(lines);
  PostRequestTarget(lines);
  GetBasicAuthorization(lines);
  GetBearerToken(lines);
  GetContentLength(lines);
  ListContains(lines, "websocket", "Upgrade");

  try {
    TqvnWSHandShakeServer_Base loose(lines);
  } catch (const Exception&) {
  }
  try {
    TqvnWSHandShakeServer request(lines, [&](size_t n) {
      std::string_view part = body.substr(0, n);
      return TBytes(part.begin(), part.end());
    });
    TqvnWSExtensions extensions;
    extensions.SetMode(appServer);
    extensions.PerMessage_Deflate().SetEnabled(true);
    extensions.DeflateFrame().SetEnabled(true);
    TStringList response;
    AnswerHandShake(request, "chat,superchat", "http://*.example.com", extensions, response);
  } catch (const Exception&) {
  }
  return 0;
}
