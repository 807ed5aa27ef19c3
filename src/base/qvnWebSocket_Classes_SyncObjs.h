// Concurrency primitives beyond the re-entrant lock: a locked list of untyped items, a worker
// thread that knows its own operating-system thread id, and a timer running in its own thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/qvnBase_Classes.h"
#include "base/qvnBase_Types.h"
#include "platform/rtl/Thread.h"

namespace qvn {

// Kinds of locked list. Only tdlOnlyThread is implemented: the others read back as it.
enum TqvnThreadListType { tdlThreadDictionary, tdlOnlyThread, tdlOnlyDictionary };

// Search direction of TqvnThreadList::RemoveItem.
enum TqvnListDirection { FromBeginning, FromEnd };

// The inner list a TqvnThreadList guards.
using TqvnPointerList = std::vector<void*>;

// An ordered list of untyped items guarded by its own TqvnCriticalSection. Every operation takes
// the lock for its duration; a thread may re-enter it. Items are never freed by the list.
//
// Walking the items: LockList() gives the inner list, UnlockList() releases it; always pair them
// (use TqvnThreadListLock for a scoped pair).
class TqvnThreadList : public TObject {
 public:
  TqvnThreadList();
  ~TqvnThreadList() override;
  TqvnThreadList(const TqvnThreadList&) = delete;
  TqvnThreadList& operator=(const TqvnThreadList&) = delete;

  // Appends Item. dupAccept appends always; otherwise an item already present is not added
  // again, and with dupError that raises EListError "List does not allow duplicates ($0<hex address>)".
  void Add(void* Item);
  // The key is ignored: same as Add / Delete.
  void AddKey(void* Item, std::string_view aKey);
  void DeleteKey(int Index, std::string_view aKey);
  // Removes the item at Index; raises EListError "List index out of bounds (<Index>)" outside the list.
  void Delete(int Index);
  // Removes the first occurrence from the beginning; gives its former index or -1.
  int Remove(void* Item);
  // Removes the first occurrence seen from the given end; gives its former index or -1.
  int RemoveItem(void* Item, TqvnListDirection Direction);
  // Removes every item (without freeing any).
  virtual void Clear();
  // Always nullptr: the dictionary kinds are not implemented.
  void* GetValue(std::string_view aKey) const;

  TqvnPointerList& LockList();
  void UnlockList();

  // Read without the lock: a snapshot that may be stale by the time the caller looks at it.
  bool IsEmpty() const { return FCount.load(std::memory_order_acquire) == 0; }

  TDuplicates Duplicates() const { return FDuplicates.load(); }
  void SetDuplicates(TDuplicates v) { FDuplicates = v; }
  TqvnThreadListType ListType() const { return tdlOnlyThread; }
  void SetListType(TqvnThreadListType) {}

 protected:
  // For subclasses that work on the inner list while holding the lock (LockList/UnlockList).
  TqvnCriticalSection& Lock() { return FLock; }

 private:
  TqvnCriticalSection FLock;
  TqvnPointerList FList;
  std::atomic<size_t> FCount{0};
  std::atomic<TDuplicates> FDuplicates{dupIgnore};
  void Sync() { FCount.store(FList.size(), std::memory_order_release); }
};

// Scoped LockList/UnlockList: the list stays locked while this object lives.
class TqvnThreadListLock {
 public:
  explicit TqvnThreadListLock(TqvnThreadList& l) : FList(l), FItems(l.LockList()) {}
  ~TqvnThreadListLock() { FList.UnlockList(); }
  TqvnThreadListLock(const TqvnThreadListLock&) = delete;
  TqvnThreadListLock& operator=(const TqvnThreadListLock&) = delete;
  TqvnPointerList& Items() { return FItems; }

 private:
  TqvnThreadList& FList;
  TqvnPointerList& FItems;
};

// A worker thread (on rtl TThread: looping or single-pass Run, Start/Stop/Terminate) that records
// its operating-system thread id when it first runs.
//
// The thread never runs before Start(): ACreateSuspended = false only records that the creator
// means it to run at once, and the creator calls Start() right after construction (a thread must
// not enter a virtual Run before the most derived constructor has finished).
// A subclass whose Run uses its own members calls TerminateAndWait() first in its destructor.
class TqvnIdThread : public TThread {
 public:
  explicit TqvnIdThread(bool ACreateSuspended = true, bool ALoop = true, std::string AName = {});

