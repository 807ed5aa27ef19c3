// libFuzzer target: the compressed-side frame reader over arbitrary bytes.
#include "websocket_frame_reader_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvn::fuzz::RunFrameReader(data, size, true, true);
  return 0;
}
