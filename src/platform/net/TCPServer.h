// The threaded TCP server.
//
// One listener thread accepts on every binding (all that are queued at each wake-up); each
// accepted socket gets a TContext and runs on a fiber of the event loop (the default), in a
// reused thread of the pool scheduler, or, with skThreadPerConnection, in a thread of its own.
// Every write to a peer has WriteTimeout, and the live connections are bounded by MaxConnections
// (see AutoMaxConnections). In the connection's fiber or thread: TLS start when
// the binding's port is a TLS port of the server IO handler, DoConnect (OnConnect), DoExecute
// (OnExecute) repeated while the connection is open, DoDisconnect (OnDisconnect). An exception
// other than the silent kind goes to OnException; either way the connection then ends.
//
// Shutdown (SetActive(false) or destruction) stops listening, shuts down every connection's
// socket (a blocked read returns) and waits up to TerminateWaitTime for the connection threads,
// raising ETerminateThreadTimeout when some did not end (destruction waits for them regardless).
// Never stop the server from one of its own connection threads. A subclass whose hooks use its
// own members calls SetActive(false) in its own destructor, before those members go.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/TCPClient.h"

namespace qvn::net {

class TTCPServer;
class TServerIntercept;
class TScheduler;
class TEventScheduler;

// A socket's addresses. In Bindings: a listening address (IP "" = any address of the family),
// with its listening socket while the server is active. For a context: the accepted socket's
// local IP and port, and its peer.
struct TSocketHandle {
  std::string IP;
  int Port = 0;
  TIPVersion IPVersion = Id_IPv4;
  std::string PeerIP;
  int PeerPort = 0;
  // The bound listening socket while the server is active (unallocated for a context).
  TSocket Listener;
  // The port actually bound (differs from Port when Port was 0; the local port for a context).
  int BoundPort() const { return FBoundPort; }
  int FBoundPort = 0;
};

// The addresses a server listens on.
class TSocketHandles {
 public:
  TSocketHandle& Add();
  TSocketHandle& Add(const std::string& ip, int port, TIPVersion v = Id_IPv4);
  int Count() const { return static_cast<int>(FItems.size()); }
  TSocketHandle& operator[](int i) { return *FItems.at(i); }
  const TSocketHandle& operator[](int i) const { return *FItems.at(i); }
  void Clear() { FItems.clear(); }

 private:
  std::vector<std::unique_ptr<TSocketHandle>> FItems;
};

// One accepted connection. Lives in its connection's thread from accept to the end.
class TContext : public TObject {
 public:
  TContext(TTCPServer* server, TSocketHandle* binding, std::unique_ptr<TIOHandlerSocket> handler);
  ~TContext() override;

  TTCPConnection* Connection() { return &FConnection; }
  // The accepted socket's addresses (local IP and port, peer IP and port, family).
  TSocketHandle* Binding() { return &FBinding; }
  // The listening binding the socket arrived on.
  TSocketHandle* ListenBinding() const { return FListenBinding; }
  TTCPServer* Server() const { return FServer; }
  // User data; deleted with the context only when OwnsData.
  TObject* Data() const { return FData; }
  void SetData(TObject* d) { FData = d; }
  bool OwnsData = false;
  // When the socket was accepted: deadlines that run from the accept (the opening handshake)
  // count from here. On a persistent HTTP connection, when its current request began arriving
  // (RestartHeadClock, by the connection's owner).
  std::chrono::steady_clock::time_point AcceptedAt() const { return FAcceptedAt; }
  void RestartHeadClock() { FAcceptedAt = std::chrono::steady_clock::now(); }

 private:
  std::chrono::steady_clock::time_point FAcceptedAt = std::chrono::steady_clock::now();
  TTCPServer* FServer;
  TSocketHandle* FListenBinding;
  TSocketHandle FBinding;
  TTCPConnection FConnection;
  std::unique_ptr<TConnectionIntercept> FIntercept;
  TObject* FData = nullptr;
  std::list<TContext*>::iterator FListPos;  // its place in the server's contexts
  friend class TTCPServer;
};

// The server's live contexts. Hold the list lock while iterating (LockList / UnlockList).
class TContextList {
 public:
  std::list<TContext*>& LockList() { FLock.lock(); return FItems; }
  void UnlockList() { FLock.unlock(); }
  int Count() { std::lock_guard<std::recursive_mutex> g(FLock); return static_cast<int>(FItems.size()); }

 private:
  friend class TTCPServer;
  std::recursive_mutex FLock;
  std::list<TContext*> FItems;
};

enum TSchedulerKind { skThreadPerConnection, skThreadPool, skEventLoop };
// The scheduler servers start with: builtIn (every server of the library passes skEventLoop),
// unless the environment variable QVN_SCHEDULER names
// another ("thread", "pool" or "event"), so a deployment or a test run can switch every server
// of a process without rebuilding it.
TSchedulerKind DefaultScheduler(TSchedulerKind builtIn);

// The framework's threaded TCP server: bindings, a thread per connection or a pool, contexts.
class TTCPServer : public TComponent {
 public:
  explicit TTCPServer(TComponent* AOwner = nullptr);
  ~TTCPServer() override;

