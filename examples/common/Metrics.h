// /metrics of the server tools: a prometheus-cpp registry fed from a TqvnWSHTTPServer's events
// and counters, served in the Prometheus text format by that server or by a small one of its own.
//
//   TServerMetrics metrics;
//   metrics.Attach(server);              // after the tool set its own handlers: they still run
//   metrics.ServeOn(server);             // GET /metrics on the main port, or:
//   metrics.Listen(bind, port);          // a separate server with only /metrics
//   metrics.OnScrape = [&] { metrics.SetRelayLinks(relay.Links()); };
//
// Families (every label value is registered at start, so each family shows at zero):
//   qvn_connections{state,scheduler}            gauge: handshake, http, open, closing
//   qvn_handshakes_total                        counter: WebSocket handshakes completed
//   qvn_handshake_failures_total{reason}        counter: auth, origin, protocol, version,
//                                               bad_request, rejected, tls, timeout, other
//   qvn_messages_received_total{type}           counter: text, binary
//   qvn_messages_sent_total                     counter
//   qvn_received_bytes_total, qvn_sent_bytes_total   counters (socket bytes, every transport)
//   qvn_drops_total{bound}                      counter: max_connections, max_message_size,
//                                               pending_write, request_size
//   qvn_relay_links                             gauge: load-balancer links held
//   qvn_relay_lag_seconds                       histogram: relayed message to its return
//   qvn_event_loop_workers                      gauge: worker threads of the event loops
//
// Byte and sent-message counts come from the connections' own counters, taken at each scrape and
// at each disconnect; a connection that ends between two scrapes without a disconnect event
// (plain HTTP) loses what it moved since the last scrape.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/qvnWebSocket_Server.h"

namespace prometheus {
class Registry;
class Counter;
class Gauge;
class Histogram;
}  // namespace prometheus

namespace qvn::tools {

class TServerMetrics {
 public:
  TServerMetrics();
  ~TServerMetrics();
  TServerMetrics(const TServerMetrics&) = delete;
  TServerMetrics& operator=(const TServerMetrics&) = delete;

  // Chains onto the server's OnConnect, OnDisconnect, OnMessage, OnBinary, OnError and
  // OnException (the handlers set before run first).
  void Attach(TqvnWSHTTPServer& aServer);
  // Answers GET /metrics through aServer's OnCommandGet (other paths go to the handler set before).
  void ServeOn(TqvnWSHTTPServer& aServer);
  // Starts a separate server that answers only /metrics; gives its bound port. Raises when it
  // cannot listen.
  int Listen(const std::string& aBind, int aPort);
  // Stops the separate server (before the watched one goes).
  void StopListening();

  // The exposition text, with the gauges read from the watched server now.
  std::string Scrape();

  void SetRelayLinks(int aLinks);
  void ObserveRelayLag(double aSeconds);
  // Called at each scrape before the text is made (to set the gauges a tool keeps).
  std::function<void()> OnScrape;

  // The reason label of a handshake failure given its error text ("" when the text is not one).
  static std::string HandshakeFailureReason(const std::string& aError);
  // The bound label of a drop given an error text ("" when the text names none).
  static std::string DropBound(const std::string& aError);

 private:
  struct TSeen {
    int64_t SentMessages = 0, RecBytes = 0, SendBytes = 0;
  };
  void Failed(TqvnWSConnection* aConnection, const std::string& aError);
  void Disconnected(TqvnWSConnection* aConnection);
  // Adds what c moved since it was last seen (under FLock).
  void TakeCounts(TqvnWSConnection* c, TSeen& seen);
  void Refresh();

  std::shared_ptr<prometheus::Registry> FRegistry;
  TqvnWSHTTPServer* FServer = nullptr;
  std::string FScheduler;
  std::map<std::string, prometheus::Gauge*> FConnections;
  prometheus::Counter* FHandshakes = nullptr;
  std::map<std::string, prometheus::Counter*> FFailures;
  prometheus::Counter *FReceivedText = nullptr, *FReceivedBinary = nullptr, *FSent = nullptr;
  prometheus::Counter *FReceivedBytes = nullptr, *FSentBytes = nullptr;
  std::map<std::string, prometheus::Counter*> FDrops;
  prometheus::Gauge* FRelayLinks = nullptr;
  prometheus::Histogram* FRelayLag = nullptr;
  prometheus::Gauge* FWorkers = nullptr;
  std::mutex FLock;
  // Connections by GUID, with the counts already added.
  std::map<std::string, TSeen> FSeen;
  int64_t FRefusedSeen = 0;
  std::unique_ptr<TqvnWSHTTPServer> FOwnServer;
};

}  // namespace qvn::tools
