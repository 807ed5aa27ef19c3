// The event-loop scheduler's hooks in the blocking socket layer.
//
// Socket, IO handler and TLS code wait and write as they always do; these calls let the same
// code run on an event-loop fiber (see EventLoop.h) without holding a thread while it waits:
//  - EventWait parks the calling fiber until its connection's socket is ready or the time-out
//    passes, instead of a poll that would hold the worker thread;
//  - EventSend writes without blocking; what the socket does not take now goes to the
//    connection's bounded write queue, which the loop flushes on EPOLLOUT;
//  - EventForget is called before a socket is closed (its queued bytes still go out).
// Outside a fiber, or for a socket that is not an event-loop connection, they decline and the
// caller blocks as before. Cheap when no event-loop server exists (one relaxed load).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace qvn::net {

struct TEventLoop;
struct TEventConn;

// EventWait's answer when the caller is to poll itself.
constexpr int EventWaitDeclined = -2;
// revents in poll() terms (0 = time-out; timeoutMs < 0 = none), or EventWaitDeclined.
int EventWait(int fd, short pollEvents, int timeoutMs);
// Whether the fd is an event-loop connection; then result is the bytes taken (all of them, queued
// or sent) or -errno, as TSocket::Send gives.
bool EventSend(int fd, const void* data, size_t size, ssize_t& result);
// Whether fd is the socket of the event-loop fiber that calls: its reads then never block (the
// wait is EventWait's; a read that finds nothing gives EAGAIN, "no data yet").
bool EventNonBlocking(int fd);
void EventForget(int fd);
// Bytes of fd's write queue the socket has not taken yet (0 for a socket that is no event-loop
// connection): lets the connection's owner hold back output instead of queueing without end.
size_t EventQueued(int fd);
// On fd's own fiber: parks it until its write queue holds at most below bytes (1), or the
// time-out passes, a kick comes or the queue fails (0). EventWaitDeclined elsewhere.
int EventWaitDrain(int fd, size_t below, int timeoutMs);
// Ends the current (or, when it is running, the next) wait of fd's fiber at once, as a time-out:
// lets another thread hand the connection work without the connection polling for it.
void EventKick(int fd);

// Output other threads leave for an event-loop connection (its outbox). While the connection's
// fiber is parked in a read wait, the loop's worker is the socket's owner: it sends that output
// itself instead of resuming the fiber for it, which is what makes one broadcast to thousands of
// quiet connections cheap (one send each, no fiber switch, no epoll round trip).
class TEventOutput {
 public:
  // Called by the loop with fd's fiber parked (never while it runs): moves up to max bytes that
  // go to the socket as they are into out (replacing its content). False: the fiber must send
  // them itself (TLS, an intercept), and it is resumed.
  virtual bool TakeForLoop(std::string& out, size_t max) = 0;

 protected:
  ~TEventOutput() = default;
};
// On fd's own fiber: where the loop finds fd's output. Cleared by EventClearOutput (only while it
// is still output) and by EventForget; the loop never calls it after either returns.
void EventSetOutput(int fd, TEventOutput* output);
void EventClearOutput(int fd, TEventOutput* output);
// From any thread: fd's output has bytes. A fiber parked in a read wait stays parked and its
// loop sends them; in any other state this acts as EventKick.
void EventPost(int fd);
// EventPost for many connections (a broadcast): each loop is signalled once for the lot (in parts
// of 1,024), not once per connection. The rest happens as the batch ends. For one thread.
class TEventPostBatch {
 public:
  TEventPostBatch() = default;
  ~TEventPostBatch();
  TEventPostBatch(const TEventPostBatch&) = delete;
  TEventPostBatch& operator=(const TEventPostBatch&) = delete;
  void Post(int fd);
  // Hands what was posted so far to the loops.
  void HandOver();

 private:
  std::vector<std::pair<TEventLoop*, TEventConn*>> FItems;
};

// Identifies the running task: the fiber on an event loop, otherwise the thread.
uint64_t CurrentTaskId();

}  // namespace qvn::net
