// The WebSocket connection: option records shared by the WebSocket components, the per-message
// assembly record, the ping and queue items, and the connection classes from the protocol state
// (TqvnWSConnection) down to the framing over abstract transport primitives
// (TqvnWSConnection_Base_Indy). The primitives over a framework socket are in
// qvnWebSocket_Classes_Indy.h; an in-memory transport is in qvnWebSocket_FrameMemory.h.
// Definitions by role: qvnWebSocket_Classes_Options.cpp, _Connection.cpp (state, close, ping,
// subscriptions), _Writing.cpp (frames and HTTP answers) and _Reading.cpp (the frame parser).
//
// Threads: one thread reads a connection (ReadData and everything it calls). Writes may come from
// any thread; each frame is built and written under the connection lock (DoEnterCS/DoLeaveCS) in
// one write buffer, so frames never interleave. Index 0 of the indexed locks guards Subscriptions.
// The priority queues and the ping list are locked lists of their own.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/qvnBase_Types.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "socket/qvnTCP_Classes.h"
#include "websocket/qvnWebSocket_Frame.h"
#include "websocket/qvnWebSocket_Helpers.h"

namespace qvn {

class TqvnWSExtensions;
class TqvnQueue;
class TqvnWSConnection;

// The length classes of a frame.
enum TPayload { pa7bits, pa16bits, pa64bits };

// Wire value of an opcode (opNone has none and gives 0xFF).
uint8_t OpcodeToWire(TOpcode aOpCode);
// Opcode of a wire value, opNone for a value RFC 6455 does not define.
TOpcode WireToOpcode(uint8_t aWire);
bool IsControlOpcode(TOpcode aOpCode);
// "continuation", "text", "binary", "close", "ping", "pong", otherwise "none".
std::string OpcodeName(TOpcode aOpCode);

// ---------------------------------------------------------------------------------------------
// Option records of the WebSocket components. All are persistent: Assign from the same class
// copies every member listed; any other source raises EConvertError.

// Queue level of one kind of write.
class TqvnWSQueue : public TPersistent {
 public:
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;
  TwsQueueMsgLevels Level() const { return FLevel; }
  void SetLevel(TwsQueueMsgLevels v) { FLevel = v; }

 protected:
  TwsQueueMsgLevels FLevel = qmNone;
};

// Which writes are queued, and on which level: qmNone sends at once.
class TqvnWSQueueOptions : public TPersistent {
 public:
  TqvnWSQueueOptions();
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;
  TqvnWSQueue* Binary() const { return FBinary.get(); }
  void SetBinary(const TqvnWSQueue* v) { FBinary->Assign(v); }
  TqvnWSQueue* Ping() const { return FPing.get(); }
  void SetPing(const TqvnWSQueue* v) { FPing->Assign(v); }
  TqvnWSQueue* Text() const { return FText.get(); }
  void SetText(const TqvnWSQueue* v) { FText->Assign(v); }

 protected:
  std::unique_ptr<TqvnWSQueue> FBinary, FPing, FText;
};

// Heartbeat pings: every Interval seconds; Timeout seconds without an answer ends the link.
// The initial values (false, 300, 0) are the component's.
class TqvnWSHeartBeat_Options : public TPersistent {
 public:
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v) { FEnabled = v; }
  int32_t Interval() const { return FInterval; }
  void SetInterval(int32_t v) { FInterval = v; }
  int32_t Timeout() const { return FTimeout; }
  void SetTimeout(int32_t v) { FTimeout = v; }

 protected:
  bool FEnabled = false;
  int32_t FInterval = 300;
  int32_t FTimeout = 0;
};

// The watchdog that reconnects or restarts a component: interval and attempts.
class TqvnWSWatchDog_Options : public TqvnTCPWatchDog_Options {};

// The client watchdog starts with Interval 10.
class TqvnWSWatchDogClient_Options : public TqvnWSWatchDog_Options {
 public:
  TqvnWSWatchDogClient_Options() { FInterval = 10; }
};

// How a server's watchdog checks that the server still answers.
class TqvnWSWatchDogMonitorServer_Options : public TPersistent {
 public:
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v) { FEnabled = v; }
  int32_t Timeout() const { return FTimeout; }
  void SetTimeout(int32_t v) { FTimeout = v; }

 protected:
  bool FEnabled = false;
  int32_t FTimeout = 10;
};

// The server's watchdog, which restarts it when it stops.
class TqvnWSWatchDogServer_Options : public TqvnWSWatchDog_Options {
 public:
  TqvnWSWatchDogServer_Options();
  // From a TqvnWSWatchDogServer_Options: the watchdog members and Monitor; from another
  // watchdog record: its members only.
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;
  TqvnWSWatchDogMonitorServer_Options* Monitor() const { return FMonitor.get(); }
  void SetMonitor(const TqvnWSWatchDogMonitorServer_Options* v) { FMonitor->Assign(v); }

