#include "websocket/qvnWebSocket_Classes.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <typeinfo>

#include "base/qvnBase_Helpers.h"
#include "base/qvnWebSocket_Classes_Queues.h"
#include "platform/net/NetExceptions.h"
#include "platform/rtl/CodePages.h"
#include "websocket/qvnWebSocket_Extensions.h"

namespace qvn {

namespace {
// The parts of a connection that are made when first asked for; several threads may ask at once.
template <typename T>
T& CreatedOnFirstRead(std::unique_ptr<T>& part, std::mutex& lock) {
  std::lock_guard<std::mutex> g(lock);
  if (!part) part = std::make_unique<T>();
  return *part;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Opcodes

uint8_t OpcodeToWire(TOpcode aOpCode) {
  switch (aOpCode) {
    case opContinuation: return wsWireContinuation;
    case opText: return wsWireText;
    case opBinary: return wsWireBinary;
    case opClose: return wsWireClose;
    case opPing: return wsWirePing;
    case opPong: return wsWirePong;
    default: return 0xFF;
  }
}

TOpcode WireToOpcode(uint8_t aWire) {
  switch (aWire) {
    case wsWireContinuation: return opContinuation;
    case wsWireText: return opText;
    case wsWireBinary: return opBinary;
    case wsWireClose: return opClose;
    case wsWirePing: return opPing;
    case wsWirePong: return opPong;
    default: return opNone;
  }
}

bool IsControlOpcode(TOpcode aOpCode) { return aOpCode == opClose || aOpCode == opPing || aOpCode == opPong; }

std::string OpcodeName(TOpcode aOpCode) {
  switch (aOpCode) {
    case opContinuation: return "continuation";
    case opText: return "text";
    case opBinary: return "binary";
    case opClose: return "close";
    case opPing: return "ping";
    case opPong: return "pong";
    default: return "none";
  }
}

// ---------------------------------------------------------------------------------------------
// Option records

#define QVN_ASSIGN_BEGIN(Class)                        \
  void Class::Assign(const TPersistent* Source) {      \
    if (auto* s = dynamic_cast<const Class*>(Source)) {
#define QVN_ASSIGN_END(Base) \
  return;                    \
  }                          \
  Base::Assign(Source);      \
  }

QVN_ASSIGN_BEGIN(TqvnWSQueue)
FLevel = s->FLevel;
QVN_ASSIGN_END(TPersistent)

TqvnWSQueueOptions::TqvnWSQueueOptions()
    : FBinary(std::make_unique<TqvnWSQueue>()), FPing(std::make_unique<TqvnWSQueue>()),
      FText(std::make_unique<TqvnWSQueue>()) {}

QVN_ASSIGN_BEGIN(TqvnWSQueueOptions)
FBinary->Assign(*s->FBinary);
FPing->Assign(*s->FPing);
FText->Assign(*s->FText);
QVN_ASSIGN_END(TPersistent)

QVN_ASSIGN_BEGIN(TqvnWSHeartBeat_Options)
FEnabled = s->FEnabled;
FInterval = s->FInterval;
FTimeout = s->FTimeout;
QVN_ASSIGN_END(TPersistent)

QVN_ASSIGN_BEGIN(TqvnWSWatchDogMonitorServer_Options)
FEnabled = s->FEnabled;
FTimeout = s->FTimeout;
QVN_ASSIGN_END(TPersistent)

TqvnWSWatchDogServer_Options::TqvnWSWatchDogServer_Options()
    : FMonitor(std::make_unique<TqvnWSWatchDogMonitorServer_Options>()) {}

void TqvnWSWatchDogServer_Options::Assign(const TPersistent* Source) {
  TqvnWSWatchDog_Options::Assign(Source);
  if (auto* s = dynamic_cast<const TqvnWSWatchDogServer_Options*>(Source)) FMonitor->Assign(*s->FMonitor);
}

QVN_ASSIGN_BEGIN(TqvnWSConnections_Options)
FEnabled = s->FEnabled;
FCacheSize = s->FCacheSize;
FGroupLevel = s->FGroupLevel;
QVN_ASSIGN_END(TPersistent)

QVN_ASSIGN_BEGIN(TqvnWSChannels_Options)
FEnabled = s->FEnabled;
QVN_ASSIGN_END(TPersistent)

QVN_ASSIGN_BEGIN(TqvnWSConnectionsFree_Options)
FEnabled = s->FEnabled;
FInterval = s->FInterval;
QVN_ASSIGN_END(TPersistent)

TqvnWSOptimization_Options::TqvnWSOptimization_Options()
    : FConnections(std::make_unique<TqvnWSConnections_Options>()),
      FChannels(std::make_unique<TqvnWSChannels_Options>()),
      FConnectionsFree(std::make_unique<TqvnWSConnectionsFree_Options>()) {}

QVN_ASSIGN_BEGIN(TqvnWSOptimization_Options)
FConnections->Assign(*s->FConnections);
FChannels->Assign(*s->FChannels);
FConnectionsFree->Assign(*s->FConnectionsFree);
QVN_ASSIGN_END(TPersistent)

QVN_ASSIGN_BEGIN(TqvnWSDrafts)
FHixie76 = s->FHixie76;
QVN_ASSIGN_END(TPersistent)

TqvnWSSpecifications::TqvnWSSpecifications() : FDrafts(std::make_unique<TqvnWSDrafts>()) {}

QVN_ASSIGN_BEGIN(TqvnWSSpecifications)
FDrafts->Assign(*s->FDrafts);
FRFC6455 = s->FRFC6455;
FRFC8441 = s->FRFC8441;
QVN_ASSIGN_END(TPersistent)

void TqvnWSLogFile::Assign(const TPersistent* Source) {
  TqvnTCPLogFile::Assign(Source);
  if (auto* s = dynamic_cast<const TqvnWSLogFile*>(Source)) FUnMaskFrames = s->FUnMaskFrames;
}

void TqvnOpenSSLServer_Options::Assign(const TPersistent* Source) {
  TqvnTCPOpenSSL_Options::Assign(Source);
  if (auto* s = dynamic_cast<const TqvnOpenSSLServer_Options*>(Source)) FECDHE = s->FECDHE;
}

TqvnWSSSL_Options::TqvnWSSSL_Options() : FOpenSSL_Options(std::make_unique<TqvnOpenSSLServer_Options>()) {}

void TqvnWSSSL_Options::Assign(const TPersistent* Source) {
  TqvnTCPTLS_Options_Base::Assign(Source);
  if (auto* s = dynamic_cast<const TqvnWSSSL_Options*>(Source)) {
    FOpenSSL_Options->Assign(*s->FOpenSSL_Options);
    FPort = s->FPort;
  }
}

QVN_ASSIGN_BEGIN(TqvnWSAuthentication_Options)
FEnabled = s->FEnabled;
QVN_ASSIGN_END(TPersistent)

void TqvnWSAuthentication_Token::Assign(const TPersistent* Source) {
  TqvnWSAuthentication_Options::Assign(Source);
  if (auto* s = dynamic_cast<const TqvnWSAuthentication_Token*>(Source)) {
    FAuthName = s->FAuthName;
    FAuthToken = s->FAuthToken;
  }
}

#undef QVN_ASSIGN_BEGIN
#undef QVN_ASSIGN_END

// ---------------------------------------------------------------------------------------------
// Items

void TqvnWSMsg::ClearStream() {
  if (!Stream) return;
  if (Stream->Data().capacity() <= RetainLimit && Stream->Data().capacity() > Spare.capacity()) {
    Spare.swap(Stream->Data());
    Spare.clear();
  }
  // The stream object itself is kept for the next message, empty (no memory of its own).
  TBytes().swap(Stream->Data());
  Stream->SetPosition(0);
  SpareStream = std::move(Stream);
}

void TqvnWSMsg::Clear() {
  ClearStream();
  Continuation = Fragmented = ReadMasked = false;
  MaskIndex = 0;
  PayLoadLength = 0;
  PLState = 0;
  State = 0;
  OpCode = opNone;
  PayLoad = pa7bits;
  ReadBuffer.clear();
  LengthAccumulator = 0;
  Header0 = 0;
  Compressed = false;
  UTF8.Reset();
}

TMemoryStream& TqvnWSMsg::GetStream() {
  if (!Stream) {
    Stream = SpareStream ? std::move(SpareStream) : std::make_unique<TqvnWSPayloadStream>();
    Stream->Data().swap(Spare);
  }
  return *Stream;
}

void TqvnThreadListQueuePings::Add(TqvnPing aPing) {
  std::lock_guard<std::mutex> g(FLock);
  FItems.push_back(std::move(aPing));
}

int TqvnThreadListQueuePings::Count() const {
  std::lock_guard<std::mutex> g(FLock);
  return static_cast<int>(FItems.size());
}

void TqvnThreadListQueuePings::Clear() {
  std::lock_guard<std::mutex> g(FLock);
  FItems.clear();
}

bool TqvnThreadListQueuePings::MatchPong(const std::string& aText, bool& aWasEmpty) {
  std::lock_guard<std::mutex> g(FLock);
  aWasEmpty = FItems.empty();
  if (aWasEmpty) return true;
  for (const auto& p : FItems) {
    if (p.Text == aText) {
      FItems.pop_front();
      return true;
    }
  }
  return false;
}

void TqvnWSQueueLevel::Add(std::unique_ptr<TqvnQueueObject> aItem) {
  std::lock_guard<std::mutex> g(FLock);
  FItems.push_back(std::move(aItem));
}

bool TqvnWSQueueLevel::Empty() const {
  std::lock_guard<std::mutex> g(FLock);
  return FItems.empty();
}

int TqvnWSQueueLevel::Count() const {
  std::lock_guard<std::mutex> g(FLock);
  return static_cast<int>(FItems.size());
}

std::vector<std::unique_ptr<TqvnQueueObject>> TqvnWSQueueLevel::TakeAll() {
  std::lock_guard<std::mutex> g(FLock);
  std::vector<std::unique_ptr<TqvnQueueObject>> out;
  out.swap(FItems);
  return out;
}

void TqvnWSQueueLevel::Clear() {
  std::vector<std::unique_ptr<TqvnQueueObject>> dropped = TakeAll();
}

TqvnWSServerForwardHTTP::TqvnWSServerForwardHTTP() = default;
TqvnWSServerForwardHTTP::~TqvnWSServerForwardHTTP() = default;

TqvnTCPTLS_Options& TqvnWSServerForwardHTTP::TLSOptions() {
  if (!FTLSOptions) FTLSOptions = std::make_unique<TqvnTCPTLS_Options>();
  return *FTLSOptions;
}

// ---------------------------------------------------------------------------------------------
// TqvnWSConnection

namespace {
bool IsFramedTransport(TwsTransport t) { return t == trpRFC6455 || t == trpFlash || t == trpRFC8441; }

// The waits of Ping and WriteAndWaitData: woken by the reading thread, bounded by the tick clock.
std::mutex gWaitLock;
std::condition_variable gWaitCond;
void WakeWaiters() {
  { std::lock_guard<std::mutex> g(gWaitLock); }
  gWaitCond.notify_all();
}
bool WaitFor(const std::function<bool()>& done, int aTimeOut) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeOut);
  std::unique_lock<std::mutex> l(gWaitLock);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Short slices as well: the value may be stored by a thread that does not wake us.
    gWaitCond.wait_for(l, std::chrono::milliseconds(1));
  }
  return true;
}
}  // namespace

