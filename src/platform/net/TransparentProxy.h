// Transparent proxies: negotiations run over an already connected IO handler so that the rest of
// the connection (TLS included) reaches the target host as if connected directly.
//
// Chains: a proxy with an enabled ChainedProxy is reached through it. The socket connects to the
// innermost enabled proxy of the chain (InnermostEnabled()); Connect() then lets each proxy open
// the way to the next, outwards, and finally to the target.
#pragma once
#include <string>

#include "platform/net/IOHandler.h"

namespace qvn::net {

// The base of proxies a connection is made through (HTTP CONNECT, SOCKS).
class TTransparentProxy : public TComponent {
 public:
  explicit TTransparentProxy(TComponent* AOwner = nullptr) : TComponent(AOwner) {}

  std::string Host;
  int Port = 0;
  std::string Username, Password;
  TIPVersion IPVersion = Id_IPv4;
  virtual bool Enabled() const = 0;

  // The proxy this one is reached through (not owned).
  TTransparentProxy* ChainedProxy() const { return FChainedProxy; }
  void SetChainedProxy(TTransparentProxy* v);
  // The proxy the socket itself connects to: the deepest enabled one along the chain (this when
  // no chained proxy is enabled).
  TTransparentProxy* InnermostEnabled();

  // Runs the negotiations on a handler connected to InnermostEnabled(): chained proxies first,
  // then this one towards host:port. Raises EProxyError kinds on refusal.
  void Connect(TIOHandler& handler, const std::string& host, int port, TIPVersion ipVersion = Id_IPv4);

 protected:
  // This proxy's own negotiation towards host:port over a handler that reaches it.
  virtual void MakeConnection(TIOHandler& handler, const std::string& host, int port, TIPVersion ipVersion) = 0;
  void Notification(TComponent* AComponent, TOperation Operation) override;

 private:
  TTransparentProxy* FChainedProxy = nullptr;
};

// HTTP CONNECT tunnel ("CONNECT host:port HTTP/1.1"), Basic Proxy-Authorization when Username is set.
// A status other than 2xx raises EProxyError with the status line.
class TConnectThroughHttpProxy : public TTransparentProxy {
 public:
  using TTransparentProxy::TTransparentProxy;
  bool Enabled() const override { return FEnabled; }
  void SetEnabled(bool v) { FEnabled = v; }

 protected:
  void MakeConnection(TIOHandler& handler, const std::string& host, int port, TIPVersion ipVersion) override;

 private:
  bool FEnabled = false;
};

enum TSocksVersion { svNoSocks, svSocks4, svSocks4A, svSocks5 };
enum TSocksAuthentication { saNoAuthentication, saUsernamePassword };

// SOCKS 4 (the target is resolved here), 4A (the proxy resolves the name) and 5 (no
// authentication, or user name and password, RFC 1929; names are sent for the proxy to resolve).
class TSocksInfo : public TTransparentProxy {
 public:
  using TTransparentProxy::TTransparentProxy;
  TSocksVersion Version = svNoSocks;
  TSocksAuthentication Authentication = saNoAuthentication;
  bool Enabled() const override { return Version != svNoSocks; }

 protected:
  void MakeConnection(TIOHandler& handler, const std::string& host, int port, TIPVersion ipVersion) override;

 private:
  void MakeSocks4(TIOHandler& handler, const std::string& host, int port);
  void MakeSocks5(TIOHandler& handler, const std::string& host, int port);
};

}  // namespace qvn::net
