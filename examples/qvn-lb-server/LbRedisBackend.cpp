/*
 * Shares the registry and the relayed messages through two Redis connections: FCmd, used under
 * FCmdLock by callers, the publisher and the refresher, and the reader thread's own, since its
 * blocking XREAD would hold up the others. Registrations are written in the calling thread and
 * remembered in FOwned, from which RefreshLoop renews or restores them. Publish fills FQueue,
 * PublishLoop appends it to the stream, and ReadLoop hands other relays' entries to FDeliver. The
 * three threads exist only after Start, and Stop joins them before FCmd is freed.
 */
#include <hiredis/hiredis.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdarg>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "LbBackend.h"
#include "base/qvnBase_Helpers.h"
#include "loadbalancer/qvnWebSocket_LoadBalancer_Message.h"

namespace qvn::lbrelay {

// Brackets around an IPv6 host are taken off, leaving the bare address. A URL ending in ":6380/2"
// gives port 6380 and database 2. The pattern allows five digits for the port, so std::stoi cannot
// overflow, and 99999, which still matches, is refused by the range check.
TLbRedisAddress ParseRedisURL(const std::string& aURL) {
  static const std::regex form(R"(redis://([A-Za-z0-9.\-]+|\[[0-9A-Fa-f:]+\])(?::([0-9]{1,5}))?(?:/([0-9]{1,2}))?/?)");
  std::smatch m;
  if (!std::regex_match(aURL, m, form)) throw std::invalid_argument("invalid Redis URL: " + aURL);
  TLbRedisAddress a;
  a.Host = m[1].str();
  if (a.Host.front() == '[') a.Host = a.Host.substr(1, a.Host.size() - 2);
  if (m[2].matched) a.Port = std::stoi(m[2].str());
  if (m[3].matched) a.DB = std::stoi(m[3].str());
  if (a.Port < 1 || a.Port > 65535) throw std::invalid_argument("invalid Redis URL: " + aURL);
  return a;
}

namespace {

using namespace std::chrono_literals;

struct TReplyFree {
  void operator()(redisReply* r) const {
    if (r) freeReplyObject(r);
  }
};
using TReply = std::unique_ptr<redisReply, TReplyFree>;

std::string ReplyText(const redisReply* r) { return r && r->str ? std::string(r->str, r->len) : std::string(); }

class TLbRedisBackend : public TLbBackend {
 public:
  TLbRedisBackend(const TLbRedisAddress& aAddress, const TLbRedisOptions& aOptions)
      : FAddress(aAddress), FTTL(std::max(aOptions.TTLSeconds, 1)), FOptions(aOptions),
        FOrigin(qvnNewGuid()) {
    FOptions.QueueSeconds = std::max(FOptions.QueueSeconds, 1);
    const std::string prefix = "qvnlb:" + std::to_string(FAddress.DB) + ":";
    FServerPrefix = prefix + "server:";
    FClientsPrefix = prefix + "clients:";
    FServersKey = prefix + "servers";
    FStream = prefix + "relay";
    std::lock_guard<std::mutex> g(FCmdLock);
    if (!CommandContext()) throw std::runtime_error("cannot reach Redis at " + Where() + ": " + FLastError);
  }

  void Start(TDeliver aDeliver) override {
    FDeliver = std::move(aDeliver);
    {
      // Read on from the newest entry: what other relays published before this one started is
      // not for it.
      std::lock_guard<std::mutex> g(FCmdLock);
      // XREVRANGE from + to - gives the newest entry first. On an empty stream FLastId stays
      // "0-0", so the reader takes whatever is appended from the beginning.
      TReply last = Command("XREVRANGE %b + - COUNT 1", FStream.data(), FStream.size());
      if (!last) throw std::runtime_error("cannot read the relay stream on Redis at " + Where());
      if (last->type == REDIS_REPLY_ARRAY && last->elements == 1 && last->element[0]->type == REDIS_REPLY_ARRAY &&
          last->element[0]->elements >= 1)
        FLastId = ReplyText(last->element[0]->element[0]);
    }
    FReader = std::thread([this] { ReadLoop(); });
    FPublisher = std::thread([this] { PublishLoop(); });
    FRefresher = std::thread([this] { RefreshLoop(); });
  }