 protected:
  std::unique_ptr<TqvnWSWatchDogMonitorServer_Options> FMonitor;
};

// The cache that speeds up finding a connection: on or off, its size and grouping.
class TqvnWSConnections_Options : public TPersistent {
 public:
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v) { FEnabled = v; }
  int32_t CacheSize() const { return FCacheSize; }
  void SetCacheSize(int32_t v) { FCacheSize = v; }
  int32_t GroupLevel() const { return FGroupLevel; }
  void SetGroupLevel(int32_t v) { FGroupLevel = v; }

 protected:
  bool FEnabled = true;
  int32_t FCacheSize = 100;
  int32_t FGroupLevel = 1;
};

// Whether clients may subscribe to channels.
class TqvnWSChannels_Options : public TPersistent {
 public:
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v) { FEnabled = v; }

 protected:
  bool FEnabled = true;
};

// Releases disconnected connection objects at an interval instead of at once.
class TqvnWSConnectionsFree_Options : public TPersistent {
 public:
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v) { FEnabled = v; }
  // Seconds between two releases of the waiting connections.
  int32_t Interval() const { return FInterval; }
  void SetInterval(int32_t v) { FInterval = v; }

 protected:
  bool FEnabled = true;
  int32_t FInterval = 60;
};

// The connection cache, channel and release optimizations of a component.
class TqvnWSOptimization_Options : public TPersistent {
 public:
  TqvnWSOptimization_Options();
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;
  TqvnWSConnections_Options* Connections() const { return FConnections.get(); }
  void SetConnections(const TqvnWSConnections_Options* v) { FConnections->Assign(v); }
  TqvnWSChannels_Options* Channels() const { return FChannels.get(); }
  void SetChannels(const TqvnWSChannels_Options* v) { FChannels->Assign(v); }
  TqvnWSConnectionsFree_Options* ConnectionsFree() const { return FConnectionsFree.get(); }
  void SetConnectionsFree(const TqvnWSConnectionsFree_Options* v) { FConnectionsFree->Assign(v); }

 protected:
  std::unique_ptr<TqvnWSConnections_Options> FConnections;
  std::unique_ptr<TqvnWSChannels_Options> FChannels;
  std::unique_ptr<TqvnWSConnectionsFree_Options> FConnectionsFree;
};

// Which drafts of the protocol besides RFC 6455 are spoken (Hixie-76).
class TqvnWSDrafts : public TPersistent {
 public:
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;
  bool Hixie76() const { return FHixie76; }
  void SetHixie76(bool v) { FHixie76 = v; }

 protected:
  bool FHixie76 = true;
};

// The framings a component speaks: RFC 6455 (true), RFC 8441 (false), the Hixie-76 draft (true).
class TqvnWSSpecifications : public TPersistent {
 public:
  TqvnWSSpecifications();
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;
  TqvnWSDrafts* Drafts() const { return FDrafts.get(); }
  void SetDrafts(const TqvnWSDrafts* v) { FDrafts->Assign(v); }
  bool RFC6455() const { return FRFC6455; }
  void SetRFC6455(bool v) { FRFC6455 = v; }
  bool RFC8441() const { return FRFC8441; }
  void SetRFC8441(bool v) { FRFC8441 = v; }

 protected:
  std::unique_ptr<TqvnWSDrafts> FDrafts;
  bool FRFC6455 = true;
  bool FRFC8441 = false;
};

// The traffic log of a WebSocket component; UnMaskFrames adds the decoded frames to it.
class TqvnWSLogFile : public TqvnTCPLogFile {
 public:
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;
  bool UnMaskFrames() const { return FUnMaskFrames; }
  void SetUnMaskFrames(bool v) { FUnMaskFrames = v; }

 protected:
  bool FUnMaskFrames = true;
};

// The TLS settings of a WebSocket component.
class TqvnWSTLS_Options : public TqvnTCPTLS_Options {};
// The proxy of a WebSocket component.
class TqvnWSProxy_Options : public TqvnTCPProxy_Options {};
// The bandwidth limit of a WebSocket component.
class TqvnWSThrottle : public TqvnTCPThrottle {};

// The OpenSSL record of a server, with the ECDHE switch.
class TqvnOpenSSLServer_Options : public TqvnTCPOpenSSL_Options {
 public:
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;
  bool ECDHE() const { return FECDHE; }
  void SetECDHE(bool v) { FECDHE = v; }

 protected:
  bool FECDHE = false;
};

