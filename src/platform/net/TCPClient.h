// TCP connections and the TCP client component.
//
// A TTCPConnection reaches its peer through an IO handler: either one given with SetIOHandler
// (a TLS handler, a handler with a proxy) or, for clients, a plain socket handler made on the
// first connect. Threading: as for IO handlers, one reader and one writer at a time.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "platform/net/IOHandler.h"

namespace qvn::net {

class TConnectionIntercept;

enum TStatus { hsResolving, hsConnecting, hsConnected, hsDisconnecting, hsDisconnected, hsStatusText };

// A connection over an IO handler, with its intercept.
class TTCPConnection : public TComponent {
 public:
  explicit TTCPConnection(TComponent* AOwner = nullptr);
  ~TTCPConnection() override;

  TIOHandler* IOHandler() const { return FIOHandler; }
  // Uses the handler; with takeOwnership the connection deletes it. A handler it does not own
  // is forgotten when that handler is destroyed.
  void SetIOHandler(TIOHandler* handler, bool takeOwnership = false);
  // The IO handler as socket handler (peer and local addresses), or nullptr.
  TIOHandlerSocket* Socket() const;

  virtual bool Connected();
  // Closes the connection. notifyPeer is kept for callers that tell the two cases apart; the
  // socket is closed in order in both (never reset, which could destroy data still unread).
  virtual void Disconnect(bool notifyPeer = true);
  // Raises EConnClosedGracefully (raiseException) when the peer has closed and nothing is buffered.
  void CheckForGracefulDisconnect(bool raiseException = true);

  // The intercept installed on the IO handler at connect (not owned).
  TConnectionIntercept* Intercept() const { return FIntercept; }
  void SetIntercept(TConnectionIntercept* v);

  std::function<void(TObject* Sender, TStatus Status, const std::string& Text)> OnStatus;
  TNotifyEvent OnConnected, OnDisconnected;
  // Raises OnStatus (owners use it to report a state the connection reached on its own).
  void DoStatus(TStatus status, const std::string& text = {});

 protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;
  std::unique_ptr<TIOHandler> FOwnedIOHandler;

 private:
  TIOHandler* FIOHandler = nullptr;
  TConnectionIntercept* FIntercept = nullptr;
};

// The framework's TCP client: host, port, time-outs and the IO handler it connects.
class TTCPClient : public TTCPConnection {
 public:
  explicit TTCPClient(TComponent* AOwner = nullptr);

  std::string Host;
  int Port = 0;
  std::string BoundIP;
  int BoundPort = 0, BoundPortMin = 0, BoundPortMax = 0;
  TIPVersion IPVersion = Id_IPv4;
  int ConnectTimeout = 0;  // ms, 0 = the system's
  int ReadTimeout = TIOHandler::InfiniteTimeout;
  // A write that makes no progress for this long fails and drops the connection (<= 0 = no limit).
  int WriteTimeout = TIOHandler::DefaultWriteTimeout;
  bool UseNagle = true;

  // Copies the settings into the IO handler (a plain socket handler when none is set) and opens
  // it: name resolution, proxy negotiation and TLS (when the handler is a TLS one). Raises the
  // handler's errors; on failure the handler is closed.
  virtual void Connect();
  void Connect(const std::string& host, int port);
};

}  // namespace qvn::net
