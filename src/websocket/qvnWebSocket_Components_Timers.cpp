/*
 * Runs the periodic jobs of a component: heartbeat, heartbeat timeout, watchdog and the server's
 * delayed freeing of connections. Each job has a slot with one current timer and a list of retired
 * ones, all guarded by FTimersLock. Starting a job adjusts a running timer or replaces a stopped
 * one; stopping only disables it. A timer found inside its own tick is retired instead of
 * destroyed, and a later StartTimer on that slot or the final cleanup disposes of it.
 */
#include "websocket/qvnWebSocket_Components.h"

#include <algorithm>
#include <climits>

#include "platform/rtl/Thread.h"

namespace qvn {

namespace {

// Seconds of an option record as a timer interval, kept within range and never a busy loop.
int SecondsToMs(int64_t aSeconds) {
  // Multiplied in 64 bits before clamping: 5 gives 5000, 0 gives 100, and 3000000 would be
  // 3000000000 and is cut to INT_MAX.
  int64_t ms = aSeconds * 1000;
  return static_cast<int>(std::clamp<int64_t>(ms, 100, INT_MAX));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Timers

void TqvnWSComponent::StartTimer(TimerSlot& aSlot, const char* aName, int aIntervalMs, std::function<void()> aTick) {
  std::vector<std::unique_ptr<TqvnTimer>> done;
  {
    std::lock_guard<std::mutex> g(FTimersLock);
    for (auto it = aSlot.Retired.begin(); it != aSlot.Retired.end();) {
      // A retired timer may go only when its tick is over and this call is not running on its
      // thread.
      if (!(*it)->IsCurrentThread() && !(*it)->IsExecuting()) {
        done.push_back(std::move(*it));
        it = aSlot.Retired.erase(it);
      } else {
        ++it;
      }
    }
    // A running timer keeps its callback and only takes the new interval and event mode; aTick is
    // dropped.
    if (aSlot.Timer && aSlot.Timer->Enabled()) {
      aSlot.Timer->SetInterval(aIntervalMs);
      aSlot.Timer->SetNotifyEvents(NotifyEvents());
    } else {
      if (aSlot.Timer) {
        // A stopped timer cannot run again: replace it (later, when this is its own tick).
        if (aSlot.Timer->IsCurrentThread() || aSlot.Timer->IsExecuting()) aSlot.Retired.push_back(std::move(aSlot.Timer));
        else done.push_back(std::move(aSlot.Timer));
      }
      auto t = std::make_unique<TqvnTimer>();
      t->SetDebugName(aName);
      t->SetInterval(aIntervalMs);
      t->SetNotifyEvents(NotifyEvents());
      t->OnTimer = [tick = std::move(aTick)](TObject*) { tick(); };
      t->OnException = [this](TObject*, const std::exception& e) { ReportException(nullptr, e); };
      // Enabled only after the callbacks and interval are set, since a tick may come from then on.
      t->SetEnabled(true);
      aSlot.Timer = std::move(t);
    }
  }
  done.clear();  // outside the lock: a finishing tick may need it
}

void TqvnWSComponent::StopTimer(TimerSlot& aSlot) {
  std::lock_guard<std::mutex> g(FTimersLock);
  // Only disables, so a tick may call this on its own timer. The object stays in the slot until
  // StartTimer replaces it.
  if (aSlot.Timer) aSlot.Timer->SetEnabled(false);
}

bool TqvnWSComponent::TimerActive(const TimerSlot& aSlot) const {
  std::lock_guard<std::mutex> g(FTimersLock);
  return aSlot.Timer && aSlot.Timer->Enabled();
}

int TqvnWSComponent::TimerInterval(const TimerSlot& aSlot) const {
  std::lock_guard<std::mutex> g(FTimersLock);
  // Milliseconds, or 0 when the timer is absent or stopped.
  return aSlot.Timer && aSlot.Timer->Enabled() ? aSlot.Timer->Interval() : 0;
}

void TqvnWSComponent::StartHeartBeat() {
  // An interval of 0 means no heartbeat. Without this test SecondsToMs would turn it into a tick
  // every 100 ms.
  if (!HeartBeat()->Enabled() || HeartBeat()->Interval() <= 0) return;
  StartTimer(FHeartBeatTimer, "HeartBeat", SecondsToMs(HeartBeat()->Interval()), [this] {
    if (Reporting()) DoHeartBeat();
  });
}

void TqvnWSComponent::StopHeartBeat() { StopTimer(FHeartBeatTimer); }

void TqvnWSComponent::StartHeartBeatTimeout() {
  if (HeartBeat()->Timeout() < 1) return;
  StartTimer(FHeartBeatTimeoutTimer, "HeartBeatTimeout", SecondsToMs(HeartBeat()->Timeout()), [this] {
    if (Reporting()) DoHeartBeatTimeout();
  });
}

void TqvnWSComponent::StopHeartBeatTimeout() { StopTimer(FHeartBeatTimeoutTimer); }

void TqvnWSComponent::StartWatchDog() {
  TqvnWSWatchDog_Options* wd = WatchDogOptions();
  if (!wd || !wd->Enabled()) return;
  StartTimer(FWatchDogTimer, "WatchDog", SecondsToMs(wd->Interval()), [this] {
    if (Reporting()) DoWatchDog();
  });
}

void TqvnWSComponent::FreeWatchDog() {
  // Outlives the locked block, so the timer is destroyed after the lock is released.
  std::unique_ptr<TqvnTimer> done;
  {
    std::lock_guard<std::mutex> g(FTimersLock);
    if (!FWatchDogTimer.Timer) return;
    FWatchDogTimer.Timer->SetEnabled(false);
    if (FWatchDogTimer.Timer->IsCurrentThread() || FWatchDogTimer.Timer->IsExecuting())
      FWatchDogTimer.Retired.push_back(std::move(FWatchDogTimer.Timer));
    else
      done = std::move(FWatchDogTimer.Timer);
  }
}

// Counts one attempt per call. With Attempts at 3, the first two calls only count and the third
// ends the watchdog; below 1 there is no limit. The call may come from the watchdog's own tick,
// which is why FreeWatchDog can retire the timer.
void TqvnWSComponent::WatchDogTick() {
  TqvnWSWatchDog_Options* wd = WatchDogOptions();
  if (!wd || wd->Attempts() < 1) return;
  if (++FWatchDogAttempts >= wd->Attempts()) FreeWatchDog();
}

bool TqvnWSComponent::HeartBeatActive() const { return TimerActive(FHeartBeatTimer); }
bool TqvnWSComponent::HeartBeatTimeoutActive() const { return TimerActive(FHeartBeatTimeoutTimer); }
bool TqvnWSComponent::WatchDogActive() const { return TimerActive(FWatchDogTimer); }
int TqvnWSComponent::HeartBeatInterval() const { return TimerInterval(FHeartBeatTimer); }
int TqvnWSComponent::HeartBeatTimeoutInterval() const { return TimerInterval(FHeartBeatTimeoutTimer); }
int TqvnWSComponent::WatchDogInterval() const { return TimerInterval(FWatchDogTimer); }

void TqvnWSComponent::FreeTimers() {
  // Filled under the lock and destroyed at the end of the function, after it is released. Unlike
  // FreeWatchDog, this takes every timer, even one that is executing.
  std::vector<std::unique_ptr<TqvnTimer>> done;
  {
    std::lock_guard<std::mutex> g(FTimersLock);
    for (TimerSlot* s : {&FHeartBeatTimer, &FHeartBeatTimeoutTimer, &FWatchDogTimer}) {
      if (s->Timer) {
        s->Timer->SetEnabled(false);
        done.push_back(std::move(s->Timer));
      }
      for (auto& r : s->Retired) done.push_back(std::move(r));
      s->Retired.clear();
    }
  }
}

void TqvnWSComponent_Server::StartConnectionsFree() {
  TqvnWSConnectionsFree_Options* cf = Optimizations()->ConnectionsFree();
  if (!cf->Enabled()) return;
  // This tick does not test Reporting(), so waiting connections are still freed when reporting is
  // off.
  StartTimer(FConnectionsFreeTimer, "ConnectionsFree", SecondsToMs(cf->Interval()), [this] { FreeWaitingConnections(); });
}

void TqvnWSComponent_Server::StopConnectionsFree() {
  StopTimer(FConnectionsFreeTimer);
  // With the timer stopped nothing would empty the list, so it is emptied here. A tick still
  // running does no harm, because each connection is handed to one of the two.
  FreeWaitingConnections();
}

bool TqvnWSComponent_Server::ConnectionsFreeActive() const { return TimerActive(FConnectionsFreeTimer); }

}  // namespace qvn
