// TqvnWSClient: the TLS handler, proxy routing, intercepts, authentication (session request and
// token components) and the load-balancer lookup of an activation.
#include <random>

#include "client/qvnWebSocket_Client.h"
#include "http/qvnHTTP_Client.h"
#include "json/qvnJSON.h"
#include "platform/net/NetExceptions.h"
#include "platform/rtl/SysUtils.h"
#include "tls/qvnSSL_SChannel_Indy.h"

namespace qvn {

namespace {

// A one-off HTTP client for the requests an activation makes before it connects.
std::unique_ptr<TqvnIdHTTP> MakeHTTPClient(const TqvnWSProxy_Options& aProxy, const TqvnWSTLS_Options& aTLS) {
  // The caller owns the client, and it goes together with the request it was made for.
  auto http = std::make_unique<TqvnIdHTTP>();
  if (aProxy.Enabled()) {
    // The proxy kind goes along: a SOCKS proxy spoken to as an HTTP proxy would only fail.
    http->Proxy().Assign(&aProxy);
  }
  http->TLSOptions().Assign(&aTLS);
  // Bounds how long a silent server can hold up the activation, which waits for the answer.
  http->ReadTimeout = 10000;
  http->Request().UserAgent = "Mozilla/5.0 (qvnWebSockets 2022.4.0)";
  return http;
}

}  // namespace

// -- TLS --

std::unique_ptr<net::TSSLIOHandlerSocketBase> TqvnWSClient::CreateTLSHandler() {
  // OnSSLGetHandler gets the first chance. If it supplies a handler, none of the TLS options below
  // are applied to it; only the pass-through setting and OnSSLAfterCreateHandler still follow.
  std::unique_ptr<net::TSSLIOHandlerSocketBase> handler;
  if (OnSSLGetHandler) OnSSLGetHandler(this, sslClient, handler);
  TqvnWSTLS_Options& tls = *TLSOptions();
  if (!handler) {
    if (tls.IOHandler() == iohSChannel) {
      auto h = NewSChannelHandler(tls);
      // NewSChannelHandler does not pass the ALPN list on, so it has to be set here.
      h->SetALPNProtocols(tls.ALPNProtocols());
      handler = std::move(h);
    } else {
      auto h = std::make_unique<TqvnIdSSLIOHandlerSocketOpenSSL>();
      net::TSSLOptions& o = h->SSLOptions();
      switch (tls.Version()) {
        case tls1_0: o.SetMethod(net::sslvTLSv1); break;
        case tls1_1: o.SetMethod(net::sslvTLSv1_1); break;
        case tls1_2:
        case tls1_3: o.SetMethod(net::sslvTLSv1_2); break;
        case tlsUndefined:
          // With no version chosen, three versions are enabled together; the other cases fix a
          // single method.
          o.SetSSLVersions(net::SSLVersionBits({net::sslvTLSv1, net::sslvTLSv1_1, net::sslvTLSv1_2}));
          break;
      }
      o.Mode = net::sslmClient;
      o.RootCertFile = tls.RootCertFile();
      o.CertFile = tls.CertFile();
      o.KeyFile = tls.KeyFile();
      if (tls.VerifyCertificate()) {
        o.VerifyMode = net::sslvrfPeer;
        // A negative depth means not set and leaves the handler's own default in place.
        if (tls.VerifyDepth() >= 0) o.VerifyDepth = tls.VerifyDepth();
        // The verdict starts as the library's own result, and OnSSLVerifyPeer may turn it either
        // way through accept. The lambda holds this, so the handler must not outlive the client.
        h->OnVerifyPeer = [this](const net::TX509Info& cert, bool ok, int depth, int error) {
          bool accept = ok;
          if (OnSSLVerifyPeer) OnSSLVerifyPeer(this, cert, ok, depth, error, accept);
          return accept;
        };
      } else {
        o.VerifyMode = 0;
      }
      for (int i = 0; i < tls.ALPNProtocols().Count(); ++i) h->ALPNProtocols.push_back(tls.ALPNProtocols()[i]);
      // The password is read when the key is opened, so a change to TLSOptions up to that moment
      // still counts.
      h->OnGetPassword = [this](std::string& pw) { pw = TLSOptions()->Password(); };
      handler = std::move(h);
    }
  }
  // Turns encryption on, also for a handler that the application supplied.
  handler->SetPassThrough(false);
  if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(this, sslClient, handler.get());
  return handler;
}

// -- proxy --

void TqvnWSClient::ApplyProxy() {
  // Needs FTransport and FTCP in place, and the TLS handler already created if the connection is
  // to use one: the proxy is attached to the handler that carries the connection. Without a TLS
  // handler a plain one is made and installed first. FTransport owns the handler and the proxy
  // object, while the handler only gets a pointer to the proxy, so both must live as long as the
  // connection.
  TTransport& t = *FTransport;
  net::TIOHandler* handler = t.TLSHandler.get();
  if (!handler) {
    t.PlainHandler = std::make_unique<net::TIOHandlerSocket>();
    handler = t.PlainHandler.get();
    FTCP.load()->SetIOHandler(handler);
  }
  const TqvnWSProxy_Options& p = *FProxy;
  if (p.ProxyType() == pxyHTTP) {
    t.ProxyHTTP = std::make_unique<net::TConnectThroughHttpProxy>();
    t.ProxyHTTP->Host = p.Host();
    t.ProxyHTTP->Port = p.Port();
    t.ProxyHTTP->Username = p.Username();
    t.ProxyHTTP->Password = p.Password();
    t.ProxyHTTP->SetEnabled(p.Enabled());
    handler->SetTransparentProxy(t.ProxyHTTP.get());
  } else {
    t.ProxySocks = std::make_unique<net::TSocksInfo>();
    t.ProxySocks->Host = p.Host();
    t.ProxySocks->Port = p.Port();
    // An empty user name selects no authentication, even if a password is set.
    t.ProxySocks->Authentication = p.Username().empty() ? net::saNoAuthentication : net::saUsernamePassword;
    t.ProxySocks->Username = p.Username();
    t.ProxySocks->Password = p.Password();
    // Any kind other than HTTP, SOCKS4 and SOCKS4A ends up as SOCKS5.
    t.ProxySocks->Version = p.ProxyType() == pxySocks4 ? net::svSocks4 : p.ProxyType() == pxySocks4A ? net::svSocks4A : net::svSocks5;
    handler->SetTransparentProxy(t.ProxySocks.get());
  }
  // The certificate must name the server, never the proxy.
  if (t.TLSHandler && TLSOptions()->VerifyCertificate()) t.TLSHandler->URIToCheck = Host();
}

// -- intercepts --

void TqvnWSClient::ApplyIntercepts() {
  // Builds a chain of at most two intercepts: the throttler comes first and hands on to the log;
  // with only one enabled, that one stands alone. FTransport owns both.
  TTransport& t = *FTransport;
  TqvnWSLogFile& log = *LogFile();
  // Logging needs the switch and a file name; with either missing no log intercept is made.
  const bool logging = log.Enabled() && !log.FileName().empty();
  if (logging) {
    t.LogIntercept = std::make_unique<TqvnWSIdLogFileClient>();
    t.LogIntercept->FileName = log.FileName();
    t.LogIntercept->ReplaceCRLF = false;
    t.LogIntercept->UnMaskFrames = log.UnMaskFrames();
    t.LogIntercept->SetActive(true);
  }
  net::TConnectionIntercept* first = nullptr;
  if (Throttle()->Enabled()) {
    t.ThrottleIntercept = std::make_unique<net::TInterceptThrottler>();
    t.ThrottleIntercept->SetBitsPerSec(Throttle()->BitsPerSec());
    if (t.LogIntercept) t.ThrottleIntercept->SetIntercept(t.LogIntercept.get());
    first = t.ThrottleIntercept.get();
  } else if (t.LogIntercept) {
    first = t.LogIntercept.get();
  }
  // With both switched off this passes null, which clears an intercept left by an earlier setup.
  FTCP.load()->SetIntercept(first);
}

// -- authentication --

bool TqvnWSClient::ApplyAuthentication() {
  // True tells the caller to go on connecting now. False means a token was asked for and
  // HandleAuthToken makes the connection when it arrives. Token comes before session, and session
  // before URL, so only the first enabled method takes effect.
  TqvnWSAuthenticationClient_Options& a = *FAuthentication;
  if (!a.Enabled()) return true;
  TqvnWSAuthenticationClient_Token& token = *a.Token();
  if (token.Enabled()) {
    TqvnHTTPComponentClientAuthToken_Base* source = token.OAuth() ? token.OAuth() : token.JWT();
    if (!source) return true;  // the configured AuthName and AuthToken
    // Asks to be told when the component is destroyed, since the client only refers to it.
    source->FreeNotification(this);
    source->OnAuthToken = [this](TObject*, const std::string& type, const std::string& tok, const std::string&) {
      HandleAuthToken(type, tok);
    };
    source->OnAuthTokenError = [this](TObject*, const std::string& err, const std::string& desc, const std::string&) {
      HandleAuthTokenError(err, desc);
    };
    // Set before the start because a component may raise its event from within StartAuthToken, and
    // UnhookTokenComponents relies on the flag.
    FTokenHooked = true;
    source->StartAuthToken();
    return false;
  }
  if (a.Session()->Enabled()) {
    // Without a usable session the request path stays as it was and the connection still goes
    // ahead.
    if (RequestSession()) FOptions->SetParameters("/qvn/auth/session/" + a.Session()->ID);
    return true;
  }
  if (a.URL()->Enabled()) FOptions->SetParameters("/qvn/auth/url/" + a.User() + "/" + a.Password());
  return true;
}

bool TqvnWSClient::RequestSession() {
  TqvnWSAuthenticationClient_Options& a = *FAuthentication;
  auto http = MakeHTTPClient(*FProxy, *TLSOptions());
  std::string url = std::string(TLS() ? "https://" : "http://") + Host() + ":" + IntToStr(Port()) +
                    "/qvn/req/auth/session/" + a.User() + "/" + a.Password();
  TStringList lines;
  // Get may throw; nothing is caught here, so a failed request reaches the caller of
  // ApplyAuthentication.
  lines.SetText(http->Get(url));
  // The answer needs at least three lines: ID, extensions, protocols. With two or fewer the
  // previous session values stay untouched.
  if (lines.Count() <= 2) return false;
  TqvnWSAuthenticationClient_Session& s = *a.Session();
  s.ID = lines[0];
  s.Extensions = lines[1];
  s.Protocols = lines[2];
  return !s.ID.empty();
}

// May run on the token component's thread. An empty token is treated as an error and never stored.
void TqvnWSClient::HandleAuthToken(const std::string& aTokenType, const std::string& aToken) {
  if (IsDestroying()) return;
  if (aToken.empty()) {
    HandleAuthTokenError("OAuth Error", "Token is empty");
    return;
  }
  TqvnWSAuthenticationClient_Token& t = *FAuthentication->Token();
  {
    // Storing the token and checking for a connection form one step under the lock, so two tokens
    // arriving together cannot both start a connection from here.
    std::lock_guard<TqvnCriticalSection> g(*FCS);
    t.SetAuthName(aTokenType);
    t.SetAuthToken(aToken);
    TqvnWSCustomClient* tcp = FTCP.load();
    // A token that arrives while a connection exists, such as a refreshed one, is only stored for
    // the next connect.
    if (!tcp || tcp->Connected() || FConnection.load()) return;
    try {
      ConnectTCP(false);
    } catch (const std::exception& e) {
      // Reported here so that a failed connect does not travel back into the token component.
      ReportActivationError(e);
    }
  }
}

void TqvnWSClient::HandleAuthTokenError(const std::string& aError, const std::string& aDescription) {
  if (IsDestroying()) return;
  ReportException(nullptr, Exception(Trim(aError + " " + aDescription)));
}

void TqvnWSClient::UnhookTokenComponents() {
  // The exchange lets just one caller do the unhooking; later calls return at once until
  // ApplyAuthentication hooks again.
  if (!FTokenHooked.exchange(false)) return;
  TqvnWSAuthenticationClient_Token& t = *FAuthentication->Token();
  // Both components are cleared whichever was hooked, because their handlers capture this and must
  // not fire once the client is gone.
  for (TqvnHTTPComponentClientAuthToken_Base* c : {t.OAuth(), t.JWT()})
    if (c) {
      c->RemoveFreeNotification(this);
      c->OnAuthToken = nullptr;
      c->OnAuthTokenError = nullptr;
    }
}

// -- load balancer --

void TqvnWSClient::LookupLoadBalancer() {
  // Asks the balancer for a binding first and falls back to a random entry of the server list. An
  // empty reply falls through without an error event; a failed request or a bad reply raises
  // OnLoadBalancerError first.
  TqvnWSLoadBalancerClient_Options& lb = *FLoadBalancer;
  try {
    auto http = MakeHTTPClient(*FProxy, *TLSOptions());
    std::string url = std::string(TLS() ? "https" : "http") + "://" + lb.Host() + ":" + IntToStr(lb.Port()) + "/" +
                      "qvn@lb@client@get@binding";
    std::string body = http->Get(url);
    if (!body.empty()) {
      IqvnJSON doc = NewJSONDocument();
      std::string host, port, ssl;
      try {
        doc->Read(body);
        if (IqvnObjectJSON n = doc->GetNode("host")) host = n->Value().AsString();
        if (IqvnObjectJSON n = doc->GetNode("port")) port = n->Value().AsString();
        if (IqvnObjectJSON n = doc->GetNode("ssl")) ssl = n->Value().AsString();
      } catch (...) {
        ReleaseJSONDocument(doc);
        throw;
      }
      // The values are already copied into strings, so the document can go before they are
      // checked.
      ReleaseJSONDocument(doc);
      long long p = 0;
      // Ports 1 to 65535 pass; "0", "65536" and "abc" throw. The catch below reports it and the
      // server list takes over.
      if (host.empty() || !TryStrToInt(port, p) || p <= 0 || p > 65535)
        throw Exception("Invalid server binding: " + body.substr(0, 200));
      // Host, port and TLS change only after the whole reply has been checked, so a bad one leaves
      // none of them half updated.
      SetHost(host);
      SetPort(static_cast<int>(p));
      SetTLS(SameText(ssl, "true"));
      return;
    }
  } catch (const std::exception& e) {
    if (OnLoadBalancerError) OnLoadBalancerError(this, e.what());
  }
  const TStringList& servers = lb.Servers();
  // Also keeps the range below valid: with no entries it would run from 0 to -1.
  if (servers.Count() == 0) return;
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, servers.Count() - 1);
  // Ten draws with repetition, so a malformed entry costs one try. If none of them fits, host,
  // port and TLS stay as configured.
  for (int i = 0; i < 10; ++i) {
    std::string entry = servers[pick(rng)];
    // Splits at every colon. An entry with scheme wss, host node1 and port 8443 gives "wss",
    // "//node1" and "8443"; the slashes are removed from the second part below.
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
      size_t colon = entry.find(':', start);
      parts.push_back(entry.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    // An entry without a port gives two parts, and an IPv6 host gives more than three; both are
    // skipped.
    if (parts.size() != 3) continue;
    std::string host = parts[1];
    host.erase(std::remove(host.begin(), host.end(), '/'), host.end());
    const int port = static_cast<int>(StrToInt(Trim(parts[2])));  // a non-numeric port ends the activation
    // Applied after the port conversion, so an exception there leaves all three settings
    // unchanged.
    SetTLS(UpperCase(parts[0]) == "WSS");
    SetHost(host);
    SetPort(port);
    return;
  }
}

}  // namespace qvn
