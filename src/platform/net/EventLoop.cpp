#include "platform/net/EventLoop.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <list>
#include <stdexcept>

#include "platform/net/EventHooks.h"
#include "platform/net/Fiber.h"
#include "platform/rtl/Thread.h"

namespace qvn::net {

using Clock = std::chrono::steady_clock;

struct TEventLoop;

// A deadline in a loop's heap; Index is its place there (-1 = not in the heap).
struct TEventTimer {
  Clock::time_point When;
  int Index = -1;
  // Raised whenever a new wait or flush begins. OnTimers compares the number it copied with the
  // current one and so ignores a deadline that expired for an earlier wait.
  uint64_t Gen = 0;
  TEventConn* Owner = nullptr;
  bool Flush = false;
};

// One connection. Recycled, never freed before its scheduler: an event fetched by one worker while
// another ends the connection then finds a harmless object, and wakes at worst spuriously.
struct TEventConn {
  TEventLoop* Loop = nullptr;
  std::mutex Lock;  // everything below
  int Fd = -1;
  bool Registered = false;
  std::unique_ptr<TFiber> Fiber;
  bool FiberDone = false;
  // The fiber's wait.
  bool Waiting = false;
  bool Kicked = false;  // EventKick came while the fiber ran
  short WaitEvents = 0;
  int Revents = 0;
  int WaitMs = -1;
  TEventTimer WaitTimer;
  Clock::time_point ParkedAt;
  bool Trimmed = false;  // the stack below the parked frame was given back
  // A cooperative wait (rtl TTaskWait, as Synchronize makes): the fiber yielded for it (TaskWait),
  // is parked in it (TaskParked), or was woken before it parked (TaskWoken).
  bool TaskWait = false;
  bool TaskParked = false;
  bool TaskWoken = false;
  // The write queue.
  std::string Queue;
  size_t QueueDone = 0;
  bool FlushArmed = false;
  bool Failed = false;
  int FailErrno = EPIPE;  // what later writes report
  bool Lingering = false;  // the socket was closed; Fd is our own duplicate until the queue is out
  int WriteTimeoutMs = 0;
  TEventTimer FlushTimer;
  // The fiber waits for the queue to go down to DrainBelow bytes (EventWaitDrain).
  bool DrainWait = false;
  size_t DrainBelow = 0;
  // Output other threads leave (EventHooks.h), and whether the connection is in its loop's Posts.
  TEventOutput* Output = nullptr;
  bool Posted = false;
  size_t Pending() const { return Queue.size() - QueueDone; }
};

struct TEventLoop {
  TEventLoopSet* Set = nullptr;
  int Index = 0;
  int Ep = -1, TimerFd = -1, ReadyFd = -1;
  std::mutex Lock;  // Heap, Ready, Threads
  std::vector<TEventTimer*> Heap;
  std::deque<TEventConn*> Ready;
  std::vector<TEventConn*> Posts;  // parked connections with output for the loop to send
  std::list<std::thread> Threads;
  std::vector<pid_t> Tids;  // of the running workers, for the monitor
  std::atomic<int> Workers{0}, Idle{0};
  std::atomic<uint64_t> Dispatched{0};
  uint64_t LastSeen = 0;  // the monitor's
  std::vector<std::pair<pid_t, uint64_t>> LastLooks;  // the monitor's: context switches per worker
  // Only the addresses matter: stored as epoll data, they tell the loop's own descriptors from
  // connection pointers.
  char ReadyTag = 0, TimerTag = 0, StopTag = 0;
};

struct TEventLoopSet {
  TEventScheduler::TSettings Settings;
  std::vector<std::unique_ptr<TEventLoop>> Loops;
  int StopFd = -1;
  std::atomic<bool> Stopping{false};
  std::atomic<int> NextLoop{0};
  std::atomic<int> TotalWorkers{0};
  bool BoundReported = false;
  // Connections: live count, the recycled ones, and every one made (they live as long as the set).
  std::mutex Lock;
  std::condition_variable Changed;
  int Active = 0;
  std::vector<TEventConn*> FreeConns;
  std::vector<std::unique_ptr<TEventConn>> AllConns;
  // Fibers of ended connections for reuse, most recently ended last (its stack still warm); the
  // first FreeFibersTrimmed gave their stacks back already (the monitor does that once a second,
  // not each ending: giving pages back costs every core a TLB flush).
  std::vector<std::unique_ptr<TFiber>> FreeFibers;
  size_t FreeFibersTrimmed = 0;
  std::thread Monitor;
  // Connections ended so far, and the count at the last trim of the allocator.
  std::atomic<uint64_t> Ended{0};
  uint64_t EndedAtTrim = 0;
  std::mutex MonitorLock;
  std::condition_variable MonitorWake;

