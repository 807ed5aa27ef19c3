// Locks and events of the runtime.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/rtl/Classes.h"

namespace qvn {

// The base of the locks.
class TSynchroObject : public TObject {
 public:
  virtual void Acquire() = 0;
  virtual void Release() = 0;
};

// A re-entrant lock: the owning thread may enter it again and must leave it as often.
class TCriticalSection : public TSynchroObject {
 public:
  void Acquire() override { FMutex.lock(); }
  void Release() override { FMutex.unlock(); }
  bool TryEnter() { return FMutex.try_lock(); }
  void Enter() { Acquire(); }
  void Leave() { Release(); }
  // BasicLockable, so std::lock_guard and std::unique_lock work.
  void lock() { Acquire(); }
  void unlock() { Release(); }

 private:
  std::recursive_mutex FMutex;
};

enum TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError };

// A manual- or auto-reset event.
class TEvent : public TObject {
 public:
  explicit TEvent(bool ManualReset = true, bool InitialState = false)
      : FManualReset(ManualReset), FSignaled(InitialState) {}
  void SetEvent();
  void ResetEvent();
  // Timeout in milliseconds; a negative value waits for ever.
  TWaitResult WaitFor(long long TimeoutMs = -1);

 private:
  std::mutex FMutex;
  std::condition_variable FCond;
  bool FManualReset;
  bool FSignaled;
};

}  // namespace qvn