TqvnWSConnection::TqvnWSConnection()
    : FExtensions(std::make_unique<TqvnWSExtensions>()), FQueueOptions(std::make_unique<TqvnWSQueueOptions>()) {}

TqvnWSConnection::~TqvnWSConnection() = default;

void TqvnWSConnection::SetExtensions(const TqvnWSExtensions* v) { FExtensions->Assign(v); }

TqvnWSQueueLevel& TqvnWSConnection::QueueLevel0() { return CreatedOnFirstRead(FQueueLevel0, FStateLock); }

TqvnWSQueueLevel& TqvnWSConnection::QueueLevel1() { return CreatedOnFirstRead(FQueueLevel1, FStateLock); }

TqvnWSQueueLevel& TqvnWSConnection::QueueLevel2() { return CreatedOnFirstRead(FQueueLevel2, FStateLock); }

TqvnWSQueueLevel& TqvnWSConnection::QueueFor(TwsQueueMsgLevels aLevel) {
  switch (aLevel) {
    case qmLevel0: return QueueLevel0();
    case qmLevel1: return QueueLevel1();
    default: return QueueLevel2();
  }
}

std::string TqvnWSConnection::CloseReason() const {
  std::lock_guard<std::mutex> g(FStateLock);
  return FCloseReason;
}

void TqvnWSConnection::SetProtocolData(std::unique_ptr<TqvnQueue> v) { FProtocolData = std::move(v); }

TStringList& TqvnWSConnection::Subscriptions() { return CreatedOnFirstRead(FSubscriptions, FStateLock); }

void TqvnWSConnection::SetDisconnected(bool Value) {
  if (Value && !Disconnected()) {
    std::unique_lock<std::mutex> g(FStateLock);
    TqvnWSQueueLevel* levels[] = {FQueueLevel0.get(), FQueueLevel1.get(), FQueueLevel2.get()};
    g.unlock();
    for (auto* q : levels)
      if (q) q->Clear();
  }
  TqvnTCPConnection::SetDisconnected(Value);
}

TDateTime TqvnWSConnection::LastPing() const {
  std::lock_guard<std::mutex> g(FStateLock);
  return FLastPing;
}
TDateTime TqvnWSConnection::LastPong() const {
  std::lock_guard<std::mutex> g(FStateLock);
  return FLastPong;
}
TDateTime TqvnWSConnection::FirstPing() const {
  std::lock_guard<std::mutex> g(FStateLock);
  return FFirstPing;
}
void TqvnWSConnection::SetFirstPing(TDateTime v) {
  std::lock_guard<std::mutex> g(FStateLock);
  FFirstPing = v;
}
std::string TqvnWSConnection::Pong() const {
  std::lock_guard<std::mutex> g(FStateLock);
  return FPong;
}

TStringList& TqvnWSConnection::HeadersResponse() { return CreatedOnFirstRead(FHeadersResponse, FStateLock); }

void TqvnWSConnection::StampPing() {
  const TDateTime now = Now();
  std::lock_guard<std::mutex> g(FStateLock);
  if (FFirstPing == TDateTime{}) FFirstPing = now;
  FLastPing = now;
}

void TqvnWSConnection::Close(int aCloseCode) {
  SetDisconnected(true);
  if (IsFramedTransport(Transport())) {
    uint64_t none = 0;
    FCloseStarted.compare_exchange_strong(none, std::max<uint64_t>(qvnGetTickCount(), 1));
    SendCloseFrame(aCloseCode);
  } else {
    DisconnectWithReason("", aCloseCode);
  }
}

bool TqvnWSConnection::CloseAnswerOverdue() const {
  const uint64_t started = FCloseStarted.load();
  const int limit = FCloseTimeOut.load();
  return started != 0 && limit > 0 && qvnGetTickCount() - started >= static_cast<uint64_t>(limit);
}

void TqvnWSConnection::Disconnect(int aCloseCode) {
  SetDisconnected(true);
  DisconnectWithReason("", aCloseCode);
}

void TqvnWSConnection::CompressStream(TStream& aStream) {
  std::lock_guard<TqvnCriticalSection> g(*FCS);
  try {
    aStream.SetPosition(0);
    FExtensions->WriteStream(&aStream);
    aStream.SetPosition(0);
  } catch (const std::exception& e) {
    throw TqvnWSException(Format("Error Inflating Frame: %s", e.what()));
  }
}

