// HTTP CONNECT proxy answers: status line and header block of whatever a proxy sends back.
#include <cstddef>
#include <cstdint>

#include "net_memory_handler.h"
#include "platform/net/TransparentProxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvn::net;
  if (size < 1) return 0;
  qvn::fuzz::TMemoryIOHandler io(data + 1, size - 1, (data[0] & 63) + 1);
  io.MaxLineLength = 4096;
  io.RecvBufferSize = 1024;
  TConnectThroughHttpProxy proxy;
  proxy.Host = "127.0.0.1";
  proxy.Port = 3128;
  if (data[0] & 64) {
    proxy.Username = "user";
    proxy.Password = "secret";
  }
  proxy.SetEnabled(true);
  try {
    proxy.Connect(io, data[0] & 128 ? "::1" : "example.org", 443);
  } catch (const qvn::Exception&) {
  }
  return 0;
}