  void Log(const std::string& text) {
    // An exception from the log callback is swallowed; on the monitor thread it would otherwise
    // end the process.
    if (Settings.Log) {
      try {
        Settings.Log(text);
      } catch (...) {
      }
    } else {
      std::clog << text << std::endl;
    }
  }
};

namespace {

// The connection whose fiber this thread is running, set around Resume in RunFiber and null
// otherwise.
thread_local TEventConn* tConn = nullptr;

// Connections by socket handle, for the hooks (writes arrive from any thread with only the fd).
// Made once with room for the process's descriptor limit; entries clear before their fd closes.
std::atomic<std::atomic<TEventConn*>*> gFds{nullptr};
size_t gFdCount = 0;
std::once_flag gFdsOnce;

// The table has at least 65536 entries, follows a higher hard descriptor limit and stops at
// 4194304; an unlimited setting keeps 65536. The count is written before the pointer is published
// with release order, so a reader that sees the table also sees its size. The table is shared by
// all schedulers.
void MakeFdTable() {
  std::call_once(gFdsOnce, [] {
    rlimit rl{};
    size_t n = 1 << 16;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_max != RLIM_INFINITY) n = std::max<size_t>(n, rl.rlim_max);
    n = std::min<size_t>(n, size_t(1) << 22);
    auto* table = new std::atomic<TEventConn*>[n];
    for (size_t i = 0; i < n; ++i) table[i].store(nullptr, std::memory_order_relaxed);
    gFdCount = n;
    gFds.store(table, std::memory_order_release);
  });
}

TEventConn* Lookup(int fd) {
  std::atomic<TEventConn*>* t = gFds.load(std::memory_order_acquire);
  if (!t || fd < 0 || static_cast<size_t>(fd) >= gFdCount) return nullptr;
  return t[fd].load(std::memory_order_acquire);
}

// Clears the entry only while it still names c: the descriptor number may have been reused for
// another connection by then.
void Unregister(int fd, TEventConn* c) {
  std::atomic<TEventConn*>* t = gFds.load(std::memory_order_acquire);
  if (!t || fd < 0 || static_cast<size_t>(fd) >= gFdCount) return;
  TEventConn* expected = c;
  t[fd].compare_exchange_strong(expected, nullptr);
}

// Counts the CPUs this process may run on, which can be fewer than the machine has. The fallback
// may report 0, hence the lower limit of 1.
int CpuCount() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

uint32_t EpollEvents(short pollEvents) {
  uint32_t e = 0;
  // EPOLLRDHUP goes with reading so that a peer closing its sending side wakes the reader.
  if (pollEvents & POLLIN) e |= EPOLLIN | EPOLLRDHUP;
  if (pollEvents & POLLOUT) e |= EPOLLOUT;
  return e;
}

short PollEvents(uint32_t e) {
  short r = 0;
  // A half-close is reported as readable because the next read then finds the end of the stream.
  if (e & (EPOLLIN | EPOLLRDHUP)) r |= POLLIN;
  if (e & EPOLLOUT) r |= POLLOUT;
  if (e & EPOLLERR) r |= POLLERR;
  if (e & EPOLLHUP) r |= POLLHUP;
  return r;
}

// ---------------------------------------------------------------- timer heap (loop lock held)

bool Earlier(const TEventTimer* a, const TEventTimer* b) { return a->When < b->When; }

// The only place where items change position, so Index stays right for removal from the middle.
void HeapSwap(std::vector<TEventTimer*>& h, size_t i, size_t j) {
  std::swap(h[i], h[j]);
  h[i]->Index = static_cast<int>(i);
  h[j]->Index = static_cast<int>(j);
}

void HeapUp(std::vector<TEventTimer*>& h, size_t i) {
  while (i > 0 && Earlier(h[i], h[(i - 1) / 2])) {
    HeapSwap(h, i, (i - 1) / 2);
    i = (i - 1) / 2;
  }
}

void HeapDown(std::vector<TEventTimer*>& h, size_t i) {
  for (;;) {
    size_t l = 2 * i + 1, r = l + 1, m = i;
    if (l < h.size() && Earlier(h[l], h[m])) m = l;
    if (r < h.size() && Earlier(h[r], h[m])) m = r;
    if (m == i) return;
    HeapSwap(h, i, m);
    i = m;
  }
}

// The last item fills the gap and may belong higher or lower than it, so both directions are
// tried; at most one moves it. When t is the last item itself, it is swapped with itself and
// popped.
void HeapRemove(std::vector<TEventTimer*>& h, TEventTimer* t) {
  if (t->Index < 0) return;
  size_t i = static_cast<size_t>(t->Index);
  HeapSwap(h, i, h.size() - 1);
  h.pop_back();
  t->Index = -1;
  if (i < h.size()) {
    HeapUp(h, i);
    HeapDown(h, i);
  }
}

void ArmTimerFd(TEventLoop* loop) {
  itimerspec spec{};
  if (!loop->Heap.empty()) {
    auto left = loop->Heap[0]->When - Clock::now();
    // A deadline already past becomes 1 ns, because a zero value would disarm the timer. The empty
    // heap relies on just that and leaves the spec at zero. For 1.5 s left the fields are 1 and
    // 500000000.
    auto ns = std::max<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count(), 1);
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  ::timerfd_settime(loop->TimerFd, 0, &spec, nullptr);
}

// Puts a deadline in (or moves it within) the heap; the timerfd follows the earliest.
void SetTimer(TEventLoop* loop, TEventTimer* t, Clock::time_point when) {
  std::lock_guard<std::mutex> g(loop->Lock);
  // A timer that was the earliest and moves back also needs the timerfd set again, or it would
  // fire at the old time.
  bool wasTop = !loop->Heap.empty() && loop->Heap[0] == t;
  HeapRemove(loop->Heap, t);
  t->When = when;
  t->Index = static_cast<int>(loop->Heap.size());
  loop->Heap.push_back(t);
  HeapUp(loop->Heap, static_cast<size_t>(t->Index));
  if (loop->Heap[0] == t || wasTop) ArmTimerFd(loop);
}

void ClearTimer(TEventLoop* loop, TEventTimer* t) {
  std::lock_guard<std::mutex> g(loop->Lock);
  if (t->Index < 0) return;
  bool wasTop = loop->Heap[0] == t;
  HeapRemove(loop->Heap, t);
  if (wasTop) ArmTimerFd(loop);
}

// ---------------------------------------------------------------- epoll interest (conn lock held)

void Rearm(TEventConn* c) {
  if (c->Fd < 0) return;
  // One registration serves both directions. A fiber waiting to read while bytes are queued asks
  // for EPOLLIN, EPOLLRDHUP and EPOLLOUT together; modifying for one side alone would lose the
  // other.
  uint32_t want = (c->Waiting ? EpollEvents(c->WaitEvents) : 0) | (c->FlushArmed ? uint32_t(EPOLLOUT) : 0u);
  if (!want) return;
  epoll_event ev{};
  // One-shot: after an event the socket stays silent until the next Rearm, so two workers do not
  // get events of the same connection at once from one arming.
  ev.events = want | EPOLLONESHOT;
  ev.data.ptr = c;
  if (c->Registered) {
    if (::epoll_ctl(c->Loop->Ep, EPOLL_CTL_MOD, c->Fd, &ev) == 0) return;
    // ENOENT means the kernel no longer has the socket in this set, so it is added anew below.
    if (errno != ENOENT) return;
  }
  if (::epoll_ctl(c->Loop->Ep, EPOLL_CTL_ADD, c->Fd, &ev) == 0 || errno == EEXIST) c->Registered = true;
}

void Deregister(TEventConn* c) {
  if (c->Registered && c->Fd >= 0) ::epoll_ctl(c->Loop->Ep, EPOLL_CTL_DEL, c->Fd, nullptr);
  c->Registered = false;
}

void PushReady(TEventLoop* loop, TEventConn* c) {
  bool first;
  {
    std::lock_guard<std::mutex> g(loop->Lock);
    first = loop->Ready.empty() && loop->Posts.empty();
    loop->Ready.push_back(c);
  }
  // Only the first of a batch signals: OnReady leaves the signal standing while items remain, so
  // a broadcast that readies thousands of connections costs one write, not one each.
  if (!first) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(loop->ReadyFd, &one, sizeof one);
}

// Hands parked connections with output to their loop: one signal for all of them.
void PushPosts(TEventLoop* loop, TEventConn* const* items, size_t n) {
  bool first;
  {
    std::lock_guard<std::mutex> g(loop->Lock);
    first = loop->Ready.empty() && loop->Posts.empty();
    loop->Posts.insert(loop->Posts.end(), items, items + n);
  }
  if (!first) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n2 = ::write(loop->ReadyFd, &one, sizeof one);
}

// Ends the fiber's wait as a time-out, or marks the kick for its next wait (conn lock held).
// Gives true when the caller is to make it ready.
bool KickLocked(TEventConn* c) {
  if (!c->Waiting) {
    c->Kicked = true;
    return false;
  }
  c->Waiting = false;
  c->Revents = 0;
  ClearTimer(c->Loop, &c->WaitTimer);
  return true;
}

// The fiber is parked waiting for input, so the loop may send its output (conn lock held).
bool ParkedInRead(const TEventConn* c) {
  return c->Waiting && c->Output && !c->DrainWait && !c->Failed && !c->Lingering && c->Fd >= 0 &&
         (c->WaitEvents & POLLIN);
}

void Recycle(TEventConn* c);

// Resumes a fiber that waits for its write queue once the queue is low enough or failed (conn
// lock held).
void WakeDrainWaiter(TEventConn* c) {
  if (!c->DrainWait || !c->Waiting || (!c->Failed && c->Pending() > c->DrainBelow)) return;
  c->Waiting = false;
  c->Revents = 0;
  ClearTimer(c->Loop, &c->WaitTimer);
  PushReady(c->Loop, c);
}

// Sends what the queue holds without blocking (conn lock held). Gives false when the connection failed.
bool SendQueued(TEventConn* c) {
  while (c->Pending() > 0) {
    ssize_t n = ::send(c->Fd, c->Queue.data() + c->QueueDone, c->Pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c->QueueDone += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  // Sent: a large block goes back rather than staying with a connection that may stay quiet.
  if (c->Queue.capacity() > 65536) std::string().swap(c->Queue);
  else c->Queue.clear();
  c->QueueDone = 0;
  return true;
}

// The queue cannot go out: drop the connection (the reader sees the end of its stream).
void FailQueue(TEventConn* c, int error) {
  c->Failed = true;
  c->FailErrno = error;
  c->Queue.clear();
  c->QueueDone = 0;
  c->FlushArmed = false;
  ClearTimer(c->Loop, &c->FlushTimer);
  if (c->Fd >= 0) ::shutdown(c->Fd, SHUT_RDWR);
  WakeDrainWaiter(c);
}

// The queue starts: its time-out is the socket's send time-out (conn lock held).
void StartQueue(TEventConn* c) {
  timeval tv{};
  socklen_t len = sizeof tv;
  c->WriteTimeoutMs = ::getsockopt(c->Fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len) == 0
                          ? static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000)
                          : 0;
}

// Bytes the socket did not take go to the queue, which EPOLLOUT then flushes (conn lock held).
void Enqueue(TEventConn* c, const char* p, size_t n) {
  if (c->Pending() == 0) {
    c->Queue.clear();
    c->QueueDone = 0;
  }
  c->Queue.append(p, n);
  if (!c->FlushArmed) {
    c->FlushArmed = true;
    c->FlushTimer.Gen++;
    if (c->WriteTimeoutMs > 0)
      SetTimer(c->Loop, &c->FlushTimer, Clock::now() + std::chrono::milliseconds(c->WriteTimeoutMs));
    Rearm(c);
  }
}

// Sends without blocking what the socket takes now and queues the rest (conn lock held). Gives
// -errno when the socket failed, else 0.
int SendOrEnqueue(TEventConn* c, const char* p, size_t size) {
  size_t done = 0;
  if (c->Pending() == 0) {
    for (;;) {
      ssize_t n = ::send(c->Fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        done = static_cast<size_t>(n);
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return -errno;
    }
    if (done == size) return 0;
    StartQueue(c);
  }
  Enqueue(c, p + done, size - done);
  return 0;
}

// How far the loop fills a parked connection's queue from its output; the rest stays in the
// output (bounded there) until EPOLLOUT drains the queue.
constexpr size_t OutputQueueHigh = 256 * 1024;

// Sends the output of a fiber parked in a read (conn lock held, ParkedInRead). False when the
// output must be sent by the fiber itself.
bool PumpOutput(TEventConn* c) {
  thread_local std::string bytes;
  while (c->Pending() < OutputQueueHigh) {
    if (!c->Output->TakeForLoop(bytes, OutputQueueHigh)) return false;
    if (bytes.empty()) break;
    if (int e = SendOrEnqueue(c, bytes.data(), bytes.size()); e < 0) {
      FailQueue(c, -e);  // the shutdown ends the fiber's read wait: it sees the end
      break;
    }
  }
  if (bytes.capacity() > 65536) std::string().swap(bytes);
  return true;
}

// After the queue went out, failed or was dropped: a lingering duplicate is closed (conn lock held).
// Gives true when the connection is to be recycled.
bool EndLinger(TEventConn* c) {
  if (!c->Lingering || c->Pending() > 0) return false;
  Deregister(c);
  ::close(c->Fd);
  c->Fd = -1;
  c->Lingering = false;
  // If the fiber still runs, nothing is recycled here; Finish finds Lingering cleared and does it.
  // This way the object goes back to the free list once.
  return c->FiberDone;
}

void Flush(TEventConn* c) {
  bool recycle = false, resume = false;
  {
    std::lock_guard<std::mutex> g(c->Lock);
    if (!SendQueued(c)) {
      FailQueue(c, errno ? errno : EPIPE);
    } else if (c->Pending() > 0) {
      c->FlushArmed = true;
      c->FlushTimer.Gen++;
      if (c->WriteTimeoutMs > 0)
        SetTimer(c->Loop, &c->FlushTimer, Clock::now() + std::chrono::milliseconds(c->WriteTimeoutMs));
      WakeDrainWaiter(c);
      Rearm(c);
      return;
    } else {
      ClearTimer(c->Loop, &c->FlushTimer);
      WakeDrainWaiter(c);
      // The loop filled the queue from a parked fiber's output: what stayed there follows.
      if (ParkedInRead(c) && !PumpOutput(c) && KickLocked(c)) resume = true;
    }
    recycle = EndLinger(c);
  }
  if (resume) PushReady(c->Loop, c);
  if (recycle) Recycle(c);
}

// A posted connection: its output goes out from here while its fiber stays parked.
void SendOutput(TEventConn* c) {
  bool resume = false;
  {
    std::lock_guard<std::mutex> g(c->Lock);
    if (!c->Posted) return;
    c->Posted = false;
    if (c->FiberDone) return;
    // Resumed or waiting otherwise meanwhile: the fiber sends it (a kick, so it never parks past it).
    if (!ParkedInRead(c) || !PumpOutput(c)) resume = KickLocked(c);
  }
  if (resume) PushReady(c->Loop, c);
}

}  // namespace

// ---------------------------------------------------------------- fibers on workers

namespace {

void Finish(TEventConn* c) {
  TEventLoopSet* set = c->Loop->Set;
  std::unique_ptr<TFiber> fiber;
  bool recycle;
  {
    std::lock_guard<std::mutex> g(c->Lock);
    c->FiberDone = true;
    c->Output = nullptr;
    fiber = std::move(c->Fiber);
    ClearTimer(c->Loop, &c->WaitTimer);
    if (!c->Lingering && c->Fd >= 0) {
      // The task left its socket open: it is the caller's to close, no longer ours to watch.
      Unregister(c->Fd, c);
      Deregister(c);
      c->Fd = -1;
    }
    recycle = !c->Lingering;
  }
  {
    std::lock_guard<std::mutex> g(set->Lock);
    if (set->FreeFibers.size() < 256) set->FreeFibers.push_back(std::move(fiber));
  }
  if (recycle) Recycle(c);
  {
    std::lock_guard<std::mutex> g(set->Lock);
    --set->Active;
  }
  ++set->Ended;
  set->Changed.notify_all();
}

void Recycle(TEventConn* c) {
  TEventLoopSet* set = c->Loop->Set;
  {
    std::lock_guard<std::mutex> g(c->Lock);
    c->Fd = -1;
    c->Registered = false;
    c->Waiting = false;
    c->Kicked = false;
    c->FlushArmed = false;
    c->Failed = false;
    c->FailErrno = EPIPE;
    c->Lingering = false;
    c->DrainWait = false;
    c->Output = nullptr;
    c->Posted = false;
    c->TaskWait = c->TaskParked = c->TaskWoken = false;
    c->Queue.clear();
    c->Queue.shrink_to_fit();
    c->QueueDone = 0;
  }
  std::lock_guard<std::mutex> g(set->Lock);
  set->FreeConns.push_back(c);
}

// The fiber parked itself (EventWait): watch its socket and its deadline.
void Park(TEventConn* c) {
  std::lock_guard<std::mutex> g(c->Lock);
  auto now = Clock::now();
  c->ParkedAt = now;
  c->Trimmed = false;
  if (c->TaskWait) {
    // Not a socket wait: whoever wakes the task makes it ready; nothing to watch meanwhile.
    if (c->TaskWoken) {
      c->TaskWait = c->TaskWoken = false;
      PushReady(c->Loop, c);
    } else {
      c->TaskParked = true;
    }
    return;
  }
  c->Waiting = true;
  c->WaitTimer.Gen++;
  // A kick, or the queue drained while the fiber was on its way here: no wait.
  if (c->Kicked || (c->DrainWait && (c->Failed || c->Pending() <= c->DrainBelow))) {
    c->Kicked = false;
    c->Waiting = false;
    c->Revents = 0;
    PushReady(c->Loop, c);
    return;
  }
  if (c->WaitMs >= 0) SetTimer(c->Loop, &c->WaitTimer, now + std::chrono::milliseconds(c->WaitMs));
  if (c->Fd < 0) {
    // Nothing left to watch: the wait ends at once.
    c->Waiting = false;
    c->Revents = POLLNVAL;
    ClearTimer(c->Loop, &c->WaitTimer);
    PushReady(c->Loop, c);
    return;
  }
  Rearm(c);
}

// After Park returns, c may already be running on another worker, so nothing may touch it here.
void RunFiber(TEventConn* c) {
  tConn = c;
  bool done = c->Fiber->Resume();
  tConn = nullptr;
  if (done) Finish(c);
  else Park(c);
}

void OnConnEvent(TEventConn* c, uint32_t events) {
  bool resume = false, flush = false;
  {
    std::lock_guard<std::mutex> g(c->Lock);
    if (c->Waiting && (events & (EpollEvents(c->WaitEvents) | EPOLLERR | EPOLLHUP))) {
      // Whoever clears the flag under the lock owns the resume; a timer or kick that comes later
      // finds it false and leaves the fiber alone.
      c->Waiting = false;
      c->Revents = PollEvents(events);
      ClearTimer(c->Loop, &c->WaitTimer);
      resume = true;
    }
    if (c->FlushArmed && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
      c->FlushArmed = false;
      flush = true;
    }
    // The one-shot event disarmed both directions. If it served just one, the other is armed again
    // here; with nothing wanted, Rearm does nothing.
    Rearm(c);
  }
  // The queue goes first, because the resumed fiber may keep this worker busy for long.
  if (flush) Flush(c);
  if (resume) RunFiber(c);
}

void OnTimers(TEventLoop* loop) {
  uint64_t ticks;
  [[maybe_unused]] ssize_t n = ::read(loop->TimerFd, &ticks, sizeof ticks);
  struct Due {
    TEventConn* Conn;
    uint64_t Gen;
    bool Flush;
  };
  // Expired timers are copied out under the loop lock and handled after its release: taking a
  // connection lock inside it would reverse the lock order and could deadlock.
  std::vector<Due> due;
  {
    std::lock_guard<std::mutex> g(loop->Lock);
    auto now = Clock::now();
    while (!loop->Heap.empty() && loop->Heap[0]->When <= now) {
      TEventTimer* t = loop->Heap[0];
      HeapRemove(loop->Heap, t);
      due.push_back({t->Owner, t->Gen, t->Flush});
    }
    ArmTimerFd(loop);
  }
  for (const Due& d : due) {
    TEventConn* c = d.Conn;
    bool recycle = false;
    {
      std::lock_guard<std::mutex> g(c->Lock);
      if (d.Flush) {
        // Skips a deadline that a newer flush replaced or whose bytes have gone out meanwhile.
        if (c->FlushTimer.Gen != d.Gen || c->Pending() == 0) continue;
        FailQueue(c, ETIMEDOUT);  // no byte taken for the write time-out
        recycle = EndLinger(c);
      } else {
        // Skips a wait that already ended by an event or a kick, or that a newer one followed.
        if (c->WaitTimer.Gen != d.Gen || !c->Waiting) continue;
        c->Waiting = false;
        c->Revents = 0;
      }
    }
    if (recycle) Recycle(c);
    else if (!d.Flush) PushReady(loop, c);  // spread over the workers
  }
}

void OnReady(TEventLoop* loop) {
  TEventConn* c = nullptr;
  // Posted output is sent all in one go (no fiber runs for it, nothing blocks); a ready fiber
  // is taken one at a time, so that another worker may run the next.
  thread_local std::vector<TEventConn*> posts;
  {
    std::lock_guard<std::mutex> g(loop->Lock);
    if (!loop->Posts.empty()) {
      posts.swap(loop->Posts);
    } else if (!loop->Ready.empty()) {
      c = loop->Ready.front();
      loop->Ready.pop_front();
    }
    if (loop->Ready.empty() && loop->Posts.empty()) {
      uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(loop->ReadyFd, &v, sizeof v);
    }
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = &loop->ReadyTag;
  ::epoll_ctl(loop->Ep, EPOLL_CTL_MOD, loop->ReadyFd, &ev);
  for (TEventConn* p : posts) SendOutput(p);
  posts.clear();
  if (posts.capacity() > 65536) std::vector<TEventConn*>().swap(posts);
  if (c) RunFiber(c);
}

// Takes the worker's thread id off the loop's list when the worker ends, however it ends.
struct TWorkerTid {
  TEventLoop* Loop;
  pid_t Tid;
  explicit TWorkerTid(TEventLoop* loop) : Loop(loop), Tid(static_cast<pid_t>(::gettid())) {
    std::lock_guard<std::mutex> g(Loop->Lock);
    Loop->Tids.push_back(Tid);
  }
  ~TWorkerTid() {
    std::lock_guard<std::mutex> g(Loop->Lock);
    std::erase(Loop->Tids, Tid);
  }
};

void WorkerMain(TEventLoop* loop, bool extra) {
  TEventLoopSet* set = loop->Set;
  TWorkerTid tid(loop);
  for (;;) {
    epoll_event ev{};
    ++loop->Idle;
    // One event per wake: a handler that blocks then holds up nothing another worker could run.
    int n = ::epoll_wait(loop->Ep, &ev, 1, extra ? 30000 : -1);
    --loop->Idle;
    if (set->Stopping) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) {
      // An extra worker without work for 30 s ends, keeping one per loop.
      int w = loop->Workers.load();
      if (w > 1 && loop->Workers.compare_exchange_strong(w, w - 1)) {
        --set->TotalWorkers;
        return;
      }
      continue;
    }
    ++loop->Dispatched;
    if (ev.data.ptr == &loop->StopTag) break;
    if (ev.data.ptr == &loop->ReadyTag) {
      OnReady(loop);
    } else if (ev.data.ptr == &loop->TimerTag) {
      OnTimers(loop);
      epoll_event t{};
      t.events = EPOLLIN | EPOLLONESHOT;
      t.data.ptr = &loop->TimerTag;
      ::epoll_ctl(loop->Ep, EPOLL_CTL_MOD, loop->TimerFd, &t);
    } else {
      OnConnEvent(static_cast<TEventConn*>(ev.data.ptr), ev.events);
    }
  }
  --loop->Workers;
  --set->TotalWorkers;
}

void AddWorker(TEventLoop* loop, bool extra) {
  // Counted before the thread starts, so the monitor does not mistake a worker still starting for
  // a missing one.
  ++loop->Workers;
  ++loop->Set->TotalWorkers;
  std::lock_guard<std::mutex> g(loop->Lock);
  loop->Threads.emplace_back([loop, extra] { WorkerMain(loop, extra); });
}

// Gives back the stack pages below the parked frame of every fiber parked for a second or more:
// a quiet connection keeps resident only the frames it waits in.
void TrimParked(TEventLoopSet* set) {
  std::vector<TEventConn*> all;
  {
    std::lock_guard<std::mutex> g(set->Lock);
    for (size_t i = set->FreeFibersTrimmed; i < set->FreeFibers.size(); ++i) set->FreeFibers[i]->Trim();
    set->FreeFibersTrimmed = set->FreeFibers.size();
    all.reserve(set->AllConns.size());
    for (auto& c : set->AllConns) all.push_back(c.get());
  }
  auto now = Clock::now();
  for (TEventConn* c : all) {
    // While it is parked under this lock nobody can resume it.
    std::lock_guard<std::mutex> g(c->Lock);
    if (!c->Waiting || c->Trimmed || !c->Fiber || now - c->ParkedAt < std::chrono::seconds(1)) continue;
    c->Fiber->Trim();
    c->Trimmed = true;
  }
}

// Whether a thread of this process has slept in the kernel (a lock, a poll, a sleep) since the
// monitor's last look: asleep now, and not woken once meanwhile (its context switches are as many
// as then). A worker that only waits for a CPU (a busy machine) or keeps waking on a busy lock
// is not blocked.
bool SleptSinceLastLook(pid_t tid, uint64_t& switches) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/status", static_cast<int>(tid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  const char* state = std::strstr(buf, "\nState:");
  bool asleep = state && std::strchr("SD", state[8] == '\t' ? state[9] : state[8]) != nullptr;
  uint64_t now = 0;
  for (const char* key : {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"})
    if (const char* at = std::strstr(buf, key)) now += std::strtoull(at + std::strlen(key), nullptr, 10);
  bool slept = asleep && now == switches;
  switches = now;
  return slept;
}

// Every worker of the loop has been asleep in a handler since the last look.
bool AllWorkersSleep(TEventLoop* loop) {
  std::vector<pid_t> tids;
  {
    std::lock_guard<std::mutex> g(loop->Lock);
    tids = loop->Tids;
  }
  bool all = !tids.empty();
  std::vector<std::pair<pid_t, uint64_t>> looks;
  for (pid_t t : tids) {
    uint64_t switches = ~uint64_t(0);
    for (const auto& [tid, seen] : loop->LastLooks)
      if (tid == t) switches = seen;
    all = SleptSinceLastLook(t, switches) && all;
    looks.emplace_back(t, switches);
  }
  loop->LastLooks.swap(looks);
  return all;
}

// Adds a worker to a loop whose workers are all busy, made no progress since the last look and
// all slept in the kernel since then (they block in handlers; a loop only short of CPU, or
// queueing on a busy lock, gets no thread);
// once a second trims the stacks of parked fibers.
void MonitorMain(TEventLoopSet* set) {
  std::unique_lock<std::mutex> g(set->MonitorLock);
  auto lastTrim = Clock::now();
  while (!set->Stopping) {
    set->MonitorWake.wait_for(g, std::chrono::milliseconds(10));
    if (set->Stopping) break;
    if (Clock::now() - lastTrim >= std::chrono::seconds(1)) {
      TrimParked(set);
      // Memory the ended connections freed goes back to the system: the allocator keeps freed
      // blocks in its per-thread arenas otherwise, and a server after a burst would stay at the
      // burst's size. Only after connections ended, so a steady server pays nothing.
      const uint64_t ended = set->Ended.load();
      if (ended != set->EndedAtTrim) {
        set->EndedAtTrim = ended;
        ::malloc_trim(0);
      }
      lastTrim = Clock::now();
    }
    for (auto& loop : set->Loops) {
      uint64_t seen = loop->Dispatched.load();
      bool stuck = loop->Idle.load() == 0 && seen == loop->LastSeen;
      loop->LastSeen = seen;
      if (!stuck || !AllWorkersSleep(loop.get())) continue;
      int total = set->TotalWorkers.load();
      if (total >= set->Settings.MaxWorkers) {
        if (!set->BoundReported)
          set->Log("event loop: all " + std::to_string(total) +
                   " workers are busy in blocking handlers; the pool is at its bound, connections wait");
        set->BoundReported = true;
        continue;
      }
      AddWorker(loop.get(), true);
      set->Log("event loop " + std::to_string(loop->Index) + ": its workers are blocked; the pool grows to " +
               std::to_string(total + 1) + " of at most " + std::to_string(set->Settings.MaxWorkers));
    }
  }
}

void AddTag(int ep, int fd, void* tag, bool oneshot) {
  epoll_event ev{};
  ev.events = EPOLLIN | (oneshot ? uint32_t(EPOLLONESHOT) : 0u);
  ev.data.ptr = tag;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) throw std::runtime_error(std::string("epoll: ") + std::strerror(errno));
}

// Synchronize and other cooperative waits of the runtime park the connection's fiber.
class TEventTaskWait : public TTaskWait {
 public:
  explicit TEventTaskWait(TEventConn* c) : FConn(c) {}
  void Wake() override {
    TEventConn* c = FConn;
    {
      std::lock_guard<std::mutex> g(c->Lock);
      if (!c->TaskParked) {
        c->TaskWoken = true;  // the fiber has not parked yet: Park sees this and goes on
        return;
      }
      c->TaskParked = c->TaskWait = false;
    }
    PushReady(c->Loop, c);
  }
  void Wait() override {
    TEventConn* c = FConn;
    {
      std::lock_guard<std::mutex> g(c->Lock);
      if (c->TaskWoken) {
        c->TaskWoken = false;
        return;
      }
      c->TaskWait = true;
    }
    TFiber::Yield();
  }

 private:
  TEventConn* FConn;  // recycled only after its fiber finished, which cannot be while it waits here
};

std::shared_ptr<TTaskWait> MakeEventTaskWait() {
  TEventConn* c = tConn;
  if (!c || !c->Fiber || TFiber::Current() != c->Fiber.get()) return nullptr;
  return std::make_shared<TEventTaskWait>(c);
}

}  // namespace

// ---------------------------------------------------------------- scheduler

TEventScheduler::TEventScheduler(TSettings settings) : FSet(std::make_unique<TEventLoopSet>()) {
  MakeFdTable();
  SetTaskWaitFactory(&MakeEventTaskWait);
  TEventLoopSet* set = FSet.get();
  if (settings.Loops <= 0) settings.Loops = CpuCount();
  if (settings.MaxWorkers <= 0) settings.MaxWorkers = std::max(64, 16 * settings.Loops);
  settings.MaxWorkers = std::max(settings.MaxWorkers, settings.Loops);
  set->Settings = std::move(settings);
  set->StopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  try {
    if (set->StopFd < 0) throw std::runtime_error("eventfd failed");
    for (int i = 0; i < set->Settings.Loops; ++i) {
      auto loop = std::make_unique<TEventLoop>();
      loop->Set = set;
      loop->Index = i;
      loop->Ep = ::epoll_create1(EPOLL_CLOEXEC);
      loop->TimerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
      loop->ReadyFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      TEventLoop* raw = loop.get();
      set->Loops.push_back(std::move(loop));
      if (raw->Ep < 0 || raw->TimerFd < 0 || raw->ReadyFd < 0) throw std::runtime_error("event loop: no descriptors");
      AddTag(raw->Ep, raw->TimerFd, &raw->TimerTag, true);
      AddTag(raw->Ep, raw->ReadyFd, &raw->ReadyTag, true);
      AddTag(raw->Ep, set->StopFd, &raw->StopTag, false);
    }
    for (auto& loop : set->Loops) AddWorker(loop.get(), false);
    set->Monitor = std::thread([set] { MonitorMain(set); });
  } catch (...) {
    set->Stopping = true;
    uint64_t one = 1;
    if (set->StopFd >= 0) [[maybe_unused]] ssize_t n = ::write(set->StopFd, &one, sizeof one);
    for (auto& loop : set->Loops)
      for (auto& t : loop->Threads) t.join();
    throw;
  }
}

TEventScheduler::~TEventScheduler() {
  TEventLoopSet* set = FSet.get();
  // Waits without limit for the running tasks, so a task that never returns keeps the destructor
  // from finishing.
  WaitIdle(-1);
  {
    // Set under the monitor's lock, so the change cannot fall between its test of the flag and its
    // wait.
    std::lock_guard<std::mutex> g(set->MonitorLock);
    set->Stopping = true;
  }
  set->MonitorWake.notify_all();
  // The monitor ends before the workers are joined, since it could still add threads to a loop.
  if (set->Monitor.joinable()) set->Monitor.join();
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(set->StopFd, &one, sizeof one);
  for (auto& loop : set->Loops) {
    std::list<std::thread> threads;
    {
      std::lock_guard<std::mutex> g(loop->Lock);
      // Moved out under the lock and joined without it, because workers need the loop lock to
      // finish what they are doing.
      threads.swap(loop->Threads);
    }
    for (auto& t : threads) t.join();
  }
  // Connections still flushing a closed socket's queue are dropped with the loops.
  for (auto& c : set->AllConns) {
    if (c->Lingering && c->Fd >= 0) ::close(c->Fd);
  }
  for (auto& loop : set->Loops) {
    ::close(loop->Ep);
    ::close(loop->TimerFd);
    ::close(loop->ReadyFd);
  }
  ::close(set->StopFd);
}

void TEventScheduler::Run(int fd, std::function<void()> task) {
  TEventLoopSet* set = FSet.get();
  if (fd < 0 || static_cast<size_t>(fd) >= gFdCount) throw std::runtime_error("event loop: descriptor out of range");
  TEventConn* c = nullptr;
  std::unique_ptr<TFiber> fiber;
  {
    std::lock_guard<std::mutex> g(set->Lock);
    if (!set->FreeConns.empty()) {
      c = set->FreeConns.back();
      set->FreeConns.pop_back();
    }
    if (!set->FreeFibers.empty()) {
      fiber = std::move(set->FreeFibers.back());
      set->FreeFibers.pop_back();
      set->FreeFibersTrimmed = std::min(set->FreeFibersTrimmed, set->FreeFibers.size());
    }
  }
  if (!fiber) fiber = std::make_unique<TFiber>(set->Settings.StackSize);
  if (!c) {
    auto made = std::make_unique<TEventConn>();
    c = made.get();
    c->WaitTimer.Owner = c;
    c->FlushTimer.Owner = c;
    c->FlushTimer.Flush = true;
    std::lock_guard<std::mutex> g(set->Lock);
    set->AllConns.push_back(std::move(made));
  }
  {
    std::lock_guard<std::mutex> g(c->Lock);
    c->Loop = set->Loops[static_cast<size_t>(set->NextLoop++ % static_cast<int>(set->Loops.size()))].get();
    c->Fd = fd;
    c->FiberDone = false;
    fiber->Start(std::move(task));
    c->Fiber = std::move(fiber);
  }
  {
    std::lock_guard<std::mutex> g(set->Lock);
    ++set->Active;
  }
  gFds.load()[fd].store(c, std::memory_order_release);
  PushReady(c->Loop, c);
}

// A negative ms waits without limit; otherwise the result tells whether the count of active tasks
// reached zero in time.
bool TEventScheduler::WaitIdle(int ms) {
  TEventLoopSet* set = FSet.get();
  std::unique_lock<std::mutex> g(set->Lock);
  auto idle = [set] { return set->Active == 0; };
  if (ms < 0) {
    set->Changed.wait(g, idle);
    return true;
  }
  return set->Changed.wait_for(g, std::chrono::milliseconds(ms), idle);
}

int TEventScheduler::LoopCount() const { return static_cast<int>(FSet->Loops.size()); }
int TEventScheduler::WorkerCount() const { return FSet->TotalWorkers.load(); }

// ---------------------------------------------------------------- hooks

int EventWait(int fd, short pollEvents, int timeoutMs) {
  TEventConn* c = tConn;
  if (!c) return EventWaitDeclined;
  {
    std::lock_guard<std::mutex> g(c->Lock);
    // A fiber may also wait on some other descriptor, such as an outgoing connection; that wait is
    // declined and blocks the thread as usual.
    if (c->Fd != fd || c->Lingering || TFiber::Current() != c->Fiber.get()) return EventWaitDeclined;
    c->WaitEvents = pollEvents;
    c->WaitMs = timeoutMs;
    c->Revents = 0;
  }
  // Already ready (the common case under load): no park, no epoll round trip.
  pollfd now{fd, pollEvents, 0};
  if (::poll(&now, 1, 0) > 0) return now.revents;
  // A zero time-out is a mere probe and never parks.
  if (timeoutMs == 0) return 0;
  // Control returns to RunFiber, whose Park call arms the wait from the values stored above.
  TFiber::Yield();
  // Resumed, possibly on another worker; the connection is the same.
  return c->Revents;
}

int EventWaitDrain(int fd, size_t below, int timeoutMs) {
  TEventConn* c = tConn;
  if (!c) return EventWaitDeclined;
  {
    std::lock_guard<std::mutex> g(c->Lock);
    if (c->Fd != fd || c->Lingering || TFiber::Current() != c->Fiber.get()) return EventWaitDeclined;
    if (c->Failed) return 0;
    if (c->Pending() <= below) return 1;
    if (timeoutMs == 0) return 0;
    // No interest in input: only the queue's progress (or the time-out, or a kick) resumes it.
    c->WaitEvents = 0;
    c->WaitMs = timeoutMs;
    c->Revents = 0;
    c->DrainWait = true;
    c->DrainBelow = below;
  }
  TFiber::Yield();
  std::lock_guard<std::mutex> g(c->Lock);
  c->DrainWait = false;
  return !c->Failed && c->Pending() <= below ? 1 : 0;
}

size_t EventQueued(int fd) {
  TEventConn* c = Lookup(fd);
  if (!c) return 0;
  std::lock_guard<std::mutex> g(c->Lock);
  return c->Fd == fd ? c->Pending() : 0;
}

bool EventNonBlocking(int fd) {
  TEventConn* c = tConn;
  if (!c) return false;
  std::lock_guard<std::mutex> g(c->Lock);
  return c->Fd == fd && !c->Lingering;
}

uint64_t CurrentTaskId() {
  // A fiber can move between threads at each wait, so the thread's own number would not stay the
  // same; the connection's address does.
  if (TEventConn* c = tConn) return reinterpret_cast<uint64_t>(c);
  return static_cast<uint64_t>(::pthread_self());
}

bool EventSend(int fd, const void* data, size_t size, ssize_t& result) {
  TEventConn* c = Lookup(fd);
  if (!c) return false;
  std::unique_lock<std::mutex> g(c->Lock);
  if (c->Fd != fd || c->Lingering) return false;
  if (c->Failed) {
    result = -c->FailErrno;
    return true;
  }
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  if (c->Pending() == 0) {
    for (;;) {
      ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        done = static_cast<size_t>(n);
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      result = -errno;
      return true;
    }
    if (done == size) {
      result = static_cast<ssize_t>(size);
      return true;
    }
    StartQueue(c);
  }
  size_t rest = size - done;
  // Beyond the bound the writer waits for room (it holds its thread, as a blocking send would),
  // up to the write time-out.
  auto deadline = Clock::now() + std::chrono::milliseconds(c->WriteTimeoutMs > 0 ? c->WriteTimeoutMs : 0);
  while (c->Pending() > 0 && c->Pending() + rest > c->Loop->Set->Settings.MaxQueuedWrite) {
    if (!SendQueued(c)) {
      FailQueue(c, errno ? errno : EPIPE);
      result = -c->FailErrno;
      return true;
    }
    if (c->Pending() + rest <= c->Loop->Set->Settings.MaxQueuedWrite) break;
    int wait = -1;
    if (c->WriteTimeoutMs > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        result = -ETIMEDOUT;
        return true;
      }
      wait = static_cast<int>(left);
    }
    g.unlock();
    pollfd pf{fd, POLLOUT, 0};
    ::poll(&pf, 1, wait);
    g.lock();
    if (c->Fd != fd || c->Failed) {
      result = c->Failed ? -c->FailErrno : -EPIPE;
      return true;
    }
  }
  Enqueue(c, p + done, rest);
  result = static_cast<ssize_t>(size);
  return true;
}

void EventKick(int fd) {
  TEventConn* c = Lookup(fd);
  if (!c) return;
  {
    std::lock_guard<std::mutex> g(c->Lock);
    if (c->Fd != fd || c->FiberDone || !KickLocked(c)) return;
  }
  PushReady(c->Loop, c);
}

void EventSetOutput(int fd, TEventOutput* output) {
  TEventConn* c = tConn;
  if (!c) return;
  std::lock_guard<std::mutex> g(c->Lock);
  if (c->Fd == fd && !c->Lingering && TFiber::Current() == c->Fiber.get()) c->Output = output;
}

void EventClearOutput(int fd, TEventOutput* output) {
  for (TEventConn* c : {tConn, Lookup(fd)}) {
    if (!c) continue;
    std::lock_guard<std::mutex> g(c->Lock);
    if (c->Output == output) c->Output = nullptr;
  }
}

namespace {

// Marks a parked connection as having output for its loop, and gives that loop; otherwise acts
// as EventKick and gives none.
TEventLoop* MarkPosted(int fd, TEventConn*& c) {
  c = Lookup(fd);
  if (!c) return nullptr;
  bool resume;
  {
    std::lock_guard<std::mutex> g(c->Lock);
    if (c->Fd != fd || c->FiberDone) return nullptr;
    if (ParkedInRead(c)) {
      if (c->Posted) return nullptr;
      c->Posted = true;
      return c->Loop;
    }
    resume = KickLocked(c);
  }
  if (resume) PushReady(c->Loop, c);
  return nullptr;
}

}  // namespace

void EventPost(int fd) {
  TEventConn* c;
  if (TEventLoop* loop = MarkPosted(fd, c)) PushPosts(loop, &c, 1);
}

TEventPostBatch::~TEventPostBatch() { HandOver(); }

void TEventPostBatch::Post(int fd) {
  TEventConn* c;
  TEventLoop* loop = MarkPosted(fd, c);
  if (!loop) return;
  FItems.emplace_back(loop, c);
  // A long batch goes in parts, so that the first connections need not wait for the last.
  if (FItems.size() >= 1024) HandOver();
}

void TEventPostBatch::HandOver() {
  if (FItems.empty()) return;
  std::sort(FItems.begin(), FItems.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<TEventConn*> conns;
  conns.reserve(FItems.size());
  for (size_t i = 0; i < FItems.size();) {
    TEventLoop* loop = FItems[i].first;
    conns.clear();
    for (; i < FItems.size() && FItems[i].first == loop; ++i) conns.push_back(FItems[i].second);
    PushPosts(loop, conns.data(), conns.size());
  }
  FItems.clear();
}

void EventForget(int fd) {
  TEventConn* c = Lookup(fd);
  if (!c) return;
  std::lock_guard<std::mutex> g(c->Lock);
  if (c->Fd != fd || c->Lingering) return;
  c->Output = nullptr;
  Unregister(fd, c);
  if (c->Pending() > 0 && !c->Failed) {
    // The bytes already accepted still go out: keep the socket open through a duplicate.
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    Deregister(c);
    if (dup >= 0) {
      c->Fd = dup;
      c->Lingering = true;
      c->Waiting = false;
      Rearm(c);
      return;
    }
  }
  Deregister(c);
  c->Fd = -1;
  c->FlushArmed = false;
  ClearTimer(c->Loop, &c->FlushTimer);
}

}  // namespace qvn::net
