/*
 * Carries out one HTTP transfer from parsed options and turns the outcome into an exit code, with
 * an error message unless silenced. The URL is checked first, then the client is configured, then
 * a watchdog thread starts, and the request loop runs last. In that loop the response callback
 * decides whether a redirection is followed, and both the sink and the loop act on its decision.
 * Helpers that apply options return an error text, empty meaning success, while failures during
 * the transfer arrive as exceptions and are mapped to exit codes in one place.
 */
#include "Transfer.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "Output.h"
#include "UrlCheck.h"
#include "http/qvnHTTP_Client.h"
#include "platform/net/NetExceptions.h"
#include "platform/net/Uri.h"
#include "platform/sspi/CertStore.h"
#include "tls/qvnSSL_WinSSPI.h"

namespace qvn::tools {

namespace {

bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// TqvnIdHTTP with the trace intercept in front of whatever intercept (the traffic log) the
// component installs for the request.
class THttpToolClient : public TqvnIdHTTP {
 public:
  TTransferTrace Trace;

 protected:
  // The base class runs first because it may install its own intercept, which the trace then
  // wraps. The test against &Trace matters on repeated calls: without it the trace would be made
  // its own successor and the chain would loop.
  net::TIOHandler* HandlerFor(const std::string& protocol) override {
    net::TIOHandler* handler = TqvnIdHTTP::HandlerFor(protocol);
    if (Intercept() != &Trace) {
      Trace.SetIntercept(Intercept());
      SetIntercept(&Trace);
    }
    return handler;
  }
};

// Ends the process with exit code 28 when the whole transfer has not finished in time (-m): a
// bound on the sum of every connect, wait and read, which no single time-out gives.
class TTransferDeadline {
 public:
  TTransferDeadline(int ms, bool quiet) {
    // With no limit no thread is started, which is why the destructor asks joinable() before it
    // joins.
    if (ms <= 0) return;
    FThread = std::thread([this, ms, quiet] {
      std::unique_lock<std::mutex> lock(FLock);
      // The predicate covers both a spurious wake-up and a cancel that came before this wait
      // began. A true result means the transfer ended in time.
      if (FCancelled.wait_for(lock, std::chrono::milliseconds(ms), [this] { return FDone; })) return;
      if (!quiet) {
        // The main thread may be blocked in a read and cannot be asked to stop, so the process
        // ends from here. _exit runs no destructors and flushes no stdio buffers, hence the direct
        // write to the descriptor.
        std::string text = "qvn-http: time-out: operation timed out after " + IntToStr(ms) + " milliseconds\n";
        (void)!::write(STDERR_FILENO, text.data(), text.size());
      }
      ::_exit(exTimeout);
    });
  }
  ~TTransferDeadline() {
    {
      // The flag changes under the lock so that it cannot slip in between the watcher's predicate
      // check and its sleep. Otherwise the notification could be lost and join would wait out the
      // remaining time.
      std::lock_guard<std::mutex> lock(FLock);
      FDone = true;
    }
    FCancelled.notify_all();
    if (FThread.joinable()) FThread.join();
  }

