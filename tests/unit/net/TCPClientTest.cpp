/*
 * Checks the life cycle of TTCPClient on loopback and the linking of proxies. A client connects,
 * reports each step through its events, disconnects and can connect again, while a failed attempt
 * leaves it closed. Handlers and intercepts are held by plain pointer, so the client has to drop
 * them when they are destroyed first. Proxy chains are checked for loops and for which enabled
 * link comes last.
 */
#include <gtest/gtest.h>

#include "platform/net/Intercept.h"
#include "platform/net/TCPClient.h"
#include "platform/net/TransparentProxy.h"
#include "support/TestSupport.h"

using namespace qvn;
using namespace qvn::net;

namespace {

TEST(TCPClient, ConnectMakesAPlainHandlerAndReportsItsSteps) {
  TSocket listener;
  listener.Bind("127.0.0.1", 0);
  listener.Listen();
  TTCPClient client;
  std::vector<TStatus> steps;
  int connected = 0, disconnected = 0;
  client.OnStatus = [&](TObject*, TStatus s, const std::string&) { steps.push_back(s); };
  client.OnConnected = [&](TObject*) { ++connected; };
  client.OnDisconnected = [&](TObject*) { ++disconnected; };
  client.UseNagle = false;
  client.Connect("127.0.0.1", listener.LocalPort());
  ASSERT_NE(client.Socket(), nullptr);
  EXPECT_TRUE(client.Connected());
  EXPECT_EQ(client.Socket()->Binding().PeerPort(), listener.LocalPort());
  TSocket peer = listener.Accept(5000);
  // The refused second call must add no step either, since the list compared below holds just one
  // round.
  EXPECT_THROW(client.Connect(), ENetError);  // already connected
  client.Disconnect();
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(steps, (std::vector<TStatus>{hsConnecting, hsConnected, hsDisconnecting, hsDisconnected}));
  EXPECT_EQ(connected, 1);
  EXPECT_EQ(disconnected, 1);
  // The same client connects again.
  client.Connect();
  EXPECT_TRUE(client.Connected());
}

TEST(TCPClient, FailedConnectLeavesTheClientClosed) {
  TTCPClient client;
  client.Host = "127.0.0.1";
  client.Port = qvn::test::ReservedLoopbackPort();
  EXPECT_THROW(client.Connect(), ESocketError);
  EXPECT_FALSE(client.Connected());
}

TEST(TCPClient, ForgetsAHandlerOrInterceptThatIsDestroyed) {
  TTCPClient client;
  {
    // Declared in an inner scope so that it dies before the client, which would otherwise keep a
    // dangling pointer.
    TIOHandlerSocket handler;
    client.SetIOHandler(&handler);
    EXPECT_EQ(client.IOHandler(), &handler);
  }
  EXPECT_EQ(client.IOHandler(), nullptr);
  {
    TLogFile log;
    client.SetIntercept(&log);
  }
  EXPECT_EQ(client.Intercept(), nullptr);
}

TEST(TransparentProxy, ChainsRefuseLoopsAndSkipDisabledLinks) {
  TConnectThroughHttpProxy a, b;
  TSocksInfo c;
  a.SetEnabled(true);
  b.SetEnabled(true);
  a.SetChainedProxy(&b);
  b.SetChainedProxy(&c);
  // The chain already runs a, b, c, so linking c back to a would make a walk along it endless.
  EXPECT_THROW(c.SetChainedProxy(&a), EProxyError);
  EXPECT_EQ(a.InnermostEnabled(), &b);  // c (svNoSocks) is not enabled
  // Choosing a version is enough to enable c, and the walk from a now goes one link further.
  c.Version = svSocks5;
  EXPECT_EQ(a.InnermostEnabled(), &c);
}

}  // namespace
