/*
 * Runs an HTTP server whose connections go either to the OnExecute event or through
 * request-by-request processing, and keeps a client's throttle record. DoExecute picks the route,
 * and its result tells whether the connection may go on. SetActive and Startup wrap the
 * framework's stop and start to raise the events.
 */
#include "websocket/qvnWebSocket_Components_Indy.h"

#include "platform/net/HttpParser.h"
#include "platform/net/NetExceptions.h"
#include "platform/rtl/Thread.h"

#include <atomic>
#include <exception>
#include <thread>

namespace qvn {

TqvnWSComponent_Client_Indy::TqvnWSComponent_Client_Indy(TComponent* AOwner) : TqvnWSComponent_WSClient(AOwner) {}

TqvnWSComponent_Client_Indy::~TqvnWSComponent_Client_Indy() { StopReporting(); }

TqvnWSThrottle* TqvnWSComponent_Client_Indy::Throttle() {
  // The lock keeps two simultaneous first calls from creating two records; FThrottle stays the
  // owner.
  std::lock_guard<std::mutex> g(FThrottleLock);
  if (!FThrottle) FThrottle = std::make_unique<TqvnWSThrottle>();
  return FThrottle.get();
}

TqvnWSHTTPCustomServer::TqvnWSHTTPCustomServer(TComponent* AOwner) : net::THTTPServer(AOwner) {}

TqvnWSHTTPCustomServer::~TqvnWSHTTPCustomServer() {
  // The owner that bound the events may already be going: stop without telling it.
  OnStartup = nullptr;
  OnShutdown = nullptr;
  try {
    // Here the call reaches this class's SetActive, not a descendant's. An exception leaving a
    // destructor would end the program, hence the catch-all.
    SetActive(false);
  } catch (...) {
  }
}

void TqvnWSHTTPCustomServer::SetActive(bool value) {
  bool was = Active();
  if (!value && was && IsMainThreadInstalled() && IsMainThread()) {
    // Connection threads may be waiting for the main thread (synchronous events): stop from a
    // helper thread and keep running the main thread's calls until every connection has ended.
    std::exception_ptr error;
    std::atomic<bool> done{false};
    std::thread stopper([&] {
      try {
        net::THTTPServer::SetActive(false);
      } catch (...) {
        error = std::current_exception();
      }
      // Set last, after error is stored, so the waiting loop cannot end before the outcome is
      // known.
      done = true;
    });
    while (!done.load()) CheckSynchronize(10);
    stopper.join();
    // Raised on the main thread and before the rethrow, so a stop that threw but left the server
    // inactive is still reported.
    if (OnShutdown && !Active()) OnShutdown(this);
    if (error) std::rethrow_exception(error);
    return;
  }
  net::THTTPServer::SetActive(value);
  // Testing was limits the event to a real change: stopping an inactive server raises nothing.
  if (was && !Active() && OnShutdown) OnShutdown(this);
}

void TqvnWSHTTPCustomServer::Startup() {
  net::THTTPServer::Startup();
  if (OnStartup) OnStartup(this);
}

bool TqvnWSHTTPCustomServer::DoExecute(net::TContext* AContext) {
  if (OnExecute) {
    OnExecute(AContext);
    return AContext->Connection()->Connected();
  }
  return DoExecuteHTTP(AContext);
}

bool TqvnWSHTTPCustomServer::DoExecuteHTTP(net::TContext* AContext) {
  std::string line;
  net::THeaderList headers;
  try {
    if (!ReadRequestHead(AContext, line, headers, KeepAliveTimeout)) return false;
  } catch (const net::EHTTPParseError& e) {
    SendError(AContext, e.Status, e.Message());
    return false;
  } catch (const net::ESilentException&) {
    return false;
  }
  bool keep = false;
  try {
    keep = HandleRequest(AContext, line, headers);
  } catch (const net::ESilentException&) {
    return false;
  }
  return keep && AContext->Connection()->Connected();
}

bool TqvnWSHTTPCustomServer::DoQuerySSLPort(int aPort) {
  bool ssl = true;
  if (OnQuerySSLPort) OnQuerySSLPort(aPort, ssl);
  return ssl;
}

}  // namespace qvn
