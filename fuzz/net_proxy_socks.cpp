// SOCKS 4, 4A and 5 answers (method choice, user name and password status, connect reply).
#include <cstddef>
#include <cstdint>

#include "net_memory_handler.h"
#include "platform/net/TransparentProxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvn::net;
  if (size < 1) return 0;
  const uint8_t opts = data[0];
  qvn::fuzz::TMemoryIOHandler io(data + 1, size - 1, (opts >> 4) + 1);
  io.RecvBufferSize = 1024;
  TSocksInfo proxy;
  proxy.Host = "127.0.0.1";
  proxy.Port = 1080;
  proxy.Version = static_cast<TSocksVersion>(1 + opts % 3);
  if (opts & 4) {
    proxy.Authentication = saUsernamePassword;
    proxy.Username = "user";
    proxy.Password = "secret";
  }
  try {
    // Numeric targets: SOCKS 4 resolves here, and a fuzzer must never reach a name server.
    proxy.Connect(io, proxy.Version == svSocks4 ? "10.1.2.3" : (opts & 8) ? "::1" : "example.org", 443);
  } catch (const qvn::Exception&) {
  }
  return 0;
}
