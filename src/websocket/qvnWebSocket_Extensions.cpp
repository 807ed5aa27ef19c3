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

std::string ZlibMessage(const z_stream& aStream, int aCode) {
  return aStream.msg ? std::string(aStream.msg) : std::string(zError(aCode));
}

}  // namespace

void CheckWindowBits(int aValue) {
  if (aValue < 8 || aValue > 15) throw TqvnWSException(Format("Invalid Value for WindowBits %d", aValue));
}

void AppendHistory(TBytes& aHistory, const uint8_t* aData, size_t aSize) {
  if (aSize >= wsDeflateHistorySize) {
    aHistory.assign(aData + aSize - wsDeflateHistorySize, aData + aSize);
    return;
  }
  if (aHistory.size() + aSize > 2 * wsDeflateHistorySize)
    aHistory.erase(aHistory.begin(), aHistory.end() - static_cast<std::ptrdiff_t>(wsDeflateHistorySize - aSize));
  aHistory.insert(aHistory.end(), aData, aData + aSize);
}

std::span<const uint8_t> HistoryTail(const TBytes& aHistory) {
  size_t n = std::min(aHistory.size(), wsDeflateHistorySize);
  return {aHistory.data() + aHistory.size() - n, n};
}

// ---------------------------------------------------------------------------------------------

TqvnWSDeflater::TqvnWSDeflater() : FStream(std::make_unique<z_stream>()) {}

TqvnWSDeflater::~TqvnWSDeflater() { Clear(); }

std::span<const uint8_t> TqvnWSDeflater::History() const { return HistoryTail(FHistory); }

void TqvnWSDeflater::Clear() {
  if (FOpen) deflateEnd(FStream.get());
  FOpen = false;
  FHistory.clear();
}

void TqvnWSDeflater::Open(const TqvnWSDeflateParams& aParams, bool aWithHistory) {
  if (FOpen) deflateEnd(FStream.get());
  FOpen = false;
  *FStream = z_stream{};
  // zlib refuses raw streams with an 8-bit window (it would silently write 9-bit distances).
  // Stored blocks carry no distances at all, so a peer limited to 256 bytes still reads them.
  int level = aParams.Level, windowBits = aParams.WindowBits;
  if (windowBits <= 8) {
    level = 0;
    windowBits = 9;
  }
  int rc = deflateInit2(FStream.get(), level, Z_DEFLATED, -windowBits, aParams.MemLevel, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) throw Exception(ZlibMessage(*FStream, rc));
  FOpen = true;
  FParams = aParams;
  FFresh = true;
  auto history = HistoryTail(FHistory);
  if (aWithHistory && !history.empty()) {
    rc = deflateSetDictionary(FStream.get(), history.data(), static_cast<uInt>(history.size()));
    if (rc != Z_OK) throw Exception(ZlibMessage(*FStream, rc));
  }
}

void TqvnWSDeflater::Compress(const uint8_t* aData, size_t aSize, TBytes& aOut, const TqvnWSDeflateParams& aParams,
                              bool aNoContextTakeOver) {
  if (!FOpen || !(FParams == aParams)) {
    Open(aParams, !aNoContextTakeOver);
  } else if (aNoContextTakeOver && !FFresh) {
    deflateReset(FStream.get());
    FFresh = true;
  }
  if (aSize > kMaxMessage) throw TqvnWSMessageTooBigException("Message too large to compress");
  z_stream& s = *FStream;
  try {
    aOut.resize(deflateBound(&s, static_cast<uLong>(aSize)) + 16);
    s.next_in = const_cast<Bytef*>(aData);
    s.avail_in = static_cast<uInt>(aSize);
    size_t produced = 0;
    for (;;) {
      s.next_out = aOut.data() + produced;
      s.avail_out = static_cast<uInt>(aOut.size() - produced);
      int rc = deflate(&s, Z_SYNC_FLUSH);
      if (rc != Z_OK && rc != Z_BUF_ERROR) throw Exception(ZlibMessage(s, rc));
      produced = aOut.size() - s.avail_out;
      if (s.avail_out != 0) break;
      aOut.resize(aOut.size() * 2);
    }
    FFresh = false;
    if (produced >= 4 && std::memcmp(aOut.data() + produced - 4, kSyncTail, 4) == 0) produced -= 4;
    aOut.resize(produced);
  } catch (...) {
    // The stream may hold part of the message the peer never gets: build it again next time.
    deflateEnd(&s);
    FOpen = false;
    throw;
  }
  if (aNoContextTakeOver) FHistory.clear();
  else AppendHistory(FHistory, aData, aSize);
}

// ---------------------------------------------------------------------------------------------

TqvnWSInflater::TqvnWSInflater() : FStream(std::make_unique<z_stream>()) {}

TqvnWSInflater::~TqvnWSInflater() { Clear(); }

std::span<const uint8_t> TqvnWSInflater::History() const { return HistoryTail(FHistory); }

void TqvnWSInflater::Clear() {
  if (FOpen) inflateEnd(FStream.get());
  FOpen = false;
  FHistory.clear();
}

void TqvnWSInflater::Open(bool aWithHistory) {
  if (FOpen) inflateEnd(FStream.get());
  FOpen = false;
  *FStream = z_stream{};
  // The largest window reads whatever window the sender used.
  int rc = inflateInit2(FStream.get(), -15);
  if (rc != Z_OK) throw Exception(ZlibMessage(*FStream, rc));
  FOpen = true;
  auto history = HistoryTail(FHistory);
  if (aWithHistory && !history.empty()) {
    rc = inflateSetDictionary(FStream.get(), history.data(), static_cast<uInt>(history.size()));
    if (rc != Z_OK) throw Exception(ZlibMessage(*FStream, rc));
  }
}

