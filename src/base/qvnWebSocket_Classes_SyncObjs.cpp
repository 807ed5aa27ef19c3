/*
 * Guards a list of untyped pointers with a lock and runs a repeating timer on a thread that knows
 * its own system id. Changes to the list end in Sync(), which copies the size into an atomic count
 * while the lock is still held, so emptiness can be read without locking. A timer pass goes from
 * Run, which waits, through Tick, which picks the thread, to DoTimer, which calls the handler.
 * Errors that leave the pass come back to Run and end in DoException.
 */
#include "base/qvnWebSocket_Classes_SyncObjs.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace qvn {

namespace {
int64_t CurrentOSThreadId() { return static_cast<int64_t>(::syscall(SYS_gettid)); }
}  // namespace

// ---------------------------------------------------------------------------------------------
// TqvnThreadList

TqvnThreadList::TqvnThreadList() = default;

TqvnThreadList::~TqvnThreadList() {
  std::lock_guard<TqvnCriticalSection> g(FLock);
  FList.clear();
  FList.shrink_to_fit();
  Sync();
}

void TqvnThreadList::Add(void* Item) {
  std::lock_guard<TqvnCriticalSection> g(FLock);
  TDuplicates rule = FDuplicates.load();
  // The search and the append share one lock hold, so two threads adding the same item cannot both
  // miss it. The search is linear, and dupAccept skips it.
  if (rule != dupAccept && std::find(FList.begin(), FList.end(), Item) != FList.end()) {
    if (rule == dupError)
      throw EListError(Format("List does not allow duplicates ($0%X)",
                              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(Item))));
    return;
  }
  FList.push_back(Item);
  Sync();
}

void TqvnThreadList::AddKey(void* Item, std::string_view) { Add(Item); }

void TqvnThreadList::DeleteKey(int Index, std::string_view) { Delete(Index); }

void TqvnThreadList::Delete(int Index) {
  std::lock_guard<TqvnCriticalSection> g(FLock);
  if (Index < 0 || static_cast<size_t>(Index) >= FList.size())
    throw EListError(Format("List index out of bounds (%d)", Index));
  FList.erase(FList.begin() + Index);
  Sync();
}

int TqvnThreadList::Remove(void* Item) { return RemoveItem(Item, FromBeginning); }

int TqvnThreadList::RemoveItem(void* Item, TqvnListDirection Direction) {
  std::lock_guard<TqvnCriticalSection> g(FLock);
  int index = -1;
  if (Direction == FromBeginning) {
    auto it = std::find(FList.begin(), FList.end(), Item);
    if (it != FList.end()) index = static_cast<int>(it - FList.begin());
  } else {
    auto it = std::find(FList.rbegin(), FList.rend(), Item);
    // Turns a reverse position into a forward index: in a list of three whose last item matches,
    // rend - it is 3, giving index 2.
    if (it != FList.rend()) index = static_cast<int>(FList.rend() - it) - 1;
  }
  if (index >= 0) {
    FList.erase(FList.begin() + index);
    Sync();
  }
  return index;
}

void TqvnThreadList::Clear() {
  std::lock_guard<TqvnCriticalSection> g(FLock);
  FList.clear();
  Sync();
}

void* TqvnThreadList::GetValue(std::string_view) const { return nullptr; }

TqvnPointerList& TqvnThreadList::LockList() {
  // The lock stays held after the return, so the same thread has to call UnlockList().
  FLock.Acquire();
  return FList;
}

void TqvnThreadList::UnlockList() {
  // The caller may have changed the list directly; refresh what IsEmpty reads.
  Sync();
  FLock.Release();
}

// ---------------------------------------------------------------------------------------------
// TqvnIdThread

TqvnIdThread::TqvnIdThread(bool ACreateSuspended, bool ALoop, std::string AName)
    : TThread(ALoop, std::move(AName)), FCreateSuspended(ACreateSuspended) {
  FThreadId = 0;
}

void TqvnIdThread::RecordThreadId() {
  if (FThreadId.load() == 0) FThreadId = CurrentOSThreadId();
}

void TqvnIdThread::BeforeRun() { RecordThreadId(); }

void TqvnIdThread::Run() { RecordThreadId(); }

bool TqvnIdThread::IsCurrentThread() const {
  int64_t id = FThreadId.load();
  // An id of 0 means the thread has not run yet, so no caller matches it.
  return id != 0 && id == CurrentOSThreadId();
}

// ---------------------------------------------------------------------------------------------
// TqvnTimer

TqvnTimer::TqvnTimer() : TqvnIdThread(true, true) {}

TqvnTimer::~TqvnTimer() {
  // Cleared before the queue is emptied, because a tick already taken off the queue can no longer
  // be removed and has only this flag to stop it.
  FAlive->store(false);
  Terminate();
  // Ticks queued for the main thread must not run on a destroyed timer.
  TThread::RemoveQueuedEvents(this);
  // A synchronous tick waits for the main thread; if that is us, serve it while we wait.
  if (Started() && IsMainThread()) {
    while (!FDone.load()) CheckSynchronize(10);
  }
  TerminateAndWait();
  // A pass already under way may have queued one more tick after the first removal; with the
  // thread ended, none can follow.
  TThread::RemoveQueuedEvents(this);
}

void TqvnTimer::SetEnabled(bool v) {
  FEnabled = v;
  if (v) Start();
  else Terminate();
}

void TqvnTimer::AfterRun() { FDone = true; }

void TqvnTimer::Run() {
  TqvnIdThread::Run();
  try {
    // Read once per pass. With 250, remaining goes 250, 150, 50, -50: three waits, about 300 ms.
    int32_t remaining = FInterval.load();
    while (remaining > 0) {
      if (WaitForTerminate(100)) return;
      remaining -= 100;
    }
    if (Terminated()) return;
    Tick();
  } catch (const std::exception& e) {
    try {
      DoException(e);
    } catch (...) {
      // A failing error handler must not end the timer thread.
    }
  } catch (...) {
    try {
      DoException(Exception("Unknown error in timer"));
    } catch (...) {
    }
  }
}

void TqvnTimer::Tick() {
  switch (FNotifyEvents.load()) {
    case neNoSync:
      DoTimer();
      break;
    case neAsynchronous:
      // The lambda holds its own reference to the flag, so the check works even after the timer's
      // memory is gone. The second argument is the key RemoveQueuedEvents(this) looks for.
      TThread::Queue(
          [this, alive = FAlive] {
            if (alive->load()) DoTimer();
          },
          this);
      break;
    case neSynchronous:
      TThread::Synchronize([this] { DoTimer(); });
      break;
  }
}

void TqvnTimer::DoTimer() {
  if (!OnTimer) return;
  try {
    SetIsExecuting(true);
    try {
      OnTimer(this);
    } catch (...) {
      SetIsExecuting(false);
      throw;
    }
    SetIsExecuting(false);
  } catch (const std::exception& e) {
    // Without OnException the error leaves DoTimer for whichever thread made the call.
    if (!OnException) throw;
    DoException(e);
  }
}

void TqvnTimer::DoException(const std::exception& E) {
  if (!OnException) return;
  SetIsExecuting(true);
  try {
    OnException(this, E);
  } catch (...) {
    SetIsExecuting(false);
    throw;
  }
  SetIsExecuting(false);
}

}  // namespace qvn
