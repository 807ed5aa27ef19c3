// Servers, relays and clients of a load-balanced cluster on loopback, for tests: relays are the
// qvn-lb-server program (so they can be killed), servers and clients are our components.
//
//   LbCluster c;
//   int relay = c.StartRelay();                    // in memory; StartRelay(redis.URL()) on Redis
//   c.AddServer(relay, "S0");  c.AddServer(relay, "S1");
//   c.AddClient(0);  c.AddClient(1);               // WebSocket clients of server 0 and 1
//   ASSERT_TRUE(c.WaitRegistered(relay, {{"S0", 1}, {"S1", 1}}));
//   c.Server(0).Broadcast("hi");                   // every client gets "hi" once
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/qvnWebSocket_Client.h"
#include "server/qvnWebSocket_Server.h"
#include "support/TestSupport.h"
#include "support/WsClientRecorder.h"

namespace qvn::test {

class LbCluster {
 public:
  LbCluster() = default;
  ~LbCluster();
  LbCluster(const LbCluster&) = delete;
  LbCluster& operator=(const LbCluster&) = delete;

  // Starts qvn-lb-server on aPort (a free one when 0) and waits until it listens; gives the
  // port. With aRedisURL the relay keeps its registry in Redis (TTL 2 s).
  int StartRelay(const std::string& aRedisURL = {}, int aPort = 0, const std::vector<std::string>& aExtra = {});
  // SIGKILL: the relay dies without saying goodbye.
  void KillRelay(int aPort);
  // What the relay on aPort wrote on stderr so far.
  std::string RelayLog(int aPort);

  // A server registered with the relay on aRelayPort, reconnecting every second (AutoRestart).
  TqvnWSHTTPServer& AddServer(int aRelayPort, const std::string& aGuid);
  TqvnWSHTTPServer& Server(size_t i) { return *FServers.at(i); }
  int ServerPort(size_t i);
  // OnLoadBalancerError reports of server i so far.
  std::vector<std::string> LoadBalancerErrors(size_t i);

  // A client of server i; gives its index.
  size_t AddClient(size_t aServer);
  TqvnWSClient& Client(size_t i) { return *FClients.at(i)->Client; }
  WsClientRecorder& Recorder(size_t i) { return *FClients.at(i)->Recorder; }
  size_t Clients() const { return FClients.size(); }
  // The GUID the server gave client i.
  std::string ClientGuid(size_t i);

  // GET on the relay: the body.
  static std::string RelayGet(int aRelayPort, const std::string& aPath);
  // Waits until the relay lists exactly these servers (GUID -> number of clients).
  static bool WaitRegistered(int aRelayPort, const std::map<std::string, int>& aServers, int aTimeoutMs = 8000);

 private:
  // The client goes before the recorder its threads report to.
  struct ClientEntry {
    std::unique_ptr<WsClientRecorder> Recorder;
    std::unique_ptr<TqvnWSClient> Client;
    size_t Server;
    ~ClientEntry() { Client.reset(); }
  };
  std::map<int, std::unique_ptr<Process>> FRelays;
  std::vector<std::unique_ptr<TqvnWSHTTPServer>> FServers;
  std::vector<std::unique_ptr<std::vector<std::string>>> FErrors;
  std::mutex FErrorsLock;
  std::vector<std::unique_ptr<ClientEntry>> FClients;
};

}  // namespace qvn::test
