// The compression extensions of one WebSocket connection: negotiation in the opening handshake
// and the four hooks the frame codec calls.
//
// Each connection owns one TqvnWSExtensions; the component's settings are assigned into it when
// the connection is created (Assign), and the owner sets Mode (appClient / appServer).
//
//   handshake   client: WriteHeader(requestLines)            the offers
//               server: DecodeExtensions(offer); WriteHeader(responseLines)   the answers
//               client: DecodeExtensions(answer)             applies the server's answer
//   writing     EncodeHeader(byte0)    first frame of an outgoing text/binary message: RSV1
//               WriteStream(payload)   compresses a whole outgoing message payload in place
//                                      (WriteBytes: the same on a byte array)
//   reading     DecodeHeader(byte0)    first frame of an incoming data message: records RSV1
//               ReadStream(payload, maxSize)  inflates a whole incoming message when marked
//                                      (ReadBytes: the same on a byte array)
//
// Only data messages go through the reading hooks: a control frame between two fragments of a
// compressed message must not overwrite the message's mark, and control payloads are never
// compressed.
//
// Threading: a set belongs to one connection and is not locked; the connection calls the hooks
// under its lock (reader and writers share the compression state).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/qvnBase_Types.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "websocket/qvnWebSocket_Helpers.h"

struct z_stream_s;

namespace qvn {

// An inflated message grew past the caller's bound (a compression bomb is refused before it
// takes the memory). The connection closes with 1009 ("message too big").
QVN_DECLARE_EXCEPTION(TqvnWSMessageTooBigException, TqvnWSException);

// Raises TqvnWSException "Invalid Value for WindowBits %d" unless 8 <= aValue <= 15.
void CheckWindowBits(int aValue);

// ---------------------------------------------------------------------------------------------
// Raw deflate streams for message compression.
//
// The history of a direction (the plain bytes of earlier messages that the next one may refer
// to) is the window of a zlib stream that stays alive between messages: under context takeover
// the next message compresses, or inflates, against it without copying or rebuilding anything.
// Without context takeover the stream is reset, which behaves as a fresh one. When an inflate
// stream has to be built again while the peer keeps its context (the peer ended its stream with
// a final block, or a message stopped inside a block), the history is taken out of the old
// stream and preset as the dictionary of the new one. A compressor never needs that: a sender
// may always start afresh, so after a failure it simply does.

// The negotiated parameters of a deflate extension.
struct TqvnWSDeflateParams {
  int Level = 1;
  int WindowBits = 15;  // 8..15; zlib cannot write raw streams for 8 (see the .cpp)
  int MemLevel = 9;
  bool operator==(const TqvnWSDeflateParams&) const = default;
};

// Raw deflate of one message at a time, for the compression extensions.
class TqvnWSDeflater {
 public:
  TqvnWSDeflater();
  ~TqvnWSDeflater();
  TqvnWSDeflater(const TqvnWSDeflater&) = delete;
  TqvnWSDeflater& operator=(const TqvnWSDeflater&) = delete;

  // Compresses one message into aOut (replaced): deflate blocks ending on a byte boundary,
  // without the trailing empty stored block 00 00 FF FF the receiver adds back. With
  // aNoContextTakeOver nothing of earlier messages is referenced. Raises Exception with zlib's
  // message on failure (the next message then starts afresh), and TqvnWSMessageTooBigException
  // for 2 GiB or more.
  void Compress(const uint8_t* aData, size_t aSize, TBytes& aOut, const TqvnWSDeflateParams& aParams,
                bool aNoContextTakeOver);
  // Forgets the stream and its history.
  void Clear();
  // The history the next message may refer to (at most one window of the latest plain bytes).
  TBytes History() const;

 private:
  void Open(const TqvnWSDeflateParams& aParams, const TBytes& aDictionary);
  std::unique_ptr<z_stream_s> FStream;
  TqvnWSDeflateParams FParams;
  bool FOpen = false;
  bool FFresh = true;  // nothing written since the stream was (re)built or reset
};

// Raw inflate of one message at a time, for the compression extensions.
class TqvnWSInflater {
 public:
  TqvnWSInflater();
  ~TqvnWSInflater();
  TqvnWSInflater(const TqvnWSInflater&) = delete;
  TqvnWSInflater& operator=(const TqvnWSInflater&) = delete;

  // Inflates one message (the trailing 00 00 FF FF is added here) into aOut (replaced).
  // aNoContextTakeOver: the peer agreed not to reference earlier messages, so the window starts
  // empty. aMaxSize bounds the output (0: the frame codec's 2 GiB): more raises
  // TqvnWSMessageTooBigException "Inflated message exceeds %d bytes". Corrupt data raises
  // Exception with zlib's message.
  void Decompress(const uint8_t* aData, size_t aSize, TBytes& aOut, bool aNoContextTakeOver,
                  size_t aMaxSize = 0);
  void Clear();
  // The history the next message may refer to (at most one window of the latest plain bytes).
  TBytes History() const;

