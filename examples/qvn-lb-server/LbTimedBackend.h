// A backend that times the relay's own messages through another backend: from Publish to the
// moment the same payload has gone the whole way through it (redis: appended and read back from
// the stream; memory: at once, it has no other relay to carry anything to).
#pragma once
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "LbBackend.h"

namespace qvn::lbrelay {

class TLbTimedBackend : public TLbBackend {
 public:
  // aLag gets each measured time in seconds (in the delivering thread).
  TLbTimedBackend(std::unique_ptr<TLbBackend> aInner, std::function<void(double)> aLag);

  void PutServer(const TLbServerRecord& aServer) override { FInner->PutServer(aServer); }
  void RemoveServer(const std::string& aKey) override { FInner->RemoveServer(aKey); }
  void AddClient(const std::string& aKey, const std::string& aGuid, const std::string& aIP) override {
    FInner->AddClient(aKey, aGuid, aIP);
  }
  void RemoveClient(const std::string& aKey, const std::string& aGuid) override { FInner->RemoveClient(aKey, aGuid); }
  std::optional<TLbBinding> LeastLoaded() override { return FInner->LeastLoaded(); }
  std::vector<TLbServerRecord> Servers() override { return FInner->Servers(); }
  void Start(TDeliver aDeliver) override;
  void Publish(bool aBinary, const std::string& aPayload) override;

 private:
  struct TSent {
    size_t Hash;
    std::chrono::steady_clock::time_point At;
  };
  // Messages in flight, oldest first; a message lost on the way falls out at the bound.
  static constexpr size_t kMaxInFlight = 4096;
  std::unique_ptr<TLbBackend> FInner;
  std::function<void(double)> FLag;
  std::mutex FLock;
  std::deque<TSent> FInFlight;
};

}  // namespace qvn::lbrelay
