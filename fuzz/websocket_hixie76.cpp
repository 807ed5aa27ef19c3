// Hixie-76 framing: 0x00 text 0xFF frames and the 0xFF 0x00 closing pair, from a peer, in
// pieces; text written back is framed the same way.
#include <cstddef>
#include <cstdint>

#include "websocket/qvnWebSocket_FrameMemory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvn;
  if (size < 1) return 0;
  const size_t split = (data[0] & 63) + 1;
  TqvnWSConnection_Memory c;
  c.SetTransport(trpHixie76);
  c.SetSpecification(spHixie76);
  c.SetEnabled(true);
  c.SetValidateUTF8(data[0] & 64);
  c.SetRaiseDisconnectExceptions(data[0] & 128);
  c.SetMaxMessageSize(1 << 20);
  c.OnMessage = [&](TqvnWSConnection* conn, const std::string& t) {
    if (t.size() < 64) conn->WriteData(t);
  };
  for (size_t pos = 1; pos < size && !c.Disconnected(); pos += split) {
    c.Feed(data + pos, std::min(split, size - pos));
    try {
      c.ReadData(true);
    } catch (const TqvnWSException&) {
      return 0;
    }
  }
  c.TakeOutput();
  return 0;
}
