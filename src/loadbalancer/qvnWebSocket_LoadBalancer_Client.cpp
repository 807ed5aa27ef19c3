/*
 * Carries texts and binaries between a server and its load-balancer connection. Outgoing calls
 * fill a reused message object under its numbered lock, turn it into the wire form and hand that
 * to the base client's WriteData. Incoming messages and fragments end in ReadText or ReadBinary,
 * which parse under a lock of their own, copy the fields out and release the lock. A message with
 * a GUID then raises a write event and one without raises a broadcast event, while a malformed one
 * goes to Refuse.
 */
#include "loadbalancer/qvnWebSocket_LoadBalancer_Client.h"

namespace qvn {

namespace {

// Holds one of the component's numbered locks for a scope.
class TIndexedLock {
 public:
  TIndexedLock(TqvnSocketComponent_Base& aComponent, int aIndex) : FComponent(aComponent), FIndex(aIndex) {
    FComponent.DoEnterCS(FIndex);
  }
  ~TIndexedLock() { FComponent.DoLeaveCS(FIndex); }
  TIndexedLock(const TIndexedLock&) = delete;
  TIndexedLock& operator=(const TIndexedLock&) = delete;

 private:
  TqvnSocketComponent_Base& FComponent;
  int FIndex;
};

// Each index guards the message object of the same direction and kind, so a text write does not
// wait here for a binary write or for a read.
enum { csWriteText = 0, csWriteBinary = 1, csReadBinary = 2, csReadText = 3 };

// The mutex covers only the check and the creation, so two threads cannot both create the object.
// Using the returned object still needs its numbered lock.
template <class T>
T* CreateOnFirstUse(std::mutex& aLock, std::unique_ptr<T>& aObject) {
  std::lock_guard<std::mutex> g(aLock);
  if (!aObject) aObject = std::make_unique<T>();
  return aObject.get();
}

}  // namespace

TqvnWSLoadBalancerClient::TqvnWSLoadBalancerClient(TComponent* AOwner) : TqvnWSClient(AOwner) {
  SetNotifyEvents(neNoSync);
  Options()->SetParameters(qvnLBConnectionPath);
}

// The read thread uses the message objects and this class's overrides: it ends before they go.
TqvnWSLoadBalancerClient::~TqvnWSLoadBalancerClient() { Shutdown(); }

TqvnWSLoadBalancerMessage* TqvnWSLoadBalancerClient::MessageWriteText() {
  return CreateOnFirstUse(FMessagesLock, FMessageWriteText);
}
TqvnWSLoadBalancerMessage* TqvnWSLoadBalancerClient::MessageReadText() {
  return CreateOnFirstUse(FMessagesLock, FMessageReadText);
}
TqvnWSLoadBalancerBinary* TqvnWSLoadBalancerClient::MessageWriteBinary() {
  return CreateOnFirstUse(FMessagesLock, FMessageWriteBinary);
}
TqvnWSLoadBalancerBinary* TqvnWSLoadBalancerClient::MessageReadBinary() {
  return CreateOnFirstUse(FMessagesLock, FMessageReadBinary);
}

// ---------------------------------------------------------------------------------------------
// Writing

void TqvnWSLoadBalancerClient::Broadcast(const std::string& aMessage, const std::string& aChannel,
                                         const std::string& aProtocol, const std::string& Exclude,
                                         const std::string& Include) {
  // Held until the base WriteData returns: the message object is shared by the text writes, and a
  // second thread could otherwise clear it between the setters and Write.
  TIndexedLock l(*this, csWriteText);
  TqvnWSLoadBalancerMessage& m = *MessageWriteText();
  // The object is reused, so a GUID left by an earlier WriteData would turn this broadcast into a
  // write to one client.
  m.Clear();
  m.SetText(aMessage);
  m.SetChannel(aChannel);
  m.SetProtocol(aProtocol);
  m.SetExclude(Exclude);
  m.SetInclude(Include);
  TqvnWSClient::WriteData(m.Write());
}

void TqvnWSLoadBalancerClient::WriteData(const std::string& aGuid, const std::string& aMessage) {
  TIndexedLock l(*this, csWriteText);
  TqvnWSLoadBalancerMessage& m = *MessageWriteText();
  m.Clear();
  m.SetGuid(aGuid);
  m.SetText(aMessage);
  // Write raises before the base call when the head or the whole is too large, so nothing is sent
  // and unwinding releases the lock.
  TqvnWSClient::WriteData(m.Write());
}

void TqvnWSLoadBalancerClient::Broadcast(TStream& aStream, const std::string& aChannel, const std::string& aProtocol,
                                         const std::string& Exclude, const std::string& Include, int aSize,
                                         TwsStreaming aStreaming) {
  TIndexedLock l(*this, csWriteBinary);
  TqvnWSLoadBalancerBinary& b = *MessageWriteBinary();
  // With the GUID left empty the header becomes ten zeros, which the receiving side takes as a
  // broadcast.
  b.Clear();
  b.SetChannel(aChannel);
  b.SetProtocol(aProtocol);
  b.SetExclude(Exclude);
  b.SetInclude(Include);
  b.SetSize(aSize);
  b.SetStreaming(aStreaming);
  SendBinary(aStream);
}

void TqvnWSLoadBalancerClient::WriteData(const std::string& aGuid, TStream& aStream, int aSize,
                                         TwsStreaming aStreaming) {
  // SendBinary fetches this same object again, so the lock must span both the setters and that
  // call.
  TIndexedLock l(*this, csWriteBinary);
  TqvnWSLoadBalancerBinary& b = *MessageWriteBinary();
  b.Clear();
  b.SetGuid(aGuid);
  b.SetSize(aSize);
  b.SetStreaming(aStreaming);
  SendBinary(aStream);
}

// Under lock 1. The caller's stream is only read: the relayed form is built in a copy.
void TqvnWSLoadBalancerClient::SendBinary(TStream& aPayload) {
  // Copying with a count of 0 takes the whole source from its start and moves its position, so the
  // position is saved here and put back afterwards.
  const int64_t position = aPayload.Position();
  TMemoryStream wire;
  wire.CopyFrom(aPayload, 0);
  aPayload.SetPosition(position);
  MessageWriteBinary()->Write(wire);
  TqvnWSClient::WriteData(wire);
}

// ---------------------------------------------------------------------------------------------
// Reading

void TqvnWSLoadBalancerClient::DoMessage(TqvnWSConnection* aConnection, const std::string& aText) {
  ReadText(aConnection, aText);
}

void TqvnWSLoadBalancerClient::DoBinary(TqvnWSConnection* aConnection, TMemoryStream& aData) {
  ReadBinary(aConnection, aData);
}

void TqvnWSLoadBalancerClient::DoFragmented(TqvnWSConnection* aConnection, TMemoryStream& aData, TOpcode aOpCode,
                                            bool) {
  // The opcode alone decides; a fragment with any other opcode is ignored.
  if (aOpCode == opText) {
    ReadText(aConnection, std::string(reinterpret_cast<const char*>(aData.Memory()), static_cast<size_t>(aData.Size())));
  } else if (aOpCode == opBinary) {
    ReadBinary(aConnection, aData);
  }
}

void TqvnWSLoadBalancerClient::ReadText(TqvnWSConnection* aConnection, const std::string& aText) {
  std::string guid, text, channel, protocol, exclude, include;
  try {
    // Declared inside the try block, so the lock is already released when the catch clause calls
    // Refuse.
    TIndexedLock l(*this, csReadText);
    TqvnWSLoadBalancerMessage& m = *MessageReadText();
    m.Clear();
    m.Read(aText);
    guid = m.Guid();
    text = m.Text();
    channel = m.Channel();
    protocol = m.Protocol();
    exclude = m.Exclude();
    include = m.Include();
  } catch (const TqvnWSLoadBalancerException& e) {
    Refuse(aConnection, e);
    return;
  }
  // A text with a GUID but no write handler is dropped; it does not fall through to the broadcast
  // event.
  if (!guid.empty()) {
    if (OnWriteDataText) OnWriteDataText(guid, text);
  } else if (OnBroadCastText) {
    OnBroadCastText(text, channel, protocol, exclude, include);
  }
}

void TqvnWSLoadBalancerClient::ReadBinary(TqvnWSConnection* aConnection, TStream& aData) {
  // Read strips the header in place, so it works on this copy, which the handler then receives
  // holding the payload alone.
  TMemoryStream data;
  std::string guid, channel, protocol, exclude, include;
  int size = 0;
  TwsStreaming streaming = stmNone;
  try {
    TIndexedLock l(*this, csReadBinary);
    data.CopyFrom(aData, 0);
    TqvnWSLoadBalancerBinary& b = *MessageReadBinary();
    b.Clear();
    b.Read(data);
    guid = b.Guid();
    channel = b.Channel();
    protocol = b.Protocol();
    exclude = b.Exclude();
    include = b.Include();
    size = b.Size();
    streaming = b.Streaming();
  } catch (const TqvnWSLoadBalancerException& e) {
    Refuse(aConnection, e);
    return;
  }
  if (!guid.empty()) {
    if (OnWriteDataBinary) OnWriteDataBinary(guid, data);
  } else if (OnBroadCastBinary) {
    OnBroadCastBinary(data, channel, protocol, exclude, include, size, streaming);
  }
}

// A malformed message costs only itself: reported, and the link stays up.
void TqvnWSLoadBalancerClient::Refuse(TqvnWSConnection* aConnection, const Exception& E) {
  // The clone is freed when this method returns, so an exception handler must not keep the
  // pointer.
  std::unique_ptr<Exception> copy(E.Clone());
  DoException(aConnection, copy->Message(), copy.get());
}

}  // namespace qvn
