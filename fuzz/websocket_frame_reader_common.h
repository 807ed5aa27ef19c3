// Shared body of the frame reader fuzz targets: the first input byte picks the options, the rest
// is fed to a connection in pieces whose sizes come from the input too.
#pragma once
#include <cstddef>
#include <cstdint>

#include "websocket/qvnWebSocket_Extensions.h"
#include "websocket/qvnWebSocket_FrameMemory.h"

namespace qvn::fuzz {

// Feeds the bytes split at a time, reading after each piece (as the server when server), until
// they are used up or the connection ends; false when a read raised.
inline bool FeedInPieces(TqvnWSConnection_Memory& c, const uint8_t* data, size_t size, size_t split, bool server) {
  for (size_t pos = 0; pos < size && !c.Disconnected(); pos += split) {
    c.Feed(data + pos, std::min(split, size - pos));
    try {
      c.ReadData(server);
    } catch (const TqvnWSException&) {
      return false;
    }
  }
  return true;
}

inline void RunFrameReader(const uint8_t* data, size_t size, bool server, bool compressed) {
  if (size < 2) return;
  const uint8_t opts = data[0];
  const uint8_t split = data[1] | 1;
  data += 2;
  size -= 2;
  TqvnWSConnection_Memory c;
  c.SetTransport(trpRFC6455);
  c.SetEnabled(true);
  c.SetMasked(!server);
  c.SetValidateUTF8(opts & 1);
  c.SetFragmentedMessages(static_cast<TwsFragmentedMessages>((opts >> 1) % 3));
  c.SetRaiseDisconnectExceptions(opts & 8);
  c.SetMaxMessageSize(1 << 20);
  if (opts & 16) c.SetSpecification(spHixie76);
  if (opts & 32) {
    c.SetTransport(trpTCP);
    c.AddTCPEndOfFrame('\n');
    c.SetTCPEndOfFrameScanBuffer(static_cast<TtcpEOFScanBuffer>((opts >> 6) % 3));
  }
  if (compressed) {
    c.Extensions()->SetMode(server ? appServer : appClient);
    c.Extensions()->PerMessage_Deflate().SetEnabled(true);
    c.Extensions()->DecodeExtensions("permessage-deflate; client_max_window_bits");
  }
  size_t total = 0;
  c.OnMessage = [&](TqvnWSConnection*, const std::string& t) { total += t.size(); };
  c.OnBinary = [&](TqvnWSConnection*, TMemoryStream& s) { total += static_cast<size_t>(s.Size()); };
  c.OnFragmented = [&](TqvnWSConnection*, TMemoryStream& s, TOpcode, bool) { total += static_cast<size_t>(s.Size()); };
  if (FeedInPieces(c, data, size, split, server)) c.TakeOutput();
}

}  // namespace qvn::fuzz
