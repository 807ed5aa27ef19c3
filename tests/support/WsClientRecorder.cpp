/*
 * Turns the client's callbacks into text lines and stored payloads that a test thread can wait on.
 * The constructor installs the handlers, which append to a state guarded by one mutex, whichever
 * thread the event arrives on. The waits go through PumpUntil, which polls Count and, on an
 * installed main thread, runs queued calls between polls, since events delivered there would
 * otherwise not arrive during the wait. Attach the recorder before connecting, or early events are
 * missed.
 */
#include "support/WsClientRecorder.h"

#include <chrono>
#include <thread>

#include "platform/rtl/Thread.h"

namespace qvn::test {

bool PumpUntil(const std::function<bool()>& pred, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The predicate is tested before the clock, so a time-out of 0 still gets one check.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (IsMainThreadInstalled() && IsMainThread()) CheckSynchronize(5);
    else std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

WsClientRecorder::WsClientRecorder(TqvnWSClient& client) {
  std::shared_ptr<State> st = FState;
  auto add = [st](const std::string& line) {
    std::lock_guard<std::mutex> g(st->Lock);
    st->Lines.push_back(line);
  };
  client.OnConnect = [add](TqvnWSConnection*) { add("connect"); };
  client.OnDisconnect = [add](TqvnWSConnection*, int code) { add("disconnect " + std::to_string(code)); };
  client.OnMessage = [st, add](TqvnWSConnection*, const std::string& t) {
    {
      // The payload is stored before its line is added, so once WaitFor sees "message", Texts()
      // already holds it. The inner block releases the lock first because add takes the same
      // non-recursive mutex.
      std::lock_guard<std::mutex> g(st->Lock);
      st->Texts.push_back(t);
    }
    // The line keeps the first 200 bytes; a longer text must be checked through Texts().
    add("message " + t.substr(0, 200));
  };
  client.OnBinary = [st, add](TqvnWSConnection*, TMemoryStream& d) {
    std::string b(reinterpret_cast<const char*>(d.Memory()), static_cast<size_t>(d.Size()));
    {
      std::lock_guard<std::mutex> g(st->Lock);
      st->Binaries.push_back(b);
    }
    add("binary " + std::to_string(b.size()));
  };
  client.OnFragmented = [add](TqvnWSConnection*, TMemoryStream& d, TOpcode op, bool more) {
    add("fragment " + std::to_string(static_cast<int>(op)) + " " + (more ? "1" : "0") + " " + std::to_string(d.Size()));
  };
  client.OnError = [add](TqvnWSConnection*, const std::string& e) { add("error " + e); };
  client.OnException = [add](TqvnWSConnection*, Exception& e) { add("exception " + e.Message()); };
}

void WsClientRecorder::Add(const std::string& line) {
  std::lock_guard<std::mutex> g(FState->Lock);
  FState->Lines.push_back(line);
}

std::vector<std::string> WsClientRecorder::Lines() const {
  std::lock_guard<std::mutex> g(FState->Lock);
  return FState->Lines;
}

std::string WsClientRecorder::Dump() const {
  std::string s = "events:";
  for (const std::string& l : Lines()) s += "\n  " + l;
  return s;
}

int WsClientRecorder::Count(const std::string& prefix) const {
  std::lock_guard<std::mutex> g(FState->Lock);
  int n = 0;
  // A plain prefix match: "message hi" also counts "message high", and an empty prefix counts all
  // lines.
  for (const std::string& l : FState->Lines)
    if (l.compare(0, prefix.size(), prefix) == 0) ++n;
  return n;
}

bool WsClientRecorder::WaitFor(const std::string& prefix, int timeoutMs) const {
  return PumpUntil([&] { return Count(prefix) > 0; }, timeoutMs);
}

bool WsClientRecorder::WaitForCount(const std::string& prefix, int n, int timeoutMs) const {
  return PumpUntil([&] { return Count(prefix) >= n; }, timeoutMs);
}

std::vector<std::string> WsClientRecorder::Binaries() const {
  std::lock_guard<std::mutex> g(FState->Lock);
  return FState->Binaries;
}

std::vector<std::string> WsClientRecorder::Texts() const {
  std::lock_guard<std::mutex> g(FState->Lock);
  return FState->Texts;
}

void WsClientRecorder::Clear() {
  std::lock_guard<std::mutex> g(FState->Lock);
  FState->Lines.clear();
  FState->Binaries.clear();
  FState->Texts.clear();
}

}  // namespace qvn::test