 private:
  std::mutex FLock;
  std::condition_variable FCancelled;
  bool FDone = false;
  std::thread FThread;
};

// Applies the header lines curl's way: "Name: value" sets or adds, "Name:" drops a line the tool
// would send, "Name;" sends the name with an empty value.
std::string ApplyHeaders(TqvnIdHTTP& http, const std::vector<std::string>& headers) {
  for (const std::string& h : headers) {
    size_t colon = h.find(':');
    // The semicolon form counts only when there is no colon at all: "X-Empty;" is added as
    // "X-Empty:".
    if (colon == std::string::npos && h.ends_with(";")) {
      http.Request().CustomHeaders.Add(Trim(std::string_view(h).substr(0, h.size() - 1)) + ":");
      continue;
    }
    if (colon == std::string::npos) return "header without a colon: " + h;
    // Splits at the first colon, so "X-Time: 10:30" gives the value "10:30". An empty value clears
    // one of the four fields below, while for any other name nothing is added.
    std::string name = Trim(std::string_view(h).substr(0, colon)), value = Trim(std::string_view(h).substr(colon + 1));
    if (name.empty()) return "header without a name: " + h;
    if (SameText(name, "Content-Type"))
      http.Request().ContentType = value;
    else if (SameText(name, "Accept"))
      http.Request().Accept = value;
    else if (SameText(name, "User-Agent"))
      http.Request().UserAgent = value;
    else if (SameText(name, "Host"))
      http.Request().Host = value;
    else if (!value.empty())
      http.Request().CustomHeaders.Add(name + ": " + value);
  }
  return {};
}

std::string ApplyProxy(TqvnIdHTTP& http, const std::string& proxy) {
  net::TURI p(proxy.find("://") == std::string::npos ? "http://" + proxy : proxy);
  struct { const char* Scheme; TwsProxy Type; } kinds[] = {
      {"http", pxyHTTP}, {"socks4", pxySocks4}, {"socks4a", pxySocks4A}, {"socks5", pxySocks5}};
  bool known = false;
  for (const auto& k : kinds)
    if (SameText(p.Protocol, k.Scheme)) {
      http.Proxy().SetProxyType(k.Type);
      known = true;
    }
  // The message names just the scheme, because the proxy text may hold a password.
  if (!known || p.Host.empty() || p.PortNumber() == 0) return "unsupported proxy: " + p.Protocol;
  http.Proxy().SetEnabled(true);
  http.Proxy().SetHost(p.Host);
  http.Proxy().SetPort(p.PortNumber());
  // User name and password are percent-encoded inside a URL, so "p%40ss" has to become "p@ss"
  // before use.
  http.Proxy().SetUsername(net::URLDecode(p.Username));
  http.Proxy().SetPassword(net::URLDecode(p.Password));
  return {};
}

// Applies the parsed options; gives an error text for values it cannot use.
std::string Configure(TqvnIdHTTP& http, const THttpToolOptions& o) {
  std::string error = ApplyHeaders(http, o.Headers);
  if (!error.empty()) return error;
  // Runs after the header lines, so a Content-Type given there wins over the form default.
  if (!o.Data.empty() && http.Request().ContentType.empty())
    http.Request().ContentType = "application/x-www-form-urlencoded";
  // Comes after ApplyHeaders and therefore overrides a User-Agent given as a header line.
  if (o.HasUserAgent) http.Request().UserAgent = o.UserAgent;
  if (o.HasUser) {
    http.Request().BasicAuthentication = true;
    http.Request().Username = o.User;
    http.Request().Password = o.Password;
  }
  if (!o.Proxy.empty()) {
    error = ApplyProxy(http, o.Proxy);
    if (!error.empty()) return error;
  }
  if (!o.TLSVersion.empty()) {
    struct { const char* Text; TwsTLSVersions Version; } versions[] = {
        {"1.0", tls1_0}, {"1.1", tls1_1}, {"1.2", tls1_2}, {"1.3", tls1_3}};
    bool known = false;
    for (const auto& v : versions)
      if (o.TLSVersion == v.Text) {
        http.TLSOptions().SetVersion(v.Version);
        known = true;
      }
    if (!known) return "unsupported TLS version: " + o.TLSVersion;
  }
  if (!o.TLSEngine.empty()) {
    if (SameText(o.TLSEngine, "openssl"))
      http.TLSOptions().SetIOHandler(iohOpenSSL);
    else if (SameText(o.TLSEngine, "schannel"))
      http.TLSOptions().SetIOHandler(iohSChannel);
    else
      return "unsupported TLS engine: " + o.TLSEngine;
  }
  // --cacert only replaces the roots; the check itself stays unless -k turns it off.
  http.TLSOptions().SetVerifyCertificate(!o.Insecure);
  http.TLSOptions().SetRootCertFile(o.CACert);
  http.TLSOptions().SetCertFile(o.Cert);
  http.TLSOptions().SetKeyFile(o.Key);
  // A PFX file takes the place of the certificate file set just above, so this order matters.
  if (!o.CertPfx.empty()) http.TLSOptions().SetCertFile(o.CertPfx);
  if (!o.CertPassword.empty()) http.TLSOptions().SetPassword(o.CertPassword);
  http.TLSOptions().SChannel_Options().SetCertHash(o.CertHash);
  http.TLSOptions().SChannel_Options().SetCipherList(o.CipherList);
  if (!o.CertStore.empty()) sspi::SetCertStoreRoot(o.CertStore);
  if (!o.LogFile.empty()) {
    http.LogOptions().SetFileName(o.LogFile);
    http.SetLog(true);
  }
  // Neither single wait may exceed the limit for the whole transfer. With MaxTimeMs 5000 and a
  // connect time-out of 15000 both time-outs become 5000; with no limit they are 15000 and 30000.
  // The sum of several waits is bounded by TTransferDeadline.
  http.ConnectTimeout = o.MaxTimeMs > 0 ? std::min(o.ConnectTimeoutMs, o.MaxTimeMs) : o.ConnectTimeoutMs;
  http.ReadTimeout = o.MaxTimeMs > 0 ? std::min(30000, o.MaxTimeMs) : 30000;
  return {};
}

std::string ReadStandardInput() {
  std::string all;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    // A signal that interrupts the read is no failure, so the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EReadError("cannot read standard input");
    if (n == 0) return all;
    all.append(buf, static_cast<size_t>(n));
  }
}

// The request body: a lone @FILE is streamed from the file, anything else is joined with "&".
std::unique_ptr<TStream> MakeBody(const THttpToolOptions& o) {
  if (o.Data.empty()) return nullptr;
  // Standard input is left out here and read into memory below, because Transfer rewinds the body
  // before each request and a pipe cannot be rewound.
  if (o.Data.size() == 1 && o.Data[0].FromFile && o.Data[0].Text != "-")
    return std::make_unique<TFileStream>(o.Data[0].Text, fmOpenRead);
  std::string body;
  for (const THttpDataPart& part : o.Data) {
    // Parts "a=1" and "b=2" become "a=1&b=2".
    if (!body.empty()) body += "&";
    body += !part.FromFile ? part.Text : part.Text == "-" ? ReadStandardInput() : ReadFileToString(part.Text);
  }
  return std::make_unique<TStringStream>(body);
}

std::string ResponseHead(net::THTTPClient& http) {
  const net::THTTPResponse& r = http.Response();
  return (r.ResponseVersion.empty() ? "HTTP/1.1" : r.ResponseVersion) + " " + IntToStr(r.ResponseCode) + " " +
         r.ResponseText + "\r\n" + r.RawHeaders.Text() + "\r\n";
}

// A redirection to another server must not carry what was meant for the first one.
void ForgetCredentials(TqvnIdHTTP& http) {
  // Nothing puts these values back, so they stay forgotten even if a later hop returns to the
  // first server.
  http.Request().BasicAuthentication = false;
  http.Request().Username.clear();
  http.Request().Password.clear();
  // Counts down because deleting an entry shifts the ones after it. The name is a copy, so it does
  // not depend on the entry being deleted.
  for (int i = http.Request().CustomHeaders.Count() - 1; i >= 0; --i) {
    const std::string& line = http.Request().CustomHeaders[i];
    std::string name = Trim(std::string_view(line).substr(0, line.find(':')));
    if (SameText(name, "Authorization") || SameText(name, "Cookie")) http.Request().CustomHeaders.Delete(i);
  }
}

class TReporter {
 public:
  // Silent mode alone suppresses messages; together with ShowError they are printed.
  explicit TReporter(const THttpToolOptions& o) : FQuiet(o.Silent && !o.ShowError) {}
  bool Quiet() const { return FQuiet; }
  // Returns the code it was given, so a caller can report and return in one statement.
  int operator()(int code, const std::string& text) const {
    if (!FQuiet) std::cerr << "qvn-http: " << text << "\n";
    return code;
  }

