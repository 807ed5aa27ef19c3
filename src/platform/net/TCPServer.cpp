#include "platform/net/TCPServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/net/EventLoop.h"
#include "platform/net/Intercept.h"
#include "platform/net/SSLIOHandler.h"

namespace qvn::net {

// ---------------------------------------------------------------- bindings and contexts

TSocketHandle& TSocketHandles::Add() {
  FItems.push_back(std::make_unique<TSocketHandle>());
  return *FItems.back();
}

TSocketHandle& TSocketHandles::Add(const std::string& ip, int port, TIPVersion v) {
  TSocketHandle& h = Add();
  h.IP = ip;
  h.Port = port;
  h.IPVersion = v;
  return h;
}

TContext::TContext(TTCPServer* server, TSocketHandle* binding, std::unique_ptr<TIOHandlerSocket> handler)
    : FServer(server), FListenBinding(binding) {
  try {
    TSockAddress local = handler->Binding().LocalAddress(), peer = handler->Binding().PeerAddress();
    FBinding.IP = local.IP;
    FBinding.Port = FBinding.FBoundPort = local.Port;
    FBinding.IPVersion = local.IPVersion;
    FBinding.PeerIP = peer.IP;
    FBinding.PeerPort = peer.Port;
  } catch (const ESocketError&) {
    // A peer that reset at once: the connection ends at its first read.
    FBinding.IPVersion = binding->IPVersion;
    FBinding.Port = FBinding.FBoundPort = binding->FBoundPort;
  }
  FConnection.SetIOHandler(handler.release(), true);
}

TContext::~TContext() {
  if (OwnsData) delete FData;
}

// ---------------------------------------------------------------- scheduler

// Runs each connection on a thread: a new one per connection, or a reused idle one of the pool.
// Threads beyond PoolSize end after their connection. Handing a connection to an idle thread is
// O(1), and the thread is woken after the lock is released, so that it does not wake only to
// wait for the lock the accepting thread still holds.
class TScheduler {
 public:
  TScheduler(int keepIdle, std::atomic<int>& created) : FKeepIdle(keepIdle), FCreated(created) {}
  ~TScheduler() {
    WaitIdle(-1);
    Stop();
  }

  void Run(std::function<void()> task) {
    std::unique_lock<std::mutex> g(FLock);
    if (FFinished > 0) Reap();
    ++FActive;
    if (!FIdle.empty()) {
      Worker* w = FIdle.back();
      FIdle.pop_back();
      w->Task = std::move(task);
      g.unlock();
      w->Wake.notify_one();
      return;
    }
    auto w = std::make_unique<Worker>();
    Worker* raw = w.get();
    raw->Task = std::move(task);
    FWorkers.push_back(std::move(w));
    try {
      raw->Thread = std::thread([this, raw] { Loop(raw); });
    } catch (...) {
      FWorkers.pop_back();
      --FActive;
      throw;
    }
    ++FCreated;
  }

  // Waits up to ms (< 0 = for ever) until no connection runs; true when none does.
  bool WaitIdle(int ms) {
    std::unique_lock<std::mutex> g(FLock);
    auto idle = [this] { return FActive == 0; };
    if (ms < 0) {
      FChanged.wait(g, idle);
      return true;
    }
    return FChanged.wait_for(g, std::chrono::milliseconds(ms), idle);
  }

  // Ends idle threads and joins every thread that has no connection.
  void Stop() {
    std::unique_lock<std::mutex> g(FLock);
    FStopping = true;
    for (Worker* w : FIdle) w->Wake.notify_one();
    FChanged.wait(g, [this] { return FFinished == static_cast<int>(FWorkers.size()); });
    Reap();
  }

 private:
  struct Worker {
    std::thread Thread;
    std::function<void()> Task;
    std::condition_variable Wake;
    bool Done = false;
  };