  ~TLbRedisBackend() override {
    Stop();
    if (FCmd) redisFree(FCmd);
  }

  void PutServer(const TLbServerRecord& aServer) override {
    std::string bindings;
    for (const auto& b : aServer.Bindings) {
      TqvnWSLoadBalancerServerBinding m;
      m.SetHost(b.Host);
      m.SetPort(b.Port);
      m.SetSSL(b.SSL);
      bindings += m.Write() + "\n";
    }
    const std::string server = FServerPrefix + aServer.Key, clients = FClientsPrefix + aServer.Key;
    std::lock_guard<std::mutex> g(FCmdLock);
    // Redis applies what is queued between MULTI and EXEC as one step, so another relay does not
    // read the record between the DEL and the new fields. FCmdLock is held throughout because
    // other threads' commands use the same connection and would land inside the transaction. The
    // DEL also clears clients left from an earlier record.
    Command("MULTI");
    Command("DEL %b %b", server.data(), server.size(), clients.data(), clients.size());
    Command("HSET %b guid %b bindings %b", server.data(), server.size(), aServer.Guid.data(), aServer.Guid.size(),
            bindings.data(), bindings.size());
    Command("EXPIRE %b %d", server.data(), server.size(), FTTL);
    for (const auto& c : aServer.Clients)
      Command("HSET %b %b 1", clients.data(), clients.size(), c.data(), c.size());
    // EXPIRE does nothing on a key that does not exist, so a server without clients needs no
    // special case.
    Command("EXPIRE %b %d", clients.data(), clients.size(), FTTL);
    Command("SADD %b %b", FServersKey.data(), FServersKey.size(), aServer.Key.data(), aServer.Key.size());
    Command("EXEC");
    // FOwnedLock is taken inside FCmdLock here. The other methods let go of FOwnedLock before they
    // take FCmdLock; nesting the two the other way round could deadlock with this one.
    std::lock_guard<std::mutex> o(FOwnedLock);
    FOwned[aServer.Key] = aServer;
  }

  void RemoveServer(const std::string& aKey) override {
    {
      // Forgotten first, so that a refresh that copies FOwned from now on neither renews nor
      // restores the server.
      std::lock_guard<std::mutex> o(FOwnedLock);
      FOwned.erase(aKey);
    }
    const std::string server = FServerPrefix + aKey, clients = FClientsPrefix + aKey;
    std::lock_guard<std::mutex> g(FCmdLock);
    Command("DEL %b %b", server.data(), server.size(), clients.data(), clients.size());
    Command("SREM %b %b", FServersKey.data(), FServersKey.size(), aKey.data(), aKey.size());
  }

  void AddClient(const std::string& aKey, const std::string& aGuid, const std::string& aIP) override {
    {
      std::lock_guard<std::mutex> o(FOwnedLock);
      if (auto it = FOwned.find(aKey); it != FOwned.end()) it->second.Clients.insert(aGuid);
    }
    const std::string clients = FClientsPrefix + aKey;
    std::lock_guard<std::mutex> g(FCmdLock);
    Command("HSET %b %b %b", clients.data(), clients.size(), aGuid.data(), aGuid.size(), aIP.data(), aIP.size());
    Command("EXPIRE %b %d", clients.data(), clients.size(), FTTL);
  }

  void RemoveClient(const std::string& aKey, const std::string& aGuid) override {
    {
      std::lock_guard<std::mutex> o(FOwnedLock);
      if (auto it = FOwned.find(aKey); it != FOwned.end()) it->second.Clients.erase(aGuid);
    }
    const std::string clients = FClientsPrefix + aKey;
    std::lock_guard<std::mutex> g(FCmdLock);
    Command("HDEL %b %b", clients.data(), clients.size(), aGuid.data(), aGuid.size());
  }

  std::optional<TLbBinding> LeastLoaded() override {
    std::optional<TLbBinding> best;
    size_t bestCount = 0;
    std::string bestKey;
    for (const auto& s : Servers()) {
      if (s.Bindings.empty()) continue;
      // Equal counts go to the smaller key: with A at 3 clients and B and C at 1 each, B is
      // chosen.
      if (!best || s.Clients.size() < bestCount || (s.Clients.size() == bestCount && s.Key < bestKey)) {
        best = s.Bindings.front();
        bestCount = s.Clients.size();
        bestKey = s.Key;
      }
    }
    return best;
  }