  TSocketHandles& Bindings() { return FBindings; }
  // Used when Bindings is empty: one IPv4 binding on every address.
  int DefaultPort = 0;
  // Live connections at most (0 = unlimited). Beyond the limit a new socket is closed at once,
  // before any event. AutoMaxConnections (the initial value) keeps a flood of connections from
  // exhausting threads and descriptors: on the event loop the bound follows the process's
  // descriptor limit (RLIMIT_NOFILE, less DescriptorReserve for files, listeners and outgoing
  // sockets); on the thread schedulers, where every connection holds a thread, it is
  // ThreadMaxConnections.
  static constexpr int AutoMaxConnections = -1;
  static constexpr int ThreadMaxConnections = 1024;
  int MaxConnections = AutoMaxConnections;
  // The bound MaxConnections stands for with the current Scheduler and descriptor limit.
  int EffectiveMaxConnections() const;
  // Descriptors left for everything but accepted sockets: a tenth of the limit, at least 64.
  static int DescriptorReserve(int descriptorLimit);
  int ListenQueue = 128;
  bool ReuseSocket = true;
  bool UseNagle = true;
  // Each connection's write time-out: a peer that accepts no byte for this long (it stopped
  // reading) has its connection dropped, so it cannot hold a thread in a blocked write.
  int WriteTimeout = TIOHandler::DefaultWriteTimeout;
  int TerminateWaitTime = 5000;  // ms
  // Scheduler: the event loop (the default: an idle connection holds no thread), a pool of up to
  // PoolSize idle threads kept for reuse, or a new thread per connection. Under the thread
  // schedulers every live connection holds its thread; the pool saves thread creation, not threads.
  TSchedulerKind Scheduler = DefaultScheduler(skEventLoop);
  int PoolSize = 128;
  // Most connection threads at once (0 = unlimited); beyond it new sockets are refused like
  // beyond MaxConnections.
  int MaxThreads = 0;
  // skEventLoop: connections wait in epoll sets, not threads, and run on a small pool of workers
  // while they have bytes to process (see EventLoop.h). EventLoops epoll sets (0 = one per CPU);
  // at most EventWorkers worker threads (0 = 16 per loop, at least 64), grown only while blocking
  // handlers hold the others; each growth goes to OnSchedulerLog (stderr when unset).
  int EventLoops = 0;
  int EventWorkers = 0;
  // Each connection's stack under skEventLoop (reserved, resident only as far as it is used):
  // raise it for handlers that recurse deeply.
  int EventStackSize = 256 * 1024;
  std::function<void(const std::string&)> OnSchedulerLog;

  bool Active() const { return FActive; }
  // Starting binds every binding (EBindError, etc.) and starts the listener; stopping ends
  // every connection (see the header comment).
  virtual void SetActive(bool value);

  // Server IO handler (not owned): makes the IO handler of each accepted socket.
  TServerIOHandler* IOHandler() const { return FIOHandler; }
  void SetIOHandler(TServerIOHandler* v);
  // Server intercept (not owned): makes one intercept per connection.
  TServerIntercept* Intercept() const { return FIntercept; }
  void SetIntercept(TServerIntercept* v);

  TContextList& Contexts() { return FContexts; }
  // Threads the pool scheduler keeps and has made so far (for observation).
  int PoolThreadsCreated() const { return FPoolThreadsCreated; }
  // For observation: sockets closed at accept because of MaxConnections or MaxThreads, and the
  // event loops' worker threads now (0 unless active with skEventLoop; read it while
  // active).
  int64_t RefusedConnections() const { return FRefusedConnections.load(); }
  int EventWorkerCount() const;

  std::function<void(TContext*)> OnConnect, OnExecute, OnDisconnect;
  std::function<void(TContext*, const std::exception&)> OnException;
  std::function<void(TSocketHandle*, const std::exception&)> OnListenException;

 protected:
  // Hooks for subclasses (the HTTP and WebSocket servers). Run in the connection's thread.
  virtual void DoConnect(TContext* context);
  // One pass; false ends the connection. Default: OnExecute, or (without one) waits for input
  // and discards it until the peer closes (an idle connection then sleeps in poll).
  virtual bool DoExecute(TContext* context);
  virtual void DoDisconnect(TContext* context);
  virtual void DoException(TContext* context, const std::exception& e);
  // Whether a connection on this port starts TLS; default asks the server IO handler.
  virtual bool DoQuerySSLPort(int port);
  // Called by SetActive after the listener started / before connections are ended.
  virtual void Startup();
  virtual void Shutdown();
  void Notification(TComponent* AComponent, TOperation Operation) override;

 private:
  void ListenLoop();
  void AcceptPending(TSocketHandle& binding);
  void ReportListenError(TSocketHandle& binding, const std::exception& e);
  void HandleAccepted(TSocketHandle& binding, TSocket&& socket);
  void RunContext(TContext* context);
  void StopAll(bool bounded);
  TSocketHandles FBindings;
  bool FActive = false;
  TServerIOHandler* FIOHandler = nullptr;
  TServerIntercept* FIntercept = nullptr;
  TContextList FContexts;
  std::unique_ptr<TScheduler> FScheduler;
  std::unique_ptr<TEventScheduler> FEventScheduler;
  std::thread FListenThread;
  int FWakeFd[2] = {-1, -1};
  std::atomic<bool> FStopping{false};
  std::atomic<int> FPoolThreadsCreated{0};
  std::atomic<int64_t> FRefusedConnections{0};
  friend class TScheduler;
};

}  // namespace qvn::net
