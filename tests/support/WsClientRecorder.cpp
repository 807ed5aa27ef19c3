#include "support/WsClientRecorder.h"

#include <chrono>
#include <thread>

#include "platform/rtl/Thread.h"

namespace qvn::test {

bool PumpUntil(const std::function<bool()>& pred, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (IsMainThreadInstalled() && IsMainThread()) CheckSynchronize(5);
    else std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

WsClientRecorder::WsClientRecorder(TqvnWSClient& client) {
  client.OnConnect = [this](TqvnWSConnection*) { Add("connect"); };
  client.OnDisconnect = [this](TqvnWSConnection*, int code) { Add("disconnect " + std::to_string(code)); };
  client.OnMessage = [this](TqvnWSConnection*, const std::string& t) {
    {
      std::lock_guard<std::mutex> g(FLock);
      FTexts.push_back(t);
    }
    Add("message " + t.substr(0, 200));
  };
  client.OnBinary = [this](TqvnWSConnection*, TMemoryStream& d) {
    std::string b(reinterpret_cast<const char*>(d.Memory()), static_cast<size_t>(d.Size()));
    {
      std::lock_guard<std::mutex> g(FLock);
      FBinaries.push_back(b);
    }
    Add("binary " + std::to_string(b.size()));
  };
  client.OnFragmented = [this](TqvnWSConnection*, TMemoryStream& d, TOpcode op, bool more) {
    Add("fragment " + std::to_string(static_cast<int>(op)) + " " + (more ? "1" : "0") + " " + std::to_string(d.Size()));
  };
  client.OnError = [this](TqvnWSConnection*, const std::string& e) { Add("error " + e); };
  client.OnException = [this](TqvnWSConnection*, Exception& e) { Add("exception " + e.Message()); };
}

void WsClientRecorder::Add(const std::string& line) {
  std::lock_guard<std::mutex> g(FLock);
  FLines.push_back(line);
}

std::vector<std::string> WsClientRecorder::Lines() const {
  std::lock_guard<std::mutex> g(FLock);
  return FLines;
}

std::string WsClientRecorder::Dump() const {
  std::string s = "events:";
  for (const std::string& l : Lines()) s += "\n  " + l;
  return s;
}

int WsClientRecorder::Count(const std::string& prefix) const {
  std::lock_guard<std::mutex> g(FLock);
  int n = 0;
  for (const std::string& l : FLines)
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
  std::lock_guard<std::mutex> g(FLock);
  return FBinaries;
}

std::vector<std::string> WsClientRecorder::Texts() const {
  std::lock_guard<std::mutex> g(FLock);
  return FTexts;
}

void WsClientRecorder::Clear() {
  std::lock_guard<std::mutex> g(FLock);
  FLines.clear();
  FBinaries.clear();
  FTexts.clear();
}

}  // namespace qvn::test
