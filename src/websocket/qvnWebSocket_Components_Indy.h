// The socket-framework level of the WebSocket components: the client base with its throttle
// record, and the HTTP server the WebSocket server listens with.
#pragma once
#include <functional>
#include <memory>

#include "platform/net/HttpServer.h"
#include "websocket/qvnWebSocket_Components.h"

namespace qvn {

// A client on the framework's TCP client: adds the bandwidth limit of its connections.
class TqvnWSComponent_Client_Indy : public TqvnWSComponent_WSClient {
 public:
  explicit TqvnWSComponent_Client_Indy(TComponent* AOwner = nullptr);
  ~TqvnWSComponent_Client_Indy() override;

  // Disabled, created on first use; the setter copies.
  TqvnWSThrottle* Throttle();
  void SetThrottle(const TqvnSocketThrottle* v) { Throttle()->Assign(v); }

 private:
  std::mutex FThrottleLock;
  std::unique_ptr<TqvnWSThrottle> FThrottle;
};

using TqvnWSQuerySSLPortEvent = std::function<void(int aPort, bool& aSSL)>;

// The framework's HTTP server with the hooks the WebSocket server needs.
//
// OnStartup runs once the server listens, OnShutdown once it has stopped (every connection has
// ended). OnExecute, when assigned, replaces the HTTP processing of each connection: it is called
// again and again in the connection's thread while the socket is connected; DoExecuteHTTP runs
// the normal HTTP processing for one request of such a connection on demand. OnQuerySSLPort
// decides, for each connection accepted through a TLS IO handler, whether TLS starts (aSSL true,
// the initial answer) or the handler passes the bytes through unencrypted; without the event
// every port of a TLS IO handler speaks TLS.
class TqvnWSHTTPCustomServer : public net::THTTPServer {
 public:
  explicit TqvnWSHTTPCustomServer(TComponent* AOwner = nullptr);
  ~TqvnWSHTTPCustomServer() override;

  TNotifyEvent OnStartup;
  TNotifyEvent OnShutdown;
  TqvnWSQuerySSLPortEvent OnQuerySSLPort;

  // Stopping on the main thread keeps running the main thread's queued and synchronised calls
  // until every connection thread has ended, so a connection waiting for the main thread
  // (neSynchronous events) cannot hold up the shutdown.
  void SetActive(bool value) override;
  // One request of the connection through the framework's HTTP processing (a request already
  // buffered is read from the input buffer). Gives whether the connection may carry another
  // request; a malformed request is answered with its error status and gives false.
  bool DoExecuteHTTP(net::TContext* AContext);

 protected:
  void Startup() override;
  bool DoExecute(net::TContext* AContext) override;
  bool DoQuerySSLPort(int aPort) override;
};

}  // namespace qvn
