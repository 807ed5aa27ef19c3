// Sending from the server: broadcast (channels, subprotocol, include and exclude lists), writes
// to one connection, ping-all, the heartbeat and its time-out, the watchdog and its self-check.
//
// The candidates are found under the listener's list lock, which the disconnect path also takes
// before a connection leaves the list, and held by handles; the frames are built and appended
// to their outboxes after the lock is gone. A message every candidate frames alike is built
// (and compressed) once. Writes from these threads only append and wake the owners.
#include <chrono>
#include <set>

#include "base/qvnBase_Helpers.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/Thread.h"
#include "server/qvnWebSocket_Server_Base.h"
#include "websocket/qvnWebSocket_Frame.h"
#include "websocket/qvnWebSocket_StreamView.h"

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

std::vector<TqvnWSConnectionServerRef> TqvnWSServer_Indy_Base::Candidates(const std::string& aChannel,
                                                                        const std::string& aProtocol,
                                                                        const std::string& Exclude,
                                                                        const std::string& Include) {
  const std::set<std::string> exclude = GuidSet(Exclude);
  const std::set<std::string> include = GuidSet(Include);
  const bool hasInclude = !Trim(Include).empty();
  auto wanted = [&](TqvnWSConnectionServer* c, bool fromIndex) {
    if (!c || !c->Enabled() || c->Disconnected()) return false;
    if (!exclude.empty() || hasInclude) {
      const std::string guid = UpperCase(c->Guid());
      if (exclude.count(guid)) return false;
      if (hasInclude && !include.count(guid)) return false;
    }
    if (c->Transport() == trpHTTP2) return false;
    if (!SameText(c->Protocol(), aProtocol)) return false;
    return fromIndex || c->Subscribed(aChannel);
  };
  std::vector<TqvnWSConnectionServerRef> r;
  LockList();
  try {
    if (!aChannel.empty() && Optimizations()->Channels()->Enabled()) {
      std::vector<TqvnWSConnection*> list;
      GetConnections(aChannel, list);
      r.reserve(list.size());
      for (auto it = list.rbegin(); it != list.rend(); ++it) {
        auto* c = dynamic_cast<TqvnWSConnectionServer*>(*it);
        if (wanted(c, true)) r.emplace_back(c);
      }
    } else {
      std::list<net::TContext*>& l = Listener()->Contexts().LockList();
      r.reserve(l.size());
      for (auto it = l.rbegin(); it != l.rend(); ++it) {
        auto* c = dynamic_cast<TqvnWSConnectionServer*>((*it)->Data());
        if (wanted(c, false)) r.emplace_back(c);
      }
      Listener()->Contexts().UnlockList();
    }
  } catch (...) {
    UnLockList();
    throw;
  }
  UnLockList();
  return r;
}

namespace {

// How a connection frames an unfragmented message, where every connection that frames it the
// same way can take the same bytes: RFC 6455 framing from the server (never masked), no queue
// level, no per-connection log, and either no compression or permessage-deflate that keeps no
// context (so the compressed bytes depend on the window and memory settings only). Empty when
// the connection must build its own frame.
std::string SharedFrameKey(TqvnWSConnectionServer& c, bool aQueued) {
  if (aQueued || c.Masked() || c.Transport() != trpRFC6455 || c.Specification() != spRFC6455) return {};
  TqvnWSExtensions* x = c.Extensions();
  if (!x->Compression()) return "plain";
  TqvnWSExtension_PerMessage_Deflate& pmd = x->PerMessage_Deflate();
  if (x->DeflateFrame().Active() || !pmd.Active() || !pmd.ServerNoContextTakeOver()) return {};
  return "deflate/" + std::to_string(pmd.ServerMaxWindowBits()) + "/" + std::to_string(pmd.MemLevel());
}

// The frame for one key, built the first time a connection asks for it.
class TSharedFrames {
 public:
  TSharedFrames(TOpcode aOpCode, const uint8_t* aData, size_t aSize) : FOpCode(aOpCode), FData(aData), FSize(aSize) {}

  TqvnWSFrameBytes For(TqvnWSConnectionServer& c, const std::string& aKey) {
    for (auto& [key, frame] : FBuilt)
      if (key == aKey) return frame;
    FBuilt.emplace_back(aKey, Build(c));
    return FBuilt.back().second;
  }

 private:
  TqvnWSFrameBytes Build(TqvnWSConnectionServer& c) {
    uint8_t byte0 = OpcodeToWire(FOpCode) | wsFlagFin;
    const uint8_t* payload = FData;
    size_t size = FSize;
    TBytes compressed;
    if (c.Extensions()->Compression() && size > 0) {
      TqvnWSExtension_PerMessage_Deflate& pmd = c.Extensions()->PerMessage_Deflate();
      TqvnWSDeflater deflater;
      deflater.Compress(payload, size, compressed, TqvnWSDeflateParams{1, pmd.ServerMaxWindowBits(), pmd.MemLevel()},
                        true);
      payload = compressed.data();
      size = compressed.size();
      byte0 |= 0x40;
    }
    uint8_t header[wsMaxFrameHeader];
    const size_t headerSize = BuildFrameHeader(header, byte0, size, nullptr);
    auto frame = std::make_shared<std::string>();
    frame->reserve(headerSize + size);
    frame->append(reinterpret_cast<const char*>(header), headerSize);
    frame->append(reinterpret_cast<const char*>(payload), size);
    return frame;
  }

