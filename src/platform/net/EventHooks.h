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
#include <sys/types.h>

namespace qvn::net {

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
// Identifies the running task: the fiber on an event loop, otherwise the thread.
uint64_t CurrentTaskId();

}  // namespace qvn::net
