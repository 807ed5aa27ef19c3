// Hixie-76 framing: 0x00 text 0xFF frames and the 0xFF 0x00 closing pair, from a peer, in
// pieces; text written back is framed the same way.
#include <cstddef>
#include <cstdint>

#include "websocket_frame_reader_common.h"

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
  if (fuzz::FeedInPieces(c, data + 1, size - (1), split, true)) c.TakeOutput();
  return 0;
}
