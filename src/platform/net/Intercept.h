// Intercepts see every byte a connection sends and receives, in clear (above TLS).
//
// A handler calls Receive on what arrived before it is buffered, and Send on what it writes
// before it leaves. An intercept may change the bytes in place and chains to its Intercept():
// received data passes the chained intercept first, sent data passes it last, so a chain works
// like a stack of layers.
//
// Threading: one connection's reader and writer may call Receive and Send at the same time; the
// intercepts here are safe for that.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/net/IOHandler.h"

namespace qvn::net {

// The base of intercepts: sees every byte a connection sends and receives, and chains.
class TConnectionIntercept : public TComponent {
 public:
  explicit TConnectionIntercept(TComponent* AOwner = nullptr) : TComponent(AOwner) {}

  virtual void Connect(TIOHandler* connection);
  virtual void Disconnect();
  virtual void Receive(TBytes& buffer);
  virtual void Send(TBytes& buffer);

  // The next intercept of the chain (not owned).
  TConnectionIntercept* Intercept() const { return FIntercept; }
  void SetIntercept(TConnectionIntercept* v);
  TIOHandler* Connection() const { return FConnection; }

  std::function<void(TConnectionIntercept* Sender, TBytes& Buffer)> OnReceive, OnSend;
  TNotifyEvent OnConnect, OnDisconnect;

 protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;

 private:
  TConnectionIntercept* FIntercept = nullptr;
  std::atomic<TIOHandler*> FConnection{nullptr};
};

// The base of traffic logs. While Active, every block becomes one line:
// "Sent " / "Recv " / "Stat ", the date and time (yyyy-mm-dd hh:nn:ss), ": ", the data, CR LF.
// With ReplaceCRLF (default on) CR LF / CR / LF inside the data are written as "<EOL>" / "<CR>" /
// "<LF>" so that a block stays on one line.
class TLogBase : public TConnectionIntercept {
 public:
  using TConnectionIntercept::TConnectionIntercept;
  bool Active() const { return FActive; }
  virtual void SetActive(bool v) { FActive = v; }
  std::atomic<bool> ReplaceCRLF{true};
  std::atomic<bool> LogTime{true};

  void Receive(TBytes& buffer) override;
  void Send(TBytes& buffer) override;
  void Connect(TIOHandler* connection) override;
  void Disconnect() override;

  // One line as the framework writes it for received / sent data and status texts.
  void LogReceivedData(std::string_view data);
  void LogSentData(std::string_view data);
  void LogStatus(std::string_view text);

 protected:
  // Writes one complete line (CR LF included).
  virtual void LogWriteString(std::string_view line) = 0;
  std::string MakeLine(std::string_view marker, std::string_view data) const;

 private:
  std::atomic<bool> FActive{false};
};

// A shared output file: every writer of one file name holds the same lock, so lines from several
// connections or log objects never interleave.
class TLogFileShare;

// Appends the log lines to FileName (created when missing) while Active.
class TLogFile : public TLogBase {
 public:
  using TLogBase::TLogBase;
  ~TLogFile() override;
  // Takes effect at the next activation.
  std::string FileName;
  // Opening the file may raise EFCreateError.
  void SetActive(bool v) override;

 protected:
  void LogWriteString(std::string_view line) override;

 private:
  std::mutex FLock;
  std::shared_ptr<TLogFileShare> FShare;
};

// Makes one intercept per accepted connection (see TTCPServer::SetIntercept).
class TServerIntercept : public TComponent {
 public:
  explicit TServerIntercept(TComponent* AOwner = nullptr) : TComponent(AOwner) {}
  // Called when the server starts.
  virtual void Init() {}
  // A new intercept for one connection, or none; owned by the connection.
  virtual std::unique_ptr<TConnectionIntercept> Accept(TIOHandler& connection) = 0;
};

// The server log: every connection writes its lines to FileName under the file's shared lock.
class TServerLogFile : public TServerIntercept {
 public:
  using TServerIntercept::TServerIntercept;
  std::string FileName;
  bool ReplaceCRLF = true;
  bool Active = true;
  std::unique_ptr<TConnectionIntercept> Accept(TIOHandler& connection) override;
};

// Limits throughput: after each block the caller sleeps as long as the block takes at the rate.
// 0 = unlimited. Setting BitsPerSec sets both directions.
class TInterceptThrottler : public TConnectionIntercept {
 public:
  using TConnectionIntercept::TConnectionIntercept;
  int64_t BitsPerSec() const { return FRecvBitsPerSec; }
  void SetBitsPerSec(int64_t v) { FRecvBitsPerSec = v; FSendBitsPerSec = v; }
  int64_t RecvBitsPerSec() const { return FRecvBitsPerSec; }
  void SetRecvBitsPerSec(int64_t v) { FRecvBitsPerSec = v; }
  int64_t SendBitsPerSec() const { return FSendBitsPerSec; }
  void SetSendBitsPerSec(int64_t v) { FSendBitsPerSec = v; }

  void Receive(TBytes& buffer) override;
  void Send(TBytes& buffer) override;

 private:
  static void Throttle(size_t bytes, int64_t bitsPerSec);
  std::atomic<int64_t> FRecvBitsPerSec{0}, FSendBitsPerSec{0};
};

}  // namespace qvn::net
