// The client's parse and check of a server's handshake response, on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "websocket/qvnWebSocket_Extensions.h"
#include "websocket/qvnWebSocket_HandShake.h"

using namespace qvn;

// The digest classes keep OpenSSL's fetched algorithms for the life of the process; what
// OpenSSL allocates for them at the first use is not a leak of the code under test.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TStringList lines;
  lines.SetText(std::string_view(reinterpret_cast<const char*>(data), size));
  TqvnWSExtensions extensions;
  extensions.SetMode(appClient);
  extensions.PerMessage_Deflate().SetEnabled(true);
  extensions.DeflateFrame().SetEnabled(true);
  try {
    TqvnWSHandShakeClient response(lines);
    if (!response.Redirect) CheckHandShakeResponse(response, "dGhlIHNhbXBsZSBub25jZQ==", "chat, superchat", &extensions);
  } catch (const Exception&) {
  }
  return 0;
}
