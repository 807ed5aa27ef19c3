#include "http/qvnHTTP_Client.h"

#include <chrono>

#include "platform/net/OpenSSL.h"
#include "platform/net/Uri.h"
#include "tls/qvnSSL_SChannel_Indy.h"

namespace qvn {

// --- option records ---

void TqvnIdHTTPTLS_Options::Assign(const TPersistent* Source) {
  if (auto* s = dynamic_cast<const TqvnTCPTLS_Options*>(Source)) {
    FCertFile = s->CertFile();
    FKeyFile = s->KeyFile();
    FPassword = s->Password();
    FRootCertFile = s->RootCertFile();
    FVersion = s->Version();
    FVerifyCertificate = s->VerifyCertificate();
    AssignTLS(*s);  // IOHandler, ALPN list, OpenSSL and SChannel records
    return;
  }
  TqvnSocketTLS_Options::Assign(Source);
}

void TqvnHttpLogFile::Assign(const TPersistent* Source) {
  if (auto* s = dynamic_cast<const TqvnHttpLogFile*>(Source)) {
    FFileName = s->FFileName;
    return;
  }
  TPersistent::Assign(Source);
}

void TqvnHTTPAuthentication_Token::Assign(const TPersistent* Source) {
  // Copies the references, not the components: both records then point to the same OAuth and JWT
  // components.
  if (auto* s = dynamic_cast<const TqvnHTTPAuthentication_Token*>(Source)) {
    FOAuth = s->FOAuth;
    FJWT = s->FJWT;
    FReadTimeout = s->FReadTimeout;
    return;
  }
  TPersistent::Assign(Source);
}

TqvnIdHTTPAuthentication_Options::TqvnIdHTTPAuthentication_Options()
    : FToken(std::make_unique<TqvnHTTPAuthentication_Token>()) {}
TqvnIdHTTPAuthentication_Options::~TqvnIdHTTPAuthentication_Options() = default;

void TqvnIdHTTPAuthentication_Options::Assign(const TPersistent* Source) {
  if (auto* s = dynamic_cast<const TqvnIdHTTPAuthentication_Options*>(Source)) {
    FToken->Assign(*s->FToken);
    return;
  }
  TPersistent::Assign(Source);
}

// --- the SChannel engine ---

// The one place that makes the SChannel TLS handler: configured from TLSOptions and its
// SChannel record (KeyFile, VerifyDepth and the ALPN list are not passed on).
std::unique_ptr<net::TSSLIOHandlerSocketBase> CreateSChannelHandler(TqvnIdHTTP& http) {
  return NewSChannelHandler(http.TLSOptions());
}

std::unique_ptr<TqvnIdSSLIOHandlerSocketSChannel> NewSChannelHandler(const TqvnSocketTLS_Options& tls) {
  auto h = std::make_unique<TqvnIdSSLIOHandlerSocketSChannel>();
  h->SetTLSVersion(tls.Version());
  TqvnSChannelCertificate& c = h->Certificate();
  c.SetVerifyCertificate(tls.VerifyCertificate());
  c.SetCertHash(tls.SChannel_Options().CertHash());
  c.SetCertStorePath(tls.SChannel_Options().CertStorePath());
  c.SetCertStoreName(tls.SChannel_Options().CertStoreName());
  c.SetCertFile(tls.CertFile());
  c.SetCertFilePassword(tls.Password());
  c.SetRootCertFile(tls.RootCertFile());
  h->SetCipherList(tls.SChannel_Options().CipherList());
  return h;
}

// --- TqvnIdHTTP ---

TqvnIdHTTP::TqvnIdHTTP(TComponent* AOwner)
    : net::THTTPClient(AOwner),
      FLogOptions(std::make_unique<TqvnHttpLogFile>()),
      FTLSOptions(std::make_unique<TqvnIdHTTPTLS_Options>()),
      FAuthentication(std::make_unique<TqvnIdHTTPAuthentication_Options>()),
      FProxy(std::make_unique<TqvnHTTPProxy_Options>()) {
  Request().UserAgent = "Mozilla/5.0 (qvnWebSockets 2022.4.0)";
}

TqvnIdHTTP::~TqvnIdHTTP() {
  // The intercept is taken off before the disconnect, so closing the connection is not logged.
  if (FLog) StopLog();
  try {
    // A failing disconnect is swallowed, since an exception must not leave a destructor.
    Disconnect(false);
  } catch (...) {
  }
  // The members that own the handlers are destroyed before the base class, which would otherwise
  // keep a pointer to a freed handler.
  SetIOHandler(nullptr);
  // The token component must not call into this object any more.
  for (TqvnHTTPComponentClientAuthToken_Base* c : {FAuthentication->Token().OAuth(), FAuthentication->Token().JWT()})
    if (c && FTokenHooked) {
      c->RemoveFreeNotification(this);
      c->OnAuthToken = nullptr;
      c->OnAuthTokenError = nullptr;
    }
}

// Switching off removes the intercept at once. Switching on only sets the flag; ApplyLog creates
// the intercept at the next request.
void TqvnIdHTTP::SetLog(bool v) {
  if (FLog && !v) StopLog();
  FLog = v;
}

void TqvnIdHTTP::StopLog() {
  // Takes off only its own intercept, and does so before freeing it.
  if (FLogIntercept && Intercept() == FLogIntercept.get()) SetIntercept(nullptr);
  FLogIntercept.reset();
}

std::string TqvnIdHTTP::AuthToken() const {
  // The copy is made under the lock because HandleAuthToken may be replacing the text on another
  // thread.
  std::lock_guard<std::mutex> g(FTokenLock);
  return FAuthToken;
}

std::string TqvnIdHTTP::AuthTokenType() const {
  std::lock_guard<std::mutex> g(FTokenLock);
  return FAuthTokenType;
}

void TqvnIdHTTP::HandleGetPassword(std::string& Password) { Password = FTLSOptions->Password(); }

void TqvnIdHTTP::HandleAuthToken(TObject*, const std::string& TokenType, const std::string& Token,
                                 const std::string&) {
  TqvnHTTPComponentClientAuthToken_Base* jwt = FAuthentication->Token().JWT();
  {
    std::lock_guard<std::mutex> g(FTokenLock);
    FAuthTokenType = TokenType;
    FAuthToken = Token;
    // Only a JWT component sets an expiry. With a refresh time of 3600 seconds and a token that
    // arrives at 12:00, the first request after 13:00 fetches a new one.
    if (!Token.empty() && jwt) FAuthTokenExpiry = IncSecond(Now(), jwt->AuthTokenRefreshAfter());
    // Notified under the lock: the waiter (and with it this object) cannot go before the call ends.
    FTokenArrived.notify_all();
  }
}

void TqvnIdHTTP::HandleAuthTokenError(TObject*, const std::string& Error, const std::string& ErrorDescription,
                                      const std::string&) {
  {
    // No token will come: the waiting request goes on at once instead of waiting out ReadTimeout.
    std::lock_guard<std::mutex> g(FTokenLock);
    // Part of the wait condition in ApplyAuthToken; a notify alone would send the waiter back to
    // sleep.
    FTokenError = true;
    FTokenArrived.notify_all();
  }
  // Thrown after the lock is released. It goes to whoever raised the event; a request waiting on
  // another thread sees only FTokenError.
  throw Exception(Format("Error %s. %s", Error, ErrorDescription));
}

// Reuses the stored token while it is valid and otherwise fetches one, blocking the request for at
// most the token's ReadTimeout once StartAuthToken has returned. OAuth is preferred when both
// components are set.
void TqvnIdHTTP::ApplyAuthToken() {
  TqvnHTTPAuthentication_Token& t = FAuthentication->Token();
  TqvnHTTPComponentClientAuthToken_Base* source = t.OAuth() ? t.OAuth() : t.JWT();
  if (!source) return;
  std::unique_lock<std::mutex> lock(FTokenLock);
  if (t.JWT() && Now() > FAuthTokenExpiry) FAuthToken.clear();
  if (FAuthToken.empty()) {
    source->FreeNotification(this);
    FTokenHooked = true;
    source->OnAuthToken = [this](TObject* s, const std::string& a, const std::string& b, const std::string& c) {
      HandleAuthToken(s, a, b, c);
    };
    source->OnAuthTokenError = [this](TObject* s, const std::string& a, const std::string& b, const std::string& c) {
      HandleAuthTokenError(s, a, b, c);
    };
    // Clears an error left by an earlier fetch, which would end the new wait at once.
    FTokenError = false;
    // StartAuthToken may deliver the token on this same thread, and HandleAuthToken takes the same
    // non-recursive mutex, so holding it here would deadlock.
    lock.unlock();
    source->StartAuthToken();
    lock.lock();
    // Steady-clock deadline: a wrap of a millisecond counter cannot end the wait early.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, t.ReadTimeout()));
    // The condition is tested before sleeping, so a token that came during StartAuthToken is seen
    // at once. A ReadTimeout of zero or less means no waiting.
    FTokenArrived.wait_until(lock, deadline, [this] { return !FAuthToken.empty() || FTokenError; });
  }
  // After an error or a time-out the request still goes out, without a new Authorization line.
  if (FAuthToken.empty()) return;
  std::string line = "Authorization: " + FAuthTokenType + " " + FAuthToken;
  // A refreshed token replaces the line of the one before instead of adding a second one.
  if (!FAuthLine.empty() && FAuthLine != line) {
    int old = Request().CustomHeaders.IndexOf(FAuthLine);
    if (old >= 0) Request().CustomHeaders.Delete(old);
  }
  FAuthLine = line;
  // Looked up at each request: the line is not doubled on reuse, and it is added again if the
  // header list was replaced in between.
  if (Request().CustomHeaders.IndexOf(line) < 0) Request().CustomHeaders.Add(line);
}

void TqvnIdHTTP::Notification(TComponent* AComponent, TOperation Operation) {
  net::THTTPClient::Notification(AComponent, Operation);
  // Forgets a component that is being destroyed, so that neither a later request nor the
  // destructor touches it.
  if (Operation != opRemove) return;
  TqvnHTTPAuthentication_Token& t = FAuthentication->Token();
  if (AComponent == t.OAuth()) t.SetOAuth(nullptr);
  if (AComponent == t.JWT()) t.SetJWT(nullptr);
}

void TqvnIdHTTP::ApplyLog() {
  if (FLog) {
    // The file name is read only when the intercept is created; a new name takes effect after
    // logging has been switched off and on.
    if (!FLogIntercept) {
      FLogIntercept = std::make_unique<TqvnIdLogFileClient>();
      FLogIntercept->FileName = FLogOptions->FileName();
      FLogIntercept->ReplaceCRLF = false;
      FLogIntercept->SetActive(true);
      SetIntercept(FLogIntercept.get());
    }
  } else {
    if (Intercept()) SetIntercept(nullptr);
    FLogIntercept.reset();
  }
}

// The options are read once, while the handler is built. Later changes to TLSOptions, apart from
// the password, which is read on demand, reach only the next handler built.
void TqvnIdHTTP::CreateTLSHandler() {
  if (FTLSOptions->IOHandler() == iohSChannel) {
    FTLSHandler = CreateSChannelHandler(*this);
    return;
  }
  auto h = std::make_unique<net::TSSLIOHandlerSocketOpenSSL>();
  h->SetPassThrough(false);
  net::TSSLOptions& o = h->SSLOptions();
  switch (FTLSOptions->Version()) {
    case tls1_0: o.SetMethod(net::sslvTLSv1); break;
    case tls1_1: o.SetMethod(net::sslvTLSv1_1); break;
    case tls1_2:
    case tls1_3: o.SetMethod(net::sslvTLSv1_2); break;
    case tlsUndefined:
      o.SetSSLVersions(net::SSLVersionBit(net::sslvTLSv1) | net::SSLVersionBit(net::sslvTLSv1_1) |
                       net::SSLVersionBit(net::sslvTLSv1_2));
      break;
  }
  o.Mode = net::sslmClient;
  o.RootCertFile = FTLSOptions->RootCertFile();
  o.CertFile = FTLSOptions->CertFile();
  o.KeyFile = FTLSOptions->KeyFile();
  // Zero asks for no check of the server's certificate.
  o.VerifyMode = FTLSOptions->VerifyCertificate() ? net::sslvrfPeer : 0;
  h->OnGetPassword = [this](std::string& pw) { HandleGetPassword(pw); };
  FTLSHandler = std::move(h);
}

// Supplies the TLS handler when the base class needs one for an https URL, as after a redirect
// from http. It steps in only if no handler or the default one is installed and no proxy is
// enabled; otherwise the base class decides.
net::TIOHandler* TqvnIdHTTP::HandlerFor(const std::string& protocol) {
  net::TIOHandler* installed = IOHandler();
  const bool framework = installed == nullptr || IsOwnDefaultHandler(installed);
  if (!framework || !SameText(protocol, "https") || FProxy->Enabled()) return net::THTTPClient::HandlerFor(protocol);
  if (!FTLSHandler) CreateTLSHandler();
  // Drops a proxy left over from an earlier request, since this path is for direct connections.
  FTLSHandler->SetTransparentProxy(nullptr);
  // The redirect's own host is the name to check, never the one of the first request.
  FTLSHandler->URIToCheck.clear();
  return FTLSHandler.get();
}

// Keeps one proxy object, HTTP or SOCKS, and reuses it between requests with fresh settings. When
// the kind changes, the other object is freed, but only after this handler has its new proxy and
// the other handlers have let go of the old one; otherwise they would point to freed memory.
void TqvnIdHTTP::SetUpProxy(net::TIOHandler& handler, bool https, const std::string& url) {
  if (FProxy->ProxyType() == pxyHTTP) {
    if (!FProxyHTTP) FProxyHTTP = std::make_unique<net::TConnectThroughHttpProxy>();
    FProxyHTTP->Host = FProxy->Host();
    FProxyHTTP->Port = static_cast<uint16_t>(FProxy->Port());
    FProxyHTTP->Username = FProxy->Username();
    FProxyHTTP->Password = FProxy->Password();
    FProxyHTTP->SetEnabled(true);
    handler.SetTransparentProxy(FProxyHTTP.get());
    if (FProxyIOHandler && FProxyIOHandler.get() != &handler && FProxyIOHandler->TransparentProxy() == FProxySocks.get())
      FProxyIOHandler->SetTransparentProxy(nullptr);
    if (FTLSHandler && FTLSHandler.get() != &handler && FTLSHandler->TransparentProxy() == FProxySocks.get())
      FTLSHandler->SetTransparentProxy(nullptr);
    FProxySocks.reset();
  } else {
    if (!FProxySocks) FProxySocks = std::make_unique<net::TSocksInfo>();
    FProxySocks->Host = FProxy->Host();
    FProxySocks->Port = FProxy->Port();
    FProxySocks->Authentication = FProxy->Username().empty() ? net::saNoAuthentication : net::saUsernamePassword;
    FProxySocks->Username = FProxy->Username();
    FProxySocks->Password = FProxy->Password();
    FProxySocks->Version = FProxy->ProxyType() == pxySocks4    ? net::svSocks4
                           : FProxy->ProxyType() == pxySocks4A ? net::svSocks4A
                                                                : net::svSocks5;
    handler.SetTransparentProxy(FProxySocks.get());
    if (FProxyIOHandler && FProxyIOHandler.get() != &handler && FProxyIOHandler->TransparentProxy() == FProxyHTTP.get())
      FProxyIOHandler->SetTransparentProxy(nullptr);
    if (FTLSHandler && FTLSHandler.get() != &handler && FTLSHandler->TransparentProxy() == FProxyHTTP.get())
      FTLSHandler->SetTransparentProxy(nullptr);
    FProxyHTTP.reset();
  }
  // The certificate must match the host the request is for, not the proxy.
  if (https && FTLSOptions->VerifyCertificate() && FTLSHandler) FTLSHandler->URIToCheck = net::TURI(url).Host;
}

void TqvnIdHTTP::ApplyTransport(const std::string& url) {
  // The length is tested first so that a short URL cannot match; the case of the scheme does not
  // matter.
  bool https = url.size() >= 5 && SameText(std::string_view(url).substr(0, 5), "HTTPS");
  if (https) {
    if (!FTLSHandler) CreateTLSHandler();
    if (IOHandler() != FTLSHandler.get()) {
      // An open connection runs over the old handler, so it is closed before the handler is
      // exchanged.
      if (Connected()) Disconnect();
      SetIOHandler(FTLSHandler.get());
    }
    if (FProxy->Enabled())
      SetUpProxy(*FTLSHandler, true, url);
    else
      FTLSHandler->SetTransparentProxy(nullptr);
    return;
  }
  net::TIOHandler* current = IOHandler();
  // For plain HTTP, a handler stays only if it is the client's default or the proxy handler while
  // the proxy is enabled. An http request after an https one therefore closes the connection and
  // detaches the TLS handler.
  if (current && !IsOwnDefaultHandler(current) && !(FProxy->Enabled() && current == FProxyIOHandler.get())) {
    if (Connected()) Disconnect();
    SetIOHandler(nullptr);
    // Freed only after it has been detached. The next https request builds a new one from the
    // current TLSOptions.
    if (current == FTLSHandler.get()) FTLSHandler.reset();
  }
  if (FProxy->Enabled()) {
    if (!FProxyIOHandler) FProxyIOHandler = std::make_unique<net::TIOHandlerSocket>();
    SetUpProxy(*FProxyIOHandler, false, url);
    if (IOHandler() != FProxyIOHandler.get()) {
      if (Connected()) Disconnect();
      SetIOHandler(FProxyIOHandler.get());
    }
  }
}

void TqvnIdHTTP::DoRequest(const std::string& method, const std::string& url, TStream* source, TStream* response) {
  // Runs first because it adds a header line and may wait for a token; the transport is touched
  // only after that.
  ApplyAuthToken();
  ApplyLog();
  ApplyTransport(url);
  net::THTTPClient::DoRequest(method, url, source, response);
}

}  // namespace qvn
