// The server's part in load balancing: its load-balancer client, the registration when that
// client connects, the reports of client connections, and the relays of broadcasts and writes.
// Without LoadBalancer.Enabled every hook below leaves the local path alone.
//
// The load-balancer client runs with neNoSync: registration, relays and its errors run in its
// own threads and reach the server's connections through their own locked writes.
#include <algorithm>
#include <utility>

#include "loadbalancer/qvnWebSocket_LoadBalancer_Client.h"
#include "platform/rtl/SysUtils.h"
#include "server/qvnWebSocket_Server_Base.h"

namespace qvn {

namespace {

// The report of one client connection.
std::string ConnectionReport(TqvnWSConnectionServer* aConnection, bool aActive) {
  // The subscribed channels travel as one text in the channel field, so a connection with several
  // subscriptions still gives a single report. LoadBalancerRegister and LoadBalancerConnected send
  // it with active true, LoadBalancerDisconnected with false.
  TqvnWSLoadBalancerClientConnection m;
  m.SetActive(aActive);
  m.SetGuid(aConnection->Guid());
  m.SetIP(aConnection->IP());
  {
    // The subscriptions are read under the connection's own lock, since other threads may change
    // them while the text is built. The catch block releases the lock before rethrowing; without
    // it a failed copy would leave the connection locked.
    aConnection->DoEnterCS(0);
    try {
      m.SetChannel(aConnection->Subscriptions().Text());
    } catch (...) {
      aConnection->DoLeaveCS(0);
      throw;
    }
    aConnection->DoLeaveCS(0);
  }
  m.SetProtocol(aConnection->Protocol());
  return m.Write();
}

std::string BindingMessage(const std::string& aHost, int aPort, bool aSSL) {
  TqvnWSLoadBalancerServerBinding b;
  b.SetHost(aHost);
  b.SetPort(aPort);
  b.SetSSL(aSSL);
  return b.Write();
}

}  // namespace

// Creates the client on first use and returns the same one until FreeLoadBalancerClient takes it
// away. Host, port and restart interval are read only at creation, so later changes to the options
// do not reach a client that already exists. The server keeps ownership; callers must not delete
// the result.
TqvnWSLoadBalancerClient* TqvnWSServer_Indy_Base::ClientLoadBalancer() {
  std::lock_guard<std::mutex> g(FClientLoadBalancerLock);
  if (FClientLoadBalancer) return FClientLoadBalancer;
  auto* c = new TqvnWSLoadBalancerClient();
  c->SetHost(FLoadBalancer->Host());
  c->SetPort(FLoadBalancer->Port());
  // With AutoRestart at zero or below, the watchdog keeps the state the client gave it.
  if (FLoadBalancer->AutoRestart() > 0) {
    c->WatchDog()->SetInterval(FLoadBalancer->AutoRestart());
    c->WatchDog()->SetEnabled(true);
  }
  // The handlers capture this server, so the client must be gone before the server is destroyed.
  c->OnConnect = [this](TqvnWSConnection* aConnection) { LoadBalancerRegister(aConnection); };
  c->OnDisconnect = [this](TqvnWSConnection* aConnection, int aCode) {
    if (OnLoadBalancerDisconnect) OnLoadBalancerDisconnect(aConnection, aCode);
  };
  // Error texts and exceptions both end in OnLoadBalancerError, which therefore needs no separate
  // case for the two.
  c->OnError = [this](TqvnWSConnection*, const std::string& aError) {
    if (OnLoadBalancerError) OnLoadBalancerError(this, aError);
  };
  c->OnException = [this](TqvnWSConnection*, Exception& E) {
    if (OnLoadBalancerError) OnLoadBalancerError(this, E.Message());
  };
  // Relayed to this server: local delivery only, never relayed again.
  c->OnWriteDataText = [this](const std::string& aGuid, const std::string& aText) { WriteDataLocal(aGuid, aText); };
  c->OnWriteDataBinary = [this](const std::string& aGuid, TStream& aStream) {
    WriteDataLocal(aGuid, aStream, 0, stmNone);
  };
  c->OnBroadCastText = [this](const std::string& aText, const std::string& aChannel, const std::string& aProtocol,
                              const std::string& aExclude, const std::string& aInclude) {
    BroadcastLocal(aText, aChannel, aProtocol, aExclude, aInclude);
  };
  c->OnBroadCastBinary = [this](TStream& aStream, const std::string& aChannel, const std::string& aProtocol,
                                const std::string& aExclude, const std::string& aInclude, int aSize,
                                TwsStreaming aStreaming) {
    BroadcastLocal(aStream, aChannel, aProtocol, aExclude, aInclude, aSize, aStreaming);
  };
  // Stored only once the handlers are set, so no other thread can get a half-configured client.
  FClientLoadBalancer = c;
  return c;
}

// Stops and deletes the client. A later ClientLoadBalancer call builds a new one from the options
// as they are then.
void TqvnWSServer_Indy_Base::FreeLoadBalancerClient() {
  TqvnWSLoadBalancerClient* c;
  {
    // The exchange under the lock lets just one caller take the pointer, so two calls cannot
    // delete it twice. The lock is released before the stop, because a handler such as
    // LoadBalancerRegister takes the same non-recursive mutex through ClientLoadBalancer and could
    // otherwise block while the client waits.
    std::lock_guard<std::mutex> g(FClientLoadBalancerLock);
    c = std::exchange(FClientLoadBalancer, nullptr);
  }
  if (!c) return;
  // A failing stop is swallowed so that the delete below is still reached.
  try {
    c->SetActive(false);
  } catch (...) {
  }
  delete c;
}

// The client connects in a thread of its own, so that a relay that is down never holds up the
// start; its watchdog (AutoRestart) keeps trying.
void TqvnWSServer_Indy_Base::LoadBalancerStartup() { ClientLoadBalancer()->Start(); }

// Stops the client but keeps the object, so that LoadBalancerStartup can start the same one again.
// When none was ever created it returns without making one.
void TqvnWSServer_Indy_Base::LoadBalancerShutdown() {
  TqvnWSLoadBalancerClient* c;
  {
    std::lock_guard<std::mutex> g(FClientLoadBalancerLock);
    c = FClientLoadBalancer;
  }
  if (!c) return;
  // Under the client's lock, so that an activation started at startup has finished first.
  c->EnterCS();
  try {
    c->SetActive(false);
  } catch (const std::exception& e) {
    if (OnLoadBalancerError) OnLoadBalancerError(this, e.what());
  }
  c->LeaveCS();
}

// Runs from the client's OnConnect, so the whole registration is repeated on a reconnect. The
// order is the server's guid, its bindings, the connections already open and finally the ready
// message.
void TqvnWSServer_Indy_Base::LoadBalancerRegister(TqvnWSConnection* aConnection) {
  TqvnWSLoadBalancerClient* lb = ClientLoadBalancer();
  if (OnLoadBalancerConnect) OnLoadBalancerConnect(aConnection);
  try {
    TqvnWSLoadBalancerServerData data;
    data.SetGuid(FLoadBalancer->Guid());
    // The qualified call picks the base class's plain write to the balancer, not the WriteData
    // taking a guid, which LoadBalancerWriteData uses to address one connection.
    lb->TqvnWSClient::WriteData(data.Write());

    if (FLoadBalancer->AutoRegisterBindings()) {
      // A port speaks TLS when the server serves TLS there: on every port without SSLOptions.Port.
      const int sslPort = FSSLOptions->Port();
      // With SSL on and an SSL port of 443, port 443 is reported as TLS and port 80 as plain; with
      // an SSL port of 0 both are TLS. With SSL off neither is.
      auto ssl = [&](int aPort) { return FSSL && (sslPort == 0 || aPort == sslPort); };
      net::TSocketHandles& bindings = Bindings();
      // Without explicit bindings, the default port is reported once for all IPv4 addresses.
      if (bindings.Count() == 0) {
        lb->TqvnWSClient::WriteData(BindingMessage("0.0.0.0", Port(), ssl(Port())));
      }
      for (int i = 0; i < bindings.Count(); ++i) {
        const net::TSocketHandle& b = bindings[i];
        // The port really bound wins over the configured one: a binding set to 0 and bound to
        // 51000 is reported as 51000.
        const int port = b.BoundPort() > 0 ? b.BoundPort() : b.Port;
        lb->TqvnWSClient::WriteData(BindingMessage(b.IP.empty() ? "0.0.0.0" : b.IP, port, ssl(port)));
      }
    }
    // These extra entries are sent even when AutoRegisterBindings is off.
    const TStringList& extra = FLoadBalancer->Bindings();
    for (int i = 0; i < extra.Count(); ++i) {
      const std::vector<std::string> parts = SplitString(extra[i], ":");
      if (parts.size() != 3) continue;
      long long port;
      if (!TryStrToInt(parts[2], port)) continue;
      std::string host = parts[1];
      host.erase(std::remove(host.begin(), host.end(), '/'), host.end());
      lb->TqvnWSClient::WriteData(BindingMessage(host, static_cast<int>(port), UpperCase(parts[0]) == "WSS"));
    }

    // The list stays locked during all the reports, so that no context is removed from it while
    // its connection is being read. Both the normal and the exception path must unlock it.
    std::list<net::TContext*>& contexts = Listener()->Contexts().LockList();
    try {
      for (net::TContext* context : contexts) {
        auto* c = dynamic_cast<TqvnWSConnectionServer*>(context->Data());
        // Sockets that never became WebSocket connections are no clients of the balancer.
        if (!c || !c->Enabled() || c->Disconnected() || c->IsInternal()) continue;
        // A failure is caught per connection, so that one bad report does not keep the rest from
        // being registered.
        try {
          lb->TqvnWSClient::WriteData(ConnectionReport(c, true));
        } catch (const std::exception& e) {
          ReportException(c, e);
        }
      }
    } catch (...) {
      Listener()->Contexts().UnlockList();
      throw;
    }
    Listener()->Contexts().UnlockList();

    // Sent last, after everything the balancer should know. An exception that leaves the steps
    // above skips it and goes to OnLoadBalancerError instead.
    lb->TqvnWSClient::WriteData(qvnLBServerReady);
  } catch (const std::exception& e) {
    if (OnLoadBalancerError) OnLoadBalancerError(this, e.what());
  }
}

// Reports a connection opened after registration; those already open are covered by
// LoadBalancerRegister. Internal connections are left out in both places.
void TqvnWSServer_Indy_Base::LoadBalancerConnected(TqvnWSConnection* aConnection) {
  auto* c = dynamic_cast<TqvnWSConnectionServer*>(aConnection);
  if (!c || c->IsInternal()) return;
  try {
    ClientLoadBalancer()->TqvnWSClient::WriteData(ConnectionReport(c, true));
  } catch (const std::exception& e) {
    if (OnLoadBalancerError) OnLoadBalancerError(this, e.what());
  }
}

// The report reads guid, address, subscriptions and protocol from the connection, so this must run
// while the object is still alive.
void TqvnWSServer_Indy_Base::LoadBalancerDisconnected(TqvnWSConnection* aConnection) {
  auto* c = dynamic_cast<TqvnWSConnectionServer*>(aConnection);
  if (!c || c->IsInternal()) return;
  try {
    ClientLoadBalancer()->TqvnWSClient::WriteData(ConnectionReport(c, false));
  } catch (const std::exception& e) {
    if (OnLoadBalancerError) OnLoadBalancerError(this, e.what());
  }
}

// Hands the message to the balancer only; local delivery is not done here. A standard exception
// becomes an OnLoadBalancerError event, or is dropped when no handler is set, so it does not reach
// the caller.
void TqvnWSServer_Indy_Base::LoadBalancerBroadcast(const std::string& aMessage, const std::string& aChannel,
                                                   const std::string& aProtocol, const std::string& Exclude,
                                                   const std::string& Include) {
  try {
    ClientLoadBalancer()->Broadcast(aMessage, aChannel, aProtocol, Exclude, Include);
  } catch (const std::exception& e) {
    if (OnLoadBalancerError) OnLoadBalancerError(this, e.what());
  }
}

void TqvnWSServer_Indy_Base::LoadBalancerBroadcast(TStream& aStream, const std::string& aChannel,
                                                   const std::string& aProtocol, const std::string& Exclude,
                                                   const std::string& Include, int aSize, TwsStreaming aStreaming) {
  try {
    ClientLoadBalancer()->Broadcast(aStream, aChannel, aProtocol, Exclude, Include, aSize, aStreaming);
  } catch (const std::exception& e) {
    if (OnLoadBalancerError) OnLoadBalancerError(this, e.what());
  }
}

// Relays a message for the one connection named by its guid, with the same error handling as the
// broadcasts.
void TqvnWSServer_Indy_Base::LoadBalancerWriteData(const std::string& aGuid, const std::string& aMessage) {
  try {
    ClientLoadBalancer()->WriteData(aGuid, aMessage);
  } catch (const std::exception& e) {
    if (OnLoadBalancerError) OnLoadBalancerError(this, e.what());
  }
}

void TqvnWSServer_Indy_Base::LoadBalancerWriteData(const std::string& aGuid, TStream& aStream, int aSize,
                                                   TwsStreaming aStreaming) {
  try {
    ClientLoadBalancer()->WriteData(aGuid, aStream, aSize, aStreaming);
  } catch (const std::exception& e) {
    if (OnLoadBalancerError) OnLoadBalancerError(this, e.what());
  }
}

}  // namespace qvn