void TqvnWSConnection::WriteData(const std::string& aText, int aSize, TwsStreaming aStreaming) {
  CountSent(aStreaming);
  const TwsQueueMsgLevels level = FQueueOptions->Text()->Level();
  if (level != qmNone) {
    auto item = std::make_unique<TqvnQueueObject>();
    item->OpCode = opText;
    item->Text = aText;
    item->Size = aSize;
    item->Streaming = aStreaming;
    QueueFor(level).Add(std::move(item));
    return;
  }
  DoWriteData(aText, aSize, aStreaming);
}

void TqvnWSConnection::WriteData(TStream& aStream, int aSize, TwsStreaming aStreaming) {
  CountSent(aStreaming);
  // A message cut into fragments is compressed as a whole first: the frames then carry one
  // compressed payload with RSV1 on the first frame only.
  bool precompressed = false;
  if (aSize > 0 && aStreaming == stmNone && FExtensions->Compression() && aStream.Size() > 0) {
    CompressStream(aStream);
    precompressed = true;
  }
  const TwsQueueMsgLevels level = FQueueOptions->Binary()->Level();
  if (level != qmNone) {
    auto item = std::make_unique<TqvnQueueObject>();
    item->OpCode = opBinary;
    item->Stream = std::make_unique<TMemoryStream>();
    item->Stream->CopyFrom(aStream, 0);
    item->Size = aSize;
    item->Streaming = aStreaming;
    item->Compressed = precompressed;
    QueueFor(level).Add(std::move(item));
    return;
  }
  if (precompressed) DoWriteCompressedStream(aStream, aSize);
  else DoWriteData(aStream, aSize, aStreaming);
}

std::string TqvnWSConnection::WriteAndWaitData(const std::string& aText, int aTimeOut) {
  // The reading thread hands the next text message over under the state lock (MsgReceived is
  // the owner's and not guarded).
  {
    std::lock_guard<std::mutex> g(FStateLock);
    FLastMessage.clear();
    FWaitingForMessage = aTimeOut > 0;
  }
  try {
    WriteData(aText, 0, stmNone);
  } catch (...) {
    std::lock_guard<std::mutex> g(FStateLock);
    FWaitingForMessage = false;
    throw;
  }
  if (aTimeOut <= 0) return "";
  std::string got;
  WaitFor(
      [&] {
        std::lock_guard<std::mutex> g(FStateLock);
        got = FLastMessage;
        return !got.empty();
      },
      aTimeOut);
  std::lock_guard<std::mutex> g(FStateLock);
  FWaitingForMessage = false;
  FLastMessage.clear();
  return got;
}

void TqvnWSConnection::Ping(const std::string& aText) {
  if (FQueueOptions->Ping()->Level() != qmNone) QueuePing(aText);
  else DoPing(aText);
}

bool TqvnWSConnection::Ping(const std::string& aText, int aTimeOut) {
  Ping(aText);
  if (aTimeOut <= 0) return false;
  return WaitFor([&] { return Pong() == aText; }, aTimeOut);
}

void TqvnWSConnection::QueuePing(const std::string& aText) {
  auto item = std::make_unique<TqvnQueueObject>();
  item->OpCode = opPing;
  item->Text = aText;
  QueueFor(FQueueOptions->Ping()->Level()).Add(std::move(item));
}

void TqvnWSConnection::FlushQueues() {
  for (TqvnWSQueueLevel* q : {&QueueLevel0(), &QueueLevel1(), &QueueLevel2()}) {
    if (q->Empty() || !Enabled()) continue;
    auto items = q->TakeAll();
    for (auto& item : items) {
      if (item->OpCode == opPing) DoPing(item->Text);
      else if (item->Stream && item->Compressed) DoWriteCompressedStream(*item->Stream, item->Size);
      else if (item->Stream) DoWriteData(*item->Stream, item->Size, item->Streaming);
      else DoWriteData(item->Text, item->Size, item->Streaming);
      item.reset();
    }
  }
}

void TqvnWSConnection::DoSubscribe(const std::string& aChannels) { ChangeSubscriptions(aChannels, true); }

void TqvnWSConnection::DoUnSubscribe(const std::string& aChannels) { ChangeSubscriptions(aChannels, false); }

void TqvnWSConnection::ChangeSubscriptions(const std::string& aChannels, bool aSubscribe) {
  for (const std::string& name : SplitString(aChannels, ",")) {
    bool changed = false;
    DoEnterCS(0);
    try {
      TStringList& subs = Subscriptions();
      const int i = subs.IndexOf(name);
      if (aSubscribe && i < 0) {
        subs.Add(name);
        changed = true;
      } else if (!aSubscribe && i >= 0) {
        subs.Delete(i);
        changed = true;
      }
    } catch (...) {
      DoLeaveCS(0);
      throw;
    }
    DoLeaveCS(0);
    // Events run outside lock 0 so a handler may look at the subscriptions itself.
    if (!changed) continue;
    if (aSubscribe) {
      LastSubscription = name;
      if (OnSubscription) OnSubscription(this, name);
    } else {
      LastUnSubscription = name;
      if (OnUnSubscription) OnUnSubscription(this, name);
    }
  }
}

bool TqvnWSConnection::Subscribed(const std::string& aChannel) {
  if (aChannel.empty()) return true;
  DoEnterCS(0);
  bool found = false;
  if (FSubscriptions) {
    for (const std::string& name : SplitString(aChannel, ","))
      if (FSubscriptions->IndexOf(name) >= 0) {
        found = true;
        break;
      }
  }
  DoLeaveCS(0);
  return found;
}

void TqvnWSConnection::StoreMessageReceived(const std::string& aText) {
  {
    std::lock_guard<std::mutex> g(FStateLock);
    if (!FWaitingForMessage) return;
    FLastMessage = aText;
  }
  WakeWaiters();
}

void TqvnWSConnection::StorePong(const std::string& aText) {
  {
    std::lock_guard<std::mutex> g(FStateLock);
    FPong = aText;
  }
  WakeWaiters();
}

void TqvnWSConnection::StampPong() {
  std::lock_guard<std::mutex> g(FStateLock);
  FLastPong = Now();
}

void TqvnWSConnection::SetCloseReason(const std::string& v) {
  std::lock_guard<std::mutex> g(FStateLock);
  FCloseReason = v;
}

// ---------------------------------------------------------------------------------------------
// TqvnWSConnection_Abstract

int TqvnWSConnection_Abstract::ReadUnmaskedBytes(TBytes& aBuffer, int aCount, const uint8_t aKey[4], int& aKeyPos) {
  const size_t before = aBuffer.size();
  const int got = ReadBytes(aBuffer, aCount);
  if (got > 0) aKeyPos = static_cast<int>(MaskBytes(aBuffer.data() + before, static_cast<size_t>(got), aKey, aKeyPos));
  return got;
}

void TqvnWSConnection_Abstract::WriteMaskedBytes(const uint8_t* aData, size_t aSize, const uint8_t aKey[4]) {
  // Masked through a small reused buffer instead of a copy of the whole payload.
  constexpr size_t kChunk = 65536;
  if (FMaskScratch.size() < std::min(aSize, kChunk)) FMaskScratch.resize(std::min(aSize, kChunk));
  size_t offset = 0;
  for (size_t pos = 0; pos < aSize;) {
    const size_t n = std::min(kChunk, aSize - pos);
    offset = MaskCopy(FMaskScratch.data(), aData + pos, n, aKey, offset);
    WriteBytes(FMaskScratch.data(), n);
    pos += n;
  }
}

// ---------------------------------------------------------------------------------------------
// TqvnWSConnection_Base_Indy: lifecycle

TqvnWSConnection_Base_Indy::TqvnWSConnection_Base_Indy() {
  FWSMSG = &WSMessage();
  SetRetainedReadBuffer(DefaultRetainedReadBuffer);
}

