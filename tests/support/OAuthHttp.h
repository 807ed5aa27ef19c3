// One HTTPS request of the OAuth tests with our HTTP client, trusting the shared test PKI: the
// status (0 when no HTTP answer came, with the failure's text), body, redirect and cookies.
#pragma once
#include <string>
#include <vector>

#include "http/qvnHTTP_Client.h"
#include "support/OAuthPKI.h"

namespace qvn::test {

struct HttpsAnswer {
  int Status = 0;
  std::string Body, Location, Failure;
  std::vector<std::string> Cookies;
};

inline HttpsAnswer FetchHttps(const std::string& method, const std::string& url, const std::string& body = {},
                              const std::string& cookie = {}) {
  TqvnIdHTTP http;
  http.TLSOptions().SetRootCertFile(OAuthPKI().CACert);
  http.ReadTimeout = 10000;
  if (!cookie.empty()) http.Request().CustomHeaders.Add("Cookie: " + cookie);
  HttpsAnswer a;
  try {
    if (method == "GET") {
      a.Body = http.Get(url);
    } else {
      http.Request().ContentType = "application/x-www-form-urlencoded";
      a.Body = http.Post(url, body);
    }
    a.Status = http.ResponseCode();
  } catch (const net::EHTTPProtocolError& e) {
    a.Status = e.ErrorCode;
    a.Body = e.ErrorMessage;
  } catch (const std::exception& e) {
    a.Failure = e.what();
  }
  a.Location = http.Response().Location;
  a.Cookies = http.Response().RawHeaders.ValueList("Set-Cookie");
  return a;
}

}  // namespace qvn::test
