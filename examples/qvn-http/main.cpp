// qvn-http: a small curl over TqvnIdHTTP.
#include <cstdio>
#include <iostream>

#include "Options.h"
#include "http/qvnHTTP_Client.h"
#include "platform/net/NetExceptions.h"
#include "platform/net/Uri.h"
#include "platform/sspi/CertStore.h"

using namespace qvn;

namespace {

enum TExit { exOK = 0, exOther = 1, exUsage = 2, exProxy = 5, exHost = 6, exConnect = 7, exHTTP = 22, exTimeout = 28, exTLS = 35 };

// Applies the parsed options; gives an error text for values it cannot use.
std::string Configure(TqvnIdHTTP& http, const tools::THttpToolOptions& o) {
  for (const std::string& h : o.Headers) {
    size_t colon = h.find(':');
    if (colon == std::string::npos) return "header without a colon: " + h;
    std::string name = Trim(std::string_view(h).substr(0, colon)), value = Trim(std::string_view(h).substr(colon + 1));
    if (SameText(name, "Content-Type"))
      http.Request().ContentType = value;
    else if (SameText(name, "Accept"))
      http.Request().Accept = value;
    else if (SameText(name, "User-Agent"))
      http.Request().UserAgent = value;
    else
      http.Request().CustomHeaders.Add(name + ": " + value);
  }
  if (o.HasBody && http.Request().ContentType.empty()) http.Request().ContentType = "application/x-www-form-urlencoded";
  if (!o.Proxy.empty()) {
    net::TURI p(o.Proxy);
    struct { const char* Scheme; TwsProxy Type; } kinds[] = {
        {"http", pxyHTTP}, {"socks4", pxySocks4}, {"socks4a", pxySocks4A}, {"socks5", pxySocks5}};
    bool known = false;
    for (const auto& k : kinds)
      if (SameText(p.Protocol, k.Scheme)) {
        http.Proxy().SetProxyType(k.Type);
        known = true;
      }
    if (!known || p.Host.empty() || p.PortNumber() == 0) return "unsupported proxy: " + o.Proxy;
    http.Proxy().SetEnabled(true);
    http.Proxy().SetHost(p.Host);
    http.Proxy().SetPort(p.PortNumber());
    http.Proxy().SetUsername(p.Username);
    http.Proxy().SetPassword(p.Password);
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
  http.TLSOptions().SetVerifyCertificate(o.Verify);
  http.TLSOptions().SetRootCertFile(o.CACert);
  http.TLSOptions().SetCertFile(o.Cert);
  http.TLSOptions().SetKeyFile(o.Key);
  if (!o.CertPfx.empty()) http.TLSOptions().SetCertFile(o.CertPfx);
  if (!o.CertPassword.empty()) http.TLSOptions().SetPassword(o.CertPassword);
  http.TLSOptions().SChannel_Options().SetCertHash(o.CertHash);
  http.TLSOptions().SChannel_Options().SetCipherList(o.CipherList);
  if (!o.CertStore.empty()) sspi::SetCertStoreRoot(o.CertStore);
  if (!o.LogFile.empty()) {
    http.LogOptions().SetFileName(o.LogFile);
    http.SetLog(true);
  }
  http.ConnectTimeout = 15000;
  http.ReadTimeout = 30000;
  return {};
}

void PrintHead(net::THTTPClient& http) {
  const net::THTTPResponse& r = http.Response();
  std::string head = (r.ResponseVersion.empty() ? "HTTP/1.1" : r.ResponseVersion) + " " + IntToStr(r.ResponseCode) + " " +
                     r.ResponseText + "\r\n" + r.RawHeaders.Text() + "\r\n";
  std::fwrite(head.data(), 1, head.size(), stdout);
}

int Fail(int code, const std::string& kind, const std::exception& e) {
  std::cerr << "qvn-http: " << kind << ": " << e.what() << "\n";
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  tools::THttpToolOptions options;
  std::string error = tools::ParseOptions(argc, argv, options);
  if (options.Help) {
    std::cout << tools::UsageText();
    return exOK;
  }
  if (!error.empty()) {
    std::cerr << "qvn-http: " << error << "\n\n" << tools::UsageText();
    return exUsage;
  }
  TqvnIdHTTP http;
  error = Configure(http, options);
  if (!error.empty()) {
    std::cerr << "qvn-http: " << error << "\n";
    return exUsage;
  }
  try {
    TStringStream body(options.Body), response;
    http.Perform(options.Method, options.URL, options.HasBody ? &body : nullptr, &response);
    if (options.Include) PrintHead(http);
    std::string out = response.DataString();
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return exOK;
  } catch (const net::EHTTPProtocolError& e) {
    if (options.Include) PrintHead(http);
    std::cerr << "qvn-http: " << e.Message() << ". " << e.ErrorMessage << "\n";
    return exHTTP;
  } catch (const net::EProxyError& e) {
    return Fail(exProxy, "proxy failure", e);
  } catch (const net::ESSLError& e) {
    return Fail(exTLS, "TLS failure", e);
  } catch (const net::EHostNotFound& e) {
    return Fail(exHost, "unknown host", e);
  } catch (const net::EConnectTimeout& e) {
    return Fail(exConnect, "connection failure", e);
  } catch (const net::ESocketError& e) {
    return Fail(exConnect, "connection failure", e);
  } catch (const net::EReadTimeout& e) {
    return Fail(exTimeout, "time-out", e);
  } catch (const net::EConnClosedGracefully& e) {
    return Fail(exConnect, "connection failure", e);
  } catch (const std::exception& e) {
    return Fail(exOther, "error", e);
  }
}