void TqvnWSConnection_Base_Indy::SetRetainedReadBuffer(size_t v) {
  WSMessage().RetainLimit = v;
  WSControlCode().RetainLimit = std::min<size_t>(v, 4096);
  if (v == 0) {
    WSMessage().Spare = TBytes();
    WSControlCode().Spare = TBytes();
    FTextSpare = std::string();
  }
}

TqvnWSConnection_Base_Indy::~TqvnWSConnection_Base_Indy() = default;

TqvnWSMsg& TqvnWSConnection_Base_Indy::WSMessage() {
  if (!FWSMessage) FWSMessage = std::make_unique<TqvnWSMsg>();
  return *FWSMessage;
}

TqvnWSMsg& TqvnWSConnection_Base_Indy::WSControlCode() {
  if (!FWSControlCode) FWSControlCode = std::make_unique<TqvnWSMsg>();
  return *FWSControlCode;
}

TStringList& TqvnWSConnection_Base_Indy::HeadersRequest() { return CreatedOnFirstRead(FHeadersRequest, FStateLock); }

TqvnWSServerForwardHTTP& TqvnWSConnection_Base_Indy::Forward_HTTP() { return CreatedOnFirstRead(FForward_HTTP, FStateLock); }

TqvnThreadListQueuePings& TqvnWSConnection_Base_Indy::QueuePingList() { return CreatedOnFirstRead(FQueuePingList, FStateLock); }

void TqvnWSConnection_Base_Indy::SendCloseFrame(int aCloseCode) {
  SetDisconnected(true);
  ClearInputBuffer();
  if (!IsFramedTransport(Transport())) return;
  uint8_t payload[2] = {static_cast<uint8_t>(aCloseCode >> 8), static_cast<uint8_t>(aCloseCode)};
  WriteFrame(payload, aCloseCode < 0 ? 0 : 2, opClose, false, false);
}

void TqvnWSConnection_Base_Indy::DisconnectWithReason(const std::string& aText, int aCloseCode) {
  if (FDoDisconnect.load() || (!Disconnected() && !HasTCPConnection())) return;
  if (FDoDisconnect.exchange(true)) return;
  SetDisconnected(true);
  try {
    if (FCleanDisconnect) {
      try {
        SendCloseFrame(aCloseCode);
      } catch (...) {
        // The peer may be gone already; the socket is closed below anyway.
      }
    }
    DisconnectPeer(false);
  } catch (const net::ESilentException&) {
    if (FRaiseDisconnectExceptions) throw;
  }
  if (!aText.empty() && FRaiseDisconnectExceptions) throw TqvnWSException(aText);
}

void TqvnWSConnection_Base_Indy::DisconnectPeer(bool aCallOnDisconnectIfClosed) {
  if (!HasTCPConnection()) return;
  try {
    SetDisconnected(true);
    // A writer in another thread holds the lock while its frame goes out; its buffer is then
    // its own, and closing the transport below ends that write.
    if (FCS->TryAcquire()) {
      try {
        WriteBufferClear();
      } catch (...) {
        FCS->Release();
        throw;
      }
      FCS->Release();
    }
    ClearInputBuffer();
    if (!aCallOnDisconnectIfClosed || TransportOpen()) CloseTransport();
    else NotifyTransportClosed();
  } catch (const net::ESilentException&) {
    if (FRaiseDisconnectExceptions) throw;
  }
}

void TqvnWSConnection_Base_Indy::DropConnection() {
  if (FDoDisconnect.load() || Disconnected()) {
    SetDisconnected(true);
    return;
  }
  FDoDisconnect = true;
  SetDisconnected(true);
  DisconnectPeer(true);
}

void TqvnWSConnection_Base_Indy::DoPing(const std::string& aText) {
  StampPing();
  const TwsTransport t = Transport();
  if (IsFramedTransport(t)) {
    // A control frame holds at most 125 bytes; a longer ping would only make the peer fail the
    // connection, so it is refused here.
    if (aText.size() > wsMaxControlPayload)
      throw TqvnWSException(Format("Error writing message %s.", "Ping text longer than 125 bytes"));
    QueuePingList().Add(TqvnPing{Now(), aText});
    WriteFrameText(aText, opPing, false);
  } else if (t == trpSSE) {
    WriteSSE("event: Ping\ndata: " + aText);
  } else if (t == trpTCP) {
    WriteTCPText(aText);
  }
}

void TqvnWSConnection_Base_Indy::Fail(const std::string& aText, int aCloseCode) {
  TqvnWSMsg& m = Msg();
  m.Clear();
  FWSMSG = &WSMessage();
  DisconnectWithReason(aText, aCloseCode);
}

// ---------------------------------------------------------------------------------------------
// Writing

void TqvnWSConnection_Base_Indy::WriteFrame(const uint8_t* aData, size_t aSize, TOpcode aOpCode, bool aNotFinal,
                                            bool aCompressed) {
  uint8_t byte0 = OpcodeToWire(aOpCode) | (aNotFinal ? 0 : wsFlagFin);
  if (aCompressed) FExtensions->EncodeHeader(byte0);
  uint8_t key[4];
  const bool masked = FMasked;
  if (masked) TqvnWSMaskKeySource::Default().Next(key);
  uint8_t header[wsMaxFrameHeader];
  const size_t headerSize = BuildFrameHeader(header, byte0, aSize, masked ? key : nullptr);
  std::lock_guard<TqvnCriticalSection> g(*FCS);
  try {
    // The write buffer collects the pieces, so the frame still leaves in one write.
    WriteBufferOpen();
    WriteBytes(header, headerSize);
    if (aSize) {
      if (masked) WriteMaskedBytes(aData, aSize, key);
      else WriteBytes(aData, aSize);
    }
    WriteBufferFlush();
    WriteBufferClose();
  } catch (const std::exception& e) {
    try {
      WriteBufferClear();
    } catch (...) {
    }
    throw TqvnWSException(Format("Error writing message %s.", e.what()));
  }
}

void TqvnWSConnection_Base_Indy::WriteFragments(const uint8_t* aData, size_t aSize, TOpcode aOpCode,
                                                int aFragmentSize, bool aContinuing, bool aCompressed) {
  const size_t step = aFragmentSize > 0 ? static_cast<size_t>(aFragmentSize) : std::max<size_t>(aSize, 1);
  size_t pos = 0;
  bool first = true;
  do {
    const size_t n = std::min(step, aSize - pos);
    const bool last = pos + n >= aSize;
    const TOpcode op = (first && !aContinuing) ? aOpCode : opContinuation;
    WriteFrame(aData + pos, n, op, !last, aCompressed && first && !aContinuing);
    pos += n;
    first = false;
  } while (pos < aSize);
}

namespace {
// The stream as a memory stream when it is one. dynamic_cast compares type names on its way
// through the class tree, which costs as much as framing a small message; the answer for the
// last type seen is kept instead.
TMemoryStream* AsMemoryStream(TStream& aStream) {
  thread_local const std::type_info* memoryType = nullptr;
  thread_local const std::type_info* otherType = nullptr;
  const std::type_info* t = &typeid(aStream);
  if (t == memoryType) return static_cast<TMemoryStream*>(&aStream);
  if (t == otherType) return nullptr;
  auto* m = dynamic_cast<TMemoryStream*>(&aStream);
  (m ? memoryType : otherType) = t;
  return m;
}

TBytes StreamBytes(TStream& aStream) {
  aStream.SetPosition(0);
  if (auto* m = AsMemoryStream(aStream)) {
    return TBytes(m->Memory(), m->Memory() + m->Size());
  }
  return aStream.ReadRemaining();
}
}  // namespace