  TOpcode FOpCode;
  const uint8_t* FData;
  size_t FSize;
  std::vector<std::pair<std::string, TqvnWSFrameBytes>> FBuilt;
};

}  // namespace

void TqvnWSServer_Indy_Base::BroadcastLocal(const std::string& aMessage, const std::string& aChannel,
                                            const std::string& aProtocol, const std::string& Exclude,
                                            const std::string& Include) {
  const bool logged = Listener()->Intercept() != nullptr;
  TSharedFrames frames(opText, reinterpret_cast<const uint8_t*>(aMessage.data()), aMessage.size());
  net::TEventPostBatch wakes;
  for (TqvnWSConnectionServerRef& c : Candidates(aChannel, aProtocol, Exclude, Include)) {
    try {
      const std::string key =
          logged || aMessage.empty() ? std::string() : SharedFrameKey(*c, c->QueueOptions()->Text()->Level() != qmNone);
      if (key.empty()) c->WriteData(aMessage, 0, stmNone);
      else c->WriteSharedFrame(frames.For(*c, key), &wakes);
    } catch (const std::exception& e) {
      ReportException(c, e);
    }
  }
}

void TqvnWSServer_Indy_Base::BroadcastLocal(TStream& aStream, const std::string& aChannel,
                                            const std::string& aProtocol, const std::string& Exclude,
                                            const std::string& Include, int aSize, TwsStreaming aStreaming) {
  const bool logged = Listener()->Intercept() != nullptr;
  // A whole message in one frame may be shared; fragments and streamed parts are framed by each.
  const bool whole = aStreaming == stmNone && aSize <= 0;
  TBytes bytes;
  if (whole && !logged) bytes = StreamBytes(aStream);
  TSharedFrames frames(opBinary, bytes.data(), bytes.size());
  net::TEventPostBatch wakes;
  for (TqvnWSConnectionServerRef& c : Candidates(aChannel, aProtocol, Exclude, Include)) {
    try {
      const std::string key = !whole || logged || bytes.empty()
                                  ? std::string()
                                  : SharedFrameKey(*c, c->QueueOptions()->Binary()->Level() != qmNone);
      if (!key.empty()) {
        c->WriteSharedFrame(frames.For(*c, key), &wakes);
        continue;
      }
      aStream.SetPosition(0);
      c->WriteData(aStream, aSize, aStreaming);
    } catch (const std::exception& e) {
      ReportException(c, e);
    }
  }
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

bool TqvnWSServer_Indy_Base::WriteToLocal(const std::string& aGuid,
                                          const std::function<void(TqvnWSConnectionServer*)>& aWrite) {
  TqvnWSConnectionServerRef c = ConnectionsByGUID(aGuid);
  if (!c || !c->Enabled() || c->Disconnected()) return false;
  try {
    aWrite(c);
  } catch (const std::exception& e) {
    ReportError(c, e.what());
    return false;
  }
  return true;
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
  // OnBeforeHeartBeat runs under the list lock (see the header); the pings only append to the
  // outboxes, which is cheap enough to stay there too.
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
  std::vector<TqvnWSConnectionServerRef> failed;
  LockList();
  std::list<net::TContext*>& l = Listener()->Contexts().LockList();
  for (net::TContext* ctx : l) {
    auto* c = dynamic_cast<TqvnWSConnectionServer*>(ctx->Data());
    if (!c || !c->Enabled() || c->Disconnected() || c->CustomHeartBeat()) continue;
    const TwsTransport t = c->Transport();
    if (t != trpRFC6455 && t != trpHixie76 && t != trpFlash && t != trpRFC8441) continue;
    const TDateTime lastPing = c->LastPing(), lastPong = c->LastPong(), firstPing = c->FirstPing();
    if (lastPing == TDateTime{}) continue;
    bool fail = false;
    if (lastPong != TDateTime{} && lastPong >= lastPing && SecondsBetween(lastPing, lastPong) < timeout) {
      c->SetFirstPing(TDateTime{});
    } else if (interval >= timeout && SecondsBetween(now, lastPing) >= timeout) {
      fail = true;
    } else if (timeout >= interval && firstPing != TDateTime{} && SecondsBetween(now, firstPing) >= timeout) {
      fail = true;
    }
    if (fail) failed.emplace_back(c);
  }
  Listener()->Contexts().UnlockList();
  UnLockList();
  // Reported after the scan, outside the list lock: the handlers may take as long as they like.
  for (TqvnWSConnectionServerRef& c : failed) {
    TqvnWSException e("HeartBeat Timeout exceeded.");
    ReportException(c, e);
    // Without OnException nobody closes it: a dead peer must not stay.
    if (!OnException) c->DropConnection();
  }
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
