// Raw TCP framing: messages ended by an end-of-frame marker of up to four bytes, found by each
// scan mode, from a peer in pieces.
#include <cstddef>
#include <cstdint>

#include "websocket_frame_reader_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvn;
  if (size < 2) return 0;
  const uint8_t opts = data[0];
  const size_t markerSize = opts & 3, split = (data[1] & 63) + 1;
  if (size < 2 + markerSize) return 0;
  TqvnWSConnection_Memory c;
  c.SetTransport(trpTCP);
  c.SetEnabled(true);
  c.SetMaxMessageSize(1 << 20);
  for (size_t i = 0; i < markerSize; ++i) c.AddTCPEndOfFrame(data[2 + i]);
  c.SetTCPEndOfFrameScanBuffer(static_cast<TtcpEOFScanBuffer>((opts >> 2) % 3));
  c.OnMessage = [&](TqvnWSConnection* conn, const std::string& t) {
    if (t.size() < 64 && (opts & 16)) conn->WriteData(t);
  };
  c.OnBinary = [&](TqvnWSConnection*, TMemoryStream&) {};
  if (fuzz::FeedInPieces(c, data + 2 + markerSize, size - (2 + markerSize), split, true)) c.TakeOutput();
  return 0;
}