void TqvnWSConnection_Base_Indy::CompressBytes(TBytes& aData) {
  std::lock_guard<TqvnCriticalSection> g(*FCS);
  try {
    FExtensions->WriteBytes(aData);
  } catch (const std::exception& e) {
    throw TqvnWSException(Format("Error Inflating Frame: %s", e.what()));
  }
}

void TqvnWSConnection_Base_Indy::WriteFrameStream(TStream& aStream, TOpcode aOpCode, bool aNotFinal) {
  aStream.SetPosition(0);
  const bool compress =
      (aOpCode == opText || aOpCode == opBinary) && !aNotFinal && aStream.Size() > 0 && FExtensions->Compression();
  auto* mem = AsMemoryStream(aStream);
  if (mem && !compress) {
    // Framed straight from the stream's memory.
    WriteFrame(mem->Memory(), static_cast<size_t>(mem->Size()), aOpCode, aNotFinal, false);
  } else {
    TBytes data = StreamBytes(aStream);
    if (compress) CompressBytes(data);
    WriteFrame(data.data(), data.size(), aOpCode, aNotFinal, compress);
  }
  LogWriteStream(aOpCode, aStream, false);
}

void TqvnWSConnection_Base_Indy::WriteFrameText(const std::string& aText, TOpcode aOpCode, bool aNotFinal) {
  const auto* p = reinterpret_cast<const uint8_t*>(aText.data());
  if ((aOpCode == opText || aOpCode == opBinary) && !aNotFinal && !aText.empty() && FExtensions->Compression()) {
    TBytes data(p, p + aText.size());
    CompressBytes(data);
    WriteFrame(data.data(), data.size(), aOpCode, aNotFinal, true);
  } else {
    WriteFrame(p, aText.size(), aOpCode, aNotFinal, false);
  }
  LogWriteText(aOpCode, aText, false);
}

void TqvnWSConnection_Base_Indy::WriteFragmentedText(const std::string& aText, TOpcode aOpCode, int aFragmentSize,
                                                     bool aContinuing) {
  const auto* p = reinterpret_cast<const uint8_t*>(aText.data());
  if (!aContinuing && !aText.empty() && FExtensions->Compression()) {
    TBytes data(p, p + aText.size());
    CompressBytes(data);
    WriteFragments(data.data(), data.size(), aOpCode, aFragmentSize, false, true);
  } else {
    WriteFragments(p, aText.size(), aOpCode, aFragmentSize, aContinuing, false);
  }
  LogWriteText(aOpCode, aText, true);
}

void TqvnWSConnection_Base_Indy::WriteFragmentedStream(TStream& aStream, TOpcode aOpCode, int aFragmentSize,
                                                       bool aContinuing) {
  TBytes data = StreamBytes(aStream);
  WriteFragments(data.data(), data.size(), aOpCode, aFragmentSize, aContinuing, false);
  LogWriteStream(aOpCode, aStream, true);
}

void TqvnWSConnection_Base_Indy::DoWriteCompressedStream(TStream& aStream, int aSize) {
  if (!Enabled()) return;
  const TwsTransport t = Transport();
  if (t == trpSSE || t == trpTCP || FSpecification == spHixie76) {
    // These framings have no compression: the compressed bytes cannot be sent as they are.
    throw TqvnWSException(Format("Error writing message %s.", "compression needs RFC 6455 framing"));
  }
  TBytes data = StreamBytes(aStream);
  if (aSize <= 0 || static_cast<size_t>(aSize) >= data.size()) WriteFrame(data.data(), data.size(), opBinary, false, true);
  else WriteFragments(data.data(), data.size(), opBinary, aSize, false, true);
  LogWriteStream(opBinary, aStream, aSize > 0);
}

void TqvnWSConnection_Base_Indy::DoWriteData(const std::string& aText, int aSize, TwsStreaming aStreaming) {
  if (!Enabled()) return;
  const TwsTransport t = Transport();
  if (t == trpSSE) {
    WriteSSE(aText);
    return;
  }
  if (t == trpTCP) {
    WriteTCPText(aText);
    return;
  }
  if (FSpecification == spHixie76) {
    WriteHixie76(aText, opText);
    return;
  }
  const bool fits = aSize <= 0 || UTF16Length(aText) <= static_cast<size_t>(aSize);
  switch (aStreaming) {
    case stmNone:
      if (fits) WriteFrameText(aText, opText, false);
      else WriteFragmentedText(aText, opText, aSize, false);
      break;
    case stmFirst: WriteFrameText(aText, opText, true); break;
    case stmContinue: WriteFrameText(aText, opContinuation, true); break;
    case stmLast: WriteFrameText(aText, opContinuation, false); break;
    case stmContinueAndLast:
      if (fits) WriteFrameText(aText, opContinuation, false);
      else WriteFragmentedText(aText, opText, aSize, true);
      break;
  }
}

void TqvnWSConnection_Base_Indy::DoWriteData(TStream& aStream, int aSize, TwsStreaming aStreaming) {
  if (!Enabled()) return;
  const TwsTransport t = Transport();
  if (t == trpSSE) {
    // Server-sent events carry text lines only: a stream goes out as its text.
    TBytes b = StreamBytes(aStream);
    WriteSSE(std::string(b.begin(), b.end()));
    return;
  }
  if (t == trpTCP) {
    WriteTCPStream(aStream);
    return;
  }
  if (FSpecification == spHixie76) return;
  const int64_t size = aStream.Size();
  const bool fragment = aSize > 0 && aSize < size;
  switch (aStreaming) {
    case stmNone:
      if (!fragment) WriteFrameStream(aStream, opBinary, false);
      else WriteFragmentedStream(aStream, opBinary, aSize, false);
      break;
    case stmFirst: WriteFrameStream(aStream, opBinary, true); break;
    case stmContinue: WriteFrameStream(aStream, opContinuation, true); break;
    case stmLast: WriteFrameStream(aStream, opContinuation, false); break;
    case stmContinueAndLast:
      if (fragment) WriteFragmentedStream(aStream, opBinary, aSize, true);
      else WriteFrameStream(aStream, opContinuation, false);
      break;
  }
}

void TqvnWSConnection_Base_Indy::WriteHixie76(const std::string& aText, TOpcode aOpCode) {
  TBytes frame;
  if (aOpCode == opClose) {
    frame = {0xFF, 0x00};
  } else {
    frame.reserve(aText.size() + 2);
    frame.push_back(0x00);
    frame.insert(frame.end(), aText.begin(), aText.end());
    frame.push_back(0xFF);
  }
  WriteRaw(frame.data(), frame.size());
}

void TqvnWSConnection_Base_Indy::WriteRaw(const uint8_t* aData, size_t aSize) {
  std::lock_guard<TqvnCriticalSection> g(*FCS);
  try {
    WriteBufferOpen();
    WriteBytes(aData, aSize);
    WriteBufferFlush();
    WriteBufferClose();
  } catch (const std::exception& e) {
    try {
      WriteBufferClear();
    } catch (...) {
    }
    throw TqvnWSException(Format("Error writing message %s.", e.what()));
  }
}

const char* const kqvnSSEResponseHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream\r\n"
    "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
    "Expires: Fri, 01 Jan 1990 00:00:00 GMT\r\n"
    "Pragma: no-cache\r\n"
    "Connection: close\r\n"
    "\r\n";

bool qvnIsSSEField(std::string_view aText) {
  return MatchesMask(aText, "data:*") || MatchesMask(aText, "retry:*") || MatchesMask(aText, "event:*") ||
         MatchesMask(aText, "id:*");
}

void TqvnWSConnection_Base_Indy::WriteSSE(const std::string& aText) {
  std::string out = kqvnSSEResponseHead;
  if (qvnIsSSEField(aText))
    out += aText;
  else
    out += "data: " + aText;
  out += "\r\n";
  WriteRaw(reinterpret_cast<const uint8_t*>(out.data()), out.size());
}

