// The client's option records and URL assignment, without a network.
#include <gtest/gtest.h>

#include "client/qvnWebSocket_Client.h"

using namespace qvn;

namespace {

struct UrlCase {
  const char* Url;
  std::string Host;
  int Port;
  bool TLS;
  // True for ws and wss, false for tcp and tcps, which carry no WebSocket protocol.
  bool RFC6455;
  std::string Parameters;
};

TEST(ClientURL, SetsHostPortTLSModeAndPath) {
  // A port in the URL wins; otherwise it is 80 for ws and 443 for wss and tcps. A URL without a
  // path gives "/". The scheme is matched without regard to case, while the host keeps its case.
  const UrlCase cases[] = {
      {"ws://example.org/chat", "example.org", 80, false, true, "/chat"},
      {"wss://example.org/a/b?x=1&y=2", "example.org", 443, true, true, "/a/b?x=1&y=2"},
      {"ws://127.0.0.1:8080", "127.0.0.1", 8080, false, true, "/"},
      {"wss://h:9443/", "h", 9443, true, true, "/"},
      {"tcp://10.0.0.1:5000", "10.0.0.1", 5000, false, false, "/"},
      {"tcps://h/p", "h", 443, true, false, "/p"},
      {"WSS://Upper.Example/x", "Upper.Example", 443, true, true, "/x"},
  };
  for (const UrlCase& c : cases) {
    // A new client for each row, so that a port or TLS setting from one URL cannot hide a missing
    // assignment in the next.
    TqvnWSClient client;
    client.SetURL(c.Url);
    EXPECT_EQ(client.Host(), c.Host) << c.Url;
    EXPECT_EQ(client.Port(), c.Port) << c.Url;
    EXPECT_EQ(client.TLS(), c.TLS) << c.Url;
    EXPECT_EQ(client.Specifications()->RFC6455(), c.RFC6455) << c.Url;
    EXPECT_EQ(client.Options()->Parameters(), c.Parameters) << c.Url;
  }
}

TEST(ClientDefaults, AsDocumentedAndSafe) {
  // No setter runs before the checks on the defaults, so they fix what a program gets when it
  // leaves an option alone.
  TqvnWSClient client;
  EXPECT_EQ(client.Port(), 80);
  EXPECT_FALSE(client.TLS());
  EXPECT_FALSE(client.Active());
  EXPECT_EQ(client.Connection(), nullptr);
  EXPECT_EQ(client.ReadTimeout(), -1);
  EXPECT_EQ(client.ConnectTimeout(), 0);
  EXPECT_EQ(client.WriteTimeout(), 0);
  EXPECT_FALSE(client.UseNagle());
  EXPECT_EQ(client.Proxy()->Port(), 8080);
  EXPECT_EQ(client.Proxy()->ProxyType(), pxyHTTP);
  EXPECT_FALSE(client.Proxy()->Enabled());
  EXPECT_EQ(client.WatchDog()->Interval(), 10);
  EXPECT_EQ(client.WatchDog()->Attempts(), 0);
  EXPECT_EQ(client.HeartBeat()->Interval(), 300);
  EXPECT_EQ(client.TCPKeepAlive()->Time(), 7200000);
  EXPECT_EQ(client.TCPKeepAlive()->Interval(), 1000);
  EXPECT_TRUE(client.TLSOptions()->VerifyCertificate());
  EXPECT_TRUE(client.Options()->CleanDisconnect());
  EXPECT_TRUE(client.Options()->ValidateUTF8());
  EXPECT_TRUE(client.Options()->RaiseDisconnectExceptions());
  EXPECT_EQ(client.Options()->FragmentedMessages(), frgOnlyBuffer);
  EXPECT_EQ(client.QueueOptions()->Text()->Level(), qmNone);
  EXPECT_TRUE(client.Authentication()->URL()->Enabled());
  EXPECT_EQ(client.Authentication()->Token()->AuthName(), "Bearer");
  EXPECT_EQ(client.Extensions()->Mode(), appClient);
  // The draft is never spoken by the client, whatever was set.
  client.Specifications()->Drafts()->SetHixie76(true);
  // The setter accepts true without an error, but the value read back stays false.
  EXPECT_FALSE(client.Specifications()->Drafts()->Hixie76());
}

TEST(ClientOptions, ParametersGainALeadingSlashOnRead) {
  TqvnWSOptionsClient o;
  o.SetParameters("chat?x=1");
  EXPECT_EQ(o.Parameters(), "/chat?x=1");
  // Read twice to show that a second read does not add another slash.
  EXPECT_EQ(o.Parameters(), "/chat?x=1");
  TqvnWSOptionsClient copy;
  o.SetOrigin("o");
  // The three switches and the fragment mode are set away from the defaults checked in
  // ClientDefaults, so a field that Assign leaves out shows up in the copy.
  o.SetCleanDisconnect(false);
  o.SetValidateUTF8(false);
  o.SetRaiseDisconnectExceptions(false);
  o.SetFragmentedMessages(frgAll);
  copy.Assign(&o);
  EXPECT_EQ(copy.Parameters(), "/chat?x=1");
  EXPECT_EQ(copy.Origin(), "o");
  EXPECT_FALSE(copy.CleanDisconnect());
  EXPECT_FALSE(copy.ValidateUTF8());
  EXPECT_FALSE(copy.RaiseDisconnectExceptions());
  EXPECT_EQ(copy.FragmentedMessages(), frgAll);
  TqvnWSLoadBalancerClient_Options lb;
  // A source of an unrelated options class must raise an error instead of being ignored.
  EXPECT_THROW(copy.Assign(&lb), EConvertError);
}

TEST(ClientOptions, AuthenticationCopiesSwitchesAndTextsButNoComponents) {
  TqvnWSAuthenticationClient_Options a;
  a.SetEnabled(true);
  a.SetUser("u");
  a.SetPassword("p");
  a.Session()->SetEnabled(true);
  a.Session()->ID = "sid";
  a.Basic()->SetEnabled(true);
  a.Token()->SetEnabled(true);
  a.Token()->SetAuthName("Token");
  a.Token()->SetAuthToken("t");
  TqvnHTTPComponentClientAuthToken_Base source;
  // The token refers to this component by address. The copy must end up with null, so that two
  // option records never share one component.
  a.Token()->SetJWT(&source);
  TqvnWSAuthenticationClient_Options b;
  b.Assign(&a);
  EXPECT_TRUE(b.Enabled());
  EXPECT_EQ(b.User(), "u");
  EXPECT_EQ(b.Password(), "p");
  EXPECT_TRUE(b.Session()->Enabled());
  // Assign copies the session's switch but not its ID, although the source has one.
  EXPECT_EQ(b.Session()->ID, "");
  EXPECT_TRUE(b.Basic()->Enabled());
  EXPECT_EQ(b.Token()->AuthName(), "Token");
  EXPECT_EQ(b.Token()->AuthToken(), "t");
  EXPECT_EQ(b.Token()->JWT(), nullptr);
}

TEST(ClientConnect, ZeroTimeoutAndNothingToConnectReturnFalse) {
  TqvnWSClient client;
  // The URL is well formed, so the failures below come from the zero timeouts and the absent
  // connection, not from bad settings.
  client.SetURL("ws://127.0.0.1:1/");
  EXPECT_FALSE(client.Connect(0));
  EXPECT_FALSE(client.Disconnect(0));
  EXPECT_FALSE(client.Ping(100));
  // An empty string is the failure result here: there is no connection to write to or wait on.
  EXPECT_EQ(client.WriteAndWaitData("x", 10), "");
}

TEST(ClientConnect, ReadTimeoutRuleForRawTCPOverTLS13) {
  TqvnWSClient client;
  client.SetURL("tcp://127.0.0.1:1");
  // The tcp scheme together with version tls1_3 is what makes the client replace its own read
  // timeout of -1 with 100.
  client.TLSOptions()->SetVersion(tls1_3);
  client.SetActive(true);  // refused: the TCP client stays configured
  // Stops the test if there is no TCP client, since the next check reads through the pointer.
  ASSERT_NE(client.TCPClient(), nullptr);
  EXPECT_EQ(client.TCPClient()->ReadTimeout, 100);
  client.SetURL("ws://127.0.0.1:1");
  // The version is still tls1_3 and only the scheme has changed, so -1 shows that the rule needs
  // both conditions. Activating again is what applies the new settings to the TCP client.
  client.SetActive(true);
  EXPECT_EQ(client.TCPClient()->ReadTimeout, -1);
}

}  // namespace