  // One SMEMBERS, then an HMGET and an HKEYS for each server still there, all under FCmdLock: a
  // large registry holds up this relay's other commands for that many round trips. The list is
  // empty when the names cannot be read.
  std::vector<TLbServerRecord> Servers() override {
    std::vector<TLbServerRecord> out;
    std::lock_guard<std::mutex> g(FCmdLock);
    TReply keys = Command("SMEMBERS %b", FServersKey.data(), FServersKey.size());
    if (!keys || keys->type != REDIS_REPLY_ARRAY) return out;
    for (size_t i = 0; i < keys->elements; ++i) {
      TLbServerRecord s;
      s.Key = ReplyText(keys->element[i]);
      const std::string server = FServerPrefix + s.Key, clients = FClientsPrefix + s.Key;
      TReply fields = Command("HMGET %b guid bindings", server.data(), server.size());
      // HMGET on a missing key answers with two nils, so an expired server shows as bindings that
      // are not a string. A server registered without bindings has an empty string there and stays
      // listed.
      if (!fields || fields->type != REDIS_REPLY_ARRAY || fields->elements != 2 ||
          fields->element[1]->type != REDIS_REPLY_STRING) {
        // Expired with the relay that held it.
        Command("SREM %b %b", FServersKey.data(), FServersKey.size(), s.Key.data(), s.Key.size());
        continue;
      }
      s.Guid = ReplyText(fields->element[0]);
      const std::string bindings = ReplyText(fields->element[1]);
      for (size_t at = 0; at < bindings.size();) {
        size_t end = bindings.find('\n', at);
        if (end == std::string::npos) end = bindings.size();
        TqvnWSLoadBalancerServerBinding m;
        try {
          m.Read(std::string_view(bindings).substr(at, end - at));
          s.Bindings.push_back({m.Host(), m.Port(), m.SSL()});
        } catch (const TqvnWSLoadBalancerException&) {
        }
        at = end + 1;
      }
      TReply guids = Command("HKEYS %b", clients.data(), clients.size());
      if (guids && guids->type == REDIS_REPLY_ARRAY)
        for (size_t k = 0; k < guids->elements; ++k) s.Clients.insert(ReplyText(guids->element[k]));
      out.push_back(std::move(s));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Key < b.Key; });
    return out;
  }

  // Queued, in order, for the publisher thread: the caller never waits for Redis, and what
  // cannot go while Redis is away waits within the queue's bounds.
  void Publish(bool aBinary, const std::string& aPayload) override {
    std::string framed;
    framed.reserve(aPayload.size() + 1);
    framed += aBinary ? 'B' : 'T';
    framed += aPayload;
    std::lock_guard<std::mutex> g(FQueueLock);
    FQueueBytes += framed.size();
    FQueue.push_back({std::chrono::steady_clock::now(), std::move(framed)});
    // The newest message stays even when it alone exceeds the bound. With a bound of 100 bytes and
    // 60 queued, adding 50 makes 110, so the 60 go and the 50 remain.
    while (FQueueBytes > static_cast<uint64_t>(std::max<int64_t>(FOptions.QueueBytes, 1)) && FQueue.size() > 1)
      DropFront("the queue's size bound");
    FQueueCondition.notify_all();
  }

 private:
  std::string Where() const { return FAddress.Host + ":" + std::to_string(FAddress.Port); }

  // Gives a context that the caller must free, or null with the reason in aError. The two-second
  // limit holds for connecting and then for each command. A new connection begins on database 0,
  // so SELECT is sent only for another number.
  redisContext* Connect(std::string& aError) {
    const timeval tv{2, 0};
    redisContext* c = redisConnectWithTimeout(FAddress.Host.c_str(), FAddress.Port, tv);
    if (!c || c->err) {
      aError = c ? c->errstr : "out of memory";
      if (c) redisFree(c);
      return nullptr;
    }
    redisSetTimeout(c, tv);
    if (FAddress.DB != 0) {
      TReply r(static_cast<redisReply*>(redisCommand(c, "SELECT %d", FAddress.DB)));
      if (!r || r->type == REDIS_REPLY_ERROR) {
        aError = r ? ReplyText(r.get()) : c->errstr;
        redisFree(c);
        return nullptr;
      }
    }
    return c;
  }