void TqvnWSConnection_Base_Indy::WriteTCPText(const std::string& aText) {
  WriteRaw(reinterpret_cast<const uint8_t*>(aText.data()), aText.size());
}

void TqvnWSConnection_Base_Indy::WriteTCPStream(TStream& aStream) {
  TBytes b = StreamBytes(aStream);
  WriteRaw(b.data(), b.size());
}

// ---------------------------------------------------------------------------------------------
// HTTP answers

namespace {
// Header values never carry line breaks: a CR or LF from outside would start a header of its own.
std::string HeaderSafe(const std::string& v) {
  std::string s;
  s.reserve(v.size());
  for (char c : v)
    if (c != '\r' && c != '\n') s += c;
  return s;
}
}  // namespace

void TqvnWSConnection_Base_Indy::WriteHTTPStatus(int aStatusCode, const std::string& aStatusText) {
  if (Transport() == trpHTTP2) return;
  std::string out = Format("HTTP/1.1 %d %s", aStatusCode, HeaderSafe(aStatusText)) + "\r\n\r\n";
  WriteRaw(reinterpret_cast<const uint8_t*>(out.data()), out.size());
}

void TqvnWSConnection_Base_Indy::WriteHTTPRedirect(const std::string& aLocation, const TStringList* aHeaders) {
  if (Transport() == trpHTTP2) return;
  std::string out = "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\nLocation: " + HeaderSafe(aLocation) + "\r\n";
  if (aHeaders)
    for (int i = 0; i < aHeaders->Count(); ++i) out += HeaderSafe((*aHeaders)[i]) + "\r\n";
  out += "Server: qvnWebSockets 2022.4.0\r\n\r\n";
  WriteRaw(reinterpret_cast<const uint8_t*>(out.data()), out.size());
}

void TqvnWSConnection_Base_Indy::WriteHTTPContent(std::unique_ptr<TStream> aContent, const std::string& aContentType,
                                                  const TStringList* aHeaders) {
  if (Transport() == trpHTTP2) return;
  std::string out = "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: " + HeaderSafe(aContentType) + "\r\n";
  if (!AltSvc.empty()) out += HeaderSafe(AltSvc) + "\r\n";
  if (aHeaders)
    for (int i = 0; i < aHeaders->Count(); ++i) out += HeaderSafe((*aHeaders)[i]) + "\r\n";
  out += "Server: qvnWebSockets 2022.4.0\r\n\r\n";
  TBytes all(out.begin(), out.end());
  if (aContent) {
    TBytes body = StreamBytes(*aContent);
    all.insert(all.end(), body.begin(), body.end());
  }
  WriteRaw(all.data(), all.size());
}

void TqvnWSConnection_Base_Indy::WriteHTTPText(const std::string& aText, const std::string& aContentType,
                                               const TStringList* aHeaders) {
  WriteHTTPContent(std::make_unique<TStringStream>(aText), aContentType, aHeaders);
}

// ---------------------------------------------------------------------------------------------
// Reading

void TqvnWSConnection_Base_Indy::LogReadFrame(TOpcode, TStream&) {}
void TqvnWSConnection_Base_Indy::LogWriteText(TOpcode, const std::string&, bool) {}
void TqvnWSConnection_Base_Indy::LogWriteStream(TOpcode, TStream&, bool) {}

int64_t TqvnWSConnection_Base_Indy::GetPayLoadLength() { return Msg().PayLoadLength; }

void TqvnWSConnection_Base_Indy::ReadData(bool aMustBeMasked) {
  if (!Enabled()) {
    DoHandshake();
    FHixieState = 0;
    FHixieText.clear();
    return;
  }
  while (HasTCPConnection() && !Disconnected() && !MustDisconnect()) {
    if (InputBufferSize() <= 0) {
      WaitForInput(ReadTimeOut);
      if (InputBufferSize() <= 0) break;
      continue;
    }
    const TwsTransport t = Transport();
    if (t == trpTCP) {
      ReadTCP();
    } else if (t == trpRFC8441) {
      FReadChunk.clear();
      ReadBytes(FReadChunk, static_cast<int>(std::min<int64_t>(InputBufferSize(), INT32_MAX)));
    } else if (FSpecification == spHixie76) {
      ReadHixie76();
    } else {
      ReadFrame(aMustBeMasked);
    }
  }
  AfterRead();
}

bool TqvnWSConnection_Base_Indy::CheckMessageSize(uint64_t aAdd) {
  TqvnWSMsg& m = Msg();
  if (aAdd >= wsFrameLengthLimit) {
    Fail("Frame payload length exceeds the supported maximum", 1009);
    return false;
  }
  if (FMaxMessageSize > 0 && static_cast<uint64_t>(m.StreamSize()) + aAdd > static_cast<uint64_t>(FMaxMessageSize)) {
    Fail("Message exceeds the maximum message size", 1009);
    return false;
  }
  return true;
}

void TqvnWSConnection_Base_Indy::ReadFrame(bool aMustBeMasked) {
  TqvnWSMsg& cur = Msg();
  if (cur.State == 4) {
    ReadPayload();
    return;
  }
  // The bytes of a 16-bit length or of the masking key are taken together: nothing in them can
  // stop the frame before their last byte, so no byte is read that would not be read anyway.
  int want = 1;
  if (cur.State == 3) want = 4 - cur.MaskIndex;
  else if (cur.State == 2 && cur.PayLoad == pa16bits) want = 2 - cur.PLState;
  FReadChunk.clear();
  const int got = ReadBytes(FReadChunk, want);
  for (int i = 0; i < got; ++i) ReadHeaderByte(FReadChunk[static_cast<size_t>(i)], aMustBeMasked);
}

void TqvnWSConnection_Base_Indy::ReadHeaderByte(uint8_t b, bool aMustBeMasked) {
  TqvnWSMsg& cur = Msg();
  switch (cur.State) {
    case 0: {
      FCloseCode = 0;
      SetCloseReason("");
      cur.Continuation = false;
      const uint8_t op = b & wsMaskOpcode;
      switch (op) {
        case wsWireContinuation:
          FWSMSG = &WSMessage();
          Msg().Continuation = true;
          if (Msg().OpCode == opNone) {
            Fail("Unfragmented message after continuation frame with FIN", 1002);
            return;
          }
          break;
        case wsWireText:
        case wsWireBinary: {
          // The data message, not whichever record took the last frame: a control frame between
          // two fragments must not hide an unfinished message.
          TqvnWSMsg& data = WSMessage();
          if (data.OpCode != opNone && data.Fragmented) {
            Fail(op == wsWireText ? "OpCode error, received opText after Continuation not finished"
                                  : "OpCode error, received opBinary after Continuation not finished",
                 1002);
            return;
          }
          data.Clear();
          data.OpCode = op == wsWireText ? opText : opBinary;
          FWSMSG = &data;
          break;
        }
        case wsWireClose:
        case wsWirePing:
        case wsWirePong:
          WSControlCode().Clear();
          WSControlCode().OpCode = op == wsWireClose ? opClose : op == wsWirePing ? opPing : opPong;
          FWSMSG = &WSControlCode();
          break;
        default:
          Fail("Invalid Control OptCode", 1002);
          return;
      }
      TqvnWSMsg& m = Msg();
      m.Header0 = b;
      m.Fragmented = (b & wsFlagFin) == 0;
      if (op != wsWireContinuation && (b & wsFlagsRsv) && !FExtensions->ExtensionNegotiated()) {
        Fail("Invalid value of RSV while no Extension Negotiated", 1002);
        return;
      }
      // The compression mark belongs to the data message; control frames are never inflated.
      if (op == wsWireText || op == wsWireBinary) {
        FExtensions->DecodeHeader(b);
        m.Compressed = (b & wsFlagRsv1) != 0 && FExtensions->Compression();
      }
      if (IsControlWireOpcode(op) && m.Fragmented) {
        Fail("Control Message must not be fragmented", 1002);
        return;
      }
      m.State = 1;
      break;
    }
    case 1: {
      cur.ReadMasked = true;
      if (!(b & wsFlagMask)) {
        if (aMustBeMasked) {
          Fail("Message is not masked", 1002);
          return;
        }
        cur.ReadMasked = false;
      }
      cur.MaskIndex = 0;
      cur.PLState = 0;
      cur.LengthAccumulator = 0;
      const uint8_t len = b & wsMaskLength;
      cur.PayLoadLength = len;
      if (len < 126) {
        cur.PayLoad = pa7bits;
        if (!CheckMessageSize(len)) return;
        if (!cur.ReadMasked && len == 0) CompleteFrame(aMustBeMasked);
        else EnterPayloadState();
      } else {
        cur.PayLoad = len == 126 ? pa16bits : pa64bits;
        if (IsControlOpcode(cur.OpCode) && !cur.Continuation) {
          Fail("Control frames are only allowed to have payload up to and including 125 octets", 1002);
          return;
        }
        cur.State = 2;
      }
      break;
    }
    case 2: {
      cur.LengthAccumulator = (cur.LengthAccumulator << 8) | b;
      const int last = cur.PayLoad == pa16bits ? 1 : 7;
      // A 64-bit length whose top bytes are already set can never fit: stop before it can wrap.
      if (cur.PayLoad == pa64bits && cur.PLState < last && cur.LengthAccumulator >= (wsFrameLengthLimit >> 8)) {
        CheckMessageSize(wsFrameLengthLimit);
        return;
      }
      if (cur.PLState < last) {
        ++cur.PLState;
        break;
      }
      if (!CheckMessageSize(cur.LengthAccumulator)) return;
      cur.PayLoadLength = static_cast<int32_t>(cur.LengthAccumulator);
      cur.PLState = 0;
      if (cur.PayLoadLength == 0 && !cur.ReadMasked) CompleteFrame(aMustBeMasked);
      else EnterPayloadState();
      break;
    }
    case 3: {
      cur.Mask[cur.MaskIndex++] = b;
      if (cur.MaskIndex == 4) {
        cur.MaskIndex = 0;
        if (cur.PayLoadLength != 0) cur.State = 4;
        else CompleteFrame(aMustBeMasked);
      }
      break;
    }
    default: break;
  }
}

