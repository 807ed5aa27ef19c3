/*
 * Runs the common part of a WebSocket connection's life: outgoing text, streams and pings, the
 * subscription list, stored handshake headers and the ways to close. A write either goes straight
 * to the transport or, when its kind has a queue level, waits in that level until FlushQueues
 * sends it. The reading thread hands pongs and awaited text back through the Store methods, which
 * wake callers blocked in WaitFor. Small shared state sits under FStateLock, subscription changes
 * under lock 0, and FDoDisconnect lets one closing path through.
 */
#include "websocket/qvnWebSocket_Classes.h"

#include <chrono>
#include <condition_variable>
#include <thread>

#include "base/qvnBase_Helpers.h"
#include "base/qvnWebSocket_Classes_Queues.h"
#include "platform/net/NetExceptions.h"
#include "websocket/qvnWebSocket_Extensions.h"

namespace qvn {

namespace {
// The parts of a connection that are made when first asked for; several threads may ask at once.
template <typename T>
T& CreatedOnFirstRead(std::unique_ptr<T>& part, std::mutex& lock) {
  // The lock covers the creation, not the later use. The part is filled just once here, so the
  // returned reference stays good after the lock is released.
  std::lock_guard<std::mutex> g(lock);
  if (!part) part = std::make_unique<T>();
  return *part;
}

// Header lines in one block: each line's length in four bytes, then its bytes. One allocation
// instead of a list, an item array and a string per line.
bool PackableLines(const TStringList& aLines) {
  // Packing keeps nothing but the text of the lines. A list that is sorted, has attached objects
  // or differs from a default list in one of these settings would come back changed, so it is
  // refused.
  static const TStringList plain;
  if (aLines.Sorted() || aLines.Delimiter != plain.Delimiter || aLines.QuoteChar != plain.QuoteChar ||
      aLines.StrictDelimiter != plain.StrictDelimiter || aLines.LineBreak != plain.LineBreak ||
      aLines.CaseSensitive != plain.CaseSensitive || aLines.Duplicates != plain.Duplicates ||
      aLines.NameValueSeparator != plain.NameValueSeparator)
    return false;
  for (int i = 0; i < aLines.Count(); ++i)
    if (aLines.Objects(i) || aLines[i].size() > UINT32_MAX) return false;
  return true;
}

// The length goes out lowest byte first: the line "Host" becomes 04 00 00 00 and then its four
// letters, 8 bytes in all. The sizes are added up first so that the string is allocated once.
std::string PackLines(const TStringList& aLines) {
  size_t size = 0;
  for (int i = 0; i < aLines.Count(); ++i) size += 4 + aLines[i].size();
  std::string packed;
  packed.reserve(size);
  for (int i = 0; i < aLines.Count(); ++i) {
    const std::string& line = aLines[i];
    const auto n = static_cast<uint32_t>(line.size());
    for (int shift = 0; shift < 32; shift += 8) packed.push_back(static_cast<char>((n >> shift) & 0xFF));
    packed += line;
  }
  return packed;
}

// Must mirror PackLines byte for byte. Fewer than four bytes left at the end stop the loop, and
// substr cuts a length that runs past the end, so a truncated block gives a short last line
// instead of a read outside the string.
void UnpackLines(const std::string& aPacked, TStringList& aLines) {
  size_t at = 0;
  while (at + 4 <= aPacked.size()) {
    uint32_t n = 0;
    for (int k = 0; k < 4; ++k) n |= static_cast<uint32_t>(static_cast<uint8_t>(aPacked[at + k])) << (8 * k);
    at += 4;
    aLines.Add(aPacked.substr(at, n));
    at += n;
  }
}

// The list, made on first use from the packed lines (which it then replaces); aUnpacking sees
// the lines first.
template <typename F>
TStringList& UnpackedOnFirstRead(std::unique_ptr<TStringList>& aList, std::string& aPacked, std::mutex& aLock,
                                 F&& aUnpacking) {
  // aUnpacking runs with this non-recursive lock held, so it must not call anything that takes the
  // same lock. The list is stored only after it returns; if it throws, the packed lines are still
  // there for the next call.
  std::lock_guard<std::mutex> g(aLock);
  if (!aList) {
    auto list = std::make_unique<TStringList>();
    UnpackLines(aPacked, *list);
    aUnpacking(*list);
    aList = std::move(list);
    // A new string is assigned because clear() would usually keep the old capacity allocated.
    aPacked = std::string();
  }
  return *aList;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// TqvnWSConnection

namespace {
// These transports carry WebSocket frames, so they can send ping and close frames; for others,
// closing means ending the connection directly.
bool IsFramedTransport(TwsTransport t) { return t == trpRFC6455 || t == trpFlash || t == trpRFC8441; }

// The waits of Ping and WriteAndWaitData: woken by the reading thread, bounded by the tick clock.
std::mutex gWaitLock;
// One lock and condition serve the waits of all connections, hence notify_all: each waiter wakes
// and tests its own condition again.
std::condition_variable gWaitCond;
// Passing through the lock closes a gap: a waiter holds it from testing its condition until it
// sleeps, so the notification cannot fall between the two and get lost.
void WakeWaiters() {
  { std::lock_guard<std::mutex> g(gWaitLock); }
  gWaitCond.notify_all();
}
// The condition is tested before the deadline, so a result that is already there counts even with
// a timeout of 0. It runs with gWaitLock held and may take FStateLock inside, which fixes the lock
// order: gWaitLock first, then FStateLock.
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

// The default branch also catches qmNone, so callers check for qmNone first and send directly in
// that case.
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

// The change to disconnected drops whatever is still queued. The level pointers are read directly,
// so closing does not create levels that were never used, and they are cleared after FStateLock is
// released.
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

TStringList& TqvnWSConnection::HeadersResponse() {
  return UnpackedOnFirstRead(FHeadersResponse, FHeadersResponsePacked, FStateLock, [](const TStringList&) {});
}

// Trades the list for its compact form until HeadersResponse is called again. This destroys the
// list, so references obtained from HeadersResponse before this call must no longer be used. A
// list that cannot be packed without loss stays as it is.
void TqvnWSConnection::PackHeadersResponse() {
  std::lock_guard<std::mutex> g(FStateLock);
  if (!FHeadersResponse || !PackableLines(*FHeadersResponse)) return;
  FHeadersResponsePacked = PackLines(*FHeadersResponse);
  FHeadersResponse.reset();
}

void TqvnWSConnection::StampPing() {
  const TDateTime now = Now();
  std::lock_guard<std::mutex> g(FStateLock);
  // A default TDateTime means no ping has been sent yet, so later pings leave the first time
  // alone.
  if (FFirstPing == TDateTime{}) FFirstPing = now;
  FLastPing = now;
}

// On a framed transport this only starts the closing handshake: the close frame goes out and the
// transport stays open for the peer's answer. Other transports have no such frame and are
// disconnected at once.
void TqvnWSConnection::Close(int aCloseCode) {
  SetDisconnected(true);
  if (IsFramedTransport(Transport())) {
    uint64_t none = 0;
    // Zero stands for "not started", so a tick count of 0 is stored as 1. The exchange succeeds
    // only from zero, which means repeated calls to Close do not push the time limit back.
    FCloseStarted.compare_exchange_strong(none, std::max<uint64_t>(qvnGetTickCount(), 1));
    SendCloseFrame(aCloseCode);
  } else {
    DisconnectWithReason("", aCloseCode);
  }
}

// With a start at tick 1000 and a limit of 5000, the answer is overdue from tick 6000 on. A limit
// of zero or less turns the check off.
bool TqvnWSConnection::CloseAnswerOverdue() const {
  const uint64_t started = FCloseStarted.load();
  const int limit = FCloseTimeOut.load();
  return started != 0 && limit > 0 && qvnGetTickCount() - started >= static_cast<uint64_t>(limit);
}

// Unlike Close, this does not wait for the peer's answer on any transport.
void TqvnWSConnection::Disconnect(int aCloseCode) {
  SetDisconnected(true);
  DisconnectWithReason("", aCloseCode);
}

// Compresses in place under the write lock FCS. The stream is rewound before, so the whole content
// is taken, and after, so the following write starts at the first compressed byte.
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
  // aSize is the fragment size, and 0 means no cutting. The caller's own stream holds the
  // compressed bytes afterwards.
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
    // Remembers that the payload is already compressed, so that FlushQueues does not send it
    // through compression a second time.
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
    // Raised before the text is sent, since the answer may arrive before WriteData returns;
    // StoreMessageReceived discards text while the flag is down.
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
        // An empty string means nothing has arrived, so an empty message does not end the wait,
        // and a timeout returns "".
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
  // The wait ends when the last stored pong carries exactly the text of this ping; pongs with
  // other text leave it running.
  return WaitFor([&] { return Pong() == aText; }, aTimeOut);
}

void TqvnWSConnection::QueuePing(const std::string& aText) {
  auto item = std::make_unique<TqvnQueueObject>();
  item->OpCode = opPing;
  item->Text = aText;
  QueueFor(FQueueOptions->Ping()->Level()).Add(std::move(item));
}

// Sends level 0 completely before level 1, and level 1 before level 2. While the connection is not
// enabled, the messages stay in their queues.
void TqvnWSConnection::FlushQueues() {
  for (TqvnWSQueueLevel* q : {&QueueLevel0(), &QueueLevel1(), &QueueLevel2()}) {
    if (q->Empty() || !Enabled()) continue;
    // The level is emptied in one go and sent from a local list, so a message added meanwhile
    // waits for the next flush.
    auto items = q->TakeAll();
    for (auto& item : items) {
      if (item->OpCode == opPing) DoPing(item->Text);
      else if (item->Stream && item->Compressed) DoWriteCompressedStream(*item->Stream, item->Size);
      else if (item->Stream) DoWriteData(*item->Stream, item->Size, item->Streaming);
      else DoWriteData(item->Text, item->Size, item->Streaming);
      // Frees each payload as soon as it is sent instead of holding them all until the loop ends.
      item.reset();
    }
  }
}

void TqvnWSConnection::DoSubscribe(const std::string& aChannels) { ChangeSubscriptions(aChannels, true); }

void TqvnWSConnection::DoUnSubscribe(const std::string& aChannels) { ChangeSubscriptions(aChannels, false); }

// Takes a comma-separated list and raises events just for real changes: subscribing to "a,b" when
// "a" is already present adds and reports only "b". Lock 0 is taken per name, so the list as a
// whole is not changed in one step.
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

// An empty channel counts as subscribed. For several names one match is enough: "news,chat" is
// true when only "chat" is subscribed. FSubscriptions is read directly, so asking does not create
// the list.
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
    // Without a caller in WriteAndWaitData, the text is not copied at all.
    if (!FWaitingForMessage) return;
    FLastMessage = aText;
  }
  // Called after FStateLock is released. A waiter takes gWaitLock and then FStateLock, so waking
  // while still holding FStateLock could deadlock.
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
  // ReadBytes appends, so only the bytes after the old end are unmasked; earlier ones are already
  // plain. aKeyPos carries the place in the key from read to read: after the first 6 payload
  // bytes, the next one uses aKey[2].
  const size_t before = aBuffer.size();
  const int got = ReadBytes(aBuffer, aCount);
  if (got > 0) aKeyPos = static_cast<int>(MaskBytes(aBuffer.data() + before, static_cast<size_t>(got), aKey, aKeyPos));
  return got;
}

// Leaves the caller's data unchanged. 150000 bytes go out as 65536, 65536 and 18928, with offset
// keeping the key in step across the pieces. The scratch buffer belongs to the connection, so two
// masked writes on it must not overlap.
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

TqvnWSConnection_Base_Indy::TqvnWSConnection_Base_Indy() = default;

namespace {
// Control messages are small, so their buffer keeps at most 4096 bytes: a setting of 65536 gives
// 4096, while 1000 stays 1000.
size_t ControlRetainLimit(size_t aRetained) { return std::min<size_t>(aRetained, 4096); }
}  // namespace

// Updates the messages that exist already; those made later read the setting in WSMessage and
// WSControlCode. Zero also frees the spare buffers right away.
void TqvnWSConnection_Base_Indy::SetRetainedReadBuffer(size_t v) {
  FRetainedReadBuffer = v;
  for (TqvnWSMsg* m : {FWSMessage.get(), FWSControlCode.get()}) {
    if (!m) continue;
    m->RetainLimit = m == FWSMessage.get() ? v : ControlRetainLimit(v);
    if (v == 0) m->Spare = TBytes();
  }
  if (v == 0) FTextSpare = std::string();
}

TqvnWSConnection_Base_Indy::~TqvnWSConnection_Base_Indy() = default;

TqvnWSMsg& TqvnWSConnection_Base_Indy::WSMessage() {
  if (!FWSMessage) {
    FWSMessage = std::make_unique<TqvnWSMsg>();
    FWSMessage->RetainLimit = FRetainedReadBuffer;
  }
  return *FWSMessage;
}

TqvnWSMsg& TqvnWSConnection_Base_Indy::WSControlCode() {
  if (!FWSControlCode) {
    FWSControlCode = std::make_unique<TqvnWSMsg>();
    FWSControlCode->RetainLimit = ControlRetainLimit(FRetainedReadBuffer);
  }
  return *FWSControlCode;
}

TStringList& TqvnWSConnection_Base_Indy::HeadersRequest() {
  return UnpackedOnFirstRead(FHeadersRequest, FHeadersRequestPacked, FStateLock,
                             [this](const TStringList& aLines) { HeadersRequestUnpacking(aLines); });
}

// The caller must hold FStateLock, as the name says. It returns a copy and leaves the packed form
// in place, without calling HeadersRequestUnpacking.
TStringList TqvnWSConnection_Base_Indy::HeadersRequestLocked() const {
  if (FHeadersRequest) return *FHeadersRequest;
  TStringList lines;
  UnpackLines(FHeadersRequestPacked, lines);
  return lines;
}

void TqvnWSConnection_Base_Indy::SetHeadersRequest(const TStringList& aLines) {
  std::lock_guard<std::mutex> g(FStateLock);
  // Once the list exists it is filled in place, so references given out by HeadersRequest stay
  // valid. Otherwise the lines are kept packed, unless packing would lose something.
  if (FHeadersRequest || !PackableLines(aLines)) {
    if (!FHeadersRequest) FHeadersRequest = std::make_unique<TStringList>();
    FHeadersRequest->Assign(&aLines);
    return;
  }
  FHeadersRequestPacked = PackLines(aLines);
}

TqvnWSServerForwardHTTP& TqvnWSConnection_Base_Indy::Forward_HTTP() { return CreatedOnFirstRead(FForward_HTTP, FStateLock); }

TqvnThreadListQueuePings& TqvnWSConnection_Base_Indy::QueuePingList() { return CreatedOnFirstRead(FQueuePingList, FStateLock); }

void TqvnWSConnection_Base_Indy::SendCloseFrame(int aCloseCode) {
  SetDisconnected(true);
  ClearInputBuffer();
  if (!IsFramedTransport(Transport())) return;
  // The code is sent high byte first: 1000 becomes 03 E8. A negative code sends a close frame with
  // no payload.
  uint8_t payload[2] = {static_cast<uint8_t>(aCloseCode >> 8), static_cast<uint8_t>(aCloseCode)};
  WriteFrame(payload, aCloseCode < 0 ? 0 : 2, opClose, false, false);
}

void TqvnWSConnection_Base_Indy::DisconnectWithReason(const std::string& aText, int aCloseCode) {
  if (FDoDisconnect.load() || (!Disconnected() && !HasTCPConnection())) return;
  // The exchange decides between threads that passed the test above together: one goes on to
  // close, the others return.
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
  // Thrown last, so the connection is already shut down when the caller sees the exception. Close
  // and Disconnect pass an empty text and never get here.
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
    // With the argument true and the transport already closed, there is nothing left to close and
    // only the notification is made.
    if (!aCallOnDisconnectIfClosed || TransportOpen()) CloseTransport();
    else NotifyTransportClosed();
  } catch (const net::ESilentException&) {
    if (FRaiseDisconnectExceptions) throw;
  }
}

// Ends the connection without sending a close frame or giving a reason. If a disconnect is already
// under way, it just makes sure the state says so.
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
    // Recorded before the frame is written, so that even a very quick pong finds its ping in the
    // list.
    QueuePingList().Add(TqvnPing{Now(), aText});
    WriteFrameText(aText, opPing, false);
  } else if (t == trpSSE) {
    WriteSSE("event: Ping\ndata: " + aText);
  } else if (t == trpTCP) {
    WriteTCPText(aText);
  }
}

// Throws away the message being read and points FWSMSG back at the data message, in case a control
// frame was current. This comes before the disconnect, which may throw.
void TqvnWSConnection_Base_Indy::Fail(const std::string& aText, int aCloseCode) {
  TqvnWSMsg& m = Msg();
  m.Clear();
  FWSMSG = &WSMessage();
  DisconnectWithReason(aText, aCloseCode);
}

}  // namespace qvn
