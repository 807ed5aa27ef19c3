// Locks and events of the runtime.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/rtl/Classes.h"

namespace qvn {

// Re-entrant locks (TCriticalSection, TqvnCriticalSection) the running task holds. A task is a
// thread, or an event-loop fiber: its scheduler keeps one count per fiber (SetHeldLocks around
// each switch). A task that holds one never parks on a cooperative wait (Thread.h TTaskWait): it
// could resume on another thread, which cannot release the lock, while another task on this
// thread would enter it as if it were its own.
int HeldLocks();
void SetHeldLocks(int count);
void NoteLockTaken();
void NoteLockReleased();

// The base of the locks.
class TSynchroObject : public TObject {
 public:
  virtual void Acquire() = 0;
  virtual void Release() = 0;
};

// A re-entrant lock: the owning thread may enter it again and must leave it as often.
class TCriticalSection : public TSynchroObject {
 public:
  void Acquire() override {
    FMutex.lock();
    NoteLockTaken();
  }
  void Release() override {
    NoteLockReleased();
    FMutex.unlock();
  }
  bool TryEnter() {
    if (!FMutex.try_lock()) return false;
    NoteLockTaken();
    return true;
  }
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