 private:
  bool FQuiet;
};

// The first hop of the connection: the proxy when there is one, else the URL's server.
std::string ConnectTarget(TqvnIdHTTP& http, const std::string& url) {
  if (http.Proxy().Enabled()) return "proxy " + http.Proxy().Host() + " port " + IntToStr(http.Proxy().Port());
  net::TURI u(url.find("://") == std::string::npos ? "http://" + url : url);
  // Host and port alone are used, which keeps any user name and password in the URL out of the
  // message.
  return u.Host + " port " + IntToStr(u.PortNumber());
}

int Transfer(THttpToolClient& http, const THttpToolOptions& o, const TReporter& report) {
  std::unique_ptr<TStream> body;
  try {
    // Built before any connection is made, so an unreadable data file ends the run with the read
    // error code and nothing sent.
    body = MakeBody(o);
  } catch (const Exception& e) {
    return report(exRead, "read error: " + e.Message());
  }
  TBodySink sink(o.OutputFile);
  std::string url = o.URL, method = o.Method;
  int hops = 0;
  bool follow = false;
  http.Trace.Verbose = o.Verbose;
  // Has to run before body blocks reach the sink, since it sets the discard switch for them. The
  // body of a followed redirection is dropped, but its head is still written with -i.
  http.OnResponse = [&](net::THTTPClient*, int code) {
    const std::string head = ResponseHead(http);
    follow = o.Location && IsRedirect(code) && !http.Response().Location.empty();
    sink.SetDiscard(follow || method == "HEAD");
    if (o.Verbose) PrintHeadLines(head, "<");
    if (o.Include) sink.WriteHead(head);
    // Opening here creates the output file even when the answer has an empty body. For a followed
    // redirection or a status of 400 and above, this step is skipped.
    if (!follow && code < 400) sink.Open();
  };
  try {
    for (;;) {
      // A reused connection triggers no new connect event, so the flag starts from the present
      // state. The socket error handler below relies on it to tell a failed connect from a broken
      // transfer.
      http.Trace.Connected = http.Connected();
      // An earlier hop may have read the body to its end, and a 307 or 308 sends it again.
      if (body) body->SetPosition(0);
      http.Perform(method, url, body.get(), &sink);
      if (!follow) return exOK;
      // hops counts redirections already followed: with a maximum of 2 the third one is refused,
      // with 0 the first one, and a negative maximum never stops.
      if (o.MaxRedirs >= 0 && hops >= o.MaxRedirs)
        return report(exTooManyRedirects, "too many redirections: maximum (" + IntToStr(o.MaxRedirs) + ") followed");
      ++hops;
      std::string next = ResolveLocation(url, http.Response().Location), reason;
      switch (CheckRequestURL(next, reason)) {
        case urlMalformed: return report(exMalformedURL, "malformed URL in the redirection: " + reason);
        case urlUnsupported: return report(exOther, "unsupported protocol in the redirection: " + reason);
        case urlFine: break;
      }
      // Compares with the URL just requested, so it must come before url is replaced. A different
      // scheme or port also counts as another server.
      if (URLOrigin(next) != URLOrigin(url)) ForgetCredentials(http);
      int code = http.ResponseCode();
      // A 303 turns every method but HEAD into GET, while 301 and 302 do so just for POST. So POST
      // with 302 becomes GET without a body, PUT with 302 stays PUT, and 307 or 308 change
      // nothing.
      if ((code == 303 && method != "HEAD") || ((code == 301 || code == 302) && method == "POST")) {
        method = "GET";
        body.reset();
      }
      url = next;
    }
  } catch (const EToolWriteError& e) {
    // C++ takes the first handler that matches, so this one must stay ahead of the general
    // Exception handler, which would catch it too.
    return report(exWrite, "write error: " + e.Message());
  } catch (const net::EHTTPProtocolError& e) {
    return report(exHTTP, e.Message() + ". " + e.ErrorMessage);
  } catch (const net::EProxyError& e) {
    return report(exProxy, "proxy failure: " + e.Message());
  } catch (const SChannelError& e) {
    // The SChannel engine says "not trusted" through the policy status the chain check left.
    if (e.CertStatus != 0)
      return report(exCertificate, "TLS failure: the server's certificate is not trusted: " + e.Message());
    return report(exTLS, "TLS failure: " + e.Message());
  } catch (const net::ESSLVerifyError& e) {
    return report(exCertificate, "TLS failure: the server's certificate is not trusted: " + e.Message());
  } catch (const net::ESSLError& e) {
    return report(exTLS, "TLS failure: " + e.Message());
  } catch (const net::EHostNotFound& e) {
    return report(exHost, "unknown host: " + e.Message());
  } catch (const net::EConnectTimeout&) {
    return report(exTimeout, "time-out: failed to connect to " + ConnectTarget(http, url) + " within " +
                                 IntToStr(http.ConnectTimeout) + " ms");
  } catch (const net::ESocketError& e) {
    // No connection was noted for this request, so the failure counts as a connect error (7)
    // rather than a receive error (56).
    if (!http.Trace.Connected)
      return report(exConnect, "connection failure: failed to connect to " + ConnectTarget(http, url) + ": " +
                                   net::SysErrorMessage(e.LastError));
    return report(exReceive, "connection failure: " + net::SysErrorMessage(e.LastError));
  } catch (const net::EReadTimeout&) {
    return report(exTimeout, "time-out: no data from the server for " + IntToStr(http.ReadTimeout) + " ms");
  } catch (const net::EConnClosedGracefully&) {
    // A response code of 0 is taken to mean that no answer had begun (52); otherwise the body was
    // cut short (18).
    if (http.ResponseCode() == 0) return report(exEmptyReply, "empty reply from server");
    return report(exPartial, "partial transfer: the server closed the connection before the body ended");
  } catch (const Exception& e) {
    return report(exOther, "error: " + e.Message());
  } catch (const std::exception& e) {
    return report(exOther, std::string("error: ") + e.what());
  }
}

}  // namespace

int RunTransfer(const THttpToolOptions& o) {
  TReporter report(o);
  std::string reason;
  // Checked before the client exists, so a bad URL is reported ahead of any unusable option value.
  switch (CheckRequestURL(o.URL, reason)) {
    case urlMalformed: return report(exMalformedURL, "malformed URL: " + reason);
    case urlUnsupported: return report(exOther, "unsupported protocol: " + reason);
    case urlFine: break;
  }
  THttpToolClient http;
  std::string error = Configure(http, o);
  if (!error.empty()) return report(exUsage, error);
  // Started before Transfer, so reading the body from standard input counts towards the limit.
  // Being declared after http it is destroyed first, which ends the watch before the client is
  // torn down.
  TTransferDeadline deadline(o.MaxTimeMs, report.Quiet());
  return Transfer(http, o, report);
}

}  // namespace qvn::tools
