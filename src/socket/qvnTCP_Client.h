// The TCP client under the WebSocket client: the framework's TCP client with a background read
// thread that calls back when data arrives, and the OpenSSL handler whose TLS session is never
// used by two threads at once.
#pragma once
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "base/qvnBase_Classes.h"
#include "base/qvnWebSocket_Classes_SyncObjs.h"
#include "platform/net/OpenSSL.h"
#include "platform/net/TCPClient.h"

namespace qvn {

// tcpmDefault: one read thread per connection, made after each connect and ended by the
// disconnect. tcpmCommands: one read thread for the client's life, switched on and off.
enum TqvnTCPMode { tcpmDefault, tcpmCommands };

using TqvnReadThreadExceptionEvent = std::function<void(const std::exception& aException)>;

class TqvnIdTCPClient;

// Watches the client's socket. Each pass: OnReadThread; then, while ReadSocket is on, a wait of
// up to 10 ms for data, the move of what arrived into the input buffer (under the client lock),
// OnReadMessage when data is buffered, and a check for a peer close. A failing pass (the peer closed, OnReadMessage raised) is reported through
// OnReadException; it stops the reading: tcpmCommands switches ReadSocket off, tcpmDefault ends
// the thread. A failure after the owner stopped the reading (terminated the thread or switched
// ReadSocket off) is the consequence of that and not reported. The events run on this thread.
//
// Terminate takes effect at any time, also before the first pass, so that a disconnect that
// waits for the thread always comes to an end.
class TqvnTCPReadThread : public TqvnIdThread {
 public:
  explicit TqvnTCPReadThread(TqvnIdTCPClient* aClient);
  ~TqvnTCPReadThread() override;

  bool ReadSocket() const { return FReadSocket.load(); }
  // Whether the thread has finished (it no longer touches the client or calls back).
  bool Ended() const;
  void SetReadSocket(bool v) { FReadSocket = v; }
  TqvnTCPMode TCPMode() const { return FTCPMode; }
  // Whether the thread has run a pass.
  bool Executed() const { return FExecuted.load(); }

  TNotifyEvent OnReadThread;
  TNotifyEvent OnReadMessage;
  TqvnReadThreadExceptionEvent OnReadException;

 protected:
  void Run() override;
  void AfterRun() override;
  // Raise the events with IsExecuting set meanwhile.
  virtual void DoReadMessage();
  virtual void DoReadException(const std::exception& aException);

 private:
  friend class TqvnIdTCPClient;
  void ReadPass();
  // Waits for the client lock, giving up when the thread is terminated or stops reading meanwhile.
  bool AcquireClientLock();
  // Releases the thread from a client that goes on without it: from now on no event is raised
  // and the client is not touched; the thread frees itself when it ends. False when the thread
  // has already ended (the caller then destroys it).
  bool Abandon();
  // Waits until the thread is not using the socket (no effect on the thread itself).
  void WaitSocketIdle();
  TqvnIdTCPClient* const FClient;
  const TqvnTCPMode FTCPMode;
  // What the client's owner asked to keep alive while this thread runs (given back at its end).
  std::shared_ptr<void> FKeepAlive;
  std::atomic<bool> FReadSocket{false};
  std::atomic<bool> FExecuted{false};
  std::atomic<bool> FAbandoned{false};
  std::mutex FSocketStep;  // held by the thread while it uses the socket
  mutable std::mutex FEndLock;  // orders Abandon against the thread's end
  bool FEnded = false;
};

// The TCP client with its read thread.
//
// Threading: OnRead, OnReadException and OnThread run on the read thread. The client lock
// (EnterCS/LeaveCS) is held by the read thread only while it moves received bytes into the input
// buffer (it waits for them without the lock, and lets an owner that waits for the lock go
// first); owners take it when they use the connection from another thread, and wait for at
// most one such read. The client may be disconnected or
// destroyed from inside its own callbacks: the read thread then ends by itself.
class TqvnIdTCPClient : public net::TTCPClient {
 public:
  explicit TqvnIdTCPClient(TComponent* AOwner = nullptr);
  ~TqvnIdTCPClient() override;

