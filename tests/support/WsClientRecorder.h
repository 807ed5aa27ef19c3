// Records what a TqvnWSClient reports, for tests: every event as a line ("connect",
// "message <text>", "binary <n>", "fragment <opcode> <more> <n>", "disconnect <code>",
// "error <text>", "exception <text>"), with bounded waits that pump the main thread when the
// test installed one (neAsynchronous / neSynchronous events run there).
//
//   TqvnWSClient client;
//   WsClientRecorder rec(client);
//   client.SetURL(server.Url("/"));
//   ASSERT_TRUE(client.Connect(5000)) << rec.Dump();
//   client.WriteData("hi");
//   ASSERT_TRUE(rec.WaitFor("message hi")) << rec.Dump();
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/qvnWebSocket_Client.h"

namespace qvn::test {

class WsClientRecorder {
 public:
  // The client's events write into a state they share with the recorder, so a late event from
  // a socket thread never finds it gone.
  explicit WsClientRecorder(TqvnWSClient& client);
  // The lines so far.
  std::vector<std::string> Lines() const;
  std::string Dump() const;
  // Number of lines starting with prefix.
  int Count(const std::string& prefix) const;
  // Waits until a line starts with prefix (pumping the main thread); false after timeoutMs.
  bool WaitFor(const std::string& prefix, int timeoutMs = 10000) const;
  // Waits until Count(prefix) >= n.
  bool WaitForCount(const std::string& prefix, int n, int timeoutMs = 10000) const;
  // Whether a line starts with prefix.
  bool Has(const std::string& prefix) const { return Count(prefix) > 0; }
  // The binary payloads received, in order.
  std::vector<std::string> Binaries() const;
  // The text messages received, in order.
  std::vector<std::string> Texts() const;
  void Clear();
  void Add(const std::string& line);

 private:
  struct State {
    std::mutex Lock;
    std::vector<std::string> Lines, Binaries, Texts;
  };
  std::shared_ptr<State> FState = std::make_shared<State>();
};

// Polls pred, running the main thread's queued calls when a main thread is installed.
bool PumpUntil(const std::function<bool()>& pred, int timeoutMs = 10000);

}  // namespace qvn::test