void TqvnWSInflater::Decompress(const uint8_t* aData, size_t aSize, TBytes& aOut, bool aNoContextTakeOver,
                                size_t aMaxSize) {
  if (aMaxSize == 0 || aMaxSize > kMaxMessage) aMaxSize = kMaxMessage;
  if (aSize > kMaxMessage) throw TqvnWSMessageTooBigException("Message too large to inflate");
  if (!FOpen) Open(!aNoContextTakeOver);
  else if (aNoContextTakeOver) inflateReset(FStream.get());
  z_stream& s = *FStream;
  bool ended = false;
  try {
    size_t capacity = std::min(std::max<size_t>(aSize * 4, 4096), aMaxSize + 1);
    aOut.resize(capacity);
    s.next_out = aOut.data();
    s.avail_out = static_cast<uInt>(aOut.size());
    auto produced = [&] { return aOut.size() - s.avail_out; };
    const struct {
      const uint8_t* Data;
      size_t Size;
    } segments[2] = {{aData, aSize}, {kSyncTail, sizeof kSyncTail}};
    for (const auto& segment : segments) {
      s.next_in = const_cast<Bytef*>(segment.Data);
      s.avail_in = static_cast<uInt>(segment.Size);
      while (!ended) {
        if (s.avail_out == 0) {
          size_t done = produced();
          if (done > aMaxSize)
            throw TqvnWSMessageTooBigException(Format("Inflated message exceeds %d bytes", static_cast<long long>(aMaxSize)));
          aOut.resize(std::min(aOut.size() * 2, aMaxSize + 1));
          s.next_out = aOut.data() + done;
          s.avail_out = static_cast<uInt>(aOut.size() - done);
        }
        int rc = inflate(&s, Z_SYNC_FLUSH);
        if (rc == Z_STREAM_END) ended = true;
        else if (rc == Z_BUF_ERROR) { if (s.avail_out != 0) break; }
        else if (rc != Z_OK) throw Exception(ZlibMessage(s, rc == Z_NEED_DICT ? Z_DATA_ERROR : rc));
        else if (s.avail_in == 0 && s.avail_out != 0) break;
      }
      if (produced() > aMaxSize)
        throw TqvnWSMessageTooBigException(Format("Inflated message exceeds %d bytes", static_cast<long long>(aMaxSize)));
      if (ended) break;
    }
    aOut.resize(produced());
  } catch (...) {
    inflateEnd(&s);
    FOpen = false;
    throw;
  }
  if (aNoContextTakeOver) FHistory.clear();
  else AppendHistory(FHistory, aOut.data(), aOut.size());
  // A sender that ended its stream (a final block), or a message cut inside a block, leaves this
  // stream unusable for the next message: it is built again from the history.
  if (ended || (s.data_type & 128) == 0) {
    inflateEnd(&s);
    FOpen = false;
  }
}

// ---------------------------------------------------------------------------------------------

std::string TqvnWSExtension_Base::GetHeaderExtension() const {
  return "Sec-WebSocket-Extensions: " + FHeaderExtension;
}

bool TqvnWSExtension_Base::DecodeExtension(std::string_view aExtension) {
  return PosText(GetName(), aExtension) != std::string::npos;
}

void TqvnWSExtension_Base::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TqvnWSExtension_Base*>(Source)) {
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

void TqvnWSExtensions::DecodeExtensions(std::string_view aExtensions) {
  // One extension per connection: both set RSV1, so two active ones could not be told apart.
  for (const std::string& element : SplitString(aExtensions, ",")) {
    if (Compression()) break;
    if (Trim(element).empty()) continue;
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
  aStream.SetPosition(0);
  TBytes bytes(static_cast<size_t>(aStream.Size()));
  if (!bytes.empty()) aStream.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return bytes;
}

void ReplaceAll(TStream& aStream, const TBytes& aBytes) {
  aStream.SetSize(0);
  aStream.SetPosition(0);
  if (!aBytes.empty()) aStream.WriteBuffer(aBytes.data(), static_cast<int64_t>(aBytes.size()));
  aStream.SetPosition(0);
}

}  // namespace

bool TqvnWSExtensions::WriteStream(TStream* aStream) {
  if (!aStream || aStream->Size() == 0 || !Compression()) return false;
  TBytes payload = ReadAll(*aStream);
  if (!WriteBytes(payload)) return false;
  ReplaceAll(*aStream, payload);
  return true;
}

bool TqvnWSExtensions::ReadStream(TStream* aStream, int64_t aMaxSize) {
  bool marked = FPerMessage_Deflate->Active() ? FPerMessage_Deflate->MessageCompressed()
                                               : FDeflateFrame->Active() && FDeflateFrame->MessageCompressed();
  if (!aStream || aStream->Size() == 0 || !marked) return false;
  TBytes payload = ReadAll(*aStream);
  ReadBytes(payload, aMaxSize);
  ReplaceAll(*aStream, payload);
  return true;
}

void TqvnWSExtensions::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TqvnWSExtensions*>(Source)) {
    FMode = src->FMode;
    FDeflateFrame->Assign(src->FDeflateFrame.get());
    FPerMessage_Deflate->Assign(src->FPerMessage_Deflate.get());
    return;
  }
  TPersistent::Assign(Source);
}

}  // namespace qvn
