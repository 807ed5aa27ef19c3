/*
 * Runs a virtual method in passes on a std::thread and carries calls from other threads to the
 * main one. Start launches Execute, which checks the stop and terminate flags between passes; both
 * are set under FStateMutex and signalled through FStateCond. Queue and Synchronize put calls into
 * one process-wide queue, which CheckSynchronize empties on the main thread. InitMainThread has to
 * come first, or the calls run directly in the caller. Synchronize waits by parking its task when
 * MakeTaskWait gives it a wait, and otherwise by blocking on an event.
 */
#include "platform/rtl/Thread.h"

#include <pthread.h>

#include <deque>
#include <exception>

#include "platform/rtl/SyncObjs.h"

namespace qvn {

TThread::TThread(bool ALoop, std::string AName) : FName(std::move(AName)), FLoop(ALoop) {}

TThread::~TThread() {
  // A thread cannot join itself, so an object destroyed on its own thread detaches instead. After
  // the self-delete in Execute the handle is already detached.
  if (IsCurrentThread()) {
    if (FThread.joinable()) FThread.detach();
    return;
  }
  TerminateAndWait();
}

void TThread::Start() {
  std::lock_guard<std::mutex> g(FStateMutex);
  // The exchange lets one call launch the thread; later calls just clear the stop flag, so a
  // thread that has ended is not launched again.
  if (!FStarted.exchange(true)) {
    FThread = std::thread([this] { Execute(); });
    return;
  }
  FStopped = false;
  FStateCond.notify_all();
}

void TThread::Stop() {
  std::lock_guard<std::mutex> g(FStateMutex);
  FStopped = true;
}

void TThread::Terminate() {
  std::lock_guard<std::mutex> g(FStateMutex);
  // Set under the lock, so a waiter that has just tested its condition cannot miss the
  // notification and sleep on.
  FTerminated = true;
  FStateCond.notify_all();
}

bool TThread::WaitForTerminate(long long ms) {
  std::unique_lock<std::mutex> l(FStateMutex);
  return FStateCond.wait_for(l, std::chrono::milliseconds(ms), [this] { return FTerminated.load(); });
}

void TThread::WaitFor() {
  if (IsCurrentThread()) return;
  if (FThread.joinable()) FThread.join();
}

void TThread::TerminateAndWait() {
  Terminate();
  WaitFor();
}

void TThread::Execute() {
  // Start() assigns FThread under this lock; wait for it before anything may detach.
  { std::lock_guard<std::mutex> g(FStateMutex); }
  FThreadID = std::this_thread::get_id();
  // Linux limits a thread name to 16 bytes with its terminator and refuses longer ones, hence the
  // cut to 15.
  if (!FName.empty()) pthread_setname_np(pthread_self(), FName.substr(0, 15).c_str());
  try {
    BeforeRun();
    while (!Terminated()) {
      {
        // The inner scope frees the lock before Run; otherwise Stop and Terminate would block for
        // a whole pass.
        std::unique_lock<std::mutex> l(FStateMutex);
        FStateCond.wait(l, [this] { return !FStopped.load() || FTerminated.load(); });
      }
      if (Terminated()) break;
      // A std::exception goes to HandleRunException, and an override that does not terminate lets
      // the loop go on. Anything else reaches the outer catch, which ends the thread without
      // AfterRun.
      try {
        Run();
      } catch (const std::exception& e) {
        HandleRunException(e);
      }
      if (!FLoop) break;
    }
    AfterRun();
  } catch (...) {
  }
  FFinished = true;
  if (FreeOnTerminate) {
    // Detach comes before delete because destroying a joinable std::thread ends the process.
    FThread.detach();
    delete this;
  }
}

namespace {
struct QueuedCall {
  std::function<void()> Fn;
  const void* Key;
};

struct MainThreadState {
  std::mutex Mutex;
  std::condition_variable Cond;
  std::deque<QueuedCall> Calls;
  std::function<void()> Wake;
  std::thread::id MainId{};
  bool Installed = false;
};

MainThreadState& State() {
  static MainThreadState s;
  return s;
}

void Post(std::function<void()> fn, const void* key) {
  auto& s = State();
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> g(s.Mutex);
    s.Calls.push_back({std::move(fn), key});
    // Wake is copied here and called after the lock is released, since it may call back into
    // functions that take this mutex.
    wake = s.Wake;
  }
  s.Cond.notify_all();
  if (wake) wake();
}
}  // namespace

