#include "platform/rtl/SyncObjs.h"

namespace qvn {

namespace {
thread_local int tHeldLocks = 0;
}

int HeldLocks() { return tHeldLocks; }
void SetHeldLocks(int count) { tHeldLocks = count; }
void NoteLockTaken() { ++tHeldLocks; }
void NoteLockReleased() {
  if (tHeldLocks > 0) --tHeldLocks;
}

void TEvent::SetEvent() {
  // Notified under the lock: a waiter may destroy the event as soon as it sees the signal.
  std::lock_guard<std::mutex> g(FMutex);
  FSignaled = true;
  if (FManualReset) FCond.notify_all();
  else FCond.notify_one();
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> g(FMutex);
  FSignaled = false;
}

TWaitResult TEvent::WaitFor(long long TimeoutMs) {
  std::unique_lock<std::mutex> l(FMutex);
  auto ready = [this] { return FSignaled; };
  if (TimeoutMs < 0) FCond.wait(l, ready);
  else if (!FCond.wait_for(l, std::chrono::milliseconds(TimeoutMs), ready)) return wrTimeout;
  if (!FManualReset) FSignaled = false;
  return wrSignaled;
}

}  // namespace qvn
