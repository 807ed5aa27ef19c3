/*
 * Compresses and expands WebSocket payloads frame by frame and marks compressed frames with bit
 * 0x40 of a header byte. The header methods act only while FActive is set; the payload methods do
 * not check it.
 */
#include "websocket/qvnWebSocket_Extension_DeflateFrame.h"

#include <zlib.h>

namespace qvn {

TqvnWSExtension_DeflateFrame::TqvnWSExtension_DeflateFrame() { FHeaderExtension = GetName(); }

void TqvnWSExtension_DeflateFrame::SetWindowBits(int v) {
  CheckWindowBits(v);
  FWindowBits = v;
}

std::string TqvnWSExtension_DeflateFrame::GetName() const { return "x-webkit-deflate-frame"; }

bool TqvnWSExtension_DeflateFrame::DecodeExtension(std::string_view aExtension) {
  return PosText("x-webkit-deflate-frame", aExtension) != std::string::npos;
}

void TqvnWSExtension_DeflateFrame::DecodeHeader(uint8_t aByte) {
  // With the extension active, 0xC1 gives true and 0x81 gives false; otherwise the previous value
  // stays.
  if (FActive) FMessageCompressed = (aByte & 0x40) != 0;
}

void TqvnWSExtension_DeflateFrame::EncodeHeader(uint8_t& aByte) {
  if (FActive) aByte |= 0x40;
}

void TqvnWSExtension_DeflateFrame::DeflateFrame(TBytes& aPayload) {
  TBytes out;
  FDeflater.Compress(aPayload.data(), aPayload.size(), out,
                     TqvnWSDeflateParams{Z_DEFAULT_COMPRESSION, FWindowBits, 1}, false);
  aPayload.swap(out);
}

void TqvnWSExtension_DeflateFrame::InflateFrame(TBytes& aPayload, int64_t aMaxSize) {
  TBytes out;
  // A zero or negative aMaxSize is passed on as 0, which avoids a negative turning into a huge
  // size_t.
  FInflater.Decompress(aPayload.data(), aPayload.size(), out, false, aMaxSize > 0 ? static_cast<size_t>(aMaxSize) : 0);
  aPayload.swap(out);
}

void TqvnWSExtension_DeflateFrame::Assign(const TPersistent* Source) {
  // A null or foreign Source fails the cast and goes to the base class.
  if (auto* src = dynamic_cast<const TqvnWSExtension_DeflateFrame*>(Source)) {
    FMode = src->FMode;
    FEnabled = src->FEnabled;
    FWindowBits = src->FWindowBits;
    return;
  }
  TqvnWSExtension_Base::Assign(Source);
}

}  // namespace qvn