  TNotifyEvent OnThread;
  TNotifyEvent OnRead;
  TqvnReadThreadExceptionEvent OnReadException;

  // The read thread, made (and started, not yet reading) on first use.
  TqvnTCPReadThread* TCPRead();
  bool HasReadThread() const { return FTCPRead.load() != nullptr; }
  // Whether a read thread exists that has not finished yet.
  bool ReadThreadRunning() const;
  // Whether the calling thread is the read thread.
  bool OnReadThread() const;
  // Tells a running read thread to end and wakes it from its socket wait (shutting the socket
  // down); does not wait. Any thread.
  void StopReadThread();
  // Gives each read thread, as it is made, an object it keeps alive until it ends (typically a
  // reference to what owns this client, so that the client and its callbacks outlive every
  // callback the thread makes; the client may then be destroyed on its own read thread, which
  // lets the thread go).
  using TKeepAliveFactory = std::function<std::shared_ptr<void>()>;
  void SetKeepAliveWhileReading(TKeepAliveFactory v) { FKeepAliveWhileReading = std::move(v); }
  TqvnTCPMode TCPMode() const { return FTCPMode; }
  // Read by the next read thread made.
  void SetTCPMode(TqvnTCPMode v) { FTCPMode = v; }

  void EnterCS() { DoEnterCS(); }
  void LeaveCS() { DoLeaveCS(); }

  // The framework's connect, then the read thread starts reading. In tcpmDefault a previous read
  // thread is released first and a fresh one made; a failure to start it disconnects quietly.
  void Connect() override;
  using net::TTCPClient::Connect;
  // Stops the reading (tcpmCommands: ReadSocket off; tcpmDefault: the thread ends), closes the
  // connection and drops buffered input. From another thread it waits until the read thread no
  // longer uses the socket (tcpmDefault: until it has ended); a read blocked in an OnRead handler
  // is woken by shutting the socket's reading side, and the failure it then raises is not
  // reported. Hold no lock that the handlers need while calling it.
  void Disconnect(bool ANotifyPeer = true) override;
  // Asked under the client lock.
  bool Connected() override;

 protected:
  virtual void DoThread();
  virtual void DoRead();
  virtual void DoReadException(const std::exception& aException);
  virtual void DoEnterCS();
  virtual void DoLeaveCS();

 private:
  friend class TqvnTCPReadThread;
  void ReleaseReadThread();
  std::unique_ptr<TqvnCriticalSection> FCS;
  // Owners waiting for FCS; the read thread does not take it while there are any.
  std::atomic<int> FOwnersWaiting{0};
  std::atomic<TqvnTCPReadThread*> FTCPRead{nullptr};
  TKeepAliveFactory FKeepAliveWhileReading;
  TqvnTCPMode FTCPMode = tcpmDefault;
};

// The framework's OpenSSL handler with one lock around every encrypted read and write, so that a
// read thread and a writing thread never use the TLS session at the same time. Waits for data
// happen outside the lock.
class TqvnIdSSLIOHandlerSocketOpenSSL : public net::TSSLIOHandlerSocketOpenSSL {
 public:
  explicit TqvnIdSSLIOHandlerSocketOpenSSL(TComponent* AOwner = nullptr);
  ~TqvnIdSSLIOHandlerSocketOpenSSL() override;

  // Nothing is readable before the TLS session exists (unless in pass-through): the raw read
  // then gives -1 and the error check passes results through unchanged.
  bool Readable(int timeoutMs) override;
  void StartSSL() override;
  // Frees the session under the lock.
  void Close() override;
  std::unique_ptr<net::TSSLIOHandlerSocketBase> Clone() const override;

 protected:
  virtual void DoEnterCS();
  virtual void DoLeaveCS();
  int ReadDataFromSource(uint8_t* buffer, int size) override;
  int WriteDataToTarget(const uint8_t* buffer, int size) override;
  int CheckForError(int result) override;

 private:
  class Locked;
  std::unique_ptr<TqvnCriticalSection> FCS;
};

}  // namespace qvn
