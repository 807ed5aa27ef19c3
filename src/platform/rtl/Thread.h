// Threads and the main-thread dispatcher.
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/rtl/Classes.h"

namespace qvn {

// A thread whose Run is called again and again (or once, when not looping) until it is
// terminated. It does not run before Start(); "created running" is construction then Start().
//
// Destruction from another thread terminates the thread and waits for it. Because Run is
// virtual, a subclass whose Run uses its own members calls TerminateAndWait() first in its own
// destructor. With FreeOnTerminate the thread deletes itself after its last pass; nobody else
// may delete it then.
class TThread : public TObject {
 public:
  explicit TThread(bool ALoop = true, std::string AName = {});
  ~TThread() override;

  // Launches the thread, or resumes it when stopped; no effect while it runs.
  void Start();
  // Pauses a looping thread after its current pass, until Start or Terminate.
  void Stop();
  void Terminate();
  bool Terminated() const { return FTerminated.load(); }
  bool Stopped() const { return FStopped.load(); }
  bool Started() const { return FStarted.load(); }
  // Waits until the thread has ended (no effect when it never started or on itself).
  void WaitFor();
  void TerminateAndWait();
  // Waits up to ms for Terminate; true when terminated. Lets passes sleep without delaying shutdown.
  bool WaitForTerminate(long long ms);

  bool FreeOnTerminate = false;
  const std::string& Name() const { return FName; }
  bool Loop() const { return FLoop; }
  std::thread::id ThreadID() const { return FThreadID.load(); }
  bool IsCurrentThread() const { return std::this_thread::get_id() == FThreadID.load(); }

  // Runs fn on the main thread: queued without waiting / run while this thread waits.
  // Called on the main thread (or with no dispatcher installed) they run fn at once.
  // Synchronize from an event-loop fiber parks the fiber, not its worker (see TTaskWait), so
  // handlers with synchronised events do not hold the loop's workers while the main thread is
  // busy; a fiber that holds a re-entrant lock still blocks its worker.
  // Queue takes an optional key for RemoveQueuedEvents.
  static void Queue(std::function<void()> fn, const void* key = nullptr);
  static void Synchronize(const std::function<void()>& fn);
  // Drops queued calls made with this key (an object about to be destroyed).
  static void RemoveQueuedEvents(const void* key);

 protected:
  virtual void BeforeRun() {}
  virtual void Run() = 0;
  virtual void AfterRun() {}
  // An exception that leaves Run; by default the thread terminates.
  virtual void HandleRunException(const std::exception&) { Terminate(); }

 private:
  void Execute();
  std::string FName;
  bool FLoop;
  std::thread FThread;
  std::atomic<std::thread::id> FThreadID{};
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FStopped{false};
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FFinished{false};
  std::mutex FStateMutex;
  std::condition_variable FStateCond;
};

// A wait of a cooperative task (an event-loop fiber) that parks the task and frees its thread.
class TTaskWait {
 public:
  virtual ~TTaskWait() = default;
  // From any thread, once: the task goes on (at once when it has not parked yet).
  virtual void Wake() = 0;
  // From the task: parks it until Wake; returns at once when Wake came first.
  virtual void Wait() = 0;
};
// Installed once by a scheduler of cooperative tasks; gives nullptr when the caller is not one
// of its tasks.
using TTaskWaitFactory = std::shared_ptr<TTaskWait> (*)();
void SetTaskWaitFactory(TTaskWaitFactory factory);
// A wait for the running task, or nullptr when the caller is a plain thread or holds a
// re-entrant lock (SyncObjs.h HeldLocks): the caller then blocks its thread as before.
std::shared_ptr<TTaskWait> MakeTaskWait();

// The main thread is the one that called InitMainThread; wake is called (from any thread) when
// work is queued for it, so an event loop can call CheckSynchronize (the Qt demo posts to its loop).
// Without InitMainThread the library runs "as a library": there is no main thread to reach.
void InitMainThread(std::function<void()> wake = {});
void DoneMainThread();
bool IsMainThreadInstalled();
bool IsMainThread();
// Runs the calls queued for the main thread, waiting up to timeoutMs for the first one.
// Call on the main thread; gives whether anything ran.
bool CheckSynchronize(long long timeoutMs = 0);

}  // namespace qvn