  // A name for diagnostics ("HeartBeat", "WatchDog", ...). Set before Start().
  const std::string& DebugName() const { return FDebugName; }
  void SetDebugName(const std::string& v) { FDebugName = v; }

  // The operating-system thread id (Linux tid); 0 until the thread runs.
  int64_t ThreadId() const { return FThreadId.load(); }
  // Set by subclasses while they run user code (an event handler).
  bool IsExecuting() const { return FIsExecuting.load(); }
  // Whether the calling thread is this thread.
  bool IsCurrentThread() const;
  bool CreatedSuspended() const { return FCreateSuspended; }

 protected:
  // Records the thread id; subclasses call it first in their Run.
  void Run() override;
  void BeforeRun() override;
  void SetIsExecuting(bool v) { FIsExecuting = v; }

  std::atomic<int64_t> FThreadId{0};

 private:
  void RecordThreadId();
  std::string FDebugName;
  std::atomic<bool> FIsExecuting{false};
  bool FCreateSuspended;
};

using TqvnTimerOnException = std::function<void(TObject* Sender, const std::exception& E)>;

// A timer running in a thread of its own. Each pass waits Interval (in 100 ms steps, so ticks are
// rounded up to 100 ms; 0 or less ticks at once), then ticks according to NotifyEvents:
//   neNoSync        DoTimer on the timer thread;
//   neAsynchronous  DoTimer queued to the main thread, the timer goes on without waiting;
//   neSynchronous   DoTimer on the main thread while the timer thread waits.
// The main-thread modes need a dispatcher (rtl InitMainThread + CheckSynchronize); without one
// the tick runs on the timer thread.
//
// The thread is created stopped and starts on SetEnabled(true), so settings made after
// construction are in place before the first pass. SetEnabled(false) terminates the thread: it
// ends within one 100 ms step without ticking and cannot be enabled again (create a new timer).
// An error in a pass goes to DoException and ends that pass only; the timer goes on.
//
// Threading: set OnTimer/OnException before enabling. Interval, Enabled and NotifyEvents may be
// changed from any thread; an Interval change takes effect from the next pass.
// Destroying the timer waits for its thread; on the main thread the destructor keeps dispatching
// main-thread calls meanwhile, so a synchronous tick in flight cannot deadlock it, and queued
// (asynchronous) ticks that have not run yet are dropped. With the main-thread modes, destroy the
// timer on the main thread. Never destroy a timer from inside its own OnTimer/OnException:
// disable it there and let the owner destroy it afterwards.
class TqvnTimer : public TqvnIdThread {
 public:
  TqvnTimer();
  ~TqvnTimer() override;

  int32_t Interval() const { return FInterval.load(); }
  void SetInterval(int32_t ms) { FInterval = ms; }
  bool Enabled() const { return FEnabled.load(); }
  void SetEnabled(bool v);
  TwsNotifyEvent NotifyEvents() const { return FNotifyEvents.load(); }
  void SetNotifyEvents(TwsNotifyEvent v) { FNotifyEvents = v; }

  TNotifyEvent OnTimer;
  TqvnTimerOnException OnException;

 protected:
  void Run() override;
  void AfterRun() override;
  // Calls OnTimer (IsExecuting set meanwhile); its error goes to DoException when OnException
  // is assigned and is raised on otherwise.
  virtual void DoTimer();
  // Calls OnException with the error (IsExecuting set meanwhile).
  virtual void DoException(const std::exception& E);

 private:
  void Tick();
  std::atomic<int32_t> FInterval{60000};
  std::atomic<bool> FEnabled{false};
  std::atomic<TwsNotifyEvent> FNotifyEvents{neNoSync};
  std::atomic<bool> FDone{false};
  // Cleared by the destructor; a queued tick already taken off the main-thread queue checks it.
  std::shared_ptr<std::atomic<bool>> FAlive = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace qvn
