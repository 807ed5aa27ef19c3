// A relay whose links are recorders: what each link was sent, in order.
#pragma once
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "LbRelay.h"
#include "loadbalancer/qvnWebSocket_LoadBalancer_Message.h"

namespace qvn::lbrelay::test {

struct Sent {
  bool Binary;
  std::string Data;
  bool operator==(const Sent&) const = default;
};

// Feeds a relay with link events as servers would send them, and stores what it sends or reports
// in lists under one lock. The callbacks may run while a test reads, so the getters return copies
// made under that lock.
class RecordingRelay {
 public:
  explicit RecordingRelay(TLbBackend& backend, TLbRelayLimits limits = {})
      : Relay(
            backend,
            [this](const std::string& link, bool binary, const std::string& data) {
              std::lock_guard<std::mutex> g(Lock);
              Outbox[link].push_back({binary, data});
            },
            limits) {
    Relay.OnError = [this](const std::string& link, const std::string& error) {
      std::lock_guard<std::mutex> g(Lock);
      Errors.push_back(link + ": " + error);
    };
    Relay.OnBound = [this](const std::string& link, const std::string& text) {
      std::lock_guard<std::mutex> g(Lock);
      Bounds.push_back(link + ": " + text);
    };
    // Started in the constructor body, when the callbacks are set and the lock and lists they use
    // exist; those are declared after Relay and so are built after it.
    Relay.Start();
  }

  std::vector<Sent> SentTo(const std::string& link) {
    std::lock_guard<std::mutex> g(Lock);
    // A link that was sent nothing gets an empty list here rather than an error.
    return Outbox[link];
  }
  // Takes no lock of its own, because SentTo does and a std::mutex must not be locked twice by one
  // thread.
  size_t SentCount(const std::string& link) { return SentTo(link).size(); }
  std::vector<std::string> ErrorList() {
    std::lock_guard<std::mutex> g(Lock);
    return Errors;
  }
  std::vector<std::string> BoundList() {
    std::lock_guard<std::mutex> g(Lock);
    return Bounds;
  }

  // Opens a link and sends the whole registration of a server.
  void Register(const std::string& link, const std::string& guid, const std::string& host, int port,
                const std::vector<std::string>& clients = {}, const std::string& peer = "127.0.0.1") {
    // The order matters to a registration: the link opens, then the server's data, its binding and
    // its clients follow, and the ready message ends it.
    Relay.LinkOpened(link, peer);
    TqvnWSLoadBalancerServerData d;
    d.SetGuid(guid);
    Relay.LinkText(link, d.Write());
    TqvnWSLoadBalancerServerBinding b;
    b.SetHost(host);
    b.SetPort(port);
    Relay.LinkText(link, b.Write());
    for (const auto& c : clients) Client(link, c, true);
    Relay.LinkText(link, qvnLBServerReady);
  }
  void Client(const std::string& link, const std::string& guid, bool active) {
    TqvnWSLoadBalancerClientConnection c;
    c.SetActive(active);
    c.SetGuid(guid);
    c.SetIP("127.0.0.9");
    Relay.LinkText(link, c.Write());
  }
  int LookupPort() {
    const std::string body = Relay.BindingLookup();
    // An empty body means the relay offered no binding, reported as port 0.
    if (body.empty()) return 0;
    TqvnWSLoadBalancerServerBinding b;
    b.Read(body);
    return b.Port();
  }

  TLbRelay Relay;

 private:
  std::mutex Lock;
  std::map<std::string, std::vector<Sent>> Outbox;
  std::vector<std::string> Errors;
  std::vector<std::string> Bounds;
};

// Sets no GUID, unlike WriteTo; the channel is empty unless the caller names one.
inline std::string Broadcast(const std::string& text, const std::string& channel = "") {
  TqvnWSLoadBalancerMessage m;
  m.SetText(text);
  m.SetChannel(channel);
  return m.Write();
}

inline std::string WriteTo(const std::string& guid, const std::string& text) {
  TqvnWSLoadBalancerMessage m;
  m.SetGuid(guid);
  m.SetText(text);
  return m.Write();
}

inline std::string BinaryTo(const std::string& guid, const std::string& payload) {
  TqvnWSLoadBalancerBinary b;
  b.SetGuid(guid);
  // The stream starts out holding the payload and Write works on that same stream, so its content
  // afterwards is the message to send.
  TStringStream s(payload);
  b.Write(s);
  return s.DataString();
}

}  // namespace qvn::lbrelay::test
