// GET and POST over HTTPS with the HTTP client component, optionally through a proxy.
// Usage: http-get-post URL [CA-FILE] [PROXY-HOST:PORT]
#include <iostream>

#include "http/qvnHTTP_Client.h"

int main(int argc, char** argv) {
  std::string url = argc > 1 ? argv[1] : "https://example.org/";
  qvn::TqvnIdHTTP http;
  // The server's certificate and host name are checked by default; a private CA can be named.
  if (argc > 2) http.TLSOptions().SetRootCertFile(argv[2]);
  if (argc > 3) {
    std::string proxy = argv[3];
    http.Proxy().SetEnabled(true);
    http.Proxy().SetProxyType(qvn::pxyHTTP);  // or pxySocks4, pxySocks4A, pxySocks5
    http.Proxy().SetHost(proxy.substr(0, proxy.find(':')));
    http.Proxy().SetPort(std::stoi(proxy.substr(proxy.find(':') + 1)));
  }
  try {
    std::cout << http.Get(url) << '\n';
    http.Request().ContentType = "application/json";
    std::cout << http.Post(url, R"({"greeting":"hello"})") << '\n';
  } catch (const qvn::net::EHTTPProtocolError& e) {  // status 400 and above
    std::cerr << e.ErrorCode << ' ' << e.Message() << ": " << e.ErrorMessage << '\n';
    return 1;
  } catch (const qvn::Exception& e) {  // TLS, proxy, connection and time-out errors
    std::cerr << e.Message() << '\n';
    return 1;
  }
}
