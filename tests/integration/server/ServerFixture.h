// An echo server on an ephemeral loopback port for the server's own tests, with its events
// recorded (neNoSync: they run in the socket threads).
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "server/qvnWebSocket_Server.h"
#include "support/TestSupport.h"

namespace qvn::test {

// Runs a WebSocket server that echoes text and binary messages to their sender and logs its events
// for the tests to query. Set options on Server first, then call Start, then connect to Port or
// Url(). Handlers run in socket threads, so Lock guards Events and the counters are atomic.
class EchoServerFixture {
 public:
  EchoServerFixture() {
    Server.SetNotifyEvents(neNoSync);
    Server.Bindings().Add("127.0.0.1", 0);
    Server.OnConnect = [this](TqvnWSConnection* c) {
      // The counter rises before the line is logged, so a test woken by Connects may not find the
      // event yet.
      ++Connects;
      Record("connect " + c->Protocol());
    };
    Server.OnDisconnect = [this](TqvnWSConnection*, int code) {
      ++Disconnects;
      Record("disconnect " + std::to_string(code));
    };
    Server.OnError = [this](TqvnWSConnection*, const std::string& e) { Record("error " + e); };
    Server.OnException = [this](TqvnWSConnection*, Exception& e) { Record("exception " + e.Message()); };
    Server.OnMessage = [](TqvnWSConnection* c, const std::string& t) { c->WriteData(t); };
    Server.OnBinary = [](TqvnWSConnection* c, TMemoryStream& d) {
      d.SetPosition(0);
      c->WriteData(d);
    };
  }
  ~EchoServerFixture() {
    // Server is declared first and destroyed last, so it must stop while Lock and Events, which
    // its handlers use, still exist.
    if (Server.Active()) Server.SetActive(false);
  }
  void Start() {
    Server.SetActive(true);
    // Zero until here: the system assigns the port when the server binds.
    Port = Server.Bindings()[0].BoundPort();
  }
  void Record(const std::string& s) {
    std::lock_guard<std::mutex> g(Lock);
    Events.push_back(s);
  }
  bool HasEvent(const std::string& prefix) {
    std::lock_guard<std::mutex> g(Lock);
    for (const std::string& e : Events)
      if (e.rfind(prefix, 0) == 0) return true;
    return false;
  }
  std::string AllEvents() {
    std::lock_guard<std::mutex> g(Lock);
    std::string r;
    for (const std::string& e : Events) r += e + "\n";
    return r;
  }
  std::string Url(const std::string& path = "/") const { return "ws://127.0.0.1:" + std::to_string(Port) + path; }

  TqvnWSHTTPServer Server;
  int Port = 0;
  std::atomic<int> Connects{0}, Disconnects{0};
  std::mutex Lock;
  std::vector<std::string> Events;
};

}  // namespace qvn::test
