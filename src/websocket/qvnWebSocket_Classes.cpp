/*
 * Translates opcodes to and from their wire values and implements the small items a connection is
 * built on: the message assembly record, the ping list, the queue levels and the forward settings.
 * The record recycles its payload memory: clearing it parks the stream and its buffer, and the
 * next request for a stream takes both back. The ping list and the queue levels each lock their
 * own mutex inside every method, so callers need no lock of their own.
 */
#include "websocket/qvnWebSocket_Classes.h"

#include "base/qvnWebSocket_Classes_Queues.h"

namespace qvn {

// ---------------------------------------------------------------------------------------------
// Opcodes

uint8_t OpcodeToWire(TOpcode aOpCode) {
  // 0xFF cannot be mistaken for a real opcode, because the opcode field of a frame header is only
  // four bits wide.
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
// Items

void TqvnWSMsg::ClearStream() {
  if (!Stream) return;
  // Spare only ever grows here: with a RetainLimit of 1048576, a 4096-byte buffer replaces an
  // empty Spare, while one above the limit is left in the stream and freed by the swap below. A
  // limit of 0 keeps nothing, since no capacity is both at most 0 and above Spare's.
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
  // Spare, SpareStream and RetainLimit outlive the reset, which is what carries the memory over to
  // the next message.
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
    // The stream's own data is empty at this point, so the swap hands it the kept block and leaves
    // Spare without memory until ClearStream returns a buffer.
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
  // Both an empty list and a match give true, so the caller needs this flag to tell an unsolicited
  // pong from an answer.
  aWasEmpty = FItems.empty();
  if (aWasEmpty) return true;
  for (const auto& p : FItems) {
    if (p.Text == aText) {
      // Removing an item invalidates the loop's iterators, so the method must return right after
      // it.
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
  // The items are destroyed when this local goes out of scope, after TakeAll has released the
  // lock, so freeing large streams does not hold up threads that are adding writes.
  std::vector<std::unique_ptr<TqvnQueueObject>> dropped = TakeAll();
}

TqvnWSServerForwardHTTP::TqvnWSServerForwardHTTP() = default;
TqvnWSServerForwardHTTP::~TqvnWSServerForwardHTTP() = default;

TqvnTCPTLS_Options& TqvnWSServerForwardHTTP::TLSOptions() {
  if (!FTLSOptions) FTLSOptions = std::make_unique<TqvnTCPTLS_Options>();
  return *FTLSOptions;
}

}  // namespace qvn
