// Server-sent events: application text of any shape (blank lines, field names, CR LF mixes)
// written as events, and whatever the browser sends on the open event stream.
#include <cstddef>
#include <cstdint>
#include <string>

#include "websocket/qvnWebSocket_FrameMemory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvn;
  if (size < 1) return 0;
  const size_t textSize = std::min<size_t>(data[0], size - 1);
  TqvnWSConnection_Memory c;
  c.SetTransport(trpSSE);
  c.SetEnabled(true);
  c.SetMaxMessageSize(1 << 20);
  try {
    c.WriteData(std::string(reinterpret_cast<const char*>(data + 1), textSize));
    c.Feed(data + 1 + textSize, size - 1 - textSize);
    c.ReadData(true);
  } catch (const TqvnWSException&) {
  }
  c.TakeOutput();
  return 0;
}
