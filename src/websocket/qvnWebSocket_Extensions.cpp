/*
 * Compresses and inflates whole WebSocket messages with zlib and decides which of two compression
 * extensions a connection uses. DecodeExtensions activates an enabled extension from the peer's
 * header, and WriteBytes and ReadBytes then route payloads to the active one. DecodeHeader must
 * see a message's first byte before ReadBytes, which inflates only marked messages. The deflater
 * and inflater keep their streams between messages, so messages must pass through in wire order.
 * After an error the stream is discarded and built again on next use.
 */
#include "websocket/qvnWebSocket_Extensions.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace qvn {

namespace {

// The empty stored block that ends every sync flush; senders leave it out, receivers add it back.
constexpr uint8_t kSyncTail[4] = {0x00, 0x00, 0xFF, 0xFF};
// Messages (plain and compressed) stay below the frame codec's 2 GiB, which also keeps every
// size within zlib's 32-bit counters.
constexpr size_t kMaxMessage = 0x7FFFFFFF;

// zlib sets msg only for some errors; zError supplies a general text for the rest.
std::string ZlibMessage(const z_stream& aStream, int aCode) {
  return aStream.msg ? std::string(aStream.msg) : std::string(zError(aCode));
}

}  // namespace

// The value is the base-two logarithm of the window size: 8 stands for 256 bytes and 15 for 32768.
void CheckWindowBits(int aValue) {
  if (aValue < 8 || aValue > 15) throw TqvnWSException(Format("Invalid Value for WindowBits %d", aValue));
}

