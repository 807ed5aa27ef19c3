// URI parsing and the percent-encoding rules: decoding what was encoded gives the input back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/net/Uri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvn::net;
  std::string in(reinterpret_cast<const char*>(data), size);
  TURI u(in);
  (void)u.URI();
  (void)u.PathAndParams();
  (void)u.PortNumber();
  (void)TURI::URLEncode(in);
  if (FormDecode(FormEncode(in)) != in) __builtin_trap();
  (void)URLDecode(PathEncode(in));
  (void)ParamsEncode(in);
  return 0;
}
