// The relay's logic, apart from any socket: what it does with the messages of the servers that
// hold a load-balancer connection to it ("links"), and the answer to the binding lookup.
//
//   TLbRelay relay(*backend, [&](const std::string& link, bool binary, const std::string& data) {
//     ... write data to that link's connection, as a binary or text message ...
//   });
//   relay.Start();
//   relay.LinkOpened(guid, peerIP);   relay.LinkText(guid, text);   relay.LinkClosed(guid);
//   std::string body = relay.BindingLookup();   // "" when no server can take a client
//
// A link registers in the order its server speaks: server data (its GUID becomes the registry
// key, the link's own id without one), bindings, its open client connections, then the ready
// text, which puts the whole record in the registry. Client reports after that update it.
// Relayed texts and binaries go at once, as they came, to every link of this relay (a broadcast)
// or to the one link that holds the GUID (a write), and through the backend to the other relays,
// which do the same with their links (a write only when no link here holds the GUID; a GUID no
// link holds is dropped). So servers of one relay reach each other whatever becomes of Redis.
// The sender's own server gets its broadcasts back: it delivers to its clients only what the
// relay returns.
//
// A binding announced with a wildcard or empty host is announced with the address the server
// connected from instead, so that clients are sent somewhere they can reach.
//
// A malformed message, or one past the limits below, is reported through OnError (link, text)
// and dropped; the link goes on. What the bounds of TLbRelayLimits refuse is told through
// OnBound as well.
// All operations may be called from any thread; sends run outside the relay's lock.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "LbBackend.h"

namespace qvn::lbrelay {

// What the relay holds at most, so that no peer, trusted or not, grows its memory without bound
// (a reported client costs about 475 bytes here and as much again in Redis).
struct TLbRelayLimits {
  size_t MaxLinks = 32;               // servers linked at once
  size_t MaxClientsPerLink = 100000;  // client connections one server may report
  size_t MaxBindings = 64;            // bindings one server may announce
};

class TLbRelay {
 public:
  // What a relay's links may carry beyond qvnLBMaxRelayedMessage, so that a message a little past
  // it (a text of the server's whole message limit with its head, from a server that does not
  // hold itself to the relay's limit) is refused alone rather than closing its link.
  static constexpr int64_t kRelayHeadroom = 64 * 1024;

  static constexpr size_t kMaxBindings = TLbRelayLimits().MaxBindings;

  using TSend = std::function<void(const std::string& aLink, bool aBinary, const std::string& aData)>;
  TLbRelay(TLbBackend& aBackend, TSend aSend, TLbRelayLimits aLimits = {});

  // Starts the backend's deliveries to this relay.
  void Start();

  // False when MaxLinks links are open already: the link is not taken (the caller closes it)
  // and OnBound says why.
  bool LinkOpened(const std::string& aLink, const std::string& aPeerIP);
  void LinkText(const std::string& aLink, const std::string& aText);
  void LinkBinary(const std::string& aLink, const std::string& aData);
  void LinkClosed(const std::string& aLink);

  // The server-binding message of the least-loaded registered server, or "".
  std::string BindingLookup();
  // A JSON list of the registered servers (key, guid, clients, bindings) for operators.
  std::string Status();

  // Counts for the operator and the tests.
  int Links();
  // What the operator knows a link by: its server's GUID (as /qvn@lb@servers lists it) once the
  // server has named it, the link's own id before.
  std::string ServerName(const std::string& aLink);
  // A link's server named its GUID (or a new one), or registered without one (its link id then):
  // (link, name).
  std::function<void(const std::string& aLink, const std::string& aServer)> OnServerNamed;

  std::function<void(const std::string& aLink, const std::string& aError)> OnError;
  // A bound refused something: a link, or the first client report of a link past its bound
  // (the later ones are refused without another report until the link's count falls).
  // Meant for a log line an operator sees without --verbose.
  std::function<void(const std::string& aLink, const std::string& aText)> OnBound;
  const TLbRelayLimits& Limits() const { return FLimits; }

 private:
  struct TLink {
    std::string PeerIP;
    TLbServerRecord Record;
    bool Ready = false;
    bool ClientBoundTold = false;  // OnBound said the client bound is reached
    size_t ClientsRefused = 0;     // client reports refused by it
    bool Named = false;            // OnServerNamed told its name
  };

  // What another relay published: to this relay's links.
  void Deliver(bool aBinary, const std::string& aPayload);
  // The message's GUID; false (reported through OnError) when it cannot be read.
  bool GuidOf(const std::string& aLink, bool aBinary, const std::string& aPayload, std::string& aGuid);
  // Sends to this relay's links what they hold; true when that is all there is to do (a write
  // to a GUID held here).
  bool DeliverHere(const std::string& aGuid, bool aBinary, const std::string& aPayload);
  void Relay(const std::string& aLink, bool aBinary, const std::string& aData);
  void Error(const std::string& aLink, const std::string& aError);

  TLbBackend& FBackend;
  TSend FSend;
  const TLbRelayLimits FLimits;
  // Held while a link's registration is read and told to the backend, so that the backend learns
  // the changes in the order they happened; never held while sending.
  std::mutex FRegistryLock;
  std::mutex FLock;  // FLinks
  std::map<std::string, TLink> FLinks;
};

}  // namespace qvn::lbrelay
