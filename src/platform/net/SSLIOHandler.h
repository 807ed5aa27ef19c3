// The TLS-capable socket handler base. A TLS engine (OpenSSL here, others in other layers)
// derives from it and supplies StartSSL plus the raw transfer hooks of TIOHandler.
//
// Pass-through: while PassThrough() is true the handler is a plain socket handler. Switching it
// off on a connected socket starts TLS on the live connection (StartSSL), so protocols that begin
// in clear (a proxy CONNECT, STARTTLS-like upgrades, a server port that decides per connection)
// turn TLS on where they need it. Open() connects in clear (proxies included) and then starts TLS
// unless PassThrough is on.
#pragma once
#include <memory>
#include <string>

#include "platform/net/IOHandler.h"

namespace qvn::net {

// The base of TLS IO handlers: the pass-through switch and the host name to check.
class TSSLIOHandlerSocketBase : public TIOHandlerSocket {
 public:
  explicit TSSLIOHandlerSocketBase(TComponent* AOwner = nullptr);

  bool PassThrough() const { return FPassThrough; }
  // Turning pass-through off while a socket is connected starts TLS first; then the value is stored.
  virtual void SetPassThrough(bool value);
  // The host name the peer certificate must match (and the SNI name); empty = Host.
  std::string URIToCheck;
  // True for handlers made for accepted sockets (the TLS server side of a connection).
  bool IsPeer = false;

  // Plain connect with pass-through forced on (restored afterwards, also on failure), then StartSSL.
  void Open() override;
  // Starts TLS on the connected socket when pass-through is off; nothing otherwise.
  virtual void StartSSL() = 0;
  // A new handler of the same kind with default settings and no owner.
  virtual std::unique_ptr<TSSLIOHandlerSocketBase> Clone() const = 0;

  // The name to verify and send as SNI: URIToCheck when set, else Host.
  std::string HostToCheck() const;

 protected:
  // Where a subclass stores the switch without starting TLS.
  void StorePassThrough(bool value) { FPassThrough = value; }

 private:
  bool FPassThrough = true;
};

}  // namespace qvn::net
