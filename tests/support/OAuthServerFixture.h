// Our WebSocket and HTTP server over TLS on 127.0.0.1 (shared test PKI), with authentication on
// and an OAuth validator (authorization server or provider server) plugged in, and "/private"
// answered with "private ok" once the server's authentication let the request through.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "server/qvnWebSocket_Server.h"
#include "server/qvnWebSocket_Server_Validators.h"
#include "support/OAuthPKI.h"
#include "support/TestSupport.h"

namespace qvn::test {

class OAuthTLSServer {
 public:
  // provider: plugs the validator in as the OAuth2 provider instead of the OAuth2 server;
  // configure: further settings and events, made before the server starts.
  explicit OAuthTLSServer(TqvnWSServerValidator_Base* validator, bool provider = false,
                          const std::function<void(TqvnWSHTTPServer&)>& configure = nullptr)
  {
    const TOAuthPKI& pki = OAuthPKI();
    FServer.SetNotifyEvents(neNoSync);
    FServer.SetPort(0);
    FServer.Bindings().Add("127.0.0.1", 0);
    FServer.SetSSL(true);
    FServer.SSLOptions()->SetCertFile(pki.ServerCert);
    FServer.SSLOptions()->SetKeyFile(pki.ServerKey);
    FServer.Authentication()->SetEnabled(true);
    if (provider)
      FServer.Authentication()->OAuth()->SetOAuth2Provider(validator);
    else
      FServer.Authentication()->OAuth()->SetOAuth2(validator);
    FServer.OnCommandGet = [](net::TContext*, net::THTTPRequestInfo& rq, net::THTTPResponseInfo& rs) {
      rs.ContentType = "text/plain";
      rs.ContentText = rq.Document == "/private" ? "private ok" : "public " + rq.Document;
    };
    if (configure) configure(FServer);
    FServer.SetActive(true);
    FPort = FServer.Bindings()[0].BoundPort();
  }
  ~OAuthTLSServer() { FServer.SetActive(false); }
  std::string Base() const { return "https://127.0.0.1:" + std::to_string(FPort); }
  std::string LocalhostBase() const { return "https://localhost:" + std::to_string(FPort); }
  int Port() const { return FPort; }
  TqvnWSHTTPServer& Server() { return FServer; }

 private:
  int FPort = 0;
  TqvnWSHTTPServer FServer;
};

}  // namespace qvn::test
