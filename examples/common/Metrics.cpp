/*
 * Turns a WebSocket server's events and counters into Prometheus series and serves them as text.
 * The constructor registers the families, and Attach wraps the server's handlers so that events
 * raise counters as they happen. Values the server keeps itself are pulled in by Refresh when
 * Scrape runs, and a connection's last counts are taken when it disconnects. ServeOn puts Scrape
 * behind a path of a server, either the watched one or the one Listen creates. FLock guards the
 * record of what has already been added, because scrapes and disconnects both use it.
 */
#include "Metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <vector>

#include "platform/net/NetExceptions.h"
#include "platform/rtl/SysUtils.h"

namespace qvn::tools {

namespace {

// Refresh counts under these same names. A state missing here would have no gauge and never show.
const std::vector<std::string> kStates = {"handshake", "http", "open", "closing"};
// Holds what HandshakeFailureReason can return, plus "other" from Failed. A new reason must be
// added here too: FFailures[reason] on an unknown key gives a null pointer, which Failed would
// then call through.
const std::vector<std::string> kReasons = {"auth",     "origin", "protocol", "version", "bad_request",
                                           "rejected", "tls",    "timeout",  "other"};
// The same rule holds for FDrops. DropBound yields max_message_size and request_size, Disconnected
// uses pending_write and Refresh uses max_connections.
const std::vector<std::string> kBounds = {"max_connections", "max_message_size", "pending_write", "request_size"};

// A thread pool is asked for first, so with one set the label is "pool" whatever Scheduler() says.
std::string SchedulerName(TqvnWSHTTPServer& s) {
  if (s.ThreadPool()) return "pool";
  return s.Scheduler() == net::skEventLoop ? "event" : "thread";
}

bool Contains(const std::string& aText, const char* aPart) { return aText.find(aPart) != std::string::npos; }

}  // namespace

TServerMetrics::TServerMetrics() : FRegistry(std::make_shared<prometheus::Registry>()) {
  using namespace prometheus;
  auto& handshakes = BuildCounter().Name("qvn_handshakes_total").Help("WebSocket handshakes completed").Register(*FRegistry);
  // Add gives a reference to a metric its family owns, so the raw pointers kept here and below
  // stay valid as long as FRegistry lives.
  FHandshakes = &handshakes.Add({});
  auto& failures = BuildCounter()
                       .Name("qvn_handshake_failures_total")
                       .Help("WebSocket handshakes refused or failed, by reason")
                       .Register(*FRegistry);
  for (const std::string& r : kReasons) FFailures[r] = &failures.Add({{"reason", r}});
  auto& received =
      BuildCounter().Name("qvn_messages_received_total").Help("Messages received, by type").Register(*FRegistry);
  FReceivedText = &received.Add({{"type", "text"}});
  FReceivedBinary = &received.Add({{"type", "binary"}});
  FSent = &BuildCounter().Name("qvn_messages_sent_total").Help("Messages sent").Register(*FRegistry).Add({});
  FReceivedBytes =
      &BuildCounter().Name("qvn_received_bytes_total").Help("Bytes read from sockets").Register(*FRegistry).Add({});
  FSentBytes = &BuildCounter().Name("qvn_sent_bytes_total").Help("Bytes written to sockets").Register(*FRegistry).Add({});
  auto& drops = BuildCounter()
                    .Name("qvn_drops_total")
                    .Help("Sockets, connections or requests dropped by a bound, by bound")
                    .Register(*FRegistry);
  for (const std::string& b : kBounds) FDrops[b] = &drops.Add({{"bound", b}});
  FRelayLinks =
      &BuildGauge().Name("qvn_relay_links").Help("Load-balancer links held").Register(*FRegistry).Add({});
  // Boundaries are upper limits in seconds and must ascend. A lag of 0.003 is counted from the
  // 0.005 bucket on, and one above 2.5 only in the implicit last one.
  FRelayLag = &BuildHistogram()
                   .Name("qvn_relay_lag_seconds")
                   .Help("Time from relaying a message to its return through the backend")
                   .Register(*FRegistry)
                   .Add({}, Histogram::BucketBoundaries{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                        0.5, 1, 2.5});
  FWorkers = &BuildGauge()
                  .Name("qvn_event_loop_workers")
                  .Help("Worker threads of the event loops (0 with another scheduler)")
                  .Register(*FRegistry)
                  .Add({});
}

TServerMetrics::~TServerMetrics() { StopListening(); }

// Each wrapper holds a copy of the handler found at this moment, so a handler assigned later
// replaces the wrapper and ends its counting. A second call would wrap the wrappers and count
// twice. The wrappers also capture this, so the object must outlive the server's events.
void TServerMetrics::Attach(TqvnWSHTTPServer& aServer) {
  FServer = &aServer;
  // Read once, so the scheduler has to be chosen before Attach for the label to be right.
  FScheduler = SchedulerName(aServer);
  auto& connections = prometheus::BuildGauge()
                          .Name("qvn_connections")
                          .Help("Sockets of the server, by state and scheduler")
                          .Register(*FRegistry);
  for (const std::string& s : kStates) FConnections[s] = &connections.Add({{"state", s}, {"scheduler", FScheduler}});

  auto onConnect = aServer.OnConnect;
  // Connects and messages are counted before the earlier handler runs, so one that throws does not
  // lose the count. For disconnects and errors the earlier handler goes first.
  aServer.OnConnect = [this, onConnect](TqvnWSConnection* c) {
    FHandshakes->Increment();
    if (onConnect) onConnect(c);
  };
  auto onDisconnect = aServer.OnDisconnect;
  aServer.OnDisconnect = [this, onDisconnect](TqvnWSConnection* c, int code) {
    if (onDisconnect) onDisconnect(c, code);
    Disconnected(c);
  };
  auto onMessage = aServer.OnMessage;
  aServer.OnMessage = [this, onMessage](TqvnWSConnection* c, const std::string& t) {
    FReceivedText->Increment();
    if (onMessage) onMessage(c, t);
  };
  auto onBinary = aServer.OnBinary;
  aServer.OnBinary = [this, onBinary](TqvnWSConnection* c, TMemoryStream& d) {
    FReceivedBinary->Increment();
    if (onBinary) onBinary(c, d);
  };
  auto onError = aServer.OnError;
  aServer.OnError = [this, onError](TqvnWSConnection* c, const std::string& e) {
    if (onError) onError(c, e);
    Failed(c, e);
  };
  // A TLS accept fails before the socket has a connection object: the listener reports it.
  net::THTTPServer* listener = aServer.Listener();
  auto onListenerException = listener->OnException;
  listener->OnException = [this, onListenerException](net::TContext* c, const std::exception& e) {
    // Without Data() the socket has no connection object yet. A TLS error on one that has it is
    // not counted here.
    if (c && !c->Data() && dynamic_cast<const net::ESSLError*>(&e)) FFailures["tls"]->Increment();
    if (onListenerException) onListenerException(c, e);
  };
  // A server that registers with a relay holds one link to it.
  auto onRelayUp = aServer.OnLoadBalancerConnect;
  aServer.OnLoadBalancerConnect = [this, onRelayUp](TqvnWSConnection* c) {
    // Set instead of an increment, so a repeated connect event still leaves 1.
    FRelayLinks->Set(1);
    if (onRelayUp) onRelayUp(c);
  };
  auto onRelayDown = aServer.OnLoadBalancerDisconnect;
  aServer.OnLoadBalancerDisconnect = [this, onRelayDown](TqvnWSConnection* c, int code) {
    FRelayLinks->Set(0);
    if (onRelayDown) onRelayDown(c, code);
  };
  auto onException = aServer.OnException;
  aServer.OnException = [this, onException](TqvnWSConnection* c, Exception& e) {
    if (onException) onException(c, e);
    Failed(c, e.Message());
  };
}

// The earlier handler is captured by value, so call this after the tool has set its own
// OnCommandGet. Only the exact path /metrics is taken; the request method is not looked at.
void TServerMetrics::ServeOn(TqvnWSHTTPServer& aServer) {
  auto previous = aServer.OnCommandGet;
  aServer.OnCommandGet = [this, previous](net::TContext* aContext, net::THTTPRequestInfo& aRequest,
                                          net::THTTPResponseInfo& aResponse) {
    if (aRequest.Document == "/metrics") {
      aResponse.ContentType = "text/plain; version=0.0.4; charset=utf-8";
      aResponse.ContentText = Scrape();
    } else if (previous) {
      previous(aContext, aRequest, aResponse);
    } else {
      aResponse.ResponseNo = 404;
      aResponse.ContentType = "text/plain";
      aResponse.ContentText = "not found";
    }
  };
}

// Port, binding and handlers are set before SetActive, so the first request already finds them in
// place.
int TServerMetrics::Listen(const std::string& aBind, int aPort) {
  FOwnServer = std::make_unique<TqvnWSHTTPServer>();
  TqvnWSHTTPServer& s = *FOwnServer;
  s.SetNotifyEvents(neNoSync);
  s.SetPort(aPort);
  const net::TIPVersion v = aBind.find(':') != std::string::npos ? net::Id_IPv6 : net::Id_IPv4;
  s.Bindings().Add(aBind, aPort, v);
  // Only HTTP: a WebSocket upgrade here is refused like any other path.
  s.OnConnect = [](TqvnWSConnection* c) { c->Close(1008); };
  ServeOn(s);
  s.SetActive(true);
  // Read only after activation, since with aPort 0 the system picks the number when the socket is
  // bound.
  return s.Bindings()[0].BoundPort();
}

// Does nothing without an own server, so repeated calls are fine. Errors from stopping are
// swallowed because the destructor comes through here, and an exception leaving a destructor ends
// the program.
void TServerMetrics::StopListening() {
  if (!FOwnServer) return;
  try {
    FOwnServer->SetActive(false);
  } catch (const std::exception&) {
  }
  FOwnServer.reset();
}

// The first match wins, so order matters. "Request head refused (408)" must be tested before the
// general "Request head refused", or it would become bad_request. Likewise a text with both "SSL"
// and "timed out" is a timeout, not tls. The tests are case-sensitive.
std::string TServerMetrics::HandshakeFailureReason(const std::string& e) {
  if (Contains(e, "Request head refused (408)") || Contains(e, "timed out")) return "timeout";
  if (Contains(e, "Request head refused")) return "bad_request";
  if (Contains(e, "Authentication")) return "auth";
  if (Contains(e, "Origin")) return "origin";
  if (Contains(e, "Protocol") && Contains(e, "not supported")) return "protocol";
  if (Contains(e, "WebSocket Version")) return "version";
  if (Contains(e, "Error Decoding Header") || Contains(e, "sec-webSocket-key")) return "bad_request";
  if (Contains(e, "rejected")) return "rejected";
  if (Contains(e, "SSL") || Contains(e, "TLS")) return "tls";
  if (Contains(e, "not complete in time")) return "timeout";
  return "";
}

std::string TServerMetrics::DropBound(const std::string& e) {
  // 413, 414 and 431: a body, request line or head past the server's bounds.
  for (const char* bound : {"exceeds MaxReadBufferSize", "Request head refused (413)", "Request head refused (414)",
                            "Request head refused (431)"})
    if (Contains(e, bound)) return "request_size";
  // Closed with 1009, whatever code the disconnect reports afterwards.
  if (Contains(e, "exceeds the maximum message size")) return "max_message_size";
  return "";
}

// An error raises at most one counter. Bounds are tried first, because "Request head refused
// (431)" would otherwise also match as bad_request.
void TServerMetrics::Failed(TqvnWSConnection* c, const std::string& aError) {
  const std::string bound = DropBound(aError);
  if (!bound.empty()) {
    FDrops[bound]->Increment();
    return;
  }
  // Errors of an open connection are not handshake failures.
  if (c && c->Enabled()) return;
  const std::string reason = HandshakeFailureReason(aError);
  if (!reason.empty()) FFailures[reason]->Increment();
  else if (c && c->Transport() != trpHTTP) FFailures["other"]->Increment();
}

void TServerMetrics::Disconnected(TqvnWSConnection* c) {
  // The overflow is read from the connection's own flag, not from an error text. Only the server
  // class has that flag, hence the cast.
  if (auto* s = dynamic_cast<TqvnWSConnectionServer*>(c); s && s->WriteOverflowed())
    FDrops["pending_write"]->Increment();
  std::lock_guard<std::mutex> g(FLock);
  auto it = FSeen.find(c->Guid());
  TSeen seen = it == FSeen.end() ? TSeen{} : it->second;
  TakeCounts(c, seen);
  if (it != FSeen.end()) FSeen.erase(it);
  // Scrapes skip disconnected connections, so this one is not counted again.
}

// Counters can only rise, so just the growth is added: 1000 bytes seen and 1500 now adds 500. A
// lower value adds nothing and becomes the new base.
void TServerMetrics::TakeCounts(TqvnWSConnection* c, TSeen& seen) {
  const TSeen now{c->SentMessages(), c->RecBytes(), c->SendBytes()};
  if (now.SentMessages > seen.SentMessages) FSent->Increment(static_cast<double>(now.SentMessages - seen.SentMessages));
  if (now.RecBytes > seen.RecBytes) FReceivedBytes->Increment(static_cast<double>(now.RecBytes - seen.RecBytes));
  if (now.SendBytes > seen.SendBytes) FSentBytes->Increment(static_cast<double>(now.SendBytes - seen.SendBytes));
  seen = now;
}

void TServerMetrics::Refresh() {
  if (!FServer) return;
  std::map<std::string, int> states;
  {
    // The server's list first, then ours: a disconnect reported under the list lock takes them
    // in that order too.
    struct TListLock {
      TqvnWSHTTPServer& S;
      explicit TListLock(TqvnWSHTTPServer& s) : S(s) { S.LockList(); }
      // Unlocks on every way out of the block, exceptions included. Being declared before g, it is
      // released after it.
      ~TListLock() { S.UnLockList(); }
    } list(*FServer);
    std::lock_guard<std::mutex> g(FLock);
    std::map<std::string, TSeen> live;
    for (int i = 0; i < FServer->Count(); ++i) {
      TqvnWSConnectionServer* c = FServer->Connections(i);
      if (!c) continue;
      if (c->Disconnected()) {
        ++states["closing"];
        continue;
      }
      // An enabled connection whose close answer is overdue counts as closing. One not yet enabled
      // is sorted by its transport.
      if (c->Enabled()) ++states[c->CloseAnswerOverdue() ? "closing" : "open"];
      else ++states[c->Transport() == trpHTTP ? "http" : "handshake"];
      const std::string guid = c->Guid();
      auto it = FSeen.find(guid);
      TSeen seen = it == FSeen.end() ? TSeen{} : it->second;
      TakeCounts(c, seen);
      live[guid] = seen;
    }
    // Only live connections are remembered: the map stays as small as the server.
    FSeen.swap(live);
    // The listener gives a running total, so the difference is added: 3 seen and 5 now adds 2.
    const int64_t refused = FServer->Listener()->RefusedConnections();
    if (refused > FRefusedSeen) FDrops["max_connections"]->Increment(static_cast<double>(refused - FRefusedSeen));
    FRefusedSeen = refused;
  }
  // States nobody is in are set to 0; otherwise their gauges would keep the number of the previous
  // scrape.
  for (auto& [name, gauge] : FConnections) gauge->Set(states.count(name) ? states[name] : 0);
  FWorkers->Set(FServer->Active() ? FServer->Listener()->EventWorkerCount() : 0);
}

// OnScrape runs after Refresh has released both locks and before the registry is collected, so
// values the hook sets appear in this same text.
std::string TServerMetrics::Scrape() {
  Refresh();
  if (OnScrape) OnScrape();
  return prometheus::TextSerializer().Serialize(FRegistry->Collect());
}

// Writes the same gauge as the load-balancer events in Attach; the last write stands.
void TServerMetrics::SetRelayLinks(int aLinks) { FRelayLinks->Set(aLinks); }

void TServerMetrics::ObserveRelayLag(double aSeconds) { FRelayLag->Observe(aSeconds); }

}  // namespace qvn::tools
