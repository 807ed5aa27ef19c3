// The messages a server exchanges with a load-balancer server over its load-balancer connection
// (a WebSocket connection to the path "/qvn@load_balancer_client"), as pure text and byte
// processing: nothing here touches a socket.
//
//   relayed text     "%.3d" head length, a JSON head {"guid","channel","protocol","include",
//                    "exclude"}, then the text itself             TqvnWSLoadBalancerMessage
//   relayed binary   "%.10d" GUID byte length, the GUID, then the payload bytes
//                                                                 TqvnWSLoadBalancerBinary
//   client report    {"method":"qvn@lb@client@connection","active",...}
//                                                                 TqvnWSLoadBalancerClientConnection
//   binding          {"method":"qvn@lb@server@binding","host","port","ssl"}; also the body of
//                    the HTTP answer to "qvn@lb@client@get@binding"  TqvnWSLoadBalancerServerBinding
//   server data      {"method":"qvn@lb@server@data","guid"}       TqvnWSLoadBalancerServerData
//   ready            the bare text "qvn@lb@server@ready"
//
// Sending side:
//   TqvnWSLoadBalancerMessage m;  m.SetGuid(guid);  m.SetText("hello");
//   connection->WriteData(m.Write());              // "110{"guid":"...",...}hello"
//   TqvnWSLoadBalancerBinary b;  b.SetGuid(guid);
//   b.Write(stream);                               // stream now starts with the ten digits
// Receiving side (the method of a JSON message is told by qvnLBMessageMethod):
//   TqvnWSLoadBalancerMessage m;  m.Read(text);    // m.Guid() empty: a broadcast
//   TqvnWSLoadBalancerBinary b;   b.Read(stream);  // stream now holds the payload alone
//
// JSON heads and objects are built with the library's JSON document, compact, members in the
// order above. String values are written escaped (a double quote as \u0022, so the lenient
// reader can never end a string early) and read back unescaped, so any text survives the trip;
// every head written is therefore ASCII and its length in characters is its length in bytes.
//
// Failures raise TqvnWSLoadBalancerException:
// - Write of a relayed text whose head is longer than the three digits can count:
//   "Load-balancer message head too long: <n> characters (at most 999)." Nothing is written.
// - Write of a relayed text or binary that would be larger than qvnLBMaxRelayedMessage with
//   its head: "Load-balancer message too large: <n> bytes with its head (at most 67108864)."
//   Nothing is written (a binary's stream is left as it was): that message alone is not
//   relayed, and the link goes on.
// - Read of a malformed message: "Malformed load-balancer message: <what>." with <what> one of
//   "head length is not three digits", "head shorter than its length", "head is not a JSON
//   object", "GUID length is not ten digits", "GUID shorter than its length", "not a JSON
//   object", "<member> is not a string" / "a boolean" / "a port number". A failed Read leaves
//   the object cleared and (for a binary) the stream untouched; the caller drops the one message
//   and its link goes on. Absent members read as empty, false or 0.
//
// Threading: the objects are not locked; each belongs to one thread at a time (the load-balancer
// client guards its four with its numbered locks).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/qvnBase_Types.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Streams.h"
#include "websocket/qvnWebSocket_Frame.h"
#include "websocket/qvnWebSocket_Helpers.h"

namespace qvn {

QVN_DECLARE_EXCEPTION(TqvnWSLoadBalancerException, TqvnWSException);

// The request path of the load-balancer connection.
inline constexpr const char* qvnLBConnectionPath = "/qvn@load_balancer_client";
// The text a server sends once its registration is complete.
inline constexpr const char* qvnLBServerReady = "qvn@lb@server@ready";
// The document a WebSocket client asks the load-balancer server for over HTTP.
inline constexpr const char* qvnLBClientGetBinding = "qvn@lb@client@get@binding";
// The "method" values of the JSON messages.
inline constexpr const char* qvnLBMethodClientConnection = "qvn@lb@client@connection";
inline constexpr const char* qvnLBMethodServerBinding = "qvn@lb@server@binding";
inline constexpr const char* qvnLBMethodServerData = "qvn@lb@server@data";
// The longest head a relayed text can declare.
inline constexpr int qvnLBMaxHeadLength = 999;
// The largest relayed message, head included: what a relay takes on a link (its message limit,
// the WebSocket default). A relay cuts a link that sends more, so a server never writes it.
inline constexpr int64_t qvnLBMaxRelayedMessage = wsDefaultMaxMessageSize;

// The "method" string of a JSON message text; empty for a relayed text, the ready text, a text
// that is not a JSON object or one without a string "method". Never raises.
std::string qvnLBMessageMethod(std::string_view aText);

// A relayed text: a write to one client connection (Guid set) or a broadcast (Guid empty) with
// a channel, a subprotocol and comma-separated include and exclude GUID lists.
class TqvnWSLoadBalancerMessage : public TObject {
 public:
  const std::string& Guid() const { return FGuid; }
  void SetGuid(const std::string& v) { FGuid = v; }
  const std::string& Channel() const { return FChannel; }
  void SetChannel(const std::string& v) { FChannel = v; }
  const std::string& Protocol() const { return FProtocol; }
  void SetProtocol(const std::string& v) { FProtocol = v; }
  const std::string& Include() const { return FInclude; }
  void SetInclude(const std::string& v) { FInclude = v; }
  const std::string& Exclude() const { return FExclude; }
  void SetExclude(const std::string& v) { FExclude = v; }
  const std::string& Text() const { return FText; }
  void SetText(const std::string& v) { FText = v; }

