/*
 * Passes a connection's traffic through a chain of intercepts that can observe, change, log or
 * delay each block. Every override calls the TConnectionIntercept method, which runs the event and
 * hands the call to the chained intercept. The log classes turn a block into one text line and
 * append it through a file share that log objects with the same path hold together. A TLogFile has
 * to be activated before it writes, and activation is what opens the file. The throttler delays
 * the calling thread in proportion to the block size.
 */
#include "platform/net/Intercept.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/rtl/DateTime.h"

namespace qvn::net {

// ---------------------------------------------------------------- TConnectionIntercept

void TConnectionIntercept::Connect(TIOHandler* connection) {
  FConnection = connection;
  if (FIntercept) FIntercept->Connect(connection);
  if (OnConnect) OnConnect(this);
}

// Runs in the reverse order of Connect: FConnection is cleared last, so the OnDisconnect handler
// can still read Connection().
void TConnectionIntercept::Disconnect() {
  if (OnDisconnect) OnDisconnect(this);
  if (FIntercept) FIntercept->Disconnect();
  FConnection = nullptr;
}

void TConnectionIntercept::Receive(TBytes& buffer) {
  if (FIntercept) FIntercept->Receive(buffer);
  if (OnReceive) OnReceive(this, buffer);
}

void TConnectionIntercept::Send(TBytes& buffer) {
  if (OnSend) OnSend(this, buffer);
  if (FIntercept) FIntercept->Send(buffer);
}

// Walks from v to the end of its chain before linking. With A chained to B, B.SetIntercept(A)
// meets B on the walk and throws, since a ring would make Receive and Send recurse without end.
// Null unlinks the current intercept.
void TConnectionIntercept::SetIntercept(TConnectionIntercept* v) {
  if (v == FIntercept) return;
  for (TConnectionIntercept* p = v; p; p = p->FIntercept)
    if (p == this) throw ENetError("An intercept can not be chained to itself.");
  if (FIntercept) FIntercept->RemoveFreeNotification(this);
  FIntercept = v;
  if (v) v->FreeNotification(this);
}

// The chained intercept is not owned, so its removal must clear the pointer here or the next block
// would go to a destroyed object.
void TConnectionIntercept::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == opRemove && AComponent == FIntercept) FIntercept = nullptr;
  TComponent::Notification(AComponent, Operation);
}

// ---------------------------------------------------------------- TLogBase

std::string TLogBase::MakeLine(std::string_view marker, std::string_view data) const {
  std::string line(marker);
  if (LogTime) line += DateTimeToStr(Now());
  line += ": ";
  // With time logging off, the marker "Recv " and the data "a\r\nb\n" give "Recv : a<EOL>b<LF>"
  // plus the closing CR LF. A CR as the last byte of a block becomes "<CR>", even if its LF starts
  // the next block.
  if (ReplaceCRLF) {
    for (size_t i = 0; i < data.size(); ++i) {
      char c = data[i];
      if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') {
        line += "<EOL>";
        ++i;
      } else if (c == '\r') {
        line += "<CR>";
      } else if (c == '\n') {
        line += "<LF>";
      } else {
        line += c;
      }
    }
  } else {
    line += data;
  }
  line += "\r\n";
  return line;
}

void TLogBase::LogReceivedData(std::string_view data) {
  if (Active()) LogWriteString(MakeLine("Recv ", data));
}

void TLogBase::LogSentData(std::string_view data) {
  if (Active()) LogWriteString(MakeLine("Sent ", data));
}

void TLogBase::LogStatus(std::string_view text) {
  if (Active()) LogWriteString(MakeLine("Stat ", text));
}