  void Loop(Worker* w) {
    std::unique_lock<std::mutex> g(FLock);
    for (;;) {
      std::function<void()> task = std::move(w->Task);
      w->Task = nullptr;
      g.unlock();
      task();
      task = nullptr;
      g.lock();
      if (--FActive == 0) FChanged.notify_all();
      if (FStopping || static_cast<int>(FIdle.size()) >= FKeepIdle) break;
      FIdle.push_back(w);
      w->Wake.wait(g, [&] { return w->Task != nullptr || FStopping; });
      if (!w->Task) {
        std::erase(FIdle, w);
        break;
      }
    }
    w->Done = true;
    ++FFinished;
    FChanged.notify_all();
  }

  // Joins and forgets finished threads. Called with the lock held; a finished thread no longer needs it.
  void Reap() {
    for (auto it = FWorkers.begin(); it != FWorkers.end() && FFinished > 0;) {
      if ((*it)->Done) {
        if ((*it)->Thread.joinable()) (*it)->Thread.join();
        it = FWorkers.erase(it);
        --FFinished;
      } else {
        ++it;
      }
    }
  }

  std::mutex FLock;
  std::condition_variable FChanged;
  std::list<std::unique_ptr<Worker>> FWorkers;
  std::vector<Worker*> FIdle;  // threads waiting for a connection, most recently idle last
  int FActive = 0;
  int FFinished = 0;  // threads that ended and are not yet joined
  bool FStopping = false;
  int FKeepIdle;
  std::atomic<int>& FCreated;
};

// ---------------------------------------------------------------- server

TSchedulerKind DefaultScheduler(TSchedulerKind builtIn) {
  const char* v = std::getenv("QVN_SCHEDULER");
  if (!v) return builtIn;
  std::string s = v;
  if (s == "thread") return skThreadPerConnection;
  if (s == "pool") return skThreadPool;
  if (s == "event") return skEventLoop;
  return builtIn;
}

TTCPServer::TTCPServer(TComponent* AOwner) : TComponent(AOwner) {}

int TTCPServer::DescriptorReserve(int descriptorLimit) { return std::max(64, descriptorLimit / 10); }

int TTCPServer::EffectiveMaxConnections() const {
  if (MaxConnections != AutoMaxConnections) return std::max(MaxConnections, 0);
  if (Scheduler != skEventLoop) return ThreadMaxConnections;
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return ThreadMaxConnections;
  const int limit = static_cast<int>(std::min<rlim_t>(r.rlim_cur, 1 << 30));
  return std::max(limit - DescriptorReserve(limit), 1);
}

TTCPServer::~TTCPServer() {
  try {
    SetActive(false);
  } catch (...) {
  }
  // Connection threads that outlived TerminateWaitTime still use this object: wait for them.
  FScheduler.reset();
  FEventScheduler.reset();
  if (FIOHandler) FIOHandler->RemoveFreeNotification(this);
  if (FIntercept) FIntercept->RemoveFreeNotification(this);
}

void TTCPServer::SetIOHandler(TServerIOHandler* v) {
  if (v == FIOHandler) return;
  if (FIOHandler) FIOHandler->RemoveFreeNotification(this);
  FIOHandler = v;
  if (v) v->FreeNotification(this);
}

void TTCPServer::SetIntercept(TServerIntercept* v) {
  if (v == FIntercept) return;
  if (FIntercept) FIntercept->RemoveFreeNotification(this);
  FIntercept = v;
  if (v) v->FreeNotification(this);
}

void TTCPServer::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == opRemove) {
    if (AComponent == FIOHandler) FIOHandler = nullptr;
    if (AComponent == FIntercept) FIntercept = nullptr;
  }
  TComponent::Notification(AComponent, Operation);
}

