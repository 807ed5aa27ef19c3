// The watchdog's self-check: a temporary WebSocket client connects to this server with the
// monitor secret in its path; when it cannot connect in time the server is restarted. The server
// marks that connection internal (no authentication, no events).
#include "client/qvnWebSocket_Client.h"
#include "server/qvnWebSocket_Server_Base.h"

namespace qvn {

void TqvnWSServer_Indy_Base::SelfCheck() {
  const std::string secret = MonitorSecret();
  if (secret.empty()) return;
  std::string host;
  int port = FPort;
  {
    net::TSocketHandles& b = Bindings();
    if (b.Count() > 0) {
      host = b[0].IP;
      port = b[0].BoundPort() ? b[0].BoundPort() : (b[0].Port ? b[0].Port : port);
    }
  }
  if (host.empty() || host == "0.0.0.0" || host == "0:0:0:0:0:0:0:0" || host == "::") host = "127.0.0.1";
  const bool tls = FSSL && FSSLHandler;
  if (tls && FSSLOptions->Port() != 0) port = FSSLOptions->Port();
  bool ok = false;
  {
    TqvnWSClient client;
    client.SetNotifyEvents(neNoSync);
    client.SetHost(host);
    client.SetPort(port);
    client.SetTLS(tls);
    client.TLSOptions()->SetVersion(FSSLOptions->Version());
    client.TLSOptions()->OpenSSL_Options().SetAPIVersion(FSSLOptions->OpenSSL_Options()->APIVersion());
    // The server reaches itself by address, which its certificate need not name; the secret in
    // the path is what the check proves.
    client.TLSOptions()->SetVerifyCertificate(false);
    client.Options()->SetParameters("/" + secret);
    try {
      ok = client.Connect(WatchDog()->Monitor()->Timeout() * 1000);
    } catch (const std::exception&) {
      ok = false;
    }
    try {
      if (ok) client.Disconnect(1000);
    } catch (const std::exception&) {
    }
  }
  if (!ok && Active()) ReStart();
}

}  // namespace qvn
