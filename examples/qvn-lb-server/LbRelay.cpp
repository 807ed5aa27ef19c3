/*
 * Links servers with the registry and the other relays. LinkText tells registration messages from
 * relayed ones: the first update the link's record and, once the link is ready, the backend; the
 * second, like binary data, go through Relay to links here and, unless one of them holds the GUID,
 * to the backend. Messages from other relays come in through Deliver. FLock guards the links and
 * is not held during backend calls or callbacks; FRegistryLock, taken before it, keeps registry
 * changes in order.
 */
#include "LbRelay.h"

#include <algorithm>
#include <vector>

#include "base/qvnBase_Helpers.h"
#include "loadbalancer/qvnWebSocket_LoadBalancer_Message.h"
#include "platform/rtl/Streams.h"

namespace qvn::lbrelay {

namespace {

// Such a host says "listen on all interfaces" and is no address a client could connect to, so
// LinkText puts the link's peer IP in its place.
bool IsWildcardHost(const std::string& h) {
  return h.empty() || h == "0.0.0.0" || h == "::" || h == "0:0:0:0:0:0:0:0" || h == "[::]";
}

std::string BindingText(const TLbBinding& b) {
  TqvnWSLoadBalancerServerBinding m;
  m.SetHost(b.Host);
  m.SetPort(b.Port);
  m.SetSSL(b.SSL);
  return m.Write();
}

}  // namespace

TLbRelay::TLbRelay(TLbBackend& aBackend, TSend aSend, TLbRelayLimits aLimits)
    : FBackend(aBackend), FSend(std::move(aSend)), FLimits(aLimits) {}

void TLbRelay::Start() {
  // The handler keeps this pointer, so the relay must stay alive while the backend can still
  // deliver; the redis one does so until its destructor has joined the reader.
  FBackend.Start([this](bool aBinary, const std::string& aPayload) { Deliver(aBinary, aPayload); });
}

bool TLbRelay::LinkOpened(const std::string& aLink, const std::string& aPeerIP) {
  {
    std::lock_guard<std::mutex> g(FLock);
    // A link that is already known passes even at the limit: with MaxLinks 2 and a and b open, c
    // is refused but a may open again. Its key is the link id until the server announces a GUID.
    if (FLinks.count(aLink) || FLinks.size() < FLimits.MaxLinks) {
      TLink& link = FLinks[aLink];
      link.PeerIP = aPeerIP;
      link.Record.Key = aLink;
      return true;
    }
  }
  if (OnBound)
    OnBound(aLink, "link from " + aPeerIP + " refused: " + std::to_string(FLimits.MaxLinks) +
                       " links are open (--max-links)");
  return false;
}

void TLbRelay::LinkClosed(const std::string& aLink) {
  // Held across both steps, so that a registration in LinkText cannot reach the backend between
  // the erase and the removal and leave a closed link registered. A link that never became ready
  // was not put there, so it needs no removal.
  std::lock_guard<std::mutex> r(FRegistryLock);
  std::string key;
  bool ready = false;
  {
    std::lock_guard<std::mutex> g(FLock);
    auto it = FLinks.find(aLink);
    if (it == FLinks.end()) return;
    key = it->second.Record.Key;
    ready = it->second.Ready;
    FLinks.erase(it);
  }
  if (ready) FBackend.RemoveServer(key);
}

void TLbRelay::LinkText(const std::string& aLink, const std::string& aText) {
  const std::string method = qvnLBMessageMethod(aText);
  if (method.empty() && aText != qvnLBServerReady) {
    Relay(aLink, false, aText);
    return;
  }
  // What the registry must learn, taken under the lock and told outside it.
  std::lock_guard<std::mutex> r(FRegistryLock);
  std::optional<TLbServerRecord> put;
  std::string removeKey, clientKey, clientGuid, clientIP, bound, named;
  enum { kNone, kAdd, kRemove } client = kNone;
  try {
    std::lock_guard<std::mutex> g(FLock);
    auto it = FLinks.find(aLink);
    if (it == FLinks.end()) return;
    TLink& link = it->second;
    // What a server announces earlier stays in link.Record; the first put carries it whole.
    if (aText == qvnLBServerReady) {
      link.Ready = true;
      put = link.Record;
      if (!link.Named) named = link.Record.Key;
      link.Named = true;
    } else if (method == qvnLBMethodServerData) {
      TqvnWSLoadBalancerServerData m;
      m.Read(aText);
      // A key that changes after the link is ready leaves an entry behind: a link registered under
      // its id that now announces GUID G is removed under the id and put under G.
      const std::string key = m.Guid().empty() ? aLink : m.Guid();
      if (link.Ready && key != link.Record.Key) removeKey = link.Record.Key;
      if (!m.Guid().empty() && m.Guid() != link.Record.Guid) {
        named = m.Guid();
        link.Named = true;
      }
      link.Record.Guid = m.Guid();
      link.Record.Key = key;
      if (link.Ready) put = link.Record;
    } else if (method == qvnLBMethodServerBinding) {
      TqvnWSLoadBalancerServerBinding m;
      m.Read(aText);
      TLbBinding b{IsWildcardHost(m.Host()) ? link.PeerIP : m.Host(), m.Port(), m.SSL()};
      auto& list = link.Record.Bindings;
      // A re-sent registration announces the same bindings again.
      if (std::none_of(list.begin(), list.end(),
                       [&](const TLbBinding& x) { return x.Host == b.Host && x.Port == b.Port && x.SSL == b.SSL; })) {
        if (list.size() >= FLimits.MaxBindings)
          throw TqvnWSLoadBalancerException("Too many bindings for one server (" + std::to_string(FLimits.MaxBindings) +
                                            ").");
        list.push_back(b);
      }
      if (link.Ready) put = link.Record;
    } else if (method == qvnLBMethodClientConnection) {
      TqvnWSLoadBalancerClientConnection m;
      m.Read(aText);
      if (m.Guid().empty()) throw TqvnWSLoadBalancerException("Client connection report without a GUID.");
      // A GUID already counted passes at the limit. With a limit of 2 and a and b present, c is
      // refused and told through OnBound, d is refused and only counted there; when a leaves, the
      // notice says that 2 were refused. Each refusal still reaches OnError.
      if (m.Active() && link.Record.Clients.size() >= FLimits.MaxClientsPerLink && !link.Record.Clients.count(m.Guid())) {
        ++link.ClientsRefused;
        if (!link.ClientBoundTold) {
          link.ClientBoundTold = true;
          bound = "client reports refused: the server reported " + std::to_string(FLimits.MaxClientsPerLink) +
                  " clients (--max-clients-per-link); later ones are refused and counted";
        }
        throw TqvnWSLoadBalancerException("Too many client connections for one server (" +
                                          std::to_string(FLimits.MaxClientsPerLink) + ").");
      }
      if (m.Active()) {
        link.Record.Clients.insert(m.Guid());
      } else {
        link.Record.Clients.erase(m.Guid());
        if (link.ClientBoundTold && link.Record.Clients.size() < FLimits.MaxClientsPerLink) {
          bound = "client reports taken again after " + std::to_string(link.ClientsRefused) + " were refused";
          link.ClientBoundTold = false;
          link.ClientsRefused = 0;
        }
      }
      if (link.Ready) {
        client = m.Active() ? kAdd : kRemove;
        clientGuid = m.Guid();
        clientIP = m.IP();
        clientKey = link.Record.Key;
      }
    } else {
      throw TqvnWSLoadBalancerException("Unknown load-balancer message method: " + method);
    }
  } catch (const TqvnWSLoadBalancerException& e) {
    // FLock was released when the exception left the try block, but FRegistryLock is still held
    // here and in the calls below, so a handler that calls LinkClosed would deadlock.
    if (!bound.empty() && OnBound) OnBound(aLink, bound);
    Error(aLink, e.Message());
    return;
  }
  if (!bound.empty() && OnBound) OnBound(aLink, bound);
  if (client == kAdd) FBackend.AddClient(clientKey, clientGuid, clientIP);
  if (client == kRemove) FBackend.RemoveClient(clientKey, clientGuid);
  if (!removeKey.empty()) FBackend.RemoveServer(removeKey);
  if (put) FBackend.PutServer(*put);
  if (!named.empty() && OnServerNamed) OnServerNamed(aLink, named);
}

void TLbRelay::LinkBinary(const std::string& aLink, const std::string& aData) { Relay(aLink, true, aData); }

void TLbRelay::Relay(const std::string& aLink, bool aBinary, const std::string& aData) {
  // A server of another make may send more than servers hold themselves to: that message goes
  // no further (the link is given room for it, kRelayHeadroom, so that it costs no more).
  if (aData.size() > static_cast<size_t>(qvnLBMaxRelayedMessage)) {
    Error(aLink, "Load-balancer message too large: " + std::to_string(aData.size()) + " bytes with its head (at most " +
                     std::to_string(qvnLBMaxRelayedMessage) + "); not relayed.");
    return;
  }
  // Read here so that a malformed message never reaches another relay or server.
  std::string guid;
  if (!GuidOf(aLink, aBinary, aData, guid)) return;
  // This relay's own links get it at once, whatever becomes of the backend; the backend takes
  // it to the other relays (a write only when no link here holds its GUID).
  if (!DeliverHere(guid, aBinary, aData)) FBackend.Publish(aBinary, aData);
}

void TLbRelay::Deliver(bool aBinary, const std::string& aPayload) {
  std::string guid;
  if (GuidOf("", aBinary, aPayload, guid)) DeliverHere(guid, aBinary, aPayload);
}

// Parses the message to get its GUID; aGuid is untouched on failure. Deliver passes an empty link
// name, as the message came from another relay and not from a link here.
bool TLbRelay::GuidOf(const std::string& aLink, bool aBinary, const std::string& aPayload, std::string& aGuid) {
  try {
    if (aBinary) {
      TStringStream s(aPayload);
      TqvnWSLoadBalancerBinary b;
      b.Read(s);
      aGuid = b.Guid();
    } else {
      TqvnWSLoadBalancerMessage m;
      m.Read(aPayload);
      aGuid = m.Guid();
    }
    return true;
  } catch (const TqvnWSLoadBalancerException& e) {
    Error(aLink, e.Message());
    return false;
  }
}

bool TLbRelay::DeliverHere(const std::string& aGuid, bool aBinary, const std::string& aPayload) {
  // Targets are collected under FLock and sent to after it is released, so a slow send does not
  // block other links; a target may have closed by then. An empty GUID means a broadcast, which
  // goes to the sending link too.
  std::vector<std::string> targets;
  {
    std::lock_guard<std::mutex> g(FLock);
    for (const auto& [id, link] : FLinks) {
      if (aGuid.empty()) {
        targets.push_back(id);
      } else if (link.Record.Clients.count(aGuid)) {
        targets.push_back(id);
        break;
      }
    }
  }
  for (const auto& id : targets) FSend(id, aBinary, aPayload);
  // A broadcast is never done here: the other relays' links want it too.
  return !aGuid.empty() && !targets.empty();
}

std::string TLbRelay::BindingLookup() {
  const auto best = FBackend.LeastLoaded();
  return best ? BindingText(*best) : std::string();
}

std::string TLbRelay::Status() {
  std::string out = "[";
  for (const auto& s : FBackend.Servers()) {
    if (out.size() > 1) out += ',';
    out += "{\"key\":\"" + qvnEncodeJSONString(s.Key) + "\",\"guid\":\"" + qvnEncodeJSONString(s.Guid) +
           "\",\"clients\":" + std::to_string(s.Clients.size()) + ",\"bindings\":[";
    // The binding text goes in as it is, without JSON escaping, since it serves as an array
    // element.
    for (size_t i = 0; i < s.Bindings.size(); ++i) out += (i ? "," : "") + BindingText(s.Bindings[i]);
    out += "]}";
  }
  return out + "]";
}

std::string TLbRelay::ServerName(const std::string& aLink) {
  std::lock_guard<std::mutex> g(FLock);
  auto it = FLinks.find(aLink);
  // An unknown or closed link is named by its id, so callers get a usable name.
  return it == FLinks.end() ? aLink : it->second.Record.Key;
}

int TLbRelay::Links() {
  std::lock_guard<std::mutex> g(FLock);
  return static_cast<int>(FLinks.size());
}

void TLbRelay::Error(const std::string& aLink, const std::string& aError) {
  if (OnError) OnError(aLink, aError);
}

}  // namespace qvn::lbrelay
