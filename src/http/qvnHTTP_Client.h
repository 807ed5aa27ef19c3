// TqvnIdHTTP, the system's HTTP client, and the option records only it uses.
//
// Before every request (whatever the method) it fetches a bearer token when a token component is
// configured, switches the traffic log on or off, and picks the transport from the URL: its TLS
// handler (OpenSSL or SChannel, made on the first HTTPS request) for "https", the framework's
// plain socket handler otherwise, each behind the configured HTTP CONNECT or SOCKS proxy.
//
// Threading: one thread at a time uses a TqvnIdHTTP; a token component may deliver its token
// from another thread while the request waits.
#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "http/qvnHTTP_Classes.h"
#include "platform/net/HttpClient.h"
#include "platform/net/SSLIOHandler.h"
#include "platform/net/TransparentProxy.h"
#include "platform/rtl/DateTime.h"
#include "socket/qvnTCP_Classes.h"

namespace qvn {

class TqvnIdSSLIOHandlerSocketSChannel;

// The HTTP client's TLS record. Assign from a TqvnTCPTLS_Options (this class included) copies
// everything but VerifyDepth; from other TLS records it follows the socket-level rule.
class TqvnIdHTTPTLS_Options : public TqvnTCPTLS_Options {
 public:
  // An HTTP client checks the server it talks to unless told otherwise: the certificate chain
  // against RootCertFile (or the system's roots when it is empty) and the host name of the URL.
  TqvnIdHTTPTLS_Options() { FVerifyCertificate = true; }
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;
};

// The traffic log of the HTTP client: the file its lines are appended to.
class TqvnHttpLogFile : public TPersistent {
 public:
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;
  const std::string& FileName() const { return FFileName; }
  void SetFileName(const std::string& v) { FFileName = v; }

 protected:
  std::string FFileName;
};

// Which component hands out bearer tokens (neither is owned) and how long a request waits.
// OAuth takes an OAuth client, JWT a JWT client (both derive from the token base).
class TqvnHTTPAuthentication_Token : public TPersistent {
 public:
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;
  TqvnHTTPComponentClientAuthToken_Base* OAuth() const { return FOAuth; }
  void SetOAuth(TqvnHTTPComponentClientAuthToken_Base* v) { FOAuth = v; }
  TqvnHTTPComponentClientAuthToken_Base* JWT() const { return FJWT; }
  void SetJWT(TqvnHTTPComponentClientAuthToken_Base* v) { FJWT = v; }
  int32_t ReadTimeout() const { return FReadTimeout; }
  void SetReadTimeout(int32_t v) { FReadTimeout = v; }

 protected:
  TqvnHTTPComponentClientAuthToken_Base* FOAuth = nullptr;
  TqvnHTTPComponentClientAuthToken_Base* FJWT = nullptr;
  int32_t FReadTimeout = 60000;
};

// How the HTTP client authorizes its requests (the token component it takes bearer tokens from).
class TqvnIdHTTPAuthentication_Options : public TPersistent {
 public:
  TqvnIdHTTPAuthentication_Options();
  ~TqvnIdHTTPAuthentication_Options() override;
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;
  TqvnHTTPAuthentication_Token& Token() { return *FToken; }
  const TqvnHTTPAuthentication_Token& Token() const { return *FToken; }
  void SetToken(const TqvnHTTPAuthentication_Token& v) { FToken->Assign(v); }

 protected:
  std::unique_ptr<TqvnHTTPAuthentication_Token> FToken;
};

// The HTTP client's proxy: HTTP CONNECT or SOCKS 4/4A/5, host, port and credentials.
class TqvnHTTPProxy_Options : public TqvnTCPProxy_Options {};

// The system's HTTP client: the framework's client with TLS engine choice, proxy, log and bearer tokens.
class TqvnIdHTTP : public net::THTTPClient {
 public:
  explicit TqvnIdHTTP(TComponent* AOwner = nullptr);
  ~TqvnIdHTTP() override;