  // Under FCmdLock.
  redisContext* CommandContext() {
    // A hiredis context cannot be used again after an error, so it is freed and replaced. When
    // connecting fails, FCmd stays null and the next call tries again.
    if (FCmd && FCmd->err) {
      redisFree(FCmd);
      FCmd = nullptr;
    }
    if (!FCmd) FCmd = Connect(FLastError);
    return FCmd;
  }

  // Under FCmdLock. One retry on a fresh connection when the link broke; a failure is left to
  // the next command (the registry heals with the next refresh or registration).
  TReply Command(const char* aFormat, ...) {
    // Null means that no reply came. An error told by Redis itself is a reply like others, so
    // callers that depend on success must check its type.
    for (int attempt = 0; attempt < 2; ++attempt) {
      redisContext* c = CommandContext();
      if (!c) return nullptr;
      va_list ap;
      va_start(ap, aFormat);
      TReply r(static_cast<redisReply*>(redisvCommand(c, aFormat, ap)));
      va_end(ap);
      if (r || !(c->err == REDIS_ERR_IO || c->err == REDIS_ERR_EOF)) return r;
    }
    return nullptr;
  }

  // Reads the stream on from the last entry seen, on its own connection, and delivers what other
  // relays appended. After a lost connection it goes on from the same entry, so an outage costs
  // nothing that Redis kept.
  void ReadLoop() {
    while (!FStop.load()) {
      std::string error;
      redisContext* c = Connect(error);
      if (c) {
        // A blocked read wakes every second to look at FStop; the socket waits a little longer.
        const timeval wait{3, 0};
        redisSetTimeout(c, wait);
        {
          std::lock_guard<std::mutex> g(FSubLock);
          FSub = c;
        }
        while (!FStop.load()) {
          TReply r(static_cast<redisReply*>(redisCommand(c, "XREAD COUNT 8 BLOCK 1000 STREAMS %b %b", FStream.data(),
                                                         FStream.size(), FLastId.data(), FLastId.size())));
          // No reply means a socket timeout or a lost link, and the context is given up for a new
          // one. When BLOCK merely runs out, Redis answers nil, which the next check passes over.
          if (!r) break;
          if (r->type != REDIS_REPLY_ARRAY || r->elements < 1) continue;
          const redisReply* stream = r->element[0];
          if (stream->type != REDIS_REPLY_ARRAY || stream->elements != 2) continue;
          const redisReply* entries = stream->element[1];
          // An entry is a pair of its id and a flat list of names and values as Append writes
          // them: o, origin, m, framed payload. So index 1 is the publishing relay and index 3 the
          // message.
          for (size_t i = 0; entries->type == REDIS_REPLY_ARRAY && i < entries->elements; ++i) {
            const redisReply* e = entries->element[i];
            if (e->type != REDIS_REPLY_ARRAY || e->elements != 2) continue;
            // Moved on before the rest of the entry is checked, so one of another form is skipped
            // once and not read again.
            FLastId = ReplyText(e->element[0]);
            const redisReply* fields = e->element[1];
            if (fields->type != REDIS_REPLY_ARRAY || fields->elements != 4) continue;
            const std::string origin = ReplyText(fields->element[1]);
            const redisReply* payload = fields->element[3];
            if (payload->type != REDIS_REPLY_STRING || payload->len < 1) continue;
            std::string body(payload->str + 1, payload->len - 1);
            if (origin == FOrigin) {
              if (OnEcho) OnEcho(body);
              continue;
            }
            FDeliver(payload->str[0] == 'B', body);
          }
        }
        {
          // Cleared before the context is freed, under the lock Stop holds when it looks at FSub,
          // so Stop does not shut down a descriptor that is already closed.
          std::lock_guard<std::mutex> g(FSubLock);
          FSub = nullptr;
        }
        redisFree(c);
      }
      std::unique_lock<std::mutex> g(FSubLock);
      FSubCondition.wait_for(g, 200ms, [this] { return FStop.load(); });
    }
  }

