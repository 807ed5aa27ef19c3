// Chunked bodies, fed in two pieces split at the first byte's value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/net/HttpParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvn::net;
  if (size == 0) return 0;
  // The split lies between 0 and size - 1. With size 10 and a first byte of 23 it is 3: bytes 1
  // and 2 go in first, then bytes 3 to 9. A split of 0 feeds only an empty piece.
  size_t split = data[0] % size;
  THttpLimits limits;
  limits.MaxBody = 1 << 16;
  TChunkedDecoder d(limits);
  std::string out;
  try {
    size_t used = d.Feed(data + 1, split > 0 ? split - 1 : 0, out);
    if (!d.Done() && split > 0) used += d.Feed(data + split, size - split, out);
    // A parse error is a normal outcome, but miscounted input or output traps.
    if (used > size || static_cast<int64_t>(out.size()) != d.Total()) __builtin_trap();
  } catch (const EHTTPParseError&) {
  }
  return 0;
}