  bool Log() const { return FLog; }
  // Turning the log off while it was on stops it at once.
  void SetLog(bool v);
  TqvnHttpLogFile& LogOptions() { return *FLogOptions; }
  void SetLogOptions(const TqvnHttpLogFile& v) { FLogOptions->Assign(v); }
  TqvnIdHTTPTLS_Options& TLSOptions() { return *FTLSOptions; }
  void SetTLSOptions(const TqvnSocketTLS_Options_Base& v) { FTLSOptions->Assign(v); }
  TqvnIdHTTPAuthentication_Options& Authentication() { return *FAuthentication; }
  void SetAuthentication(const TqvnIdHTTPAuthentication_Options& v) { FAuthentication->Assign(v); }
  TqvnHTTPProxy_Options& Proxy() { return *FProxy; }
  void SetProxy(const TqvnSocketProxy_Options& v) { FProxy->Assign(v); }
  std::string Version() const { return qvnVersion; }

  // The TLS handler in use (nullptr before the first HTTPS request or after a plain one).
  net::TSSLIOHandlerSocketBase* TLSHandler() const { return FTLSHandler.get(); }
  // The token last received and its type.
  std::string AuthToken() const;
  std::string AuthTokenType() const;

 protected:
  // The key password for the OpenSSL handler: TLSOptions.Password.
  virtual void HandleGetPassword(std::string& Password);
  // Receivers of the token component's events.
  virtual void HandleAuthToken(TObject* Sender, const std::string& TokenType, const std::string& Token,
                               const std::string& Data);
  virtual void HandleAuthTokenError(TObject* Sender, const std::string& Error, const std::string& ErrorDescription,
                                    const std::string& Data);
  // The authorization step before each request.
  virtual void ApplyAuthToken();

  void DoRequest(const std::string& method, const std::string& url, TStream* source, TStream* response) override;
  // A redirect from http to https gets this component's TLS handler, with its checks, rather than
  // the framework's default one, which checks nothing.
  net::TIOHandler* HandlerFor(const std::string& protocol) override;
  void Notification(TComponent* AComponent, TOperation Operation) override;

 private:
  void ApplyLog();
  void ApplyTransport(const std::string& url);
  void CreateTLSHandler();
  void SetUpProxy(net::TIOHandler& handler, bool https, const std::string& url);
  void StopLog();

  bool FLog = false;
  std::unique_ptr<TqvnHttpLogFile> FLogOptions;
  std::unique_ptr<TqvnIdHTTPTLS_Options> FTLSOptions;
  std::unique_ptr<TqvnIdHTTPAuthentication_Options> FAuthentication;
  std::unique_ptr<TqvnHTTPProxy_Options> FProxy;
  std::unique_ptr<net::TSSLIOHandlerSocketBase> FTLSHandler;
  std::unique_ptr<TqvnIdLogFileClient> FLogIntercept;
  std::unique_ptr<net::TIOHandlerSocket> FProxyIOHandler;
  std::unique_ptr<net::TConnectThroughHttpProxy> FProxyHTTP;
  std::unique_ptr<net::TSocksInfo> FProxySocks;
  // Written by the delivering thread, read by the requesting one.
  mutable std::mutex FTokenLock;
  std::condition_variable FTokenArrived;
  bool FTokenError = false;
  bool FTokenHooked = false;
  std::string FAuthToken, FAuthTokenType;
  TDateTime FAuthTokenExpiry{};
  // The Authorization line this component added last (replaced when the token changes).
  std::string FAuthLine;
  friend std::unique_ptr<net::TSSLIOHandlerSocketBase> CreateSChannelHandler(TqvnIdHTTP& http);
};

// Makes the SChannel TLS handler configured from http.TLSOptions().
std::unique_ptr<net::TSSLIOHandlerSocketBase> CreateSChannelHandler(TqvnIdHTTP& http);
// The SChannel TLS handler configured from a component's TLS options and their SChannel record
// (KeyFile, RootCertFile, VerifyDepth and the ALPN list are left to the caller).
std::unique_ptr<TqvnIdSSLIOHandlerSocketSChannel> NewSChannelHandler(const TqvnSocketTLS_Options& tls);

}  // namespace qvn