void TTCPServer::SetActive(bool value) {
  if (value == FActive) return;
  if (!value) {
    Shutdown();
    StopAll(true);
    return;
  }
  if (FBindings.Count() == 0) FBindings.Add("", DefaultPort);
  try {
    for (int i = 0; i < FBindings.Count(); ++i) {
      TSocketHandle& b = FBindings[i];
      b.Listener.Bind(b.IP, b.Port, b.IPVersion, ReuseSocket);
      b.Listener.Listen(ListenQueue);
      b.FBoundPort = b.Listener.LocalPort();
      ::fcntl(b.Listener.Handle(), F_SETFL, ::fcntl(b.Listener.Handle(), F_GETFL, 0) | O_NONBLOCK);
    }
    if (FIOHandler) FIOHandler->Init();
    if (FIntercept) FIntercept->Init();
    if (Scheduler == skEventLoop) {
      TEventScheduler::TSettings settings;
      settings.Loops = EventLoops;
      settings.MaxWorkers = EventWorkers;
      settings.StackSize = static_cast<size_t>(std::max(EventStackSize, 64 * 1024));
      settings.Log = OnSchedulerLog;
      FEventScheduler = std::make_unique<TEventScheduler>(std::move(settings));
    }
    if (::pipe2(FWakeFd, O_CLOEXEC | O_NONBLOCK) != 0) throw ESocketError(errno);
  } catch (...) {
    for (int i = 0; i < FBindings.Count(); ++i) FBindings[i].Listener.Close();
    FEventScheduler.reset();
    throw;
  }
  FStopping = false;
  FScheduler = std::make_unique<TScheduler>(Scheduler == skThreadPool ? std::max(PoolSize, 0) : 0, FPoolThreadsCreated);
  FListenThread = std::thread([this] { ListenLoop(); });
  FActive = true;
  Startup();
}

void TTCPServer::Startup() {}
void TTCPServer::Shutdown() {}

void TTCPServer::StopAll(bool bounded) {
  FStopping = true;
  if (FWakeFd[1] >= 0) {
    char c = 'x';
    [[maybe_unused]] ssize_t n = ::write(FWakeFd[1], &c, 1);
  }
  if (FListenThread.joinable()) FListenThread.join();
  for (int i = 0; i < FBindings.Count(); ++i) FBindings[i].Listener.Close();
  for (int& fd : FWakeFd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  FActive = false;
  // Unblock every connection thread that waits on its socket.
  {
    std::list<TContext*>& list = FContexts.LockList();
    for (TContext* c : list)
      if (TIOHandlerSocket* s = c->Connection()->Socket()) s->Shutdown();
    FContexts.UnlockList();
  }
  if (FEventScheduler) {
    if (!FEventScheduler->WaitIdle(bounded ? TerminateWaitTime : -1)) throw ETerminateThreadTimeout();
    FEventScheduler.reset();
  }
  if (!FScheduler) return;
  if (FScheduler->WaitIdle(bounded ? TerminateWaitTime : -1)) {
    FScheduler.reset();
    return;
  }
  throw ETerminateThreadTimeout();
}

void TTCPServer::ListenLoop() {
  std::vector<pollfd> fds;
  fds.push_back({FWakeFd[0], POLLIN, 0});
  for (int i = 0; i < FBindings.Count(); ++i) fds.push_back({FBindings[i].Listener.Handle(), POLLIN, 0});
  while (!FStopping) {
    for (auto& p : fds) p.revents = 0;
    int r = ::poll(fds.data(), fds.size(), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    for (size_t i = 1; i < fds.size() && !FStopping; ++i)
      if (fds[i].revents) AcceptPending(FBindings[static_cast<int>(i - 1)]);
  }
}

// Takes the connections the listener has queued (it is non-blocking) until none is left, so a
// burst costs one wake-up rather than one per connection; at most a round's worth at a time, so
// a flood on one binding cannot starve the others.
void TTCPServer::AcceptPending(TSocketHandle& binding) {
  for (int round = 0; round < 256 && !FStopping; ++round) {
    int fd = ::accept4(binding.Listener.Handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == ECONNABORTED) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) return;
      ReportListenError(binding, ESocketError(e));
      // Out of descriptors and the like: back off briefly instead of spinning on poll.
      pollfd wake{FWakeFd[0], POLLIN, 0};
      ::poll(&wake, 1, 50);
      return;
    }
    try {
      HandleAccepted(binding, TSocket(fd));
    } catch (const std::exception& e) {
      ReportListenError(binding, e);
    }
  }
}

void TTCPServer::ReportListenError(TSocketHandle& binding, const std::exception& e) {
  if (!OnListenException) return;
  try {
    OnListenException(&binding, e);
  } catch (...) {
  }
}

