// The load-balancer client: the WebSocket client a server owns to take part in load balancing.
// Over its one connection to the load-balancer server (path "/qvn@load_balancer_client") the
// server registers itself and its client connections, hands over the broadcasts and writes it
// cannot deliver alone, and receives the ones the other servers relay to it
// (qvnWebSocket_LoadBalancer_Message.h has the wire forms).
//
//   TqvnWSLoadBalancerClient lb;                     // neNoSync: events run in its read thread
//   lb.SetHost("127.0.0.1");  lb.SetPort(9000);
//   lb.OnBroadCastText = [&](auto& text, auto& channel, auto& protocol, auto& exclude, auto& include) {
//     server.LocalBroadcast(...);                    // deliver to this server's own clients
//   };
//   lb.OnWriteDataText = [&](auto& guid, auto& text) { ... the local connection with that GUID ... };
//   lb.Connect(5000);
//   lb.Broadcast("hello", "news");                   // reaches every server, this one included
//   lb.WriteData(guid, "to one client");
//
// Incoming messages go to the four relay events instead of OnMessage/OnBinary: a relayed text or
// binary with a GUID to OnWriteData*, one without to OnBroadCast*. A fragment whose opcode is
// opText is taken as a text message, opBinary as a binary one. A binary broadcast arrives without
// its ten-digit field. A message that is not a relayed one (or is malformed) is reported through
// OnException without a connection being dropped: the link goes on.
//
// Failures: Broadcast/WriteData of a text whose head does not fit its three digits raise
// TqvnWSLoadBalancerException "Load-balancer message head too long: <n> characters (at most
// 999)." and send nothing. Without a connection nothing is sent (as TqvnWSClient::WriteData).
//
// Threading: text writes hold the component's lock 0, binary writes lock 1, binary reads lock 2,
// text reads lock 3, so that each message object is used by one thread at a time; writes may
// come from any thread. The relay events run in the read thread (NotifyEvents neNoSync) and are
// raised with no lock of this component held.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "client/qvnWebSocket_Client.h"
#include "loadbalancer/qvnWebSocket_LoadBalancer_Message.h"

namespace qvn {

using TqvnWSLoadBalancerWriteDataTextEvent = std::function<void(const std::string& aGuid, const std::string& aText)>;
using TqvnWSLoadBalancerWriteDataBinaryEvent = std::function<void(const std::string& aGuid, TStream& aStream)>;
using TqvnWSLoadBalancerBroadCastTextEvent =
    std::function<void(const std::string& aText, const std::string& aChannel, const std::string& aProtocol,
                       const std::string& aExclude, const std::string& aInclude)>;
using TqvnWSLoadBalancerBroadCastBinaryEvent =
    std::function<void(TStream& aStream, const std::string& aChannel, const std::string& aProtocol,
                       const std::string& aExclude, const std::string& aInclude, int aSize, TwsStreaming aStreaming)>;

// The load-balancer client a server owns: registers it with the relay and relays broadcasts and writes.
class TqvnWSLoadBalancerClient : public TqvnWSClient {
 public:
  explicit TqvnWSLoadBalancerClient(TComponent* AOwner = nullptr);
  ~TqvnWSLoadBalancerClient() override;

  // The message objects, created on first use and owned.
  TqvnWSLoadBalancerMessage* MessageWriteText();
  TqvnWSLoadBalancerMessage* MessageReadText();
  TqvnWSLoadBalancerBinary* MessageWriteBinary();
  TqvnWSLoadBalancerBinary* MessageReadBinary();

  // A broadcast for every server: channel, subprotocol and comma-separated GUID lists.
  void Broadcast(const std::string& aMessage, const std::string& aChannel = {}, const std::string& aProtocol = {},
                 const std::string& Exclude = {}, const std::string& Include = {});
  // The same for bytes: the stream (whole, from its start) is sent after the ten-digit field;
  // the caller's stream is left as it was. The fields beside the payload do not travel.
  void Broadcast(TStream& aStream, const std::string& aChannel, const std::string& aProtocol,
                 const std::string& Exclude, const std::string& Include, int aSize = 0,
                 TwsStreaming aStreaming = stmNone);
  // A write to the client connection with that GUID, wherever it is held.
  using TqvnWSClient::WriteData;
  void WriteData(const std::string& aGuid, const std::string& aMessage);
  void WriteData(const std::string& aGuid, TStream& aStream, int aSize, TwsStreaming aStreaming);

  TqvnWSLoadBalancerWriteDataTextEvent OnWriteDataText;
  TqvnWSLoadBalancerWriteDataBinaryEvent OnWriteDataBinary;
  TqvnWSLoadBalancerBroadCastTextEvent OnBroadCastText;
  TqvnWSLoadBalancerBroadCastBinaryEvent OnBroadCastBinary;

  void DoMessage(TqvnWSConnection* aConnection, const std::string& aText) override;
  void DoBinary(TqvnWSConnection* aConnection, TMemoryStream& aData) override;
  void DoFragmented(TqvnWSConnection* aConnection, TMemoryStream& aData, TOpcode aOpCode,
                    bool aContinuation) override;

 private:
  // Sends the text form under lock 0.
  void SendText(TqvnWSLoadBalancerMessage& aMessage);
  void SendBinary(TStream& aPayload);
  void ReadText(TqvnWSConnection* aConnection, const std::string& aText);
  void ReadBinary(TqvnWSConnection* aConnection, TStream& aData);
  void Refuse(TqvnWSConnection* aConnection, const Exception& E);

  std::unique_ptr<TqvnWSLoadBalancerMessage> FMessageWriteText, FMessageReadText;
  std::unique_ptr<TqvnWSLoadBalancerBinary> FMessageWriteBinary, FMessageReadBinary;
  std::mutex FMessagesLock;  // creation on first use
};

}  // namespace qvn
