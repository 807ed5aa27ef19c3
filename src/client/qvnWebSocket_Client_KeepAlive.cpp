// TqvnWSClient: heartbeat pings, the heartbeat time-out and the reconnecting watchdog.
#include <chrono>

#include "client/qvnWebSocket_Client.h"

namespace qvn {

namespace {

long long SecondsBetween(TDateTime a, TDateTime b) {
  return std::chrono::duration_cast<std::chrono::seconds>(a > b ? a - b : b - a).count();
}

}  // namespace

void TqvnWSClient::DoHeartBeat() {
  if (IsDestroying()) return;
  TConnectionRef ref = ConnectionRef();
  TqvnWSConnectionClient* c = ref.get();
  // Before the handshake is through there is nothing to keep alive (and its subprotocol is
  // still being written by the read thread).
  if (!c || c->Disconnected() || !c->Enabled()) return;
  try {
    bool handled = false;
    if (OnBeforeHeartBeat) OnBeforeHeartBeat(this, c, handled);
    if (handled) return;
    if (!c->Protocol().empty()) {
      for (TqvnWSProtocol* p : Protocols())
        if (p->MatchesProtocol(c->Protocol())) handled = p->HandleHeartBeat(c);
    } else if (TqvnWSAPI* api = API()) {
      handled = api->HandleHeartBeat(c);
    }
    if (!handled) c->Ping(PingText({}));
    if (HeartBeat()->Timeout() >= 1) StartHeartBeatTimeout();
  } catch (const std::exception& e) {
    ReportException(c, e);
  }
}

void TqvnWSClient::DoHeartBeatTimeout() {
  if (IsDestroying()) return;
  TConnectionRef ref = ConnectionRef();
  TqvnWSConnectionClient* c = ref.get();
  if (!c) return;
  const int timeout = HeartBeat()->Timeout();
  const int interval = HeartBeat()->Interval();
  const TDateTime lastPing = c->LastPing(), lastPong = c->LastPong();
  TDateTime firstPing = c->FirstPing();
  const TDateTime now = Now();
  // FirstPing is the first ping still unanswered: a pong after it answered it (pongs come in
  // order), and only a ping sent after that pong is still open. Without this, a tick that falls
  // between a new ping and its pong would count the time from the answered one.
  if (lastPong != TDateTime{} && firstPing != TDateTime{} && lastPong >= firstPing) {
    firstPing = lastPing > lastPong ? lastPing : TDateTime{};
    c->SetFirstPing(firstPing);
  }
  // Answered: the last ping and the last pong lie close together. No order is asked for: a tick
  // that falls between a new ping and its pong must not count that ping as lost.
  if (lastPong != TDateTime{} && SecondsBetween(lastPing, lastPong) < timeout) {
    c->SetFirstPing(TDateTime{});
    return;
  }
  bool fail = false;
  if (interval >= timeout && lastPing != TDateTime{} && SecondsBetween(now, lastPing) >= timeout) fail = true;
  if (timeout >= interval && firstPing != TDateTime{} && SecondsBetween(now, firstPing) >= timeout) fail = true;
  if (!fail) return;
  StopHeartBeatTimeout();
  ReportException(c, Exception("HeartBeat Timeout exceeded."));
}

void TqvnWSClient::DoWatchDog() {
  if (IsDestroying()) return;
  TqvnWSWatchDog_Options& wd = *WatchDog();
  if (wd.Attempts() >= 1 && WatchDogAttempts() >= wd.Attempts()) return;
  bool handled = false;
  if (OnBeforeWatchDog) OnBeforeWatchDog(this, handled);
  if (!handled) {
    if (NotifyEvents() != neNoSync && !FThreadStart.load()) {
      if (!Active()) {
        auto alive = AliveToken();
        TThread::Queue(
            [this, alive] {
              if (!alive->load() || IsDestroying()) return;
              try {
                SetActive(true);
              } catch (const std::exception& e) {
                ReportException(nullptr, e);
              }
            },
            this);
      }
    } else if (!FConnection.load()) {
      Start();
    }
  }
  WatchDogTick();
}

}  // namespace qvn