void InitMainThread(std::function<void()> wake) {
  auto& s = State();
  std::lock_guard<std::mutex> g(s.Mutex);
  s.MainId = std::this_thread::get_id();
  s.Wake = std::move(wake);
  s.Installed = true;
}

void DoneMainThread() {
  auto& s = State();
  std::lock_guard<std::mutex> g(s.Mutex);
  s.Installed = false;
  s.Wake = nullptr;
  s.MainId = {};
  s.Calls.clear();
}

bool IsMainThreadInstalled() {
  auto& s = State();
  std::lock_guard<std::mutex> g(s.Mutex);
  return s.Installed;
}

bool IsMainThread() {
  auto& s = State();
  std::lock_guard<std::mutex> g(s.Mutex);
  return s.Installed && s.MainId == std::this_thread::get_id();
}

bool CheckSynchronize(long long timeoutMs) {
  auto& s = State();
  std::deque<QueuedCall> batch;
  {
    std::unique_lock<std::mutex> l(s.Mutex);
    if (timeoutMs > 0)
      s.Cond.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return !s.Calls.empty(); });
    // Taking the whole queue at once leaves calls posted by the running ones for the next pump.
    batch.swap(s.Calls);
  }
  bool ran = !batch.empty();
  while (!batch.empty()) {
    QueuedCall call = std::move(batch.front());
    batch.pop_front();
    try {
      call.Fn();
    } catch (...) {
      // The error reaches the pumping thread; the calls behind it stay queued for the next pump.
      std::lock_guard<std::mutex> g(s.Mutex);
      // With A, B, C taken, B throwing and D posted meanwhile, the queue becomes C, D.
      s.Calls.insert(s.Calls.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
      throw;
    }
  }
  return ran;
}

void TThread::Queue(std::function<void()> fn, const void* key) {
  if (!IsMainThreadInstalled() || IsMainThread()) {
    fn();
    return;
  }
  Post(std::move(fn), key);
}

namespace {
std::atomic<TTaskWaitFactory> gTaskWaitFactory{nullptr};
}

void SetTaskWaitFactory(TTaskWaitFactory factory) { gTaskWaitFactory.store(factory, std::memory_order_release); }

std::shared_ptr<TTaskWait> MakeTaskWait() {
  TTaskWaitFactory f = gTaskWaitFactory.load(std::memory_order_acquire);
  if (!f || HeldLocks() > 0) return nullptr;
  return f();
}

void TThread::Synchronize(const std::function<void()>& fn) {
  if (!IsMainThreadInstalled() || IsMainThread()) {
    fn();
    return;
  }
  if (std::shared_ptr<TTaskWait> parked = MakeTaskWait()) {
    // fn and error live on the task's stack, which stays put while the task is parked; Wake is
    // the last thing the main thread does with them.
    std::exception_ptr error;
    // The lambda holds its own reference to parked, so the wait object outlives Wake even if the
    // task has already gone on.
    Post(
        [&fn, &error, parked] {
          try {
            fn();
          } catch (...) {
            error = std::current_exception();
          }
          parked->Wake();
        },
        nullptr);
    parked->Wait();
    if (error) std::rethrow_exception(error);
    return;
  }
  TEvent done(true, false);
  std::exception_ptr error;
  Post(
      [&] {
        try {
          fn();
        } catch (...) {
          error = std::current_exception();
        }
        done.SetEvent();
      },
      nullptr);
  done.WaitFor();
  if (error) std::rethrow_exception(error);
}

void TThread::RemoveQueuedEvents(const void* key) {
  // Calls without a key, those of Synchronize among them, carry null; removing them would leave
  // their callers waiting.
  if (!key) return;
  auto& s = State();
  std::lock_guard<std::mutex> g(s.Mutex);
  std::erase_if(s.Calls, [key](const QueuedCall& c) { return c.Key == key; });
}

}  // namespace qvn
