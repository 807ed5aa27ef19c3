/*
 * Drives a TCP connection through a replaceable IO handler and reports its progress through status
 * and connect/disconnect events. A client's Connect makes a socket handler if none is set, copies
 * its settings into it and opens it; Disconnect closes the handler but keeps it for the next
 * Connect. Handlers and intercepts that are not owned are tracked by free notification, so their
 * pointers are cleared when they are destroyed.
 */
#include "platform/net/TCPClient.h"

#include "platform/net/Intercept.h"

namespace qvn::net {

TTCPConnection::TTCPConnection(TComponent* AOwner) : TComponent(AOwner) {}

TTCPConnection::~TTCPConnection() {
  if (FIOHandler && FIOHandler != FOwnedIOHandler.get()) FIOHandler->RemoveFreeNotification(this);
  if (FIntercept) FIntercept->RemoveFreeNotification(this);
}

void TTCPConnection::SetIOHandler(TIOHandler* handler, bool takeOwnership) {
  // Setting the current handler again can add ownership but never gives it up: takeOwnership false
  // leaves an owned handler owned.
  if (handler == FIOHandler) {
    if (takeOwnership && FOwnedIOHandler.get() != handler) FOwnedIOHandler.reset(handler);
    return;
  }
  if (FIOHandler && FIOHandler != FOwnedIOHandler.get()) FIOHandler->RemoveFreeNotification(this);
  // Replaced before the resets below, which may delete the previous owned handler, so FIOHandler
  // does not point at a deleted object meanwhile.
  FIOHandler = handler;
  if (takeOwnership) {
    FOwnedIOHandler.reset(handler);
  } else {
    FOwnedIOHandler.reset();
    if (handler) handler->FreeNotification(this);
  }
  if (handler && FIntercept) handler->SetIntercept(FIntercept);
}

TIOHandlerSocket* TTCPConnection::Socket() const { return dynamic_cast<TIOHandlerSocket*>(FIOHandler); }

bool TTCPConnection::Connected() { return FIOHandler && FIOHandler->Connected(); }

void TTCPConnection::Disconnect(bool notifyPeer) {
  // Only a missing handler skips the events; calling this on an already closed connection raises
  // them again.
  if (!FIOHandler) return;
  DoStatus(hsDisconnecting);
  // The socket closes in order either way: an abortive reset could destroy data the peer has not
  // read yet (a WebSocket close frame written just before).
  (void)notifyPeer;
  FIOHandler->Close();
  DoStatus(hsDisconnected);
  if (OnDisconnected) OnDisconnected(this);
}

void TTCPConnection::CheckForGracefulDisconnect(bool raiseException) {
  if (FIOHandler) FIOHandler->CheckForDisconnect(raiseException);
  else if (raiseException) throw ENotConnected();
}

void TTCPConnection::SetIntercept(TConnectionIntercept* v) {
  if (v == FIntercept) return;
  if (FIntercept) FIntercept->RemoveFreeNotification(this);
  FIntercept = v;
  if (v) v->FreeNotification(this);
  if (FIOHandler) FIOHandler->SetIntercept(v);
}

void TTCPConnection::DoStatus(TStatus status, const std::string& text) {
  if (OnStatus) OnStatus(this, status, text);
}

void TTCPConnection::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == opRemove) {
    if (AComponent == FIOHandler && FIOHandler != FOwnedIOHandler.get()) FIOHandler = nullptr;
    if (AComponent == FIntercept) FIntercept = nullptr;
  }
  TComponent::Notification(AComponent, Operation);
}

TTCPClient::TTCPClient(TComponent* AOwner) : TTCPConnection(AOwner) {}

void TTCPClient::Connect(const std::string& host, int port) {
  Host = host;
  Port = port;
  Connect();
}

void TTCPClient::Connect() {
  if (!IOHandler()) SetIOHandler(new TIOHandlerSocket(), true);
  TIOHandler* h = IOHandler();
  // Checked before the copying, so a refused call leaves the open handler's settings unchanged.
  if (Connected()) throw ENetError("Already connected.");
  h->Host = Host;
  h->Port = Port;
  h->BoundIP = BoundIP;
  h->BoundPort = BoundPort;
  h->BoundPortMin = BoundPortMin;
  h->BoundPortMax = BoundPortMax;
  h->IPVersion = IPVersion;
  h->ConnectTimeout = ConnectTimeout;
  h->ReadTimeout = ReadTimeout;
  h->UseNagle = UseNagle;
  h->WriteTimeout = WriteTimeout;
  if (Intercept()) h->SetIntercept(Intercept());
  DoStatus(hsConnecting, Host);
  try {
    h->Open();
  } catch (...) {
    // The caller gets the original error; neither hsDisconnected nor OnDisconnected follows the
    // hsConnecting already reported.
    h->Close();
    throw;
  }
  DoStatus(hsConnected);
  if (OnConnected) OnConnected(this);
}

}  // namespace qvn::net
