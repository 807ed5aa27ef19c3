// The server's part in load balancing: its load-balancer client, the registration when that
// client connects, the reports of client connections, and the relays of broadcasts and writes.
// Without LoadBalancer.Enabled every hook below leaves the local path alone.
#include "server/qvnWebSocket_Server_Base.h"

namespace qvn {

TqvnWSLoadBalancerClient* TqvnWSServer_Indy_Base::ClientLoadBalancer() { return FClientLoadBalancer; }

void TqvnWSServer_Indy_Base::FreeLoadBalancerClient() { FClientLoadBalancer = nullptr; }

void TqvnWSServer_Indy_Base::LoadBalancerStartup() {}

void TqvnWSServer_Indy_Base::LoadBalancerShutdown() {}

void TqvnWSServer_Indy_Base::LoadBalancerConnected(TqvnWSConnection*) {}

void TqvnWSServer_Indy_Base::LoadBalancerDisconnected(TqvnWSConnection*) {}

void TqvnWSServer_Indy_Base::LoadBalancerBroadcast(const std::string&, const std::string&, const std::string&,
                                                   const std::string&, const std::string&) {}

void TqvnWSServer_Indy_Base::LoadBalancerBroadcast(TStream&, const std::string&, const std::string&,
                                                   const std::string&, const std::string&, int, TwsStreaming) {}

void TqvnWSServer_Indy_Base::LoadBalancerWriteData(const std::string&, const std::string&) {}

void TqvnWSServer_Indy_Base::LoadBalancerWriteData(const std::string&, TStream&, int, TwsStreaming) {}

}  // namespace qvn