  void Clear();
  // Parses the wire text into the fields (the text after the head is taken as it stands).
  void Read(std::string_view aText);
  // The wire text; raises when the head does not fit the three digits or the whole is past
  // qvnLBMaxRelayedMessage.
  std::string Write() const;
  // Only the head with its three digits, for a sender that appends the text itself.
  std::string WriteHead() const;

 private:
  std::string FGuid, FChannel, FProtocol, FInclude, FExclude, FText;
};

// A relayed binary. Only the GUID travels: a binary broadcast arrives with empty channel,
// protocol and lists, Size 0 and stmNone; the other fields serve the sender.
class TqvnWSLoadBalancerBinary : public TObject {
 public:
  const std::string& Guid() const { return FGuid; }
  void SetGuid(const std::string& v) { FGuid = v; }
  const std::string& Channel() const { return FChannel; }
  void SetChannel(const std::string& v) { FChannel = v; }
  const std::string& Protocol() const { return FProtocol; }
  void SetProtocol(const std::string& v) { FProtocol = v; }
  const std::string& Include() const { return FInclude; }
  void SetInclude(const std::string& v) { FInclude = v; }
  const std::string& Exclude() const { return FExclude; }
  void SetExclude(const std::string& v) { FExclude = v; }
  int Size() const { return FSize; }
  void SetSize(int v) { FSize = v; }
  TwsStreaming Streaming() const { return FStreaming; }
  void SetStreaming(TwsStreaming v) { FStreaming = v; }

  void Clear();
  // Reads the ten digits and the GUID, then leaves the payload alone in the stream (position 0),
  // whether or not a GUID was present, so a broadcast is delivered without the field.
  void Read(TStream& aStream);
  // Replaces the stream's contents with the ten digits, the GUID bytes and the payload that was
  // there (all of it, from its start); position 0. Raises, leaving the stream as it was, when
  // the whole would be past qvnLBMaxRelayedMessage.
  void Write(TStream& aStream) const;
  // The ten digits and the GUID alone.
  std::string WriteHeader() const;

 private:
  std::string FGuid, FChannel, FProtocol, FInclude, FExclude;
  int FSize = 0;
  TwsStreaming FStreaming = stmNone;
};

// The report of one client connection of a server: opened (Active) or closed.
class TqvnWSLoadBalancerClientConnection : public TPersistent {
 public:
  bool Active() const { return FActive; }
  void SetActive(bool v) { FActive = v; }
  const std::string& Guid() const { return FGuid; }
  void SetGuid(const std::string& v) { FGuid = v; }
  const std::string& IP() const { return FIP; }
  void SetIP(const std::string& v) { FIP = v; }
  // The subscribed channels, each followed by CR LF.
  const std::string& Channel() const { return FChannel; }
  void SetChannel(const std::string& v) { FChannel = v; }
  const std::string& Protocol() const { return FProtocol; }
  void SetProtocol(const std::string& v) { FProtocol = v; }

  void Clear();
  void Read(std::string_view aText);
  std::string Write() const;
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;

 private:
  bool FActive = false;
  std::string FGuid, FIP, FChannel, FProtocol;
};

// One listening address of a server ("ssl": it speaks TLS there).
class TqvnWSLoadBalancerServerBinding : public TPersistent {
 public:
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& v) { FHost = v; }
  int Port() const { return FPort; }
  void SetPort(int v) { FPort = v; }
  bool SSL() const { return FSSL; }
  void SetSSL(bool v) { FSSL = v; }

  void Clear();
  // Looks up "host", "port" (0 to 65535) and "ssl"; "method" is not required.
  void Read(std::string_view aText);
  std::string Write() const;
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;

 private:
  std::string FHost;
  int FPort = 0;
  bool FSSL = false;
};

// The identity a server registers under.
class TqvnWSLoadBalancerServerData : public TPersistent {
 public:
  const std::string& Guid() const { return FGuid; }
  void SetGuid(const std::string& v) { FGuid = v; }

  void Clear();
  void Read(std::string_view aText);
  std::string Write() const;
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;

 private:
  std::string FGuid;
};

}  // namespace qvn