// The TLS record of a server: the base TLS members, its OpenSSL record and the TLS port.
class TqvnWSSSL_Options : public TqvnTCPTLS_Options_Base {
 public:
  TqvnWSSSL_Options();
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;
  TqvnOpenSSLServer_Options* OpenSSL_Options() const { return FOpenSSL_Options.get(); }
  void SetOpenSSL_Options(const TqvnOpenSSLServer_Options* v) { FOpenSSL_Options->Assign(v); }
  int32_t Port() const { return FPort; }
  void SetPort(int32_t v) { FPort = v; }

 protected:
  std::unique_ptr<TqvnOpenSSLServer_Options> FOpenSSL_Options;
  int32_t FPort = 0;
};

// Authentication records; the client and server extend them with their own fields.
class TqvnWSAuthentication_Options : public TPersistent {
 public:
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v) { FEnabled = v; }

 protected:
  bool FEnabled = false;
};
// Authentication by session.
class TqvnWSAuthentication_Session : public TqvnWSAuthentication_Options {};
// Authentication by credentials in the URL.
class TqvnWSAuthentication_URL : public TqvnWSAuthentication_Options {};
// Authentication by Basic credentials.
class TqvnWSAuthentication_Basic : public TqvnWSAuthentication_Options {};
// Authentication by bearer token.
class TqvnWSAuthentication_Token : public TqvnWSAuthentication_Options {
 public:
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;
  const std::string& AuthName() const { return FAuthName; }
  void SetAuthName(const std::string& v) { FAuthName = v; }
  // A secret: kept in memory only, never logged.
  const std::string& AuthToken() const { return FAuthToken; }
  void SetAuthToken(const std::string& v) { FAuthToken = v; }

 protected:
  std::string FAuthName = "Bearer";
  std::string FAuthToken;
};

// ---------------------------------------------------------------------------------------------
// Items of the connection.

// A message payload that the reader appends to without extra copies.
class TqvnWSPayloadStream : public TMemoryStream {
 public:
  TBytes& Data() { return FData; }
  const TBytes& Data() const { return FData; }
};

// The assembly record of one incoming message (or one control frame).
class TqvnWSMsg {
 public:
  TqvnWSMsg() { Clear(); }
  // Frees the stream and resets every field.
  void Clear();
  void ClearStream();
  void ClearReadBuffer() { ReadBuffer.clear(); }
  // The stream, created on first use: a byte stream for opBinary, a text stream otherwise.
  TMemoryStream& GetStream();
  bool HasStream() const { return Stream != nullptr; }
  int64_t StreamSize() const { return Stream ? Stream->Size() : 0; }

  bool Continuation = false;
  bool Fragmented = false;
  int MaskIndex = 0;
  TOpcode OpCode = opNone;
  TPayload PayLoad = pa7bits;
  // Payload length of the frame; while a payload arrives in pieces, the bytes still missing.
  int32_t PayLoadLength = 0;
  int PLState = 0;
  TBytes ReadBuffer;
  bool ReadMasked = false;
  int State = 0;
  std::unique_ptr<TqvnWSPayloadStream> Stream;
  uint8_t Mask[4] = {0, 0, 0, 0};

  // Bookkeeping of this implementation: the extended length as it arrives, the first header
  // byte of the frame, the running UTF-8 check of a text message and whether the message is
  // marked compressed.
  uint64_t LengthAccumulator = 0;
  int64_t ReadLength = 0;
  uint8_t Header0 = 0;
  bool Compressed = false;
  TqvnUTF8Validator UTF8;
  // The payload did not pass the incremental check (it was inflated): check it whole.
  bool UTF8Unchecked = false;
  // Freed streams leave their memory here for the next message, up to RetainLimit bytes: a fresh
  // large block per message costs more than the copy itself.
  TBytes Spare;
  size_t RetainLimit = 0;
  // The freed stream object, reused so that a small message costs no allocation.
  std::unique_ptr<TqvnWSPayloadStream> SpareStream;
};

// One ping that was sent and not yet answered.
struct TqvnPing {
  TDateTime Date;
  std::string Text;
};

// The locked list of pings sent and not yet answered.
class TqvnThreadListQueuePings {
 public:
  void Add(TqvnPing aPing);
  int Count() const;
  void Clear();
  // Under the list's lock: when a queued ping's text equals aText, drops the oldest queued ping
  // and gives true. Gives true as well when nothing is queued (an unsolicited pong).
  bool MatchPong(const std::string& aText, bool& aWasEmpty);

 private:
  mutable std::mutex FLock;
  std::deque<TqvnPing> FItems;
};

// One queued write.
class TqvnQueueObject {
 public:
  int Size = 0;
  TwsStreaming Streaming = stmNone;
  std::string Text;
  TOpcode OpCode = opText;
  std::unique_ptr<TMemoryStream> Stream;
  // The stream holds an already compressed message (sent with RSV1, never compressed again).
  bool Compressed = false;
};

