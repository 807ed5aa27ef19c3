// x-webkit-deflate-frame: the pre-standard compression extension. No parameters are negotiated;
// both directions always keep their context (the previous messages are the dictionary).
// Messages are compressed with zlib's default level, WindowBits and memory level 1.
#pragma once
#include "websocket/qvnWebSocket_Extensions.h"

namespace qvn {

// The deflate-frame compression extension.
class TqvnWSExtension_DeflateFrame : public TqvnWSExtension_Base {
 public:
  TqvnWSExtension_DeflateFrame();

  // Window size of the compressor, 8..15 (default 15); another value raises
  // "Invalid Value for WindowBits %d" and keeps the old one.
  int WindowBits() const { return FWindowBits; }
  void SetWindowBits(int v);
  // The RSV1 mark of the current incoming message.
  bool MessageCompressed() const { return FMessageCompressed; }

  // "x-webkit-deflate-frame", also the header value.
  std::string GetName() const override;
  // Accepts any element that contains "x-webkit-deflate-frame"; parameters are ignored.
  bool DecodeExtension(std::string_view aExtension) override;
  void DecodeHeader(uint8_t aByte) override;
  void EncodeHeader(uint8_t& aByte) override;

  // Compresses / inflates one whole message payload in place (see TqvnWSDeflater/-Inflater).
  void DeflateFrame(TBytes& aPayload);
  void InflateFrame(TBytes& aPayload, int64_t aMaxSize = 0);

  // Copies Mode, Enabled and WindowBits.
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;

 private:
  int FWindowBits = 15;
  bool FMessageCompressed = false;
  TqvnWSDeflater FDeflater;
  TqvnWSInflater FInflater;
};

}  // namespace qvn
