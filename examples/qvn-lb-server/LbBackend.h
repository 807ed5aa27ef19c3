// Where a relay keeps its picture of the registered servers and how it fans relayed messages
// out: one small interface, two implementations.
//
//   memory  one relay alone: the registry is a map, a published message comes straight back to
//           the same relay.
//   redis   several relays side by side: each server is a hash "qvnlb:<db>:server:<key>"
//           (bindings, guid) beside a hash "qvnlb:<db>:clients:<key>" (client GUID -> IP), both
//           expiring unless the relay that holds the server refreshes them (every third of the
//           TTL); a set "qvnlb:<db>:servers" names them. A published message goes to the channel
//           "qvnlb:<db>:relay" and comes back to every relay, this one included, so each relay
//           delivers only to its own servers and nothing arrives twice. A relay puts its own
//           servers back when Redis has lost them (restarted or flushed).
//
// Every operation may be called from any thread once Start has returned. The delivery handler
// runs in the backend's subscriber thread (redis) or in the publishing thread (memory).
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qvn::lbrelay {

struct TLbBinding {
  std::string Host;
  int Port = 0;
  bool SSL = false;
};

// A registered server: its registry key, the GUID it announced, its bindings and clients.
struct TLbServerRecord {
  std::string Key;
  std::string Guid;
  std::vector<TLbBinding> Bindings;
  std::set<std::string> Clients;
};

class TLbBackend {
 public:
  virtual ~TLbBackend() = default;

  // Puts the whole record in place of any earlier one under its key.
  virtual void PutServer(const TLbServerRecord& aServer) = 0;
  virtual void RemoveServer(const std::string& aKey) = 0;
  virtual void AddClient(const std::string& aKey, const std::string& aGuid, const std::string& aIP) = 0;
  virtual void RemoveClient(const std::string& aKey, const std::string& aGuid) = 0;
  // The first binding of the registered server with the fewest clients (ties: the smaller key);
  // none when no registered server has a binding.
  virtual std::optional<TLbBinding> LeastLoaded() = 0;
  // Every registered server (all relays), for the status page.
  virtual std::vector<TLbServerRecord> Servers() = 0;

  using TDeliver = std::function<void(bool aBinary, const std::string& aPayload)>;
  // Starts the deliveries of published messages to aDeliver (redis: subscribes and waits for the
  // subscription; raises std::runtime_error when it cannot). Call once, before Publish.
  virtual void Start(TDeliver aDeliver) = 0;
  // Fans a relayed message out to every relay; aBinary tells the WebSocket message kind.
  virtual void Publish(bool aBinary, const std::string& aPayload) = 0;
};

std::unique_ptr<TLbBackend> NewMemoryBackend();

// "redis://host[:port][/db]" (port 6379 and db 0 when left out). Connects before it returns;
// raises std::runtime_error with the reason when it cannot. The relay's keys expire
// aTTLSeconds after the last refresh.
std::unique_ptr<TLbBackend> NewRedisBackend(const std::string& aURL, int aTTLSeconds = 30);

struct TLbRedisAddress {
  std::string Host = "127.0.0.1";
  int Port = 6379;
  int DB = 0;
};
// Parses the URL; raises std::invalid_argument "invalid Redis URL: <url>" for any other shape.
TLbRedisAddress ParseRedisURL(const std::string& aURL);

}  // namespace qvn::lbrelay