// Logs after the chained intercepts and OnReceive have changed the block, while Send logs before
// they do. Both directions therefore show the bytes as they are on the application's side of this
// intercept.
void TLogBase::Receive(TBytes& buffer) {
  TConnectionIntercept::Receive(buffer);
  if (Active() && !buffer.empty())
    LogReceivedData(std::string_view(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
}

void TLogBase::Send(TBytes& buffer) {
  if (Active() && !buffer.empty())
    LogSentData(std::string_view(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
  TConnectionIntercept::Send(buffer);
}

void TLogBase::Connect(TIOHandler* connection) { TConnectionIntercept::Connect(connection); }

void TLogBase::Disconnect() { TConnectionIntercept::Disconnect(); }

// ---------------------------------------------------------------- shared log files

class TLogFileShare {
 public:
  explicit TLogFileShare(const std::string& fileName) {
    FHandle = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (FHandle < 0)
      throw EFCreateError("Cannot create file \"" + fileName + "\". " + SysErrorMessage(errno));
  }
  ~TLogFileShare() {
    if (FHandle >= 0) ::close(FHandle);
  }
  void WriteLine(std::string_view line) {
    std::lock_guard<std::mutex> g(FLock);
    size_t done = 0;
    // write may take part of the line, so the loop goes on from the first unwritten byte, with the
    // lock held until the line is complete.
    while (done < line.size()) {
      ssize_t n = ::write(FHandle, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk must not break the connection being logged
      done += static_cast<size_t>(n);
    }
  }

  // One share per file name, alive while some writer holds it.
  static std::shared_ptr<TLogFileShare> Get(const std::string& fileName) {
    // The key is the normalized absolute path, so "a.log" and "./a.log" share one lock. If no path
    // can be formed, the name itself is the key.
    std::error_code ec;
    std::string key = std::filesystem::weakly_canonical(std::filesystem::absolute(fileName, ec), ec).string();
    if (key.empty()) key = fileName;
    static std::mutex registryLock;
    static std::map<std::string, std::weak_ptr<TLogFileShare>> registry;
    // Held across lookup and opening, so two threads asking for a new name can't each create a
    // share with its own lock.
    std::lock_guard<std::mutex> g(registryLock);
    if (auto existing = registry[key].lock()) return existing;
    auto share = std::make_shared<TLogFileShare>(fileName);
    registry[key] = share;
    return share;
  }

 private:
  std::mutex FLock;
  int FHandle = -1;
};

TLogFile::~TLogFile() { SetActive(false); }

// The file is opened before any state changes, so an exception leaves the log inactive.
// Deactivating drops this object's hold, and the file closes with the last holder.
void TLogFile::SetActive(bool v) {
  if (v == Active()) return;
  std::shared_ptr<TLogFileShare> share;
  if (v) {
    if (FileName.empty()) throw EFCreateError("Cannot create file \"\". No file name");
    share = TLogFileShare::Get(FileName);
  }
  {
    std::lock_guard<std::mutex> g(FLock);
    FShare = share;
  }
  TLogBase::SetActive(v);
}

void TLogFile::LogWriteString(std::string_view line) {
  // The local copy keeps the file open during the write even if SetActive(false) runs meanwhile,
  // and FLock is not held during disk output.
  std::shared_ptr<TLogFileShare> share;
  {
    std::lock_guard<std::mutex> g(FLock);
    share = FShare;
  }
  if (share) share->WriteLine(line);
}

std::unique_ptr<TConnectionIntercept> TServerLogFile::Accept(TIOHandler&) {
  auto log = std::make_unique<TLogFile>();
  log->FileName = FileName;
  log->ReplaceCRLF = ReplaceCRLF;
  // Must follow the FileName assignment, because activation opens that file and may throw.
  log->SetActive(Active);
  return log;
}

// ---------------------------------------------------------------- TInterceptThrottler

void TInterceptThrottler::Throttle(size_t bytes, int64_t bitsPerSec) {
  if (bitsPerSec <= 0 || bytes == 0) return;
  // 1500 bytes at 1000000 bits per second give 12000 microseconds. The long double keeps the
  // product from overflowing for large blocks.
  auto us = static_cast<int64_t>(static_cast<long double>(bytes) * 8 * 1000000 / bitsPerSec);
  std::this_thread::sleep_for(std::chrono::microseconds(us));
}

void TInterceptThrottler::Receive(TBytes& buffer) {
  TConnectionIntercept::Receive(buffer);
  Throttle(buffer.size(), FRecvBitsPerSec);
}

// Sleeps before passing the block on and counts its size before the chained intercepts change it;
// Receive counts the size after they have.
void TInterceptThrottler::Send(TBytes& buffer) {
  Throttle(buffer.size(), FSendBitsPerSec);
  TConnectionIntercept::Send(buffer);
}

}  // namespace qvn::net
