// Where a relay keeps its picture of the registered servers and how it fans relayed messages
// out: one small interface, two implementations.
//
//   memory  one relay alone: the registry is a map; there is no other relay to publish to.
//   redis   several relays side by side: each server is a hash "qvnlb:<db>:server:<key>"
//           (bindings, guid) beside a hash "qvnlb:<db>:clients:<key>" (client GUID -> IP), both
//           expiring unless the relay that holds the server refreshes them (every third of the
//           TTL); a set "qvnlb:<db>:servers" names them. A published message is appended to the
//           stream "qvnlb:<db>:relay" (entries older than the queue time are trimmed) with the
//           publishing relay's id; every other relay reads the stream on from the last entry it
//           saw, so a relay that lost Redis for a while, or a Redis that restarted empty, misses
//           nothing that was appended meanwhile. A relay puts its own servers back when Redis has
//           lost them (restarted or flushed).
//
// A relay delivers its own links' messages to its own links itself (TLbRelay): Publish carries
// them only to the other relays, and a relay never gets its own messages back. While Redis is
// unreachable the redis backend keeps what it has to publish, in order, for at most
// QueueSeconds and QueueBytes, and appends it when Redis is back; what the bound drops is
// counted and told through OnNotice, as are the outage and its end.
//
// Every operation may be called from any thread once Start has returned. The delivery handler
// runs in the backend's reader thread (redis).
#pragma once
#include <cstdint>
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
  // Fans a relayed message out to the other relays; aBinary tells the WebSocket message kind.
  virtual void Publish(bool aBinary, const std::string& aPayload) = 0;

  // For the lag measurement: called when one of this relay's own published messages has gone
  // the whole way through the backend (memory: in Publish; redis: in the reader thread).
  std::function<void(const std::string& aPayload)> OnEcho;
};

std::unique_ptr<TLbBackend> NewMemoryBackend();

struct TLbRedisOptions {
  int TTLSeconds = 30;                   // the relay's keys expire this long after their refresh
  int QueueSeconds = 30;                 // while Redis is away: how long a message waits at most
  int64_t QueueBytes = int64_t(64) << 20;  // and how many bytes wait at most (oldest dropped)
  // Outage, recovery and what the bound dropped, one line each (in the backend's threads).
  std::function<void(const std::string& aText)> OnNotice;
};

// "redis://host[:port][/db]" (port 6379 and db 0 when left out). Connects before it returns;
// raises std::runtime_error with the reason when it cannot.
std::unique_ptr<TLbBackend> NewRedisBackend(const std::string& aURL, const TLbRedisOptions& aOptions);
std::unique_ptr<TLbBackend> NewRedisBackend(const std::string& aURL, int aTTLSeconds = 30);

struct TLbRedisAddress {
  std::string Host = "127.0.0.1";
  int Port = 6379;
  int DB = 0;
};
// Parses the URL; raises std::invalid_argument "invalid Redis URL: <url>" for any other shape.
TLbRedisAddress ParseRedisURL(const std::string& aURL);

}  // namespace qvn::lbrelay