namespace {

// The window of a live stream: what the next message may refer to.
template <typename GetDictionary>
TBytes WindowOf(z_stream_s* aStream, GetDictionary aGet) {
  // 32768 bytes is the largest deflate window, so zlib cannot write past the buffer. A failed
  // query counts as no history.
  TBytes window(32768);
  uInt length = 0;
  if (aGet(aStream, window.data(), &length) != Z_OK) length = 0;
  window.resize(length);
  return window;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

// The stream is made on first use: most connections never compress, and each one has two of these.
TqvnWSDeflater::TqvnWSDeflater() = default;

TqvnWSDeflater::~TqvnWSDeflater() { Clear(); }

TBytes TqvnWSDeflater::History() const { return FOpen ? WindowOf(FStream.get(), deflateGetDictionary) : TBytes(); }

// Can be called repeatedly. The z_stream itself stays allocated for the next Open; only zlib's
// inner state is released.
void TqvnWSDeflater::Clear() {
  if (FOpen) deflateEnd(FStream.get());
  FOpen = false;
}

void TqvnWSDeflater::Open(const TqvnWSDeflateParams& aParams, const TBytes& aDictionary) {
  Clear();
  if (!FStream) FStream = std::make_unique<z_stream>();
  *FStream = z_stream{};
  // zlib refuses raw streams with an 8-bit window (it would silently write 9-bit distances).
  // Stored blocks carry no distances at all, so a peer limited to 256 bytes still reads them.
  int level = aParams.Level, windowBits = aParams.WindowBits;
  if (windowBits <= 8) {
    level = 0;
    windowBits = 9;
  }
  // Negative window bits select raw deflate, without the zlib header and checksum.
  int rc = deflateInit2(FStream.get(), level, Z_DEFLATED, -windowBits, aParams.MemLevel, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) throw Exception(ZlibMessage(*FStream, rc));
  FOpen = true;
  // Keeps the requested values, not the adjusted ones. A request for 8 bits runs with 9, yet must
  // compare equal in the next Compress or the stream would be rebuilt for every message.
  FParams = aParams;
  // True while the stream holds no history, which lets Compress skip a needless reset.
  FFresh = aDictionary.empty();
  if (!aDictionary.empty()) {
    rc = deflateSetDictionary(FStream.get(), aDictionary.data(), static_cast<uInt>(aDictionary.size()));
    if (rc != Z_OK) throw Exception(ZlibMessage(*FStream, rc));
  }
}

void TqvnWSDeflater::Compress(const uint8_t* aData, size_t aSize, TBytes& aOut, const TqvnWSDeflateParams& aParams,
                              bool aNoContextTakeOver) {
  if (aSize > kMaxMessage) throw TqvnWSMessageTooBigException("Message too large to compress");
  // A missing stream is opened and changed parameters rebuild it. An unchanged stream is reset
  // only when the context must go and there is something to forget.
  if (!FOpen) {
    Open(aParams, {});
  } else if (!(FParams == aParams)) {
    // The history is read before Open clears the old stream. Passing it on keeps the compression
    // context across a parameter change.
    Open(aParams, aNoContextTakeOver ? TBytes() : History());
  } else if (aNoContextTakeOver && !FFresh) {
    deflateReset(FStream.get());
    FFresh = true;
  }
  z_stream& s = *FStream;
  try {
    // Only a first estimate, with some room for the flush marker; the loop below grows the buffer
    // if it proves too small.
    aOut.resize(deflateBound(&s, static_cast<uLong>(aSize)) + 16);
    s.next_in = const_cast<Bytef*>(aData);
    s.avail_in = static_cast<uInt>(aSize);
    size_t produced = 0;
    for (;;) {
      s.next_out = aOut.data() + produced;
      s.avail_out = static_cast<uInt>(aOut.size() - produced);
      int rc = deflate(&s, Z_SYNC_FLUSH);
      // Z_BUF_ERROR only means that no progress was possible, for example when the previous call
      // had already written everything, so it is not a failure.
      if (rc != Z_OK && rc != Z_BUF_ERROR) throw Exception(ZlibMessage(s, rc));
      produced = aOut.size() - s.avail_out;
      // Spare room means the flush is complete. A full buffer may leave output pending, so it is
      // doubled and writing goes on at the old end: 100 full bytes become 200, continued at 100.
      if (s.avail_out != 0) break;
      aOut.resize(aOut.size() * 2);
    }
    FFresh = false;
    // 10 bytes that end in the tail become 6. The receiver appends the same four bytes before
    // inflating.
    if (produced >= 4 && std::memcmp(aOut.data() + produced - 4, kSyncTail, 4) == 0) produced -= 4;
    aOut.resize(produced);
  } catch (...) {
    // The stream may hold part of a message the peer never gets: start afresh next time.
    Clear();
    throw;
  }
}

// ---------------------------------------------------------------------------------------------

TqvnWSInflater::TqvnWSInflater() = default;

TqvnWSInflater::~TqvnWSInflater() { Clear(); }

TBytes TqvnWSInflater::History() const {
  // Without an open stream, the history is what the last Decompress saved for the next one.
  return FOpen ? WindowOf(FStream.get(), inflateGetDictionary) : FDictionary;
}

void TqvnWSInflater::Clear() {
  if (FOpen) inflateEnd(FStream.get());
  FOpen = false;
  FDictionary.clear();
}

void TqvnWSInflater::Open() {
  // Moved out first, because Clear also empties FDictionary.
  TBytes dictionary = std::move(FDictionary);
  Clear();
  if (!FStream) FStream = std::make_unique<z_stream>();
  *FStream = z_stream{};
  // The largest window reads whatever window the sender used.
  int rc = inflateInit2(FStream.get(), -15);
  if (rc != Z_OK) throw Exception(ZlibMessage(*FStream, rc));
  FOpen = true;
  if (!dictionary.empty()) {
    rc = inflateSetDictionary(FStream.get(), dictionary.data(), static_cast<uInt>(dictionary.size()));
    if (rc != Z_OK) throw Exception(ZlibMessage(*FStream, rc));
  }
}

// Inflates one message into aOut, at most aMaxSize bytes. An error clears the stream and its
// history.
void TqvnWSInflater::Decompress(const uint8_t* aData, size_t aSize, TBytes& aOut, bool aNoContextTakeOver,
                                size_t aMaxSize) {
  // Zero means no limit of the caller's own, so the general maximum applies.
  if (aMaxSize == 0 || aMaxSize > kMaxMessage) aMaxSize = kMaxMessage;
  if (aSize > kMaxMessage) throw TqvnWSMessageTooBigException("Message too large to inflate");
  // Must precede Open, which would otherwise load the saved history into the new stream.
  if (aNoContextTakeOver) FDictionary.clear();
  if (!FOpen) Open();
  else if (aNoContextTakeOver) inflateReset(FStream.get());
  z_stream& s = *FStream;
  bool ended = false;
  try {
    // Starts at four times the input and at least 4096, but never above the limit plus one. That
    // extra byte reveals an oversized message: 100 bytes in with a limit of 1000 gives 1001, and
    // filling all of it proves the excess.
    size_t capacity = std::min(std::max<size_t>(aSize * 4, 4096), aMaxSize + 1);
    aOut.resize(capacity);
    s.next_out = aOut.data();
    s.avail_out = static_cast<uInt>(aOut.size());
    auto produced = [&] { return aOut.size() - s.avail_out; };
    const struct {
      const uint8_t* Data;
      size_t Size;
    } segments[2] = {{aData, aSize}, {kSyncTail, sizeof kSyncTail}};
    // The message and the removed tail are fed one after the other, which spares copying the
    // payload just to append four bytes.
    for (const auto& segment : segments) {
      s.next_in = const_cast<Bytef*>(segment.Data);
      s.avail_in = static_cast<uInt>(segment.Size);
      while (!ended) {
        // A full buffer is either over the limit or doubled. Since growth stops at aMaxSize + 1,
        // memory stays bounded however far the data expands.
        if (s.avail_out == 0) {
          size_t done = produced();
          if (done > aMaxSize)
            throw TqvnWSMessageTooBigException(Format("Inflated message exceeds %d bytes", static_cast<long long>(aMaxSize)));
          aOut.resize(std::min(aOut.size() * 2, aMaxSize + 1));
          s.next_out = aOut.data() + done;
          s.avail_out = static_cast<uInt>(aOut.size() - done);
        }
        // With output room left, Z_BUF_ERROR or used-up input means this segment is finished. With
        // the buffer full, the loop goes round to enlarge it first.
        int rc = inflate(&s, Z_SYNC_FLUSH);
        if (rc == Z_STREAM_END) ended = true;
        else if (rc == Z_BUF_ERROR) { if (s.avail_out != 0) break; }
        else if (rc != Z_OK) throw Exception(ZlibMessage(s, rc == Z_NEED_DICT ? Z_DATA_ERROR : rc));
        else if (s.avail_in == 0 && s.avail_out != 0) break;
      }
      // A final block can end the loop just as the buffer fills, before the test at its top runs
      // again.
      if (produced() > aMaxSize)
        throw TqvnWSMessageTooBigException(Format("Inflated message exceeds %d bytes", static_cast<long long>(aMaxSize)));
      // After a final block the stream takes no more input, so the tail is not fed.
      if (ended) break;
    }
    aOut.resize(produced());
  } catch (...) {
    // What the peer refers to next is unknown now; the connection fails on this message anyway.
    Clear();
    throw;
  }
  // A sender that ended its stream (a final block), or a message cut inside a block, leaves this
  // stream unusable for the next message: it is built again with the history as dictionary.
  if (ended || (s.data_type & 128) == 0) {
    // Bit 128 of data_type tells that inflate stopped at a block boundary. The window is copied
    // before Clear wipes it, and the next Open loads it from FDictionary.
    TBytes history = aNoContextTakeOver ? TBytes() : WindowOf(&s, inflateGetDictionary);
    Clear();
    FDictionary = std::move(history);
  }
}

// ---------------------------------------------------------------------------------------------

std::string TqvnWSExtension_Base::GetHeaderExtension() const {
  return "Sec-WebSocket-Extensions: " + FHeaderExtension;
}

bool TqvnWSExtension_Base::DecodeExtension(std::string_view aExtension) {
  // Looks for the name anywhere in the element, so an element with parameters matches too.
  return PosText(GetName(), aExtension) != std::string::npos;
}

void TqvnWSExtension_Base::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TqvnWSExtension_Base*>(Source)) {
    // Copies the local setting only; whether an extension is active belongs to the connection that
    // negotiated it.
    FEnabled = src->FEnabled;
    return;
  }
  TPersistent::Assign(Source);
}

