// TqvnHTTPComponentClient_OAuth: the base of the OAuth client components. It names the
// authorization server (authorization and token endpoints, scopes), runs the local redirect
// listener that receives the browser after the user has signed in, and opens URLs in the user's
// web browser.
//
//   TqvnHTTPComponentClient_OAuth2 oauth;                       // the one concrete descendant
//   oauth.AuthorizationServerOptions().SetAuthURL("https://id.example/auth");
//   oauth.LocalServerOptions().SetPort(8765);                   // the listener: http://127.0.0.1:8765
//   oauth.StartLocalServer();                                   // Start does this itself
//
// The listener is a TqvnWSHTTPServer, bound to LocalServerOptions.IP and Port (or SSLOptions.Port
// with SSL); every HTTP request reaches DoLocalServerRequest in the listener's connection thread. Bindings are added on each start and removed on each stop, so a restarted
// listener holds exactly one.
//
// Browser: OpenWebBrowser runs WebBrowserCommand ("xdg-open" unless changed) with the URL as its
// only argument, without a shell, and reports whether it took the URL (exit status 0, or still
// running after a moment, as browsers that stay in front do).
//
// Failure: a port that cannot be bound raises the server's bind error from StartLocalServer.
// Threading: Start/Stop from one thread; the listener's requests run in its connection threads.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "http/qvnHTTP_Classes.h"
#include "platform/net/HttpServer.h"
#include "platform/rtl/StringList.h"
#include "socket/qvnTCP_Classes.h"
#include "server/qvnWebSocket_Server.h"
#include "websocket/qvnWebSocket_Classes.h"

namespace qvn {

// Where the authorization server is.
class TqvnHTTPOAuth_AuthorizationServer : public TPersistent {
 public:
  TqvnHTTPOAuth_AuthorizationServer();
  // From another group: AuthURL, TokenURL and the scope lines.
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;

  const std::string& AuthURL() const { return FAuthURL; }
  void SetAuthURL(const std::string& v) { FAuthURL = v; }
  // One scope per line.
  TStringList& Scope() { return *FScope; }
  const TStringList& Scope() const { return *FScope; }
  void SetScope(const TStringList& v) { FScope->Assign(v); }
  const std::string& TokenURL() const { return FTokenURL; }
  void SetTokenURL(const std::string& v) { FTokenURL = v; }

  // The lines trimmed and joined with single blanks (leading empty lines vanish, a later empty
  // line leaves two blanks).
  std::string GetScopeUnEncoded() const;
  // GetScopeUnEncoded through URLEncode (" " %20, "/" %2F, ":" %3A).
  std::string GetScope() const;

 private:
  std::string FAuthURL;
  std::unique_ptr<TStringList> FScope;
  std::string FTokenURL;
};

// The listener's TLS: certificate files and the TLS port.
class TqvnHTTPOAuthSSL_Options : public TqvnWSSSL_Options {};
// The listener's traffic log.
class TqvnHTTPOAuthLogFile : public TqvnTCPLogFile {};

// Where the OAuth client's local redirect listener listens.
class TqvnHTTPOAuth_LocalServerOptions : public TPersistent {
 public:
  TqvnHTTPOAuth_LocalServerOptions();
  ~TqvnHTTPOAuth_LocalServerOptions() override;
  // From another group: IP, RedirectURL, Port, SSL and the values of SSLOptions and LogOptions.
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;

  const std::string& IP() const { return FIP; }
  void SetIP(const std::string& v) { FIP = v; }
  int32_t Port() const { return FPort; }
  void SetPort(int32_t v) { FPort = v; }
  // Announced instead of the built URL when not empty.
  const std::string& RedirectURL() const { return FRedirectURL; }
  void SetRedirectURL(const std::string& v) { FRedirectURL = v; }
  bool SSL() const { return FSSL; }
  void SetSSL(bool v) { FSSL = v; }
  TqvnHTTPOAuthSSL_Options& SSLOptions() { return *FSSLOptions; }
  void SetSSLOptions(const TqvnWSSSL_Options& v) { FSSLOptions->Assign(v); }
  // Created on first read.
  TqvnHTTPOAuthLogFile& LogOptions();
  void SetLogOptions(const TqvnTCPLogFile& v) { LogOptions().Assign(v); }