// A locked list of queued writes, one per priority level.
class TqvnWSQueueLevel {
 public:
  void Add(std::unique_ptr<TqvnQueueObject> aItem);
  bool Empty() const;
  int Count() const;
  // Takes every item out under the lock, leaving the list empty.
  std::vector<std::unique_ptr<TqvnQueueObject>> TakeAll();
  void Clear();

 private:
  mutable std::mutex FLock;
  std::vector<std::unique_ptr<TqvnQueueObject>> FItems;
};

// Where a server forwards an HTTP request.
class TqvnWSServerForwardHTTP {
 public:
  TqvnWSServerForwardHTTP();
  ~TqvnWSServerForwardHTTP();
  std::string Document;
  std::string URL;
  // Created on first use.
  TqvnTCPTLS_Options& TLSOptions();
  std::string GetForwardURL() const { return URL + Document; }

 private:
  std::unique_ptr<TqvnTCPTLS_Options> FTLSOptions;
};

// ---------------------------------------------------------------------------------------------
// The connection.

using TqvnWSConnectionEvent = std::function<void(TqvnWSConnection* Connection)>;
using TqvnWSMessageEvent = std::function<void(TqvnWSConnection* Connection, const std::string& Text)>;
using TqvnWSBinaryEvent = std::function<void(TqvnWSConnection* Connection, TMemoryStream& Data)>;
using TqvnWSFragmentedEvent =
    std::function<void(TqvnWSConnection* Connection, TMemoryStream& Data, TOpcode OpCode, bool Continuation)>;
using TqvnWSUpdateEvent = std::function<void(TqvnWSConnection* Connection, int aType)>;
using TqvnWSHandshakeEvent = std::function<void(TqvnWSConnection* Connection, TStringList& Headers)>;
using TqvnWSChannelEvent = std::function<void(TqvnWSConnection* Connection, const std::string& Channel)>;

// Protocol state and options of one WebSocket (or fallback) connection; the lifecycle that does
// not depend on framing: close, disconnect, priority queues, pings, subscriptions.
class TqvnWSConnection : public TqvnTCPConnection {
 public:
  TqvnWSConnection();
  ~TqvnWSConnection() override;

  // -- options and state (see the field notes) --
  // Compression state of this connection; the component copies its settings in with Assign.
  TqvnWSExtensions* Extensions() const { return FExtensions.get(); }
  virtual void SetExtensions(const TqvnWSExtensions* v);
  TqvnWSQueueOptions* QueueOptions() const { return FQueueOptions.get(); }
  void SetQueueOptions(const TqvnWSQueueOptions* v) { FQueueOptions->Assign(v); }
  // The priority queues, created on first use.
  TqvnWSQueueLevel& QueueLevel0();
  TqvnWSQueueLevel& QueueLevel1();
  TqvnWSQueueLevel& QueueLevel2();