void TqvnWSConnection_Base_Indy::EnterPayloadState() {
  TqvnWSMsg& m = Msg();
  m.State = m.ReadMasked ? 3 : 4;
  // The length is known and within the limits: make room once instead of growing step by step.
  if (m.PayLoadLength > 0 && m.OpCode != opClose) {
    TBytes& d = static_cast<TqvnWSPayloadStream&>(m.GetStream()).Data();
    // A continuation grows the array at least twofold, so that a message of many small fragments
    // is not moved once per frame.
    const size_t need = d.size() + static_cast<size_t>(m.PayLoadLength);
    if (need > d.capacity()) d.reserve(m.Continuation ? std::max(need, 2 * d.capacity()) : need);
  }
}

void TqvnWSConnection_Base_Indy::ReadPayload() {
  TqvnWSMsg& m = Msg();
  const int64_t want = std::min<int64_t>({static_cast<int64_t>(ReadBufferSize > 0 ? ReadBufferSize : 16384),
                                          static_cast<int64_t>(m.PayLoadLength), InputBufferSize()});
  if (want <= 0) return;
  // Close payloads are collected apart; data, ping and pong payloads go straight to the stream.
  TBytes& dst = m.OpCode == opClose ? m.ReadBuffer : static_cast<TqvnWSPayloadStream&>(m.GetStream()).Data();
  const size_t before = dst.size();
  const int got = m.ReadMasked ? ReadUnmaskedBytes(dst, static_cast<int>(want), m.Mask, m.MaskIndex)
                               : ReadBytes(dst, static_cast<int>(want));
  if (got <= 0) return;
  // Checked while the piece is still in the cache.
  if (m.OpCode == opText && FValidateUTF8 && !m.Compressed) m.UTF8.Feed(dst.data() + before, got);
  m.PayLoadLength -= got;
  m.ReadLength += got;
  if (m.PayLoadLength == 0) {
    m.PayLoadLength = static_cast<int32_t>(m.ReadLength);
    m.ReadLength = 0;
    CompleteFrame(m.ReadMasked);
  }
}

void TqvnWSConnection_Base_Indy::CompleteFrame(bool) {
  TqvnWSMsg& m = Msg();
  m.ReadLength = 0;
  if (m.OpCode == opClose) {
    ProcessClosePayload();
    return;
  }
  if (m.Stream) m.Stream->Seek(0, soEnd);
  // A text fragment that already broke UTF-8 ends the connection now; the last frame is judged
  // when the message is decoded.
  if (m.OpCode == opText && FValidateUTF8 && !m.Compressed &&
      ((m.UTF8.Failed() && m.Fragmented) ||
       // Fragments only: no whole message is decoded, so the end of the last one is judged here.
       (!m.Fragmented && FFragmentedMessages == frgOnlyFragmented && !m.UTF8.Finish()))) {
    Fail("Invalid UTF8 message", 1007);
    return;
  }
  m.PayLoadLength = 0;
  if (HasTCPConnection()) ProcessFrame();
}

void TqvnWSConnection_Base_Indy::ProcessClosePayload() {
  TqvnWSMsg& m = Msg();
  const TBytes& p = m.ReadBuffer;
  if (p.size() == 1) {
    Fail("Invalid Payload length for close code", 1002);
    return;
  }
  if (p.size() >= 2) {
    const int code = (p[0] << 8) | p[1];
    FCloseCode = code;
    // A reason after the code does not make a reserved or unassigned code acceptable.
    if (!IsAcceptedCloseCode(code)) {
      Fail("Invalid close code", 1002);
      return;
    }
    if (p.size() > 2) {
      TqvnWSPayloadStream reason;
      reason.Data().assign(p.begin() + 2, p.end());
      std::string text;
      DecodeUTF8Text(reason, text);
      SetCloseReason(text);
      if (Disconnected()) return;
    }
  }
  m.PayLoadLength = 0;
  if (HasTCPConnection()) ProcessFrame();
}

void TqvnWSConnection_Base_Indy::ProcessFrame() {
  TqvnWSMsg& m = Msg();
  if (IsControlOpcode(m.OpCode) || FFragmentedMessages == frgOnlyBuffer || m.Compressed) {
    // A compressed message is only meaningful whole: its fragment notification (if any) is made
    // from the inflated message once the last frame is in.
    if (m.Fragmented) {
      m.State = 0;
      m.PLState = 0;
      return;
    }
    if (!IsControlOpcode(m.OpCode) && m.Compressed && FFragmentedMessages != frgOnlyBuffer) {
      if (!InflateMessage(m)) return;
      DispatchFragment();
      if (FFragmentedMessages == frgOnlyFragmented) {
        m.Clear();
        return;
      }
    }
    DispatchMessage();
    return;
  }
  const bool last = !m.Fragmented;
  DispatchFragment();
  if (FFragmentedMessages == frgAll && last) {
    DispatchMessage();
  } else if (last) {
    m.Clear();
  }
}

bool TqvnWSConnection_Base_Indy::InflateMessage(TqvnWSMsg& aMsg) {
  if (!aMsg.Compressed || !aMsg.Stream) return true;
  std::lock_guard<TqvnCriticalSection> g(*FCS);
  try {
    FExtensions->ReadBytes(aMsg.Stream->Data(), FMaxMessageSize);
  } catch (const TqvnWSMessageTooBigException&) {
    aMsg.Compressed = false;
    Fail("Message exceeds the maximum message size", 1009);
    return false;
  } catch (const std::exception& e) {
    throw TqvnWSException(Format("Error Deflating Frame: %s", e.what()));
  }
  aMsg.Compressed = false;
  aMsg.Stream->SetPosition(0);
  // The inflated text is checked whole when it is decoded.
  aMsg.UTF8.Reset();
  aMsg.UTF8Unchecked = true;
  return true;
}

