#include "socket/qvnTCP_Client.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include "platform/net/NetExceptions.h"

namespace qvn {

// ---------------------------------------------------------------------------------------------
// Read thread

TqvnTCPReadThread::TqvnTCPReadThread(TqvnIdTCPClient* aClient)
    : TqvnIdThread(false, true, "qvnTCPRead"), FClient(aClient), FTCPMode(aClient->TCPMode()) {}

TqvnTCPReadThread::~TqvnTCPReadThread() { TerminateAndWait(); }

void TqvnTCPReadThread::Run() {
  TqvnIdThread::Run();
  FExecuted = true;
  try {
    if (!Terminated() && !FAbandoned && OnReadThread) OnReadThread(this);
    if (FAbandoned) return;
    if (!FReadSocket) {
      WaitForTerminate(1);
      return;
    }
    ReadPass();
  } catch (const std::exception& e) {
    // Once the client has let go of the thread, or asked it to stop reading, a failure is the
    // consequence of that and not news to anybody.
    if (FAbandoned) return;
    const bool stopping = FTCPMode == tcpmCommands ? !FReadSocket.load() : Terminated();
    if (FTCPMode == tcpmCommands) FReadSocket = false;
    else Terminate();
    if (!stopping) DoReadException(e);
    // An orderly close ends a tcpmDefault thread (done above); any other error is swallowed.
  }
}

bool TqvnTCPReadThread::AcquireClientLock() {
  // Polled rather than blocking: an owner that holds the client lock while it disconnects and
  // waits for this thread must not find the thread blocked on that lock. An owner that waits for
  // the lock goes first: this thread takes it again right after letting go, and would otherwise
  // win every time.
  while (!Terminated() && FReadSocket) {
    if (FClient->FOwnersWaiting.load() == 0 && FClient->FCS->TryAcquire()) return true;
    WaitForTerminate(1);
  }
  return false;
}

void TqvnTCPReadThread::ReadPass() {
  std::lock_guard<std::mutex> step(FSocketStep);
  if (!FReadSocket) return;
  net::TIOHandler* io = FClient->IOHandler();
  if (!Terminated() && io && io->InputBufferIsEmpty()) {
    // The 10 ms wait happens outside the client lock; only moving what arrived into the input
    // buffer holds it, so an owner never waits for more than one read.
    if (!io->Readable(10)) {
      // A handler that cannot be read yet answers at once: no busy loop meanwhile.
      WaitForTerminate(1);
      return;
    }
    if (!AcquireClientLock()) return;
    std::lock_guard<TqvnCriticalSection> lock(*FClient->FCS, std::adopt_lock);
    io->CheckForDataOnSource(0);
  }
  if (!Terminated() && io && !io->InputBufferIsEmpty()) DoReadMessage();
  if (Terminated() || FAbandoned || !FReadSocket) return;
  if ((io = FClient->IOHandler())) io->CheckForDisconnect();
}

void TqvnTCPReadThread::DoReadMessage() {
  if (!OnReadMessage || FAbandoned) return;
  SetIsExecuting(true);
  try {
    OnReadMessage(this);
  } catch (...) {
    SetIsExecuting(false);
    throw;
  }
  SetIsExecuting(false);
}

void TqvnTCPReadThread::DoReadException(const std::exception& aException) {
  if (!OnReadException || FAbandoned) return;
  SetIsExecuting(true);
  try {
    OnReadException(aException);
  } catch (...) {
    SetIsExecuting(false);
    throw;
  }
  SetIsExecuting(false);
}

void TqvnTCPReadThread::WaitSocketIdle() {
  if (IsCurrentThread()) return;
  std::lock_guard<std::mutex> step(FSocketStep);
}

bool TqvnTCPReadThread::Abandon() {
  std::lock_guard<std::mutex> g(FEndLock);
  if (FEnded) return false;
  FAbandoned = true;
  Terminate();
  return true;
}

void TqvnTCPReadThread::AfterRun() {
  // The last reference may destroy the client here, on this thread: it then abandons the thread,
  // which frees itself below.
  FKeepAlive.reset();
  std::lock_guard<std::mutex> g(FEndLock);
  FEnded = true;
  // Set on this thread, which is the one that reads it next.
  if (FAbandoned) FreeOnTerminate = true;
}

bool TqvnTCPReadThread::Ended() const {
  std::lock_guard<std::mutex> g(FEndLock);
  return FEnded;
}

// ---------------------------------------------------------------------------------------------
// Client

TqvnIdTCPClient::TqvnIdTCPClient(TComponent* AOwner)
    : net::TTCPClient(AOwner), FCS(std::make_unique<TqvnCriticalSection>()) {}

TqvnIdTCPClient::~TqvnIdTCPClient() { ReleaseReadThread(); }

TqvnTCPReadThread* TqvnIdTCPClient::TCPRead() {
  if (!FTCPRead.load()) {
    auto* t = new TqvnTCPReadThread(this);
    t->OnReadMessage = [this](TObject*) { DoRead(); };
    t->OnReadException = [this](const std::exception& e) { DoReadException(e); };
    t->OnReadThread = [this](TObject*) { DoThread(); };
    if (FKeepAliveWhileReading) t->FKeepAlive = FKeepAliveWhileReading();
    FTCPRead = t;
    t->Start();
  }
  return FTCPRead.load();
}

bool TqvnIdTCPClient::ReadThreadRunning() const {
  TqvnTCPReadThread* t = FTCPRead.load();
  return t && !t->Ended();
}

bool TqvnIdTCPClient::OnReadThread() const {
  TqvnTCPReadThread* t = FTCPRead.load();
  return t && t->IsCurrentThread();
}

void TqvnIdTCPClient::StopReadThread() {
  TqvnTCPReadThread* t = FTCPRead.load();
  if (!t || t->Ended()) return;
  if (t->TCPMode() == tcpmDefault) t->Terminate();
  else t->SetReadSocket(false);
  if (net::TIOHandlerSocket* s = Socket()) s->Shutdown();
}

void TqvnIdTCPClient::ReleaseReadThread() {
  TqvnTCPReadThread* t = FTCPRead.exchange(nullptr);
  if (!t) return;
  // From the thread itself or while it runs a callback, waiting could never end: let it go.
  if ((t->IsCurrentThread() || t->IsExecuting()) && t->Abandon()) return;
  t->Terminate();
  delete t;  // waits for the thread to end
}

void TqvnIdTCPClient::Connect() {
  if (FTCPMode == tcpmCommands) {
    // A thread left from a tcpmDefault connection has ended (or will): it cannot be reused.
    TqvnTCPReadThread* t = FTCPRead.load();
    if (t && (t->TCPMode() != tcpmCommands || t->Terminated())) ReleaseReadThread();
    net::TTCPClient::Connect();
    TCPRead()->SetReadSocket(true);
    return;
  }
  ReleaseReadThread();
  net::TTCPClient::Connect();
  try {
    TCPRead()->SetReadSocket(true);
  } catch (const std::exception&) {
    Disconnect(true);
  }
}

void TqvnIdTCPClient::Disconnect(bool ANotifyPeer) {
  if (TqvnTCPReadThread* t = FTCPRead.load()) {
    const bool defaultMode = t->TCPMode() == tcpmDefault;
    if (defaultMode) t->Terminate();
    else t->SetReadSocket(false);
    if (!t->IsCurrentThread()) {
      // The socket is closed only once the read thread no longer uses it. A read blocked in the
      // owner's callback would keep it busy: ending the reading side wakes that read without
      // releasing the handle.
      if (net::TIOHandlerSocket* s = Socket())
        if (s->Binding().Allocated()) s->Binding().Shutdown(SHUT_RD);
      if (defaultMode) t->WaitFor();
      else t->WaitSocketIdle();
    }
  }
  DoEnterCS();
  try {
    net::TTCPClient::Disconnect(ANotifyPeer);
    if (net::TIOHandler* io = IOHandler()) io->InputBuffer().Clear();
  } catch (...) {
    DoLeaveCS();
    throw;
  }
  DoLeaveCS();
}

bool TqvnIdTCPClient::Connected() {
  DoEnterCS();
  try {
    const bool connected = net::TTCPClient::Connected();
    DoLeaveCS();
    return connected;
  } catch (...) {
    DoLeaveCS();
    throw;
  }
}

void TqvnIdTCPClient::DoThread() {
  if (OnThread) OnThread(this);
}

void TqvnIdTCPClient::DoRead() {
  if (OnRead) OnRead(this);
}

void TqvnIdTCPClient::DoReadException(const std::exception& aException) {
  if (OnReadException) OnReadException(aException);
}

void TqvnIdTCPClient::DoEnterCS() {
  // The read thread holds back while anyone waits here.
  ++FOwnersWaiting;
  FCS->Acquire();
  --FOwnersWaiting;
}
void TqvnIdTCPClient::DoLeaveCS() { FCS->Release(); }

// ---------------------------------------------------------------------------------------------
// OpenSSL handler

TqvnIdSSLIOHandlerSocketOpenSSL::TqvnIdSSLIOHandlerSocketOpenSSL(TComponent* AOwner)
    : net::TSSLIOHandlerSocketOpenSSL(AOwner), FCS(std::make_unique<TqvnCriticalSection>()) {}

TqvnIdSSLIOHandlerSocketOpenSSL::~TqvnIdSSLIOHandlerSocketOpenSSL() = default;

void TqvnIdSSLIOHandlerSocketOpenSSL::DoEnterCS() { FCS->Acquire(); }
void TqvnIdSSLIOHandlerSocketOpenSSL::DoLeaveCS() { FCS->Release(); }

// Holds the handler lock (through its virtual operations) for one scope.
class TqvnIdSSLIOHandlerSocketOpenSSL::Locked {
 public:
  explicit Locked(TqvnIdSSLIOHandlerSocketOpenSSL& h) : FHandler(h) { FHandler.DoEnterCS(); }
  ~Locked() { FHandler.DoLeaveCS(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  TqvnIdSSLIOHandlerSocketOpenSSL& FHandler;
};

bool TqvnIdSSLIOHandlerSocketOpenSSL::Readable(int timeoutMs) {
  if (PassThrough()) return net::TSSLIOHandlerSocketOpenSSL::Readable(timeoutMs);
  {
    Locked lock(*this);
    if (!HasSession()) return false;
    // A record already decrypted counts; the session is only looked at under the lock.
    if (SSL_pending(SSLSocket()) > 0) return true;
  }
  // The wait for the socket happens outside the lock, so writers are not held up by it.
  return net::TSSLIOHandlerSocketBase::Readable(timeoutMs);
}

void TqvnIdSSLIOHandlerSocketOpenSSL::StartSSL() {
  Locked lock(*this);
  net::TSSLIOHandlerSocketOpenSSL::StartSSL();
}

void TqvnIdSSLIOHandlerSocketOpenSSL::Close() {
  Locked lock(*this);
  net::TSSLIOHandlerSocketOpenSSL::Close();
}

std::unique_ptr<net::TSSLIOHandlerSocketBase> TqvnIdSSLIOHandlerSocketOpenSSL::Clone() const {
  return std::make_unique<TqvnIdSSLIOHandlerSocketOpenSSL>();
}

int TqvnIdSSLIOHandlerSocketOpenSSL::ReadDataFromSource(uint8_t* buffer, int size) {
  if (PassThrough()) return net::TSSLIOHandlerSocketOpenSSL::ReadDataFromSource(buffer, size);
  Locked lock(*this);
  if (!HasSession()) return -1;
  return net::TSSLIOHandlerSocketOpenSSL::ReadDataFromSource(buffer, size);
}

int TqvnIdSSLIOHandlerSocketOpenSSL::WriteDataToTarget(const uint8_t* buffer, int size) {
  Locked lock(*this);
  return net::TSSLIOHandlerSocketOpenSSL::WriteDataToTarget(buffer, size);
}

int TqvnIdSSLIOHandlerSocketOpenSSL::CheckForError(int result) {
  // In pass-through the socket's errors are raised as on any plain socket. Without a session
  // (before the handshake) the raw read's -1 only means "nothing yet".
  if (PassThrough()) return net::TSSLIOHandlerSocketOpenSSL::CheckForError(result);
  // The session's last error text is shared with the writing side: read it under the lock.
  Locked lock(*this);
  if (!HasSession()) return result;
  return net::TSSLIOHandlerSocketOpenSSL::CheckForError(result);
}

}  // namespace qvn