  int CloseCode() const { return FCloseCode.load(); }
  // Messages given to WriteData so far (one sent in pieces counts at its last piece).
  int64_t SentMessages() const { return FSentMessages.load(); }
  std::string CloseReason() const;
  // A well-formed close frame arrived from the peer (with or without a code): with one sent by
  // this side too, the close handshake is complete (RFC 6455 7.1.4).
  bool CloseReceived() const { return FCloseReceived.load(); }
  // Set by any thread that reports an error for the connection.
  std::string MsgError() const {
    std::lock_guard<std::mutex> g(FStateLock);
    return FMsgError;
  }
  void SetMsgError(const std::string& v) {
    std::lock_guard<std::mutex> g(FStateLock);
    FMsgError = v;
  }
  TwsSpecification Specification() const { return FSpecification; }
  void SetSpecification(TwsSpecification v) { FSpecification = v; }
  bool Masked() const { return FMasked; }
  void SetMasked(bool v) { FMasked = v; }
  const std::string& Protocol() const { return FProtocol; }
  void SetProtocol(const std::string& v) { FProtocol = v; }
  bool ValidateUTF8() const { return FValidateUTF8; }
  void SetValidateUTF8(bool v) { FValidateUTF8 = v; }
  bool RaiseDisconnectExceptions() const { return FRaiseDisconnectExceptions; }
  void SetRaiseDisconnectExceptions(bool v) { FRaiseDisconnectExceptions = v; }
  TwsFragmentedMessages FragmentedMessages() const { return FFragmentedMessages; }
  void SetFragmentedMessages(TwsFragmentedMessages v) { FFragmentedMessages = v; }
  bool CleanDisconnect() const { return FCleanDisconnect; }
  void SetCleanDisconnect(bool v) { FCleanDisconnect = v; }
  // Largest incoming message (all frames; after inflating) this connection holds; a bigger one
  // is refused with close code 1009. 0 or less: only the frame-length limit applies.
  int64_t MaxMessageSize() const { return FMaxMessageSize; }
  void SetMaxMessageSize(int64_t v) { FMaxMessageSize = v; }
  // The request target; subclasses that know it otherwise override GetURL.
  virtual std::string GetURL() { return FURL; }
  std::string URL() { return GetURL(); }
  void SetURL(const std::string& v) { FURL = v; }
  // Per-connection data of a subprotocol (owned, made by the subprotocol component).
  TqvnQueue* ProtocolData() const { return FProtocolData.get(); }
  void SetProtocolData(std::unique_ptr<TqvnQueue> v);
  // Per-connection data of an API component (owned).
  TObject* ApiData() const { return FApiData.get(); }
  void SetApiData(std::unique_ptr<TObject> v) { FApiData = std::move(v); }
  // Channels this connection subscribed to, created on first use. Guarded by indexed lock 0.
  TStringList& Subscriptions();
  std::string LastSubscription, LastUnSubscription;
  // Marking disconnected (false to true) drops every queued write first.
  void SetDisconnected(bool Value) override;
  TDateTime LastPing() const;
  TDateTime LastPong() const;
  TDateTime FirstPing() const;
  // The heartbeat-timeout check resets it while pongs keep up.
  void SetFirstPing(TDateTime v);
  std::string Pong() const;
  // The handshake lines written by this side, created on first use. Once they are written,
  // PackHeadersResponse may keep them in one block until they are asked for again: the list
  // handed to OnHandshake is valid for the event, later calls give a list with the same lines.
  TStringList& HeadersResponse();
  // Keeps the written lines in one block (an idle connection holds them for its whole life); a
  // list with settings or objects of its own stays as it is.
  void PackHeadersResponse();
  // The handshake is complete and framing is active. Set by whoever runs the handshake.
  bool Enabled() const { return FEnabled.load(); }
  void SetEnabled(bool v) { FEnabled = v; }
  // How long (ms) a close this side started with Close waits for the peer's answer before the
  // owner ends the socket anyway; 0 or less waits forever. A peer that never answers would
  // otherwise hold the socket open.
  int CloseTimeOut() const { return FCloseTimeOut.load(); }
  void SetCloseTimeOut(int v) { FCloseTimeOut = v; }
  // A close started here is still unanswered after CloseTimeOut: the owner (the thread that
  // reads the connection) ends the socket. False when no close was started here.
  bool CloseAnswerOverdue() const;
  bool NotifyConnection = true;
  bool NotifyDisconnection = true;

  // -- events the owning component sets --
  TqvnWSUpdateEvent OnUpdate;
  TqvnWSMessageEvent OnMessage;
  TqvnWSBinaryEvent OnBinary;
  TqvnWSHandshakeEvent OnHandshake;
  TqvnWSChannelEvent OnSubscription;
  TqvnWSChannelEvent OnUnSubscription;
  TqvnWSFragmentedEvent OnFragmented;

  // -- lifecycle --
  // Close frame with the code (RFC 6455 family; the socket stays open for the peer's answer),
  // or a disconnect with the code on other transports.
  void Close() { Close(1000); }
  virtual void Close(int aCloseCode);
  // Marks disconnected, then DisconnectWithReason without a text.
  void Disconnect() { Disconnect(1000); }
  virtual void Disconnect(int aCloseCode);
  virtual void SendCloseFrame(int aCloseCode) = 0;
  // Gives up the connection after an error was reported: no close frame.
  virtual void DropConnection() = 0;
  virtual void DisconnectWithReason(const std::string& aText, int aCloseCode) = 0;

  // -- writing: queued by QueueOptions, or sent at once --
  // aSize: fragment size (0 = one frame); aStreaming: one piece of a message sent in pieces.
  void WriteData(const std::string& aText, int aSize = 0, TwsStreaming aStreaming = stmNone);
  void WriteData(TStream& aStream, int aSize = 0, TwsStreaming aStreaming = stmNone);
  // Sends the text and waits up to aTimeOut ms for the next text message (MsgReceived, stored by
  // the owner). Never call it from the thread that reads this connection.
  std::string WriteAndWaitData(const std::string& aText, int aTimeOut);
  // Queued or sent at once; with aTimeOut > 0, waits until Pong equals aText (true) or the time
  // is up (false). Never call the waiting form from the thread that reads this connection.
  void Ping(const std::string& aText);
  bool Ping(const std::string& aText, int aTimeOut);
  virtual void QueuePing(const std::string& aText);
  virtual void DoPing(const std::string& aText) = 0;
  // Sends what the priority queues hold, level 0 first, while Enabled. Called by the owner from
  // the reading thread. A write error propagates; the items taken but not yet sent are freed.
  void FlushQueues();
  virtual void DoWriteData(const std::string& aText, int aSize, TwsStreaming aStreaming) = 0;
  virtual void DoWriteData(TStream& aStream, int aSize, TwsStreaming aStreaming) = 0;