 private:
  void Open();
  std::unique_ptr<z_stream_s> FStream;
  bool FOpen = false;
  // The history taken out of a stream that had to go, preset into the next one.
  TBytes FDictionary;
};

// ---------------------------------------------------------------------------------------------
// One extension.

// The base of compression extensions: offer, negotiation and the frame transform.
class TqvnWSExtension_Base : public TPersistent {
 public:
  TqvnWSExtension_Base() = default;

  // Negotiated on this connection.
  bool Active() const { return FActive; }
  void SetActive(bool v) { FActive = v; }
  // May be offered (client) or accepted (server).
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v) { FEnabled = v; }
  TwsApplicationMode Mode() const { return FMode; }
  void SetMode(TwsApplicationMode v) { FMode = v; }
  // The value of this extension's Sec-WebSocket-Extensions line (the offer or the answer).
  const std::string& HeaderExtension() const { return FHeaderExtension; }

  // "Sec-WebSocket-Extensions: " + HeaderExtension().
  virtual std::string GetHeaderExtension() const;
  // Whether one element of a received extension list is this extension; may apply its
  // parameters. The base accepts an element that contains GetName().
  virtual bool DecodeExtension(std::string_view aExtension);
  // Records the RSV1 mark of an incoming message's first byte (only while Active).
  virtual void DecodeHeader(uint8_t aByte) = 0;
  // Sets RSV1 (0x40) on an outgoing message's first byte while Active.
  virtual void EncodeHeader(uint8_t& aByte) = 0;
  virtual std::string GetName() const = 0;

  // Copies Enabled.
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;

 protected:
  bool FActive = false;
  bool FEnabled = false;
  TwsApplicationMode FMode = appNone;
  std::string FHeaderExtension;
};

class TqvnWSExtension_DeflateFrame;
class TqvnWSExtension_PerMessage_Deflate;

// ---------------------------------------------------------------------------------------------
// The set a connection owns.

// The extensions a component offers and a connection negotiated.
class TqvnWSExtensions : public TPersistent {
 public:
  TqvnWSExtensions();
  ~TqvnWSExtensions() override;

  TqvnWSExtension_DeflateFrame& DeflateFrame() const { return *FDeflateFrame; }
  void SetDeflateFrame(const TqvnWSExtension_DeflateFrame* v);
  TqvnWSExtension_PerMessage_Deflate& PerMessage_Deflate() const { return *FPerMessage_Deflate; }
  void SetPerMessage_Deflate(const TqvnWSExtension_PerMessage_Deflate* v);

  TwsApplicationMode Mode() const { return FMode; }
  // Also sets both extensions' Mode.
  void SetMode(TwsApplicationMode v);
  // Some extension became active in the handshake.
  bool ExtensionNegotiated() const { return FExtensionNegotiated; }
  // DeflateFrame or PerMessage_Deflate is active.
  bool Compression() const;
  // The active extensions' names: "permessage-deflate" first, then "x-webkit-deflate-frame".
  TStringList List() const;

  // Appends this side's extension lines: in appClient mode the offers of the enabled
  // extensions, otherwise the answers of the active ones.
  void WriteHeader(TStringList& aHeader) const;
  // Negotiates from a received Sec-WebSocket-Extensions value (an offer on a server, an answer
  // on a client). The value is split at commas; the first element that an enabled extension
  // accepts activates it, and the others are then declined. Raises "Invalid Value for
  // WindowBits %d" or the runtime's EConvertError for a bad window value.
  void DecodeExtensions(std::string_view aExtensions);

  // Frame codec hooks (see the top of this file).
  void EncodeHeader(uint8_t& aByte) const;
  void DecodeHeader(uint8_t aByte);
  // Compresses the whole content of aStream in place (and rewinds it) when an extension is
  // active; gives whether it did. A null or empty stream is left alone.
  bool WriteStream(TStream* aStream);
  // Inflates the whole content of aStream in place (and rewinds it) when the message was marked
  // compressed; gives whether it did. aMaxSize > 0 bounds the inflated size.
  bool ReadStream(TStream* aStream, int64_t aMaxSize = 0);
  // The same on a byte array.
  bool WriteBytes(TBytes& aPayload);
  bool ReadBytes(TBytes& aPayload, int64_t aMaxSize = 0);

  // Copies Mode and assigns both extensions.
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;

 private:
  std::unique_ptr<TqvnWSExtension_DeflateFrame> FDeflateFrame;
  std::unique_ptr<TqvnWSExtension_PerMessage_Deflate> FPerMessage_Deflate;
  TwsApplicationMode FMode = appNone;
  bool FExtensionNegotiated = false;
};

}  // namespace qvn

// The two extensions, so that one include configures the whole set.
#include "websocket/qvnWebSocket_Extension_DeflateFrame.h"
#include "websocket/qvnWebSocket_Extension_PerMessage_Deflate.h"
