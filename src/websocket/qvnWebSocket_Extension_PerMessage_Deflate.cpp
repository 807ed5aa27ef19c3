/*
 * Turns the permessage-deflate parameters exchanged in the handshake into settings for one
 * compressor and one decompressor. DecodeExtension reads the peer's element, stores the window
 * sizes and flags, and builds the answer text. DeflateFrame then picks the client or server
 * settings by FMode, while InflateFrame depends only on what the peer agreed to. The header hooks
 * do nothing until the owner sets the extension active, so negotiation has to come first.
 */
#include "websocket/qvnWebSocket_Extension_PerMessage_Deflate.h"

namespace qvn {

namespace {

// A parameter value as sent: blanks and the quotes of the quoted-string form removed.
std::string ParamValue(std::string_view aText) {
  std::string v = Trim(aText);
  // The size test matters for a lone quote, which is both front and back: without it the length
  // would wrap below zero. A value sent as "10" in quotes comes out as 10.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = Trim(std::string_view(v).substr(1, v.size() - 2));
  return v;
}

}  // namespace

// Until DecodeExtension builds an answer, the header value is the bare name.
TqvnWSExtension_PerMessage_Deflate::TqvnWSExtension_PerMessage_Deflate() { FHeaderExtension = "permessage-deflate"; }

void TqvnWSExtension_PerMessage_Deflate::SetClientMaxWindowBits(int v) {
  CheckWindowBits(v);
  FClientMaxWindowBits = v;
}

void TqvnWSExtension_PerMessage_Deflate::SetServerMaxWindowBits(int v) {
  CheckWindowBits(v);
  FServerMaxWindowBits = v;
}

void TqvnWSExtension_PerMessage_Deflate::SetMemLevel(int v) {
  if (v < 1 || v > 9) throw TqvnWSException(Format("Invalid Value for MemLevel %d", v));
  FMemLevel = v;
}

std::string TqvnWSExtension_PerMessage_Deflate::GetName() const {
  return FMode == appClient ? "permessage-deflate; client_max_window_bits" : "permessage-deflate";
}

std::string TqvnWSExtension_PerMessage_Deflate::GetOfferHeader() const {
  // A window other than 15 becomes the value of the bare parameter: naming it twice would make
  // RFC 7692 peers decline the offer.
  std::string offer = "permessage-deflate; client_max_window_bits";
  if (FClientMaxWindowBits != 15) (offer += "=") += IntToStr(FClientMaxWindowBits);
  if (FClientNoContextTakeOver) offer += ";client_no_context_takeover";
  if (FServerMaxWindowBits != 15) (offer += ";server_max_window_bits=") += IntToStr(FServerMaxWindowBits);
  if (FServerNoContextTakeOver) offer += ";server_no_context_takeover";
  return offer;
}

bool TqvnWSExtension_PerMessage_Deflate::DecodeExtension(std::string_view aExtension) {
  // The name is tested before anything is stored, so a refused element leaves the settings as they
  // were.
  if (PosText("permessage-deflate", aExtension) == std::string::npos) return false;
  std::string answer = GetName();
  bool peerNoContextTakeOver = false;
  for (const std::string& raw : SplitString(aExtension, ";")) {
    std::string part = Trim(raw);
    size_t eq = part.find('=');
    // Without an equals sign eq is npos and substr takes the whole part. For "
    // client_max_window_bits = 10" the name is client_max_window_bits and the value is 10.
    std::string name = Trim(std::string_view(part).substr(0, eq));
    bool hasValue = eq != std::string::npos;
    std::string value = hasValue ? ParamValue(std::string_view(part).substr(eq + 1)) : std::string();
    if (SameText(name, "client_max_window_bits")) {
      // A bare parameter carries no number, so the configured size stays and is the one repeated
      // in the answer.
      if (hasValue) SetClientMaxWindowBits(static_cast<int>(StrToInt(value)));
      (answer += ";client_max_window_bits=") += IntToStr(FClientMaxWindowBits);
    } else if (SameText(part, "client_no_context_takeover")) {
      FClientNoContextTakeOver = true;
      // On a server the client's flag concerns the stream inflated here; on a client it only
      // restrains the own compressor. The server flag below is the mirror case.
      if (FMode != appClient) peerNoContextTakeOver = true;
      answer += ";client_no_context_takeover";
    } else if (SameText(name, "server_max_window_bits")) {
      if (hasValue) SetServerMaxWindowBits(static_cast<int>(StrToInt(value)));
      (answer += ";server_max_window_bits=") += IntToStr(FServerMaxWindowBits);
    } else if (SameText(part, "server_no_context_takeover")) {
      FServerNoContextTakeOver = true;
      if (FMode == appClient) peerNoContextTakeOver = true;
      answer += ";server_no_context_takeover";
    }
  }
  // Stored only after the whole element has parsed, so a bad window value leaves the previous
  // header text and peer flag in place.
  FHeaderExtension = answer;
  FPeerNoContextTakeOver = peerNoContextTakeOver;
  return true;
}

void TqvnWSExtension_PerMessage_Deflate::DecodeHeader(uint8_t aByte) {
  if (FActive) FMessageCompressed = (aByte & 0x40) != 0;
}

void TqvnWSExtension_PerMessage_Deflate::EncodeHeader(uint8_t& aByte) {
  if (FActive) aByte |= 0x40;
}

void TqvnWSExtension_PerMessage_Deflate::DeflateFrame(TBytes& aPayload) {
  bool client = FMode == appClient;
  // Built anew for each message; Compress compares it with the parameters of its open stream and
  // rebuilds that stream when they differ.
  TqvnWSDeflateParams params{1, client ? FClientMaxWindowBits : FServerMaxWindowBits, FMemLevel};
  TBytes out;
  FDeflater.Compress(aPayload.data(), aPayload.size(), out, params,
                     client ? FClientNoContextTakeOver : FServerNoContextTakeOver);
  // The swap comes last, so the payload is still the plain message if Compress throws.
  aPayload.swap(out);
}

void TqvnWSExtension_PerMessage_Deflate::InflateFrame(TBytes& aPayload, int64_t aMaxSize) {
  TBytes out;
  // A zero or negative aMaxSize is passed on as 0, which selects the inflater's own upper limit.
  FInflater.Decompress(aPayload.data(), aPayload.size(), out, FPeerNoContextTakeOver,
                       aMaxSize > 0 ? static_cast<size_t>(aMaxSize) : 0);
  aPayload.swap(out);
}

void TqvnWSExtension_PerMessage_Deflate::Assign(const TPersistent* Source) {
  // Only settings are copied. Active, the header text, the peer's flag and the zlib streams belong
  // to a connection and stay untouched.
  if (auto* src = dynamic_cast<const TqvnWSExtension_PerMessage_Deflate*>(Source)) {
    FMode = src->FMode;
    FEnabled = src->FEnabled;
    FClientMaxWindowBits = src->FClientMaxWindowBits;
    FClientNoContextTakeOver = src->FClientNoContextTakeOver;
    FServerMaxWindowBits = src->FServerMaxWindowBits;
    FServerNoContextTakeOver = src->FServerNoContextTakeOver;
    FMemLevel = src->FMemLevel;
    return;
  }
  TqvnWSExtension_Base::Assign(Source);
}

}  // namespace qvn