  // -- subscriptions (comma-separated channel names; blanks belong to the names) --
  void DoSubscribe(const std::string& aChannels);
  void DoUnSubscribe(const std::string& aChannels);
  // True for an empty name or when any listed name is subscribed.
  bool Subscribed(const std::string& aChannel);

 protected:
  // Adds or removes each listed channel under lock 0, then raises the event for each change.
  void ChangeSubscriptions(const std::string& aChannels, bool aSubscribe);
  // Compresses a whole stream in place under the connection lock ("Error Inflating Frame: %s").
  void CompressStream(TStream& aStream);
  // Sends a stream whose content is already a compressed message (see WriteData).
  virtual void DoWriteCompressedStream(TStream& aStream, int aSize) = 0;
  void StampPing();
  void StampPong();
  void StorePong(const std::string& aText);
  // The last text message, for WriteAndWaitData.
  void StoreMessageReceived(const std::string& aText);
  void SetCloseReason(const std::string& v);

  std::unique_ptr<TqvnWSExtensions> FExtensions;
  std::unique_ptr<TqvnWSQueueLevel> FQueueLevel0, FQueueLevel1, FQueueLevel2;
  std::unique_ptr<TqvnWSQueueOptions> FQueueOptions;
  std::atomic<int> FCloseCode{0};
  std::atomic<bool> FCloseReceived{false};
  std::atomic<int64_t> FSentMessages{0};
  std::string FCloseReason;
  std::string FMsgError;
  TwsSpecification FSpecification = spRFC6455;
  bool FMasked = false;
  std::string FProtocol;
  std::string FURL;
  bool FValidateUTF8 = false;
  bool FRaiseDisconnectExceptions = true;
  TwsFragmentedMessages FFragmentedMessages = frgOnlyBuffer;
  bool FCleanDisconnect = true;
  int64_t FMaxMessageSize = wsDefaultMaxMessageSize;
  std::unique_ptr<TqvnQueue> FProtocolData;
  std::unique_ptr<TObject> FApiData;
  std::unique_ptr<TStringList> FSubscriptions;
  TDateTime FLastPing{}, FLastPong{}, FFirstPing{};
  std::string FPong;
  std::string FLastMessage;
  bool FWaitingForMessage = false;
  std::unique_ptr<TStringList> FHeadersResponse;
  // The written lines, packed (see PackHeadersResponse) while FHeadersResponse is null.
  std::string FHeadersResponsePacked;
  std::atomic<bool> FEnabled{false};
  std::atomic<int> FCloseTimeOut{wsDefaultCloseTimeOut};
  // Tick (qvnGetTickCount) of the close started here, 0 when none.
  std::atomic<uint64_t> FCloseStarted{0};
  // Guards the stamps, Pong, CloseReason and the lazily made members.
  mutable std::mutex FStateLock;

 private:
  void CountSent(TwsStreaming aStreaming) {
    if (aStreaming == stmNone || aStreaming == stmLast || aStreaming == stmContinueAndLast) ++FSentMessages;
  }
  TqvnWSQueueLevel& QueueFor(TwsQueueMsgLevels aLevel);
};

// The transport primitives a framing connection works over (a framework socket, or memory).
class TqvnWSConnection_Abstract : public TqvnWSConnection {
 public:
  // Bytes waiting in the input buffer.
  virtual int64_t InputBufferSize() = 0;
  // Appends at most aCount already-buffered bytes to aBuffer (never waits); adds to RecBytes.
  virtual int ReadBytes(TBytes& aBuffer, int aCount) = 0;
  // The same for a masked payload: the bytes land unmasked with aKey from key position aKeyPos,
  // which is moved past them. By default a read and then an unmask in place; a transport that
  // holds its input in one block overrides it to unmask while it copies (one pass over the bytes).
  virtual int ReadUnmaskedBytes(TBytes& aBuffer, int aCount, const uint8_t aKey[4], int& aKeyPos);
  // Writes (inside an open write buffer: collects); adds to SendBytes.
  virtual void WriteBytes(const uint8_t* aData, size_t aSize) = 0;
  void WriteBytes(const TBytes& aBytes) { WriteBytes(aBytes.data(), aBytes.size()); }
  // Writes aData masked with aKey (from key position 0). By default masked piece by piece through
  // a small reused buffer; a transport that collects its output in one block overrides it to mask
  // while it copies. Called under the connection lock.
  virtual void WriteMaskedBytes(const uint8_t* aData, size_t aSize, const uint8_t aKey[4]);
  // The line and CR LF.
  virtual void WriteLine(const std::string& aLine) = 0;
  virtual void WriteBufferOpen() = 0;
  virtual void WriteBufferFlush() = 0;
  virtual void WriteBufferClose() = 0;
  // Drops what an open write buffer holds.
  virtual void WriteBufferClear() = 0;
  virtual bool HasTCPConnection() = 0;
  virtual void ClearInputBuffer() = 0;
  // Waits up to aTimeOut ms for more input and appends it to the input buffer.
  virtual void WaitForInput(int aTimeOut) = 0;
  // Whether the transport is still open.
  virtual bool TransportOpen() = 0;
  // Closes the transport without telling the peer.
  virtual void CloseTransport() = 0;
  // Tells the transport's owner that the connection ended although it was already closed.
  virtual void NotifyTransportClosed() {}

