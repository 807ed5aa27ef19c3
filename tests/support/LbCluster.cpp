/*
 * Runs a load-balanced cluster for a test: relays are child processes kept by port, servers and
 * clients are objects in the test process. Each server's OnConnect handler appends the
 * connection's GUID to a table shared by all clusters and guarded by one lock. AddClient needs a
 * server already added and waits for that entry to appear, so that ClientGuid can later find it by
 * position.
 */
#include "support/LbCluster.h"

#include <signal.h>

#include <regex>
#include <stdexcept>

#include "loadbalancer/qvnWebSocket_LoadBalancer_Client.h"
#include "platform/net/HttpClient.h"

namespace qvn::test {

namespace {

// Guards gGuids, which the OnConnect handlers fill while AddClient polls it.
std::mutex gGuidsLock;
// Server-side GUIDs of the connections each server accepted, in order.
std::map<const TqvnWSHTTPServer*, std::vector<std::string>> gGuids;

size_t GuidCount(const TqvnWSHTTPServer* s) {
  std::lock_guard<std::mutex> g(gGuidsLock);
  // The lookup creates an empty list for a server without connections, so its count is 0.
  return gGuids[s].size();
}

}  // namespace

LbCluster::~LbCluster() {
  for (auto& c : FClients) c->Client->Disconnect(2000);
  FClients.clear();
  for (auto& s : FServers) {
    s->SetActive(false);
    std::lock_guard<std::mutex> g(gGuidsLock);
    // The table is keyed by address, so the entry must go with the server; a later server
    // allocated at the same address would otherwise inherit old GUIDs.
    gGuids.erase(s.get());
  }
  // Cleared here because members are destroyed in reverse order: FErrors and its lock would go
  // before the servers whose error handlers use them.
  FServers.clear();
  FRelays.clear();
}

int LbCluster::StartRelay(const std::string& aRedisURL, int aPort, const std::vector<std::string>& aExtra) {
  const std::string program = BuiltProgram("qvn-lb-server");
  if (program.empty()) throw std::runtime_error("qvn-lb-server is not built");
  // Passing the port of a killed relay starts a new one where the servers added earlier still look
  // for it.
  const int port = aPort ? aPort : ReservedLoopbackPort();
  std::vector<std::string> argv{program, "--port", std::to_string(port), "--verbose"};
  if (!aRedisURL.empty()) {
    argv.insert(argv.end(), {"--redis", aRedisURL, "--redis-ttl", "2"});
  }
  argv.insert(argv.end(), aExtra.begin(), aExtra.end());
  FRelays[port] = std::make_unique<Process>(argv);
  if (!WaitForPort(port, 5000)) throw std::runtime_error("qvn-lb-server did not start: " + FRelays[port]->Stderr());
  return port;
}

void LbCluster::KillRelay(int aPort) {
  auto it = FRelays.find(aPort);
  if (it == FRelays.end()) return;
  ::kill(it->second->Pid(), SIGKILL);
  // Gives the killed process up to 5 s to end before its entry is dropped.
  it->second->Wait(5000);
  FRelays.erase(it);
}

std::string LbCluster::RelayLog(int aPort) {
  auto it = FRelays.find(aPort);
  return it == FRelays.end() ? std::string() : it->second->Stderr();
}

TqvnWSHTTPServer& LbCluster::AddServer(int aRelayPort, const std::string& aGuid) {
  auto s = std::make_unique<TqvnWSHTTPServer>();
  s->SetNotifyEvents(neNoSync);
  s->Bindings().Add("127.0.0.1", ReservedLoopbackPort());
  TqvnWSLoadBalancerServer_Options* lb = s->LoadBalancer();
  lb->SetEnabled(true);
  lb->SetHost("127.0.0.1");
  lb->SetPort(aRelayPort);
  lb->SetGuid(aGuid);
  lb->SetAutoRestart(1);
  lb->SetAutoRegisterBindings(true);
  // The handler keeps the plain pointer as its table key; it stays valid when the unique_ptr moves
  // into FServers.
  TqvnWSHTTPServer* raw = s.get();
  s->OnConnect = [raw](TqvnWSConnection* c) {
    std::lock_guard<std::mutex> g(gGuidsLock);
    gGuids[raw].push_back(c->Guid());
  };
  // Each list has its own allocation, so the pointer held by the handler survives the growth of
  // FErrors.
  FErrors.push_back(std::make_unique<std::vector<std::string>>());
  std::vector<std::string>* errors = FErrors.back().get();
  s->OnLoadBalancerError = [this, errors](TObject*, const std::string& e) {
    std::lock_guard<std::mutex> g(FErrorsLock);
    errors->push_back(e);
  };
  // Activated only after the handlers are set, so the first connection is already recorded.
  s->SetActive(true);
  FServers.push_back(std::move(s));
  return *FServers.back();
}

int LbCluster::ServerPort(size_t i) { return Server(i).Bindings()[0].BoundPort(); }

std::vector<std::string> LbCluster::LoadBalancerErrors(size_t i) {
  std::lock_guard<std::mutex> g(FErrorsLock);
  return *FErrors.at(i);
}

size_t LbCluster::AddClient(size_t aServer) {
  auto e = std::make_unique<ClientEntry>();
  e->Client = std::make_unique<TqvnWSClient>();
  e->Client->SetNotifyEvents(neNoSync);
  e->Recorder = std::make_unique<WsClientRecorder>(*e->Client);
  e->Server = aServer;
  e->Client->SetURL("ws://127.0.0.1:" + std::to_string(ServerPort(aServer)) + "/");
  // Taken before connecting, because the client may be connected before the server's handler has
  // run. With 2 GUIDs before, the wait below ends at 3.
  const size_t before = GuidCount(&Server(aServer));
  if (!e->Client->Connect(5000)) throw std::runtime_error("client did not connect: " + e->Recorder->Dump());
  if (!WaitUntil([&] { return GuidCount(&Server(aServer)) > before; }, 5000))
    throw std::runtime_error("server did not report the client");
  FClients.push_back(std::move(e));
  return FClients.size() - 1;
}

std::string LbCluster::ClientGuid(size_t i) {
  // Clients are added one at a time, so the n-th client of a server is its n-th connection.
  size_t n = 0;
  // With clients on servers 0, 1 and 0, client 2 counts one earlier client of server 0, so n is 1
  // and the second GUID is returned.
  for (size_t k = 0; k < i; ++k)
    if (FClients[k]->Server == FClients[i]->Server) ++n;
  std::lock_guard<std::mutex> g(gGuidsLock);
  return gGuids[&Server(FClients[i]->Server)].at(n);
}

std::string LbCluster::RelayGet(int aRelayPort, const std::string& aPath) {
  net::THTTPClient http;
  return http.Get("http://127.0.0.1:" + std::to_string(aRelayPort) + aPath);
}

bool LbCluster::WaitRegistered(int aRelayPort, const std::map<std::string, int>& aServers, int aTimeoutMs) {
  // Matches a GUID directly followed by its client count: "guid":"S0","clients":1 puts 1 under S0.
  static const std::regex entry(R"rx("guid":"([^"]*)","clients":([0-9]+))rx");
  return WaitUntil(
      [&] {
        std::string status;
        try {
          status = RelayGet(aRelayPort, "/qvn@lb@servers");
        } catch (const std::exception&) {
          // A relay that cannot answer yet counts as not registered, and the wait tries again.
          return false;
        }
        std::map<std::string, int> seen;
        for (std::sregex_iterator it(status.begin(), status.end(), entry), end; it != end; ++it)
          seen[(*it)[1].str()] = std::stoi((*it)[2].str());
        // The whole maps must agree, so an additional server fails the check just as a missing one
        // or a different client count does.
        return seen == aServers;
      },
      aTimeoutMs);
}

}  // namespace qvn::test