  // RedirectURL, or "http(s)://" IP ":" Port (no path; SSLOptions.Port never appears).
  std::string GetURL() const;

 private:
  std::string FIP = "127.0.0.1";
  int32_t FPort = 8080;
  std::string FRedirectURL;
  bool FSSL = false;
  std::unique_ptr<TqvnHTTPOAuthSSL_Options> FSSLOptions;
  std::unique_ptr<TqvnHTTPOAuthLogFile> FLogOptions;
};

// Opens a URL with the system's default handler (runs command with the URL as its argument).
bool OpenWebBrowser(const std::string& aURL, const std::string& aCommand = "xdg-open");

// The base of OAuth clients: the local redirect listener and the browser hand-off.
class TqvnHTTPComponentClient_OAuth : public TqvnHTTPComponentClientAuthToken_Base {
 public:
  explicit TqvnHTTPComponentClient_OAuth(TComponent* AOwner = nullptr);
  ~TqvnHTTPComponentClient_OAuth() override;

  TqvnHTTPOAuth_AuthorizationServer& AuthorizationServerOptions() { return *FAuthorizationServerOptions; }
  void SetAuthorizationServerOptions(const TqvnHTTPOAuth_AuthorizationServer& v) {
    FAuthorizationServerOptions->Assign(v);
  }
  TqvnHTTPOAuth_LocalServerOptions& LocalServerOptions() { return *FLocalServerOptions; }
  void SetLocalServerOptions(const TqvnHTTPOAuth_LocalServerOptions& v) { FLocalServerOptions->Assign(v); }
  // The program OpenWebBrowser runs ("xdg-open"); tests and kiosks put another one here.
  const std::string& WebBrowserCommand() const { return FWebBrowserCommand; }
  void SetWebBrowserCommand(const std::string& v) { FWebBrowserCommand = v; }

  // Starts the listener; gives whether it is active. Raises the bind error.
  virtual bool StartLocalServer();
  // Deactivates the listener and removes its bindings.
  virtual void StopLocalServer();
  virtual void Start() = 0;
  virtual void Stop();
  void StartAuthToken() override { Start(); }
  void StopAuthToken() override { Stop(); }

  // The listener (nullptr before the first start) and the port it is bound to (0 when inactive).
  TqvnWSHTTPServer* HTTPServer() const { return FHTTPServer.get(); }
  int LocalServerBoundPort();
  // The redirect URI the requests announce: LocalServerOptions().GetURL(), except that a
  // listener asked for port 0 (any free one) announces the port it was given while it runs.
  std::string LocalRedirectURL();

 protected:
  // The listener's handler for each browser request.
  virtual void DoLocalServerRequest(net::TContext* aContext, net::THTTPRequestInfo& aRequest,
                                    net::THTTPResponseInfo& aResponse) = 0;
  bool OpenWebBrowser(const std::string& aURL) { return qvn::OpenWebBrowser(aURL, FWebBrowserCommand); }
  // StopLocalServer from a thread of its own, for the listener's handler (a server cannot stop
  // from one of its connection threads); the answer in progress goes out first.
  void StopLocalServerLater();

 private:
  void ApplyLog();
  void JoinStopper();
  std::mutex FStopperLock;
  std::thread FStopper;
  std::mutex FServerLock;  // start and stop (the redirect handler stops the listener from its thread)
  std::unique_ptr<TqvnWSHTTPServer> FHTTPServer;
  std::unique_ptr<TqvnHTTPOAuth_AuthorizationServer> FAuthorizationServerOptions;
  std::unique_ptr<TqvnHTTPOAuth_LocalServerOptions> FLocalServerOptions;
  std::string FWebBrowserCommand = "xdg-open";
};

}  // namespace qvn
