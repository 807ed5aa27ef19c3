/*
 * Keeps the registry in one std::map under one mutex: the registration calls change records in
 * place, while LeastLoaded and Servers answer with copies, so nothing handed out refers to the map
 * once the lock is gone. Start has nothing to set up, and Publish hands the payload to OnEcho in
 * the calling thread without taking the lock.
 */
#include <map>
#include <mutex>

#include "LbBackend.h"

namespace qvn::lbrelay {

namespace {

class TLbMemoryBackend : public TLbBackend {
 public:
  void PutServer(const TLbServerRecord& aServer) override {
    std::lock_guard<std::mutex> g(FLock);
    FServers[aServer.Key] = aServer;
  }
  void RemoveServer(const std::string& aKey) override {
    std::lock_guard<std::mutex> g(FLock);
    FServers.erase(aKey);
  }
  // A report for a key that was not put is ignored, so no record without bindings comes into being
  // this way; the IP is not kept, as a record holds client GUIDs alone.
  void AddClient(const std::string& aKey, const std::string& aGuid, const std::string&) override {
    std::lock_guard<std::mutex> g(FLock);
    if (auto it = FServers.find(aKey); it != FServers.end()) it->second.Clients.insert(aGuid);
  }
  void RemoveClient(const std::string& aKey, const std::string& aGuid) override {
    std::lock_guard<std::mutex> g(FLock);
    if (auto it = FServers.find(aKey); it != FServers.end()) it->second.Clients.erase(aGuid);
  }
  std::optional<TLbBinding> LeastLoaded() override {
    std::lock_guard<std::mutex> g(FLock);
    const TLbServerRecord* best = nullptr;
    for (const auto& [key, server] : FServers)  // ordered by key: the first of equals wins
      if (!server.Bindings.empty() && (!best || server.Clients.size() < best->Clients.size())) best = &server;
    if (!best) return std::nullopt;
    return best->Bindings.front();
  }
  std::vector<TLbServerRecord> Servers() override {
    std::lock_guard<std::mutex> g(FLock);
    std::vector<TLbServerRecord> out;
    for (const auto& [key, server] : FServers) out.push_back(server);
    return out;
  }
  void Start(TDeliver) override {}
  // The relay has delivered to its own links already, and there is no other relay: the message
  // has gone the whole way at once.
  void Publish(bool, const std::string& aPayload) override {
    if (OnEcho) OnEcho(aPayload);
  }

 private:
  std::mutex FLock;
  std::map<std::string, TLbServerRecord> FServers;
};

}  // namespace

std::unique_ptr<TLbBackend> NewMemoryBackend() { return std::make_unique<TLbMemoryBackend>(); }

}  // namespace qvn::lbrelay
