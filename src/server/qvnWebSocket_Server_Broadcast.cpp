// Sending from the server: broadcast (channels, subprotocol, include and exclude lists), writes
// to one connection, ping-all, the heartbeat and its time-out, the watchdog and its self-check.
//
// Every candidate is visited under the listener's list lock, which the disconnect path also
// takes before a connection leaves the list: a connection found here stays valid while it is
// written to. Writes from these threads only append to the connection's pending output.
#include <chrono>
#include <set>

#include "base/qvnBase_Helpers.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/Thread.h"
#include "server/qvnWebSocket_Server_Base.h"

namespace qvn {

namespace {

// Blank items are dropped and duplicates collapse: " ab1, ,CD2" gives AB1 and CD2. Lookups must be
// upper-cased too, as ForEachCandidate does, or they miss.
std::set<std::string> GuidSet(const std::string& aList) {
  std::set<std::string> r;
  if (Trim(aList).empty()) return r;
  for (const std::string& g : SplitString(aList, ",")) {
    std::string t = UpperCase(Trim(g));
    if (!t.empty()) r.insert(t);
  }
  return r;
}

// The distance has no sign and is cut, not rounded: 10.9 seconds count as 10. A caller that cares
// which time came first must compare the two itself.
int64_t SecondsBetween(TDateTime a, TDateTime b) {
  auto d = std::chrono::duration_cast<std::chrono::seconds>(a > b ? a - b : b - a).count();
  return static_cast<int64_t>(d);
}

}  // namespace

// The list lock is held for the whole walk, so aDeliver has to be quick. It should also catch its
// own errors, as both BroadcastLocal versions do for std::exception; an exception passed on ends
// the walk for the remaining connections.
template <class F>
void TqvnWSServer_Indy_Base::ForEachCandidate(const std::string& aChannel, const std::string& aProtocol,
                                              const std::string& Exclude, const std::string& Include,
                                              F&& aDeliver) {
  const std::set<std::string> exclude = GuidSet(Exclude);
  const std::set<std::string> include = GuidSet(Include);
  // Tested on the text, not on the set: an Include of just commas gives an empty set but still
  // counts as a list, so nobody matches. A blank Include lifts the restriction.
  const bool hasInclude = !Trim(Include).empty();
  auto wanted = [&](TqvnWSConnectionServer* c, bool fromIndex) {
    // The null test also covers the dynamic_casts below, which give null for an entry of another
    // type.
    if (!c || !c->Enabled() || c->Disconnected()) return false;
    const std::string guid = UpperCase(c->Guid());
    // Exclude is tested first, so a GUID named in both lists gets nothing.
    if (exclude.count(guid)) return false;
    if (hasInclude && !include.count(guid)) return false;
    if (c->Transport() == trpHTTP2) return false;
    // An empty aProtocol is a filter too: it selects connections without a subprotocol, not all of
    // them.
    if (!SameText(c->Protocol(), aProtocol)) return false;
    // Entries from the channel index already belong to aChannel; those from the full context list
    // have to be asked.
    return fromIndex || c->Subscribed(aChannel);
  };
  LockList();
  try {
    if (!aChannel.empty() && Optimizations()->Channels()->Enabled()) {
      std::vector<TqvnWSConnection*> list;
      GetConnections(aChannel, list);
      for (auto it = list.rbegin(); it != list.rend(); ++it) {
        auto* c = dynamic_cast<TqvnWSConnectionServer*>(*it);
        if (wanted(c, true)) aDeliver(c);
      }
    } else {
      // The context list has its own lock, taken inside the list lock. Ping and DoHeartBeatTimeout
      // nest the two in the same order; reversing it in one place could deadlock.
      std::list<net::TContext*>& l = Listener()->Contexts().LockList();
      for (auto it = l.rbegin(); it != l.rend(); ++it) {
        auto* c = dynamic_cast<TqvnWSConnectionServer*>((*it)->Data());
        if (wanted(c, false)) aDeliver(c);
      }
      Listener()->Contexts().UnlockList();
    }
  } catch (...) {
    UnLockList();
    throw;
  }
  UnLockList();
}

void TqvnWSServer_Indy_Base::BroadcastLocal(const std::string& aMessage, const std::string& aChannel,
                                            const std::string& aProtocol, const std::string& Exclude,
                                            const std::string& Include) {
  ForEachCandidate(aChannel, aProtocol, Exclude, Include, [&](TqvnWSConnectionServer* c) {
    try {
      c->WriteData(aMessage, 0, stmNone);
    } catch (const std::exception& e) {
      ReportException(c, e);
    }
  });
}

void TqvnWSServer_Indy_Base::BroadcastLocal(TStream& aStream, const std::string& aChannel,
                                            const std::string& aProtocol, const std::string& Exclude,
                                            const std::string& Include, int aSize, TwsStreaming aStreaming) {
  ForEachCandidate(aChannel, aProtocol, Exclude, Include, [&](TqvnWSConnectionServer* c) {
    try {
      // One stream serves all receivers, and a write may leave it at its end, so it is rewound
      // before each one.
      aStream.SetPosition(0);
      c->WriteData(aStream, aSize, aStreaming);
    } catch (const std::exception& e) {
      ReportException(c, e);
    }
  });
}

void TqvnWSServer_Indy_Base::Broadcast(const std::string& aMessage, const std::string& aChannel,
                                       const std::string& aProtocol, const std::string& Exclude,
                                       const std::string& Include) {
  // The balancer replaces the local walk here, it does not add to it.
  if (FLoadBalancer->Enabled()) {
    LoadBalancerBroadcast(aMessage, aChannel, aProtocol, Exclude, Include);
    return;
  }
  BroadcastLocal(aMessage, aChannel, aProtocol, Exclude, Include);
}

void TqvnWSServer_Indy_Base::Broadcast(TStream& aStream, const std::string& aChannel, const std::string& aProtocol,
                                       const std::string& Exclude, const std::string& Include, int aSize,
                                       TwsStreaming aStreaming) {
  if (FLoadBalancer->Enabled()) {
    LoadBalancerBroadcast(aStream, aChannel, aProtocol, Exclude, Include, aSize, aStreaming);
    return;
  }
  BroadcastLocal(aStream, aChannel, aProtocol, Exclude, Include, aSize, aStreaming);
}

// True means aWrite returned normally. False covers an unknown GUID, a disabled or disconnected
// connection and a write that threw, and the caller cannot tell these apart.
bool TqvnWSServer_Indy_Base::WriteToLocal(const std::string& aGuid,
                                          const std::function<void(TqvnWSConnectionServer*)>& aWrite) {
  bool done = false;
  LockList();
  TqvnWSConnectionServer* c = ConnectionsByGUID(aGuid);
  if (c && c->Enabled() && !c->Disconnected()) {
    try {
      aWrite(c);
      done = true;
    } catch (const std::exception& e) {
      // The lock is released before reporting, so error handling does not hold up the list. The
      // early return keeps the unlock below from running a second time.
      UnLockList();
      ReportError(c, e.what());
      return false;
    }
  }
  UnLockList();
  return done;
}

bool TqvnWSServer_Indy_Base::WriteDataLocal(const std::string& aGuid, const std::string& aMessage) {
  return WriteToLocal(aGuid, [&](TqvnWSConnectionServer* c) { c->WriteData(aMessage); });
}

bool TqvnWSServer_Indy_Base::WriteDataLocal(const std::string& aGuid, TStream& aStream, int aSize,
                                            TwsStreaming aStreaming) {
  return WriteToLocal(aGuid, [&](TqvnWSConnectionServer* c) { c->WriteData(aStream, aSize, aStreaming); });
}

bool TqvnWSServer_Indy_Base::WriteData(const std::string& aGuid, const std::string& aMessage) {
  if (WriteDataLocal(aGuid, aMessage)) return true;
  if (!FLoadBalancer->Enabled()) return false;
  LoadBalancerWriteData(aGuid, aMessage);
  // True here means handed to the balancer, not delivered.
  return true;
}

bool TqvnWSServer_Indy_Base::WriteData(const std::string& aGuid, TStream& aStream, int aSize,
                                       TwsStreaming aStreaming) {
  if (WriteDataLocal(aGuid, aStream, aSize, aStreaming)) return true;
  if (!FLoadBalancer->Enabled()) return false;
  LoadBalancerWriteData(aGuid, aStream, aSize, aStreaming);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Pings and heartbeat

void TqvnWSServer_Indy_Base::Ping(const std::string& aText) {
  const std::string text = aText.empty() ? FormatDateTime("yyyymmddhhnnsszzz", Now()) : aText;
  LockList();
  std::list<net::TContext*>& l = Listener()->Contexts().LockList();
  for (auto it = l.rbegin(); it != l.rend(); ++it) {
    auto* c = dynamic_cast<TqvnWSConnectionServer*>((*it)->Data());
    if (!c || !c->Enabled()) continue;
    try {
      bool handled = false;
      // A handler that sets handled takes over this connection's heartbeat: no ping is sent, and
      // the stored flag makes DoHeartBeatTimeout skip it. The flag is rewritten on every round.
      if (OnBeforeHeartBeat) OnBeforeHeartBeat(this, c, handled);
      c->SetCustomHeartBeat(handled);
      if (!handled) c->Ping(text);
    } catch (const std::exception& e) {
      ReportException(c, e);
    }
  }
  Listener()->Contexts().UnlockList();
  UnLockList();
}

void TqvnWSServer_Indy_Base::DoHeartBeat() {
  Ping("");
  // A Timeout below 1 leaves the time-out check unstarted, and the second test keeps later
  // heartbeats from starting it again.
  if (HeartBeat()->Timeout() >= 1 && !HeartBeatTimeoutActive()) StartHeartBeatTimeout();
}

void TqvnWSServer_Indy_Base::DoHeartBeatTimeout() {
  const int64_t timeout = HeartBeat()->Timeout();
  const int64_t interval = HeartBeat()->Interval();
  const TDateTime now = Now();
  LockList();
  std::list<net::TContext*>& l = Listener()->Contexts().LockList();
  for (net::TContext* ctx : l) {
    auto* c = dynamic_cast<TqvnWSConnectionServer*>(ctx->Data());
    if (!c || !c->Enabled() || c->Disconnected() || c->CustomHeartBeat()) continue;
    const TwsTransport t = c->Transport();
    if (t != trpRFC6455 && t != trpHixie76 && t != trpFlash && t != trpRFC8441) continue;
    const TDateTime lastPing = c->LastPing(), lastPong = c->LastPong(), firstPing = c->FirstPing();
    // Never pinged, so there is no answer to wait for.
    if (lastPing == TDateTime{}) continue;
    bool fail = false;
    // The last ping was answered in time. Clearing the first-ping time ends the current unanswered
    // run, so an old start time cannot fail the connection later.
    if (lastPong != TDateTime{} && lastPong >= lastPing && SecondsBetween(lastPing, lastPong) < timeout) {
      c->SetFirstPing(TDateTime{});
    } else if (interval >= timeout && SecondsBetween(now, lastPing) >= timeout) {
      // Pings are at least as far apart as the time-out, so the last one is the measure: with
      // interval 30 and timeout 10, a ping at 0 without a pong fails from second 10 on.
      fail = true;
    } else if (timeout >= interval && firstPing != TDateTime{} && SecondsBetween(now, firstPing) >= timeout) {
      // Pings come faster than the time-out and keep renewing lastPing, so the first one is the
      // measure. With interval 10, timeout 30, firstPing at 0 and lastPing at 20, second 30 is
      // only 10 after the last ping but 30 after the first, and fails.
      fail = true;
    }
    if (fail) {
      TqvnWSException e("HeartBeat Timeout exceeded.");
      ReportException(c, e);
      // Without OnException nobody closes it: a dead peer must not stay.
      if (!OnException) c->DropConnection();
    }
  }
  Listener()->Contexts().UnlockList();
  UnLockList();
}

// ---------------------------------------------------------------------------------------------
// Watchdog

void TqvnWSServer_Indy_Base::DoWatchDog() {
  if (IsDestroying()) return;
  if (!Active()) {
    if (NotifyEvents() == neNoSync) Start();
    else TThread::Queue([this, alive = AliveToken()] { if (alive->load()) Start(); }, this);
  } else if (WatchDog()->Monitor()->Enabled()) {
    if (NotifyEvents() == neNoSync) {
      SelfCheck();
    } else {
      // The check connects and waits: it runs in a thread of its own, never in the main thread.
      TThread::Queue(
          [this, alive = AliveToken()] {
            if (!alive->load()) return;
            RunSelfCheckThread();
          },
          this);
    }
  }
  WatchDogTick();
}

void TqvnWSServer_Indy_Base::RunSelfCheckThread() {
  {
    // Counted before the thread starts, so a waiter cannot read zero while a check is about to
    // run.
    std::lock_guard<std::mutex> g(FThreadsLock);
    ++FThreadsRunning;
  }
  std::thread([this] {
    try {
      // An exception leaving a thread function would terminate the process, hence the catch-all.
      SelfCheck();
    } catch (...) {
    }
    // Notifying under the lock keeps a waiter from going on, and perhaps destroying the server,
    // before this thread has finished with the condition variable.
    std::lock_guard<std::mutex> g(FThreadsLock);
    --FThreadsRunning;
    FThreadsDone.notify_all();
  }).detach();
}

}  // namespace qvn