void TqvnWSConnection_Base_Indy::DispatchFragment() {
  TqvnWSMsg& m = Msg();
  const bool more = m.Fragmented;
  TMemoryStream& s = m.GetStream();
  s.SetPosition(0);
  if (OnFragmented) OnFragmented(this, s, m.OpCode, more);
  m.State = 0;
  m.PLState = 0;
  if (FFragmentedMessages == frgOnlyFragmented) m.ClearStream();
  else if (m.Stream) m.Stream->Seek(0, soEnd);
}

void TqvnWSConnection_Base_Indy::DispatchMessage() {
  TqvnWSMsg& m = Msg();
  if (!IsControlOpcode(m.OpCode) && !InflateMessage(m)) return;
  TMemoryStream& s = m.GetStream();
  s.SetPosition(0);
  LogReadFrame(m.OpCode, s);
  switch (m.OpCode) {
    case opText: {
      // The text's memory is reused from the last message, within the same bound as the payload's.
      std::string text;
      text.swap(FTextSpare);
      DecodeMessageText(m, text);
      if (Disconnected() && FRaiseDisconnectExceptions) return;
      StoreMessageReceived(text);
      if (OnMessage) OnMessage(this, text);
      if (text.capacity() <= m.RetainLimit) {
        text.clear();
        FTextSpare.swap(text);
      }
      break;
    }
    case opBinary:
      if (OnBinary) OnBinary(this, s);
      break;
    case opClose:
      m.Clear();
      FWSMSG = &WSMessage();
      DisconnectWithReason("", 1000);
      return;
    case opPing: {
      WriteFrameStream(s, opPong, false);
      break;
    }
    case opPong: {
      StampPong();
      if (FQueuePingList && FQueuePingList->Count() > 0) {
        std::string text;
        DecodeUTF8Text(s, text);
        if (Disconnected()) return;
        bool wasEmpty = false;
        if (FQueuePingList->MatchPong(text, wasEmpty)) {
          if (!wasEmpty) StorePong(text);
        } else {
          m.Clear();
          FWSMSG = &WSMessage();
          DisconnectWithReason("Received Pong is different from Sent Ping", 1000);
          return;
        }
      }
      break;
    }
    default: break;
  }
  m.Clear();
  FWSMSG = &WSMessage();
}

bool TqvnWSConnection_Base_Indy::IsValidUTF8(TStream& aStream) {
  if (!FValidateUTF8) return true;
  if (auto* p = dynamic_cast<TqvnWSPayloadStream*>(&aStream))
    return p->Data().empty() || IsWellFormedUTF8(p->Data().data(), p->Data().size());
  TBytes b = StreamBytes(aStream);
  return b.empty() || IsWellFormedUTF8(b.data(), b.size());
}

void TqvnWSConnection_Base_Indy::DecodeUTF8Text(TStream& aStream, std::string& aText) {
  const bool valid = IsValidUTF8(aStream);
  if (auto* m = AsMemoryStream(aStream)) {
    m->SetPosition(0);
    aText.assign(reinterpret_cast<const char*>(m->Memory()), static_cast<size_t>(m->Size()));
  } else {
    TBytes b = StreamBytes(aStream);
    aText.assign(reinterpret_cast<const char*>(b.data()), b.size());
  }
  if (!valid) Fail("Invalid UTF8 message", 1007);
}

void TqvnWSConnection_Base_Indy::DecodeMessageText(TqvnWSMsg& aMsg, std::string& aText) {
  if (!FValidateUTF8 || aMsg.UTF8Unchecked || aMsg.Compressed) {
    DecodeUTF8Text(aMsg.GetStream(), aText);
    return;
  }
  // The bytes went through the incremental check as they arrived.
  const TBytes& d = static_cast<TqvnWSPayloadStream&>(aMsg.GetStream()).Data();
  aText.assign(reinterpret_cast<const char*>(d.data()), d.size());
  if (!d.empty() && !aMsg.UTF8.Finish()) Fail("Invalid UTF8 message", 1007);
}


void TqvnWSConnection_Base_Indy::ReadHixie76() {
  FReadChunk.clear();
  const int64_t avail = InputBufferSize();
  const int got = ReadBytes(FReadChunk, static_cast<int>(std::min<int64_t>(avail, ReadBufferSize > 0 ? ReadBufferSize : 16384)));
  for (int i = 0; i < got && !Disconnected(); ++i) {
    const uint8_t b = FReadChunk[i];
    switch (FHixieState) {
      case 0:
        if (b == 0x00) FHixieState = 1;
        else if (b == 0xFF) FHixieState = 2;
        break;
      case 1:
        if (b == 0xFF) {
          TqvnWSPayloadStream s;
          s.Data().swap(FHixieText);
          FHixieText.clear();
          FHixieState = 0;
          std::string text;
          DecodeUTF8Text(s, text);
          if (Disconnected() && FRaiseDisconnectExceptions) return;
          StoreMessageReceived(text);
          if (OnMessage) OnMessage(this, text);
        } else {
          if (FMaxMessageSize > 0 && static_cast<int64_t>(FHixieText.size()) >= FMaxMessageSize) {
            FHixieText.clear();
            FHixieState = 0;
            Fail("Message exceeds the maximum message size", 1009);
            return;
          }
          FHixieText.push_back(b);
        }
        break;
      case 2:
        FHixieState = 0;
        if (b == 0x00) WriteHixie76("", opClose);
        break;
    }
  }
}

void TqvnWSConnection_Base_Indy::ReadTCP() {
  TqvnWSMsg& m = WSMessage();
  FReadChunk.clear();
  const int64_t avail = InputBufferSize();
  if (ReadBytes(FReadChunk, static_cast<int>(std::min<int64_t>(avail, INT32_MAX))) <= 0) return;
  const TBytes& eof = FTCPEndOfFrame;
  auto deliver = [&](TqvnWSPayloadStream& s) {
    s.SetPosition(0);
    LogReadFrame(opBinary, s);
    if (OnBinary) OnBinary(this, s);
  };
  const TtcpEOFScanBuffer scan = eof.empty() ? eofScanNone : FTCPEndOfFrameScanBuffer;
  if (scan != eofScanAllBytes) {
    auto& s = static_cast<TqvnWSPayloadStream&>(m.GetStream());
    if (FMaxMessageSize > 0 && static_cast<int64_t>(s.Data().size() + FReadChunk.size()) > FMaxMessageSize) {
      m.ClearStream();
      Fail("Message exceeds the maximum message size", 1009);
      return;
    }
    s.Data().insert(s.Data().end(), FReadChunk.begin(), FReadChunk.end());
    const bool ends = scan == eofScanNone ||
                      (FReadChunk.size() >= eof.size() &&
                       std::equal(eof.begin(), eof.end(), FReadChunk.end() - static_cast<std::ptrdiff_t>(eof.size())));
    if (ends) {
      deliver(s);
      m.ClearStream();
    }
    return;
  }
  TBytes& buf = m.ReadBuffer;
  if (FMaxMessageSize > 0 && static_cast<int64_t>(buf.size() + FReadChunk.size()) > FMaxMessageSize) {
    buf.clear();
    Fail("Message exceeds the maximum message size", 1009);
    return;
  }
  buf.insert(buf.end(), FReadChunk.begin(), FReadChunk.end());
  for (;;) {
    auto it = std::search(buf.begin(), buf.end(), eof.begin(), eof.end());
    if (it == buf.end()) break;
    const auto end = it + static_cast<std::ptrdiff_t>(eof.size());
    TqvnWSPayloadStream s;
    s.Data().assign(buf.begin(), end);
    buf.erase(buf.begin(), end);
    deliver(s);
    if (Disconnected()) break;
  }
}

}  // namespace qvn