// ---------------------------------------------------------------------------------------------

TqvnWSExtensions::TqvnWSExtensions()
    : FDeflateFrame(std::make_unique<TqvnWSExtension_DeflateFrame>()),
      FPerMessage_Deflate(std::make_unique<TqvnWSExtension_PerMessage_Deflate>()) {}

TqvnWSExtensions::~TqvnWSExtensions() = default;

// Copies the settings into the owned object; the caller keeps its own.
void TqvnWSExtensions::SetDeflateFrame(const TqvnWSExtension_DeflateFrame* v) { FDeflateFrame->Assign(v); }

void TqvnWSExtensions::SetPerMessage_Deflate(const TqvnWSExtension_PerMessage_Deflate* v) {
  FPerMessage_Deflate->Assign(v);
}

void TqvnWSExtensions::SetMode(TwsApplicationMode v) {
  FMode = v;
  FDeflateFrame->SetMode(v);
  FPerMessage_Deflate->SetMode(v);
}

bool TqvnWSExtensions::Compression() const { return FDeflateFrame->Active() || FPerMessage_Deflate->Active(); }

TStringList TqvnWSExtensions::List() const {
  TStringList list;
  if (FPerMessage_Deflate->Active()) list.Add("permessage-deflate");
  if (FDeflateFrame->Active()) list.Add("x-webkit-deflate-frame");
  return list;
}

// A client offers what is enabled. A server answers only with what is active, so it must run
// DecodeExtensions on the request first.
void TqvnWSExtensions::WriteHeader(TStringList& aHeader) const {
  if (FMode == appClient) {
    if (FPerMessage_Deflate->Enabled())
      aHeader.Add("Sec-WebSocket-Extensions: " + FPerMessage_Deflate->GetOfferHeader());
    if (FDeflateFrame->Enabled()) aHeader.Add(FDeflateFrame->GetHeaderExtension());
  } else {
    if (FPerMessage_Deflate->Active()) aHeader.Add(FPerMessage_Deflate->GetHeaderExtension());
    if (FDeflateFrame->Active()) aHeader.Add(FDeflateFrame->GetHeaderExtension());
  }
}

