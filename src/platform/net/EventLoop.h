// The event-loop scheduler of the TCP server (skEventLoop): idle connections hold no thread.
//
// Connections wait for input in epoll sets, one per loop (loops = CPUs by default), not in
// threads. Each connection runs its unchanged, blocking-style code (OnConnect, OnExecute, the
// HTTP and WebSocket servers' read steps) on a fiber: a small user-mode stack (Fiber.h) whose
// waits park it in its loop's epoll set (EventHooks.h) instead of holding a thread. A loop's
// worker threads take turns in epoll_wait (one event at a time, EPOLLONESHOT), resume the fiber
// whose socket became ready and go back when it parks again, so a connection uses a worker only
// while it has bytes to process.
//
// Writes never wait in a worker: what the socket does not take at once stays in the connection's
// write queue (bounded by MaxQueuedWrite; a writer beyond the bound waits for room, up to the
// socket's write time-out) and goes out on EPOLLOUT. A queue that makes no progress for the
// write time-out drops its connection. Queued bytes still go out after the socket is closed.
//
// Time-outs (read waits, write queues) are kept in one binary heap per loop, driven by one
// timerfd; nothing polls per connection.
//
// Code that blocks the worker (a handler that sleeps or calls a database, a wait on a socket that
// is not the connection's own) holds that one worker. A monitor sees a loop whose workers all
// made no progress for 10 ms while every one of them slept in the kernel throughout (not merely
// waited for a CPU on a busy machine, nor kept waking on a busy lock) and adds a worker to it, up to MaxWorkers in all, and says so through
// Log; workers beyond one per loop end after 30 s without work. TThread::Synchronize (handlers
// with synchronised events) does not block the worker: it parks the fiber until the main thread
// has run the call, unless the fiber holds a re-entrant lock (rtl HeldLocks).
//
// Resident cost of an idle connection: the fiber's stack pages above its parked frame (the stack
// below it is given back after a second parked), plus the context and buffers every scheduler has.
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvn::net {

class TFiber;
struct TEventConn;
struct TEventLoopSet;

// The event-loop scheduler: epoll loops whose worker threads run each connection on a fiber.
// The loops, their timer heaps, write queues and worker pool of one skEventLoop server.
class TEventScheduler {
 public:
  // How many loops and workers, the fibers' stack size and the bound of each write queue.
  // How many loops and workers, the fiber stack size, the write queue bound and the log.
  struct TSettings {
    int Loops = 0;        // 0 = one per CPU this process may run on
    int MaxWorkers = 0;   // 0 = 16 per loop, at least 64
    size_t StackSize = 256 * 1024;
    size_t MaxQueuedWrite = 8 << 20;
    std::function<void(const std::string&)> Log;  // growth of the pool; nullptr = stderr
  };
  explicit TEventScheduler(TSettings settings);
  // Waits for every connection to end, then stops the loops.
  ~TEventScheduler();
  TEventScheduler(const TEventScheduler&) = delete;
  TEventScheduler& operator=(const TEventScheduler&) = delete;

  // Runs task on a fiber for the connection whose socket is fd. Raises when no fiber can be made.
  void Run(int fd, std::function<void()> task);
  // Waits up to ms (< 0 = for ever) until no connection runs; true when none does.
  bool WaitIdle(int ms);
  int LoopCount() const;
  int WorkerCount() const;

 private:
  std::unique_ptr<TEventLoopSet> FSet;
};

}  // namespace qvn::net
