/*
 * Opens connections through HTTP CONNECT and SOCKS proxies and checks that what is sent comes back
 * through the tunnel. Apart from the TLS test, which wires its own handler to reach nginx, the
 * tests fill in a proxy object and hand it to EchoThrough, which connects to the echo server and
 * returns the line it reads. A refusal leaves EchoThrough as EProxyError or ESocksError, and the
 * negative cases rely on that type. Peers are fixtures local to a test, so their ports are read
 * from the fixtures at run time.
 */
#include <gtest/gtest.h>

#include "platform/net/OpenSSL.h"
#include "platform/net/TransparentProxy.h"
#include "platform/net/TCPClient.h"
#include "support/NetFixtures.h"

using namespace qvn;
using namespace qvn::net;
using namespace qvn::test;

namespace {

// Connects through the proxy to the echo server and checks that bytes travel both ways.
std::string EchoThrough(TTransparentProxy& proxy, int echoPort, const std::string& host = "127.0.0.1") {
  // Client and handler live for one call only, so each call makes a new connection. The proxy
  // object stays with the caller, who can change it and connect again, as the chain test does.
  TTCPClient client;
  TIOHandlerSocket io;
  io.SetTransparentProxy(&proxy);
  client.SetIOHandler(&io);
  client.ReadTimeout = 10000;
  client.ConnectTimeout = 5000;
  client.Connect(host, echoPort);
  client.IOHandler()->WriteLn("through the proxy");
  return client.IOHandler()->ReadLn();
}

TEST(HttpConnectProxy, TinyproxyWithAndWithoutCredentials) {
  EchoServer echo;
  TinyproxyFixture open;
  TinyproxyFixture guarded("proxyuser", "proxy-pass");
  struct Case {
    const char* Name;
    int Port;
    std::string User, Password;
    // Chooses the branch below: true expects the echo, false expects EProxyError. An exception of
    // another type is not caught here and fails the test.
    bool Ok;
  } cases[] = {{"NoAuth", open.Port(), "", "", true},
               {"GoodCredentials", guarded.Port(), "proxyuser", "proxy-pass", true},
               {"WrongPassword", guarded.Port(), "proxyuser", "nope", false},
               {"MissingCredentials", guarded.Port(), "", "", false}};
  for (const Case& c : cases) {
    // A new object for each case, so that no credentials carry over from the case before.
    TConnectThroughHttpProxy proxy;
    proxy.Host = "127.0.0.1";
    proxy.Port = c.Port;
    proxy.Username = c.User;
    proxy.Password = c.Password;
    proxy.SetEnabled(true);
    if (c.Ok) {
      EXPECT_EQ(EchoThrough(proxy, echo.Port()), "through the proxy") << c.Name;
    } else {
      try {
        EchoThrough(proxy, echo.Port());
        // Without this line a proxy that wrongly opened the tunnel would pass, because nothing
        // would have been thrown.
        ADD_FAILURE() << c.Name << ": tunnel opened";
      } catch (const EProxyError& e) {
        // tinyproxy answers 401 where RFC 9110 has 407; either way the status line is reported.
        EXPECT_EQ(e.Message().rfind("Proxy refused the connection to 127.0.0.1:", 0), 0u) << e.Message();
        // The leading space and the two shared digits match both " 401" and " 407".
        EXPECT_NE(e.Message().find(" 40"), std::string::npos) << c.Name << ": " << e.Message();
      }
    }
  }
}

TEST(HttpConnectProxy, TLSThroughTheTunnel) {
  TempDir dir;
  TestPKI pki(dir.Path());
  NginxFixture nginx({pki.ServerCert, pki.ServerKey, "TLSv1.2 TLSv1.3", ""});
  TinyproxyFixture proxyPeer;
  TConnectThroughHttpProxy proxy;
  proxy.Host = "127.0.0.1";
  proxy.Port = proxyPeer.Port();
  proxy.SetEnabled(true);
  TSSLIOHandlerSocketOpenSSL tls;
  tls.SSLOptions().RootCertFile = pki.CACert;
  tls.SSLOptions().VerifyMode = sslvrfPeer;
  // With pass-through off, TLS is negotiated while connecting, so the request written below
  // already travels encrypted inside the tunnel.
  tls.SetPassThrough(false);
  tls.SetTransparentProxy(&proxy);
  tls.URIToCheck = "localhost";
  TTCPClient client;
  client.SetIOHandler(&tls);
  client.ReadTimeout = 10000;
  client.Connect("127.0.0.1", nginx.Port());
  client.IOHandler()->Write(std::string("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(client.IOHandler()->ReadLn(), "HTTP/1.1 200 OK");
}

TEST(Socks, DanteVersionsFourAndFive) {
  EchoServer echo;
  DanteFixture dante;
  for (TSocksVersion v : {svSocks4, svSocks5}) {
    TSocksInfo socks;
    socks.Host = "127.0.0.1";
    socks.Port = dante.Port();
    socks.Version = v;
    EXPECT_EQ(EchoThrough(socks, echo.Port()), "through the proxy") << "SOCKS " << (v == svSocks4 ? 4 : 5);
  }
  // A target the rules refuse is reported by the proxy.
  TSocksInfo socks;
  socks.Host = "127.0.0.1";
  socks.Port = dante.Port();
  socks.Version = svSocks5;
  // The loop above has just reached the same proxy with the same version, so this error comes from
  // the refused target and not from a proxy that is down.
  EXPECT_THROW(EchoThrough(socks, ReservedLoopbackPort()), ESocksError);
}

// dante authenticates SOCKS 5 user names against system accounts, which a test cannot create
// without privileges; user name and password, and SOCKS 4A, run against our own SOCKS server.
TEST(Socks, UserPasswordAndFourAOnOurFixture) {
  EchoServer echo;
  SocksServer guarded("sockuser", "sock pass");
  SocksServer open;
  struct Case {
    const char* Name;
    SocksServer* Server;
    TSocksVersion Version;
    TSocksAuthentication Auth;
    std::string User, Password, TargetHost, SeenTarget;
    bool Ok;
  } cases[] = {
      {"Socks5UserPassword", &guarded, svSocks5, saUsernamePassword, "sockuser", "sock pass", "localhost", "localhost", true},
      {"Socks5WrongPassword", &guarded, svSocks5, saUsernamePassword, "sockuser", "x", "localhost", "", false},
      {"Socks5NoAuthRefused", &guarded, svSocks5, saNoAuthentication, "", "", "localhost", "", false},
      {"Socks4ANameResolvedByTheProxy", &open, svSocks4A, saNoAuthentication, "", "", "localhost", "localhost", true},
      {"Socks4ResolvesLocally", &open, svSocks4, saNoAuthentication, "", "", "localhost", "127.0.0.1", true},
      {"Socks5Address", &open, svSocks5, saNoAuthentication, "", "", "127.0.0.1", "127.0.0.1", true},
  };
  for (const Case& c : cases) {
    TSocksInfo socks;
    socks.Host = "127.0.0.1";
    socks.Port = c.Server->Port();
    socks.Version = c.Version;
    socks.Authentication = c.Auth;
    socks.Username = c.User;
    socks.Password = c.Password;
    if (c.Ok) {
      EXPECT_EQ(EchoThrough(socks, echo.Port(), c.TargetHost), "through the proxy") << c.Name;
      EXPECT_EQ(c.Server->LastTarget(), c.SeenTarget) << c.Name;
    } else {
      EXPECT_THROW(EchoThrough(socks, echo.Port(), c.TargetHost), ESocksError) << c.Name;
    }
  }
}

TEST(ProxyChain, SocksThenHttpConnect) {
  // The socket reaches dante; dante opens the way to tinyproxy; tinyproxy tunnels to the target.
  EchoServer echo;
  DanteFixture dante;
  TinyproxyFixture tiny;
  TSocksInfo socks;
  socks.Host = "127.0.0.1";
  socks.Port = dante.Port();
  socks.Version = svSocks5;
  TConnectThroughHttpProxy http;
  http.Host = "127.0.0.1";
  http.Port = tiny.Port();
  http.SetEnabled(true);
  // The link is a pointer, so setting socks.Version further down changes the chain without linking
  // it again.
  http.SetChainedProxy(&socks);
  EXPECT_EQ(http.InnermostEnabled(), &socks);
  EXPECT_EQ(EchoThrough(http, echo.Port()), "through the proxy");
  // The echo alone would also come back if dante were bypassed; its log naming tinyproxy's port
  // shows that the first hop was used.
  EXPECT_NE(dante.Log().find(std::to_string(tiny.Port())), std::string::npos);
  // A disabled link of the chain is skipped.
  socks.Version = svNoSocks;
  EXPECT_EQ(http.InnermostEnabled(), &http);
  EXPECT_EQ(EchoThrough(http, echo.Port()), "through the proxy");
}

}  // namespace