 private:
  TBytes FMaskScratch;  // guarded by the connection lock
};

// RFC 6455 framing, the Hixie-76, server-sent-events and raw-TCP framings, and the HTTP answers,
// over the primitives above.
class TqvnWSConnection_Base_Indy : public TqvnWSConnection_Abstract {
 public:
  TqvnWSConnection_Base_Indy();
  ~TqvnWSConnection_Base_Indy() override;

  static constexpr int DefaultReadBufferSize = 16384;
  int ReadBufferSize = DefaultReadBufferSize;
  // Largest payload buffer a connection keeps for its next message (0: freed after each one).
  static constexpr size_t DefaultRetainedReadBuffer = 1 << 20;
  void SetRetainedReadBuffer(size_t v);
  // The owner asks the read loop to stop.
  bool DoDisconnect() const { return FDoDisconnect.load(); }
  // The handshake lines received, created on first use.
  TStringList& HeadersRequest();
  // The lines of the request just received: into the list when it was asked for already, else
  // kept in one block until it is (most connections never ask).
  void SetHeadersRequest(const TStringList& aLines);
  // Created on first use.
  TqvnWSServerForwardHTTP& Forward_HTTP();
  // An extra response line a server adds to its HTTP answers.
  std::string AltSvc;
  // The pings sent and not yet answered, created on first use.
  TqvnThreadListQueuePings& QueuePingList();

  // -- reading (the reading thread only) --
  // The read loop: the handshake step while not Enabled, then frames, Hixie-76 bytes or raw TCP
  // data for as long as input is buffered (waiting ReadTimeOut ms for more). Protocol failures
  // close the connection and, with RaiseDisconnectExceptions, throw TqvnWSException.
  virtual void ReadData(bool aMustBeMasked);
  // One step of the frame reader over buffered bytes.
  virtual void ReadFrame(bool aMustBeMasked);
  virtual void ProcessFrame();
  virtual void DispatchMessage();
  virtual void DispatchFragment();
  // Well-formed UTF-8 (always true while ValidateUTF8 is off or for an empty payload).
  bool IsValidUTF8(TStream& aStream);
  // Decodes a text payload; ill-formed UTF-8 fails the connection with 1007.
  virtual void DecodeUTF8Text(TStream& aStream, std::string& aText);
  virtual int64_t GetPayLoadLength();
  // Milliseconds the read loop waits for more data.
  int ReadTimeOut = 10;

  // -- lifecycle --
  void SendCloseFrame(int aCloseCode) override;
  void DisconnectWithReason(const std::string& aText, int aCloseCode) override;
  virtual void DisconnectPeer(bool aCallOnDisconnectIfClosed);
  void DropConnection() override;
  void DoPing(const std::string& aText) override;
  // Runs the opening handshake step while not Enabled (the client and server connections).
  virtual void DoHandshake() {}

  // -- writing --
  void DoWriteData(const std::string& aText, int aSize, TwsStreaming aStreaming) override;
  void DoWriteData(TStream& aStream, int aSize, TwsStreaming aStreaming) override;
  virtual void WriteFrameText(const std::string& aText, TOpcode aOpCode, bool aNotFinal);
  virtual void WriteFrameStream(TStream& aStream, TOpcode aOpCode, bool aNotFinal);
  virtual void WriteFragmentedText(const std::string& aText, TOpcode aOpCode, int aFragmentSize, bool aContinuing);
  virtual void WriteFragmentedStream(TStream& aStream, TOpcode aOpCode, int aFragmentSize, bool aContinuing);
  virtual void WriteHixie76(const std::string& aText, TOpcode aOpCode);
  virtual void WriteSSE(const std::string& aText);
  virtual void WriteTCPText(const std::string& aText);
  virtual void WriteTCPStream(TStream& aStream);