  // Under FQueueLock.
  void DropFront(const char* aWhy) {
    FQueueBytes -= FQueue.front().Framed.size();
    FQueue.pop_front();
    ++FDropped;
    // Only the first drop is told until PublishLoop reports Redis reachable and sets this count
    // back to zero. The handler runs with FQueueLock held, as in PublishLoop, so it must not call
    // Publish.
    if (!FDroppedSinceTold++ && FOptions.OnNotice)
      FOptions.OnNotice(std::string("relayed messages dropped while Redis is unreachable: ") + aWhy + " (" +
                        std::to_string(FOptions.QueueSeconds) + " s, " + std::to_string(FOptions.QueueBytes) +
                        " bytes) was reached");
  }

  // Appends the queue to the stream in order; while Redis is away the messages wait, the
  // oldest going first once past the queue's time bound.
  void PublishLoop() {
    bool away = false;
    uint64_t sentSinceBack = 0;
    std::unique_lock<std::mutex> q(FQueueLock);
    while (!FStop.load()) {
      if (FQueue.empty()) {
        FQueueCondition.wait_for(q, 1s, [this] { return FStop.load() || !FQueue.empty(); });
        continue;
      }
      // Age counts from Publish and is not reset by a failed write, because the item goes back
      // with its time. The front is the oldest, so looking there is enough.
      const auto tooOld = std::chrono::steady_clock::now() - std::chrono::seconds(FOptions.QueueSeconds);
      while (!FQueue.empty() && FQueue.front().At < tooOld) DropFront("the queue's time bound");
      if (FQueue.empty()) continue;
      // Taken out for the write: Publish goes on meanwhile; put back in front when it fails.
      TQueued item = std::move(FQueue.front());
      FQueue.pop_front();
      FQueueBytes -= item.Framed.size();
      q.unlock();
      const bool sent = Append(item.Framed);
      q.lock();
      if (sent) {
        if (away) ++sentSinceBack;
        // The outage counts as over once the backlog is gone: of five queued messages, two aged
        // out and three sent give "3 sent, 2 dropped" in the notice. If the time bound empties the
        // queue, away stays true until a later message goes through.
        if (away && FQueue.empty()) {
          away = false;
          if (FOptions.OnNotice)
            FOptions.OnNotice("Redis at " + Where() + " is reachable again: " + std::to_string(sentSinceBack) +
                              " queued relayed messages sent, " + std::to_string(FDroppedSinceTold) +
                              " dropped by the queue's bounds (" + std::to_string(FDropped) + " in all)");
          FDroppedSinceTold = 0;
          sentSinceBack = 0;
        }
        continue;
      }
      FQueueBytes += item.Framed.size();
      FQueue.push_front(std::move(item));
      if (!away) {
        away = true;
        if (FOptions.OnNotice)
          FOptions.OnNotice("Redis at " + Where() + " is unreachable: relayed messages for other relays wait up to " +
                            std::to_string(FOptions.QueueSeconds) + " s and " + std::to_string(FOptions.QueueBytes) +
                            " bytes; this relay's own servers are served meanwhile");
      }
      // The predicate looks at FStop alone, so new messages do not shorten the pause between
      // attempts.
      FQueueCondition.wait_for(q, 200ms, [this] { return FStop.load(); });
    }
  }

  // One XADD; entries older than the queue time are trimmed: a relay cut off from Redis longer
  // than that misses them, as a message waiting that long in a queue is dropped. (So Redis holds
  // the relays' traffic of the last QueueSeconds.)
  bool Append(const std::string& aFramed) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    // Stream ids begin with a time in milliseconds, so a plain time serves as the oldest id to
    // keep: at 1700000000000 with 30 seconds it is 1699999970000. The ~ lets Redis trim in larger
    // steps, so somewhat older entries may remain.
    const std::string minId = std::to_string(std::max<long long>(now - 1000LL * FOptions.QueueSeconds, 0));
    std::lock_guard<std::mutex> g(FCmdLock);
    TReply r = Command("XADD %b MINID ~ %b * o %b m %b", FStream.data(), FStream.size(), minId.data(), minId.size(),
                       FOrigin.data(), FOrigin.size(), aFramed.data(), aFramed.size());
    return r && r->type == REDIS_REPLY_STRING;
  }