// Read from a connection or while active only: stopping frees the scheduler once they are done.
int TTCPServer::EventWorkerCount() const {
  return FEventScheduler ? FEventScheduler->WorkerCount() : 0;
}

void TTCPServer::HandleAccepted(TSocketHandle& binding, TSocket&& socket) {
  const int live = FContexts.Count(), bound = EffectiveMaxConnections();
  if ((bound > 0 && live >= bound) || (MaxThreads > 0 && live >= MaxThreads)) {
    socket.Close();  // refused: nothing is written, no event is raised
    ++FRefusedConnections;
    return;
  }
  std::unique_ptr<TIOHandlerSocket> handler =
      FIOHandler ? FIOHandler->Accept(std::move(socket), binding) : TServerIOHandler().Accept(std::move(socket), binding);
  if (handler->UseNagle != UseNagle) {
    handler->UseNagle = UseNagle;
    handler->ApplyNagle();
  }
  if (handler->WriteTimeout != WriteTimeout) {
    handler->WriteTimeout = WriteTimeout;
    handler->ApplyWriteTimeout();
  }
  TIOHandlerSocket* raw = handler.get();
  auto context = std::make_unique<TContext>(this, &binding, std::move(handler));
  if (FIntercept) {
    context->FIntercept = FIntercept->Accept(*raw);
    if (context->FIntercept) raw->SetIntercept(context->FIntercept.get());
  }
  TContext* c = context.get();
  {
    std::list<TContext*>& list = FContexts.LockList();
    c->FListPos = list.insert(list.end(), c);
    FContexts.UnlockList();
  }
  try {
    if (FEventScheduler) FEventScheduler->Run(raw->Binding().Handle(), [this, c] { RunContext(c); });
    else FScheduler->Run([this, c] { RunContext(c); });
  } catch (...) {
    // No thread for it (the system's limit): the connection is dropped, the server goes on.
    std::list<TContext*>& list = FContexts.LockList();
    list.erase(c->FListPos);
    FContexts.UnlockList();
    throw;
  }
  context.release();  // RunContext deletes it
}

void TTCPServer::RunContext(TContext* context) {
  TTCPConnection* conn = context->Connection();
  try {
    if (auto* ssl = dynamic_cast<TSSLIOHandlerSocketBase*>(conn->IOHandler())) {
      ssl->IsPeer = true;
      if (DoQuerySSLPort(context->Binding()->BoundPort())) ssl->SetPassThrough(false);
    }
    DoConnect(context);
    while (!FStopping && conn->Connected())
      if (!DoExecute(context)) break;
  } catch (const ESilentException&) {
  } catch (const std::exception& e) {
    DoException(context, e);
  }
  try {
    DoDisconnect(context);
  } catch (const ESilentException&) {
  } catch (const std::exception& e) {
    DoException(context, e);
  }
  {
    std::list<TContext*>& list = FContexts.LockList();
    list.erase(context->FListPos);
    FContexts.UnlockList();
  }
  try {
    if (conn->IOHandler()) conn->IOHandler()->Close();
  } catch (...) {
  }
  delete context;
}

void TTCPServer::DoConnect(TContext* context) {
  if (OnConnect) OnConnect(context);
}

bool TTCPServer::DoExecute(TContext* context) {
  if (OnExecute) {
    OnExecute(context);
    return true;
  }
  TIOHandler* h = context->Connection()->IOHandler();
  h->CheckForDataOnSource(-1);  // shutdown ends the wait by shutting the socket down
  h->InputBuffer().Clear();
  h->CheckForDisconnect();
  return true;
}

void TTCPServer::DoDisconnect(TContext* context) {
  if (OnDisconnect) OnDisconnect(context);
}

void TTCPServer::DoException(TContext* context, const std::exception& e) {
  if (!OnException) return;
  try {
    OnException(context, e);
  } catch (...) {
  }
}

bool TTCPServer::DoQuerySSLPort(int port) { return FIOHandler && FIOHandler->IsSSLPort(port); }

}  // namespace qvn::net