  // -- HTTP answers on a connection that is not (yet) a WebSocket; nothing on trpHTTP2 --
  virtual void WriteHTTPStatus(int aStatusCode, const std::string& aStatusText);
  virtual void WriteHTTPRedirect(const std::string& aLocation, const TStringList* aHeaders = nullptr);
  // Takes and frees the content stream.
  virtual void WriteHTTPContent(std::unique_ptr<TStream> aContent, const std::string& aContentType,
                                const TStringList* aHeaders = nullptr);
  void WriteHTTPText(const std::string& aText, const std::string& aContentType,
                     const TStringList* aHeaders = nullptr);

 protected:
  // Under FStateLock: the received lines, whether they are still packed or already a list.
  TStringList HeadersRequestLocked() const;
  // Under FStateLock, as the packed lines become the list (before anyone may change it): a
  // subclass takes from the lines what it derives from them later.
  virtual void HeadersRequestUnpacking(const TStringList&) {}
  // Logging hooks, empty here (the socket connection logs decoded frames).
  virtual void LogReadFrame(TOpcode aOpCode, TStream& aStream);
  virtual void LogWriteText(TOpcode aOpCode, const std::string& aText, bool aFragmented);
  virtual void LogWriteStream(TOpcode aOpCode, TStream& aStream, bool aFragmented);
  virtual void AfterRead() {}
  virtual void ReadHixie76();
  virtual void ReadTCP();

  // Closes for the reader: DisconnectWithReason, the current record cleared.
  void Fail(const std::string& aText, int aCloseCode);
  // Builds and writes one frame in one write buffer under the lock. aCompressed: the payload is
  // a compressed message's first frame (RSV1 is set).
  void WriteFrame(const uint8_t* aData, size_t aSize, TOpcode aOpCode, bool aNotFinal, bool aCompressed);
  void WriteFragments(const uint8_t* aData, size_t aSize, TOpcode aOpCode, int aFragmentSize, bool aContinuing,
                      bool aCompressed);
  // Bytes as they are, in one write buffer under the lock (Hixie-76, SSE, raw TCP, HTTP).
  void WriteRaw(const uint8_t* aData, size_t aSize);
  // What aPieces writes, as one write buffer under the lock; on failure the partial buffer is
  // dropped and "Error writing message %s." raised (defined in the writing unit, used there).
  template <class F>
  void WriteBuffered(F&& aPieces);
  void DoWriteCompressedStream(TStream& aStream, int aSize) override;
  // Compresses a whole payload in place under the lock ("Error Inflating Frame: %s").
  void CompressBytes(TBytes& aData);
  void DecodeMessageText(TqvnWSMsg& aMsg, std::string& aText);
  // The current record, the two records and their selection.
  TqvnWSMsg& Msg() {
    if (!FWSMSG) FWSMSG = &WSMessage();
    return *FWSMSG;
  }
  TqvnWSMsg& WSMessage();
  TqvnWSMsg& WSControlCode();

  // Both made on first use; FWSMSG (the current one) is null until then.
  std::unique_ptr<TqvnWSMsg> FWSMessage, FWSControlCode;
  TqvnWSMsg* FWSMSG = nullptr;
  std::atomic<bool> FDoDisconnect{false};
  std::unique_ptr<TStringList> FHeadersRequest;
  // The received lines, packed (see SetHeadersRequest) while FHeadersRequest is null.
  std::string FHeadersRequestPacked;
  // RetainLimit of the message record, applied when the record is made: an idle connection
  // holds neither record until its first frame arrives.
  size_t FRetainedReadBuffer = DefaultRetainedReadBuffer;
  std::unique_ptr<TqvnWSServerForwardHTTP> FForward_HTTP;
  std::unique_ptr<TqvnThreadListQueuePings> FQueuePingList;
  // Hixie-76 reader: state and text buffer.
  int FHixieState = 0;
  TBytes FHixieText;
  TBytes FReadChunk;
  std::string FTextSpare;  // memory of the last text message, for the next one

 private:
  void CompleteFrame(bool aMustBeMasked);
  void ReadPayload();
  // One byte of a frame header, in the state the reader is in.
  void ReadHeaderByte(uint8_t b, bool aMustBeMasked);
  void EnterPayloadState();
  void ProcessClosePayload();
  bool InflateMessage(TqvnWSMsg& aMsg);
  bool CheckMessageSize(uint64_t aAdd);
  bool FCompressingWrite = false;
};

// The response head that opens a server-sent event stream (uncached, ended by closing).
extern const char* const kqvnSSEResponseHead;
// Whether the text already starts with an event-stream field ("data:", "retry:", "event:", "id:")
// and goes out as written rather than as data.
bool qvnIsSSEField(std::string_view aText);

}  // namespace qvn