// Elements are tried in the peer's order and the first usable one wins. With both extensions
// enabled, "x-webkit-deflate-frame, permessage-deflate" activates the first and ignores the
// second.
void TqvnWSExtensions::DecodeExtensions(std::string_view aExtensions) {
  // One extension per connection: both set RSV1, so two active ones could not be told apart.
  for (const std::string& element : SplitString(aExtensions, ",")) {
    if (Compression()) break;
    if (Trim(element).empty()) continue;
    // Enabled is tested first, so the parameters of a disabled extension are not parsed and cannot
    // raise an error.
    if (FPerMessage_Deflate->Enabled() && FPerMessage_Deflate->DecodeExtension(element)) {
      FPerMessage_Deflate->SetActive(true);
    } else if (FDeflateFrame->Enabled() && FDeflateFrame->DecodeExtension(element)) {
      FDeflateFrame->SetActive(true);
    }
  }
  FExtensionNegotiated = Compression();
}

void TqvnWSExtensions::EncodeHeader(uint8_t& aByte) const {
  FPerMessage_Deflate->EncodeHeader(aByte);
  FDeflateFrame->EncodeHeader(aByte);
}

void TqvnWSExtensions::DecodeHeader(uint8_t aByte) {
  FPerMessage_Deflate->DecodeHeader(aByte);
  FDeflateFrame->DecodeHeader(aByte);
}

// Returns true only if the payload was replaced by its compressed form; an empty one stays as it
// is.
bool TqvnWSExtensions::WriteBytes(TBytes& aPayload) {
  if (aPayload.empty()) return false;
  if (FPerMessage_Deflate->Active()) FPerMessage_Deflate->DeflateFrame(aPayload);
  else if (FDeflateFrame->Active()) FDeflateFrame->DeflateFrame(aPayload);
  else return false;
  return true;
}

bool TqvnWSExtensions::ReadBytes(TBytes& aPayload, int64_t aMaxSize) {
  if (aPayload.empty()) return false;
  if (FPerMessage_Deflate->Active()) {
    // A peer may send single messages uncompressed even after negotiation; those pass through
    // unchanged.
    if (!FPerMessage_Deflate->MessageCompressed()) return false;
    FPerMessage_Deflate->InflateFrame(aPayload, aMaxSize);
  } else if (FDeflateFrame->Active() && FDeflateFrame->MessageCompressed()) {
    FDeflateFrame->InflateFrame(aPayload, aMaxSize);
  } else {
    return false;
  }
  return true;
}

namespace {

TBytes ReadAll(TStream& aStream) {
  // Reads from the start, wherever the caller left the position.
  aStream.SetPosition(0);
  TBytes bytes(static_cast<size_t>(aStream.Size()));
  if (!bytes.empty()) aStream.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return bytes;
}

void ReplaceAll(TStream& aStream, const TBytes& aBytes) {
  // Emptied first, so a shorter payload leaves no old bytes behind it. The final rewind lets the
  // next reader begin at the start.
  aStream.SetSize(0);
  aStream.SetPosition(0);
  if (!aBytes.empty()) aStream.WriteBuffer(aBytes.data(), static_cast<int64_t>(aBytes.size()));
  aStream.SetPosition(0);
}

}  // namespace

bool TqvnWSExtensions::WriteStream(TStream* aStream) {
  // Compression() is tested here so that a stream is not copied when nothing would compress it.
  if (!aStream || aStream->Size() == 0 || !Compression()) return false;
  TBytes payload = ReadAll(*aStream);
  if (!WriteBytes(payload)) return false;
  ReplaceAll(*aStream, payload);
  return true;
}

bool TqvnWSExtensions::ReadStream(TStream* aStream, int64_t aMaxSize) {
  // Applies the same choice as ReadBytes, so unmarked messages are not copied and the result of
  // the call below needs no test.
  bool marked = FPerMessage_Deflate->Active() ? FPerMessage_Deflate->MessageCompressed()
                                               : FDeflateFrame->Active() && FDeflateFrame->MessageCompressed();
  if (!aStream || aStream->Size() == 0 || !marked) return false;
  TBytes payload = ReadAll(*aStream);
  // If this throws, the stream still has its compressed content, because it is replaced only
  // afterwards.
  ReadBytes(payload, aMaxSize);
  ReplaceAll(*aStream, payload);
  return true;
}

void TqvnWSExtensions::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TqvnWSExtensions*>(Source)) {
    // Copies the mode and both extensions' settings, but not FExtensionNegotiated.
    FMode = src->FMode;
    FDeflateFrame->Assign(src->FDeflateFrame.get());
    FPerMessage_Deflate->Assign(src->FPerMessage_Deflate.get());
    return;
  }
  TPersistent::Assign(Source);
}

}  // namespace qvn
