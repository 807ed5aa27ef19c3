/*
 * Measures how long a published payload takes to come back: Publish queues its hash and time, and
 * the OnEcho handler set in Start finds the oldest entry with that hash, removes it and gives the
 * elapsed seconds to FLag.
 */
#include "LbTimedBackend.h"

namespace qvn::lbrelay {

TLbTimedBackend::TLbTimedBackend(std::unique_ptr<TLbBackend> aInner, std::function<void(double)> aLag)
    : FInner(std::move(aInner)), FLag(std::move(aLag)) {}

void TLbTimedBackend::Start(TDeliver aDeliver) {
  FInner->OnEcho = [this](const std::string& aPayload) {
    const size_t hash = std::hash<std::string>()(aPayload);
    std::chrono::steady_clock::duration lag{};
    bool found = false;
    {
      std::lock_guard<std::mutex> g(FLock);
      for (auto it = FInFlight.begin(); it != FInFlight.end(); ++it)
        if (it->Hash == hash) {
          lag = std::chrono::steady_clock::now() - it->At;
          FInFlight.erase(it);
          found = true;
          break;
        }
    }
    if (found && FLag) FLag(std::chrono::duration<double>(lag).count());
  };
  FInner->Start(std::move(aDeliver));
}

void TLbTimedBackend::Publish(bool aBinary, const std::string& aPayload) {
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FInFlight.size() >= kMaxInFlight) FInFlight.pop_front();
    FInFlight.push_back({std::hash<std::string>()(aPayload), std::chrono::steady_clock::now()});
  }
  // The entry is queued first and FLock released, because the echo may come within this call and
  // takes the same lock.
  FInner->Publish(aBinary, aPayload);
}

}  // namespace qvn::lbrelay
