// The pure RFC 6455 frame codec: header layout, masking, the masking-key source, close-code
// rules and an incremental UTF-8 checker. Nothing here touches a socket or a connection; the
// connection classes (qvnWebSocket_Classes.h) drive these pieces over their transport.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/rtl/SysUtils.h"

namespace qvn {

// Wire values of the opcodes (low four bits of the first header byte).
enum : uint8_t {
  wsWireContinuation = 0x0,
  wsWireText = 0x1,
  wsWireBinary = 0x2,
  wsWireClose = 0x8,
  wsWirePing = 0x9,
  wsWirePong = 0xA,
};

// Bits of the first and second header bytes.
enum : uint8_t {
  wsFlagFin = 0x80,
  wsFlagRsv1 = 0x40,
  wsFlagRsv2 = 0x20,
  wsFlagRsv3 = 0x10,
  wsFlagsRsv = 0x70,
  wsMaskOpcode = 0x0F,
  wsFlagMask = 0x80,
  wsMaskLength = 0x7F,
};

// Largest header: 2 bytes, an 8-byte length and a 4-byte key.
constexpr size_t wsMaxFrameHeader = 14;
// Control frames carry at most this many payload bytes.
constexpr size_t wsMaxControlPayload = 125;
// A frame announcing this many bytes or more cannot be held (lengths are signed 32-bit).
constexpr uint64_t wsFrameLengthLimit = 0x80000000ull;
// The default bound of one incoming message (all its frames, also after inflating).
constexpr int64_t wsDefaultMaxMessageSize = 64ll * 1024 * 1024;
// How long a close started by this side waits for the peer's close frame (ms).
constexpr int wsDefaultCloseTimeOut = 5000;

// True for close, ping and pong.
constexpr bool IsControlWireOpcode(uint8_t op) { return (op & 0x08) != 0; }
// True for the six opcodes RFC 6455 defines.
constexpr bool IsKnownWireOpcode(uint8_t op) {
  return op == wsWireContinuation || op == wsWireText || op == wsWireBinary || op == wsWireClose ||
         op == wsWirePing || op == wsWirePong;
}

// Number of header bytes a frame with this payload length needs (2, 4 or 10, plus 4 when masked).
constexpr size_t FrameHeaderSize(uint64_t payloadLength, bool masked) {
  return (payloadLength <= 125 ? 2 : payloadLength <= 0xFFFF ? 4 : 10) + (masked ? 4 : 0);
}

// Writes a frame header into out (room for wsMaxFrameHeader bytes) and gives its size.
// byte0 is FIN, RSV and opcode as they go on the wire; key is null for an unmasked frame.
size_t BuildFrameHeader(uint8_t* out, uint8_t byte0, uint64_t payloadLength, const uint8_t* key);

// XORs data with the 4-byte key, starting at key position offset (0..3); gives the key position
// after the last byte so that a payload can be unmasked in pieces. Works a machine word at a time.
size_t MaskBytes(uint8_t* data, size_t size, const uint8_t key[4], size_t offset = 0);
// The same while copying from src to dst (the buffers must not overlap).
size_t MaskCopy(uint8_t* dst, const uint8_t* src, size_t size, const uint8_t key[4], size_t offset = 0);

// Builds one whole frame (header and payload, masked when key is not null) into a new array.
TBytes BuildFrame(uint8_t byte0, const uint8_t* payload, size_t size, const uint8_t* key);

// Fresh masking keys from the operating system's cryptographic source. Keys are taken from a
// buffer refilled in blocks, so a key costs a copy, not a system call. Thread-safe.
class TqvnWSMaskKeySource {
 public:
  void Next(uint8_t key[4]);
  // The process-wide source.
  static TqvnWSMaskKeySource& Default();

 private:
  static constexpr size_t kBlock = 4096;
  std::mutex FLock;
  uint8_t FBuffer[kBlock];
  size_t FPos = kBlock;
};

// What a received close code leads to: accepted (answered with 1000) or refused with
// "Invalid close code" and 1002.
bool IsAcceptedCloseCode(int code);

// Incremental check for well-formed UTF-8, fed in any number of pieces. Accepts exactly the
// sequences of the Unicode standard (no overlongs, surrogates or values past U+10FFFF).
// Finish tells whether the whole input was well formed; as this system has always done, a lone
// F4 as the very last byte is let through.
class TqvnUTF8Validator {
 public:
  // Gives false as soon as the input so far cannot be well formed.
  bool Feed(const uint8_t* data, size_t size);
  bool Finish() const;
  void Reset() { *this = TqvnUTF8Validator(); }
  bool Failed() const { return FFailed; }

 private:
  uint8_t FNeed = 0;      // continuation bytes still expected
  uint8_t FLo = 0x80;     // bounds of the next continuation byte
  uint8_t FHi = 0xBF;
  uint8_t FLead = 0;      // lead byte of the open sequence
  uint8_t FSeen = 0;      // bytes of the open sequence seen so far (lead included)
  bool FFailed = false;
};

// Whole-buffer form of the check above.
bool IsWellFormedUTF8(const uint8_t* data, size_t size);

}  // namespace qvn