  void RefreshLoop() {
    // A TTL of 30 is refreshed every 10 seconds and the smallest, 1, every 333 ms, which leaves
    // room for a missed refresh before the keys expire.
    const auto every = std::chrono::milliseconds(std::max(FTTL * 1000 / 3, 200));
    std::unique_lock<std::mutex> g(FSubLock);
    while (!FSubCondition.wait_for(g, every, [this] { return FStop.load(); })) {
      g.unlock();
      std::map<std::string, TLbServerRecord> owned;
      {
        std::lock_guard<std::mutex> o(FOwnedLock);
        owned = FOwned;
      }
      // EXPIRE answers 0 for a key that does not exist; no reply at all is not taken as a loss.
      // Lost records are put back after the block below, because PutServer locks FCmdLock itself
      // and a thread cannot lock a std::mutex twice.
      std::vector<TLbServerRecord> lost;
      {
        std::lock_guard<std::mutex> c(FCmdLock);
        for (const auto& [key, record] : owned) {
          const std::string server = FServerPrefix + key, clients = FClientsPrefix + key;
          TReply r = Command("EXPIRE %b %d", server.data(), server.size(), FTTL);
          Command("EXPIRE %b %d", clients.data(), clients.size(), FTTL);
          // Gone with a restarted or flushed Redis (or expired during an outage): put back.
          if (r && r->type == REDIS_REPLY_INTEGER && r->integer == 0) lost.push_back(record);
        }
      }
      for (const auto& record : lost) PutServer(record);
      g.lock();
    }
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> g(FSubLock);
      // Set under the mutex the waits use, so a thread between checking FStop and falling asleep
      // does not miss the wake-up; FQueueLock is taken below for the same reason. The shutdown
      // ends a blocked XREAD, and the reader then frees its context itself.
      FStop = true;
      if (FSub) ::shutdown(FSub->fd, SHUT_RDWR);
      FSubCondition.notify_all();
    }
    {
      std::lock_guard<std::mutex> q(FQueueLock);
      FQueueCondition.notify_all();
    }
    // The threads are not joinable when Start was never called. Messages still queued at this
    // point are not sent.
    if (FReader.joinable()) FReader.join();
    if (FPublisher.joinable()) FPublisher.join();
    if (FRefresher.joinable()) FRefresher.join();
  }

  const TLbRedisAddress FAddress;
  const int FTTL;
  TLbRedisOptions FOptions;
  // This relay's id on the stream: its own entries are not delivered back to it.
  const std::string FOrigin;
  std::string FServerPrefix, FClientsPrefix, FServersKey, FStream;
  std::string FLastId = "0-0";  // the reader thread's (set by Start before it runs)

  std::mutex FCmdLock;  // FCmd and every command on it
  redisContext* FCmd = nullptr;
  std::string FLastError;
  TDeliver FDeliver;  // set by Start before the subscriber thread exists

  std::mutex FSubLock;  // FSub; the condition the reader and refresher wait on
  std::condition_variable FSubCondition;
  redisContext* FSub = nullptr;
  std::atomic<bool> FStop{false};

  struct TQueued {
    std::chrono::steady_clock::time_point At;
    std::string Framed;
  };
  std::mutex FQueueLock;  // the queue, its byte count and the drop counts
  std::condition_variable FQueueCondition;
  std::deque<TQueued> FQueue;
  uint64_t FQueueBytes = 0;
  uint64_t FDropped = 0, FDroppedSinceTold = 0;

  std::thread FReader, FPublisher, FRefresher;

  std::mutex FOwnedLock;
  // The servers this relay holds, as registered: kept alive, and put back when Redis lost them.
  std::map<std::string, TLbServerRecord> FOwned;
};

}  // namespace

std::unique_ptr<TLbBackend> NewRedisBackend(const std::string& aURL, const TLbRedisOptions& aOptions) {
  return std::make_unique<TLbRedisBackend>(ParseRedisURL(aURL), aOptions);
}

std::unique_ptr<TLbBackend> NewRedisBackend(const std::string& aURL, int aTTLSeconds) {
  TLbRedisOptions o;
  o.TTLSeconds = aTTLSeconds;
  return NewRedisBackend(aURL, o);
}

}  // namespace qvn::lbrelay
