// permessage-deflate (RFC 7692): window sizes and context takeover per direction.
//
// In appServer mode the extension compresses with ServerMaxWindowBits and
// ServerNoContextTakeOver and inflates what the client sends; in appClient mode the roles are
// swapped. Messages are compressed at level 1 with MemLevel.
//
// The inflating side always opens a 15-bit window (a larger window decodes any smaller one), and
// it drops its context between messages only when the peer agreed to that in the handshake: a
// local no-context-takeover setting that was never negotiated must not make the receiver forget
// what the sender still refers to.
#pragma once
#include "websocket/qvnWebSocket_Extensions.h"

namespace qvn {

// The permessage-deflate compression extension (RFC 7692).
class TqvnWSExtension_PerMessage_Deflate : public TqvnWSExtension_Base {
 public:
  TqvnWSExtension_PerMessage_Deflate();

  // 8..15 (default 15); another value raises "Invalid Value for WindowBits %d" and keeps the old.
  int ClientMaxWindowBits() const { return FClientMaxWindowBits; }
  void SetClientMaxWindowBits(int v);
  bool ClientNoContextTakeOver() const { return FClientNoContextTakeOver; }
  void SetClientNoContextTakeOver(bool v) { FClientNoContextTakeOver = v; }
  // zlib memory level of the compressor, 1..9 (default 9).
  int MemLevel() const { return FMemLevel; }
  void SetMemLevel(int v);
  int ServerMaxWindowBits() const { return FServerMaxWindowBits; }
  void SetServerMaxWindowBits(int v);
  bool ServerNoContextTakeOver() const { return FServerNoContextTakeOver; }
  void SetServerNoContextTakeOver(bool v) { FServerNoContextTakeOver = v; }
  // The RSV1 mark of the current incoming message.
  bool MessageCompressed() const { return FMessageCompressed; }

  // "permessage-deflate; client_max_window_bits" in appClient mode, "permessage-deflate" otherwise.
  std::string GetName() const override;
  // The offer line of a client: GetName(), with "=" and the value when ClientMaxWindowBits is not
  // 15, then ";client_no_context_takeover", ";server_max_window_bits=N" (N not 15) and
  // ";server_no_context_takeover" as set.
  std::string GetOfferHeader() const;
  // Accepts an element that contains "permessage-deflate" and applies its parameters
  // (client_max_window_bits[=N], client_no_context_takeover, server_max_window_bits[=N],
  // server_no_context_takeover); HeaderExtension() becomes the answer that repeats each of them
  // with its resulting value. A window value outside 8..15 raises "Invalid Value for WindowBits
  // %d", a value that is not a number the runtime's EConvertError.
  bool DecodeExtension(std::string_view aExtension) override;
  void DecodeHeader(uint8_t aByte) override;
  void EncodeHeader(uint8_t& aByte) override;

  // Compresses / inflates one whole message payload in place.
  void DeflateFrame(TBytes& aPayload);
  void InflateFrame(TBytes& aPayload, int64_t aMaxSize = 0);

  // Copies Mode, Enabled, both window sizes, both no-context-takeover flags and MemLevel.
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;

 private:
  int FClientMaxWindowBits = 15;
  bool FClientNoContextTakeOver = false;
  int FMemLevel = 9;
  int FServerMaxWindowBits = 15;
  bool FServerNoContextTakeOver = false;
  bool FMessageCompressed = false;
  // The peer's promise, from the handshake, not to refer to earlier messages.
  bool FPeerNoContextTakeOver = false;
  TqvnWSDeflater FDeflater;
  TqvnWSInflater FInflater;
};

}  // namespace qvn
