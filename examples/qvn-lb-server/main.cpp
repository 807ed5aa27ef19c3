// qvn-lb-server: the load-balancer relay, a thin program over TqvnWSHTTPServer and TLbRelay
// (see --help).
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "FailureText.h"
#include "LbBackend.h"
#include "LbRelay.h"
#include "LbTimedBackend.h"
#include "Metrics.h"
#include "LogText.h"
#include "Options.h"
#include "ToolLog.h"
#include "ServerProgram.h"
#include "loadbalancer/qvnWebSocket_LoadBalancer_Message.h"
#include "platform/rtl/SysUtils.h"
#include "server/qvnWebSocket_Server.h"
#include "server/qvnWebSocket_Server_Request.h"

using namespace qvn;
using namespace qvn::lbrelay;

namespace {

tools::TToolLog gLog;

void Log(std::ostream& out, const std::string& line, const std::string& event = {}, TqvnWSConnection* c = nullptr) {
  gLog.Write(out, {line, event, c ? tools::HostAndPort(c->IP(), c->Port()) : std::string(), c ? c->Guid() : ""});
}

// The path must match whole or be followed by "?"; a longer path that merely begins the same way
// is not a link.
bool IsLoadBalancerLink(TqvnWSConnection* c) {
  const std::string url = c->URL();
  return url == qvnLBConnectionPath || url.rfind(std::string(qvnLBConnectionPath) + "?", 0) == 0;
}

// With a token, the link's request must carry "Authorization: Bearer <token>".
bool Authorized(TqvnWSConnection* c, const std::string& aToken) {
  if (aToken.empty()) return true;
  auto* server = dynamic_cast<TqvnWSConnectionServer*>(c);
  if (!server) return false;
  const std::string presented = GetBearerToken(server->HeadersRequest());
  return !presented.empty() && SameSecret(presented, aToken);
}

void Wire(TqvnWSHTTPServer& s, TLbRelay& relay, const tools::TLbServerOptions& o) {
  const bool verbose = o.Verbose;
  const std::string token = o.Token;
  s.OnConnect = [&relay, verbose, token](TqvnWSConnection* c) {
    if (!IsLoadBalancerLink(c)) {
      // Only servers speak to a relay; anything else would receive every broadcast.
      c->Close(1008);
      return;
    }
    if (!Authorized(c, token)) {
      if (verbose) Log(std::cerr, "refused a link without the token from " + c->IP(), "refused_link", c);
      c->Close(1008);
      return;
    }
    if (!relay.LinkOpened(c->Guid(), c->IP())) {
      // Try again later: another relay, or this one once a link has gone.
      c->Close(1013);
      return;
    }
    // Logged once the server names itself: the link is then known by the GUID the server list shows.
  };
  relay.OnServerNamed = [&s, verbose](const std::string& link, const std::string& server) {
    if (!verbose) return;
    TqvnWSConnectionServer* c = s.ConnectionsByGUID(link);
    const std::string peer = c ? tools::HostAndPort(c->IP(), c->Port()) : std::string("?");
    Log(std::cerr, "server linked " + peer + " link=" + server, "linked", c);
  };
  s.OnDisconnect = [&relay, verbose](TqvnWSConnection* c, int code) {
    const std::string server = relay.ServerName(c->Guid());
    relay.LinkClosed(c->Guid());
    if (verbose) Log(std::cerr, "server unlinked link=" + server + " code=" + IntToStr(code), "unlinked", c);
  };
  s.OnMessage = [&relay](TqvnWSConnection* c, const std::string& t) { relay.LinkText(c->Guid(), t); };
  s.OnBinary = [&relay](TqvnWSConnection* c, TMemoryStream& d) {
    relay.LinkBinary(c->Guid(), std::string(reinterpret_cast<const char*>(d.Memory()), static_cast<size_t>(d.Size())));
  };
  // "error <step> <peer>: <reason>", as qvn-ws-server writes them.
  auto logError = [verbose](TqvnWSConnection* c, const std::string& reason) {
    if (!verbose) return;
    if (!c) {
      Log(std::cerr, "error relay: " + tools::OneLineReason(reason), "error");
      return;
    }
    Log(std::cerr,
        std::string("error ") + (c->Enabled() ? "connection " : "handshake ") + tools::HostAndPort(c->IP(), c->Port()) +
            ": " + tools::OneLineReason(reason),
        "error", c);
  };
  s.OnError = [logError](TqvnWSConnection* c, const std::string& e) { logError(c, e); };
  s.OnException = [logError](TqvnWSConnection* c, Exception& e) { logError(c, e.Message()); };
  // Bounds speak whatever the verbosity: an operator must learn that the relay refuses.
  relay.OnBound = [&relay](const std::string& link, const std::string& text) {
    gLog.Write(std::cerr, {"bound reached, link=" + relay.ServerName(link) + ": " + text, "bound", "", link});
  };
  relay.OnError = [verbose, &relay](const std::string& link, const std::string& error) {
    if (verbose)
      gLog.Write(std::cerr, {"refused from link=" + relay.ServerName(link) + ": " + error, "refused_message", "", link});
  };
  s.OnCommandGet = [&relay](net::TContext*, net::THTTPRequestInfo& request, net::THTTPResponseInfo& response) {
    response.ContentType = "application/json";
    if (request.Document == std::string("/") + qvnLBClientGetBinding) {
      // An empty body tells the client to fall back to its own list.
      response.ContentText = relay.BindingLookup();
    } else if (request.Document == "/qvn@lb@servers") {
      response.ContentText = relay.Status();
    } else {
      response.ResponseNo = 404;
      response.ContentType = "text/plain";
      response.ContentText = "not found";
    }
  };
}

}  // namespace

int main(int argc, char** argv) {
  tools::TLbServerOptions o;
  const std::string error = tools::ParseLbOptions(argc, argv, o);
  if (int code = tools::CommandLineExit("qvn-lb-server", error, o.Help, tools::LbUsageText()); code >= 0)
    return code;
  gLog.SetJson(o.Operator.JsonLog);
  sigset_t set = tools::BlockStopSignals();

  // Declared first: the backend and the server report to it until they are gone.
  tools::TServerMetrics metrics;
  std::unique_ptr<TLbBackend> backend;
  try {
    TLbRedisOptions redis;
    redis.TTLSeconds = o.RedisTTL;
    redis.QueueSeconds = o.RedisQueueSeconds;
    redis.QueueBytes = o.RedisQueueBytes;
    // Outages and what their bound dropped are said whatever the verbosity.
    redis.OnNotice = [](const std::string& text) { gLog.Write(std::cerr, {text, "redis", "", ""}); };
    backend = o.Redis.empty() ? NewMemoryBackend() : NewRedisBackend(o.Redis, redis);
    if (o.Operator.Metrics)
      backend = std::make_unique<TLbTimedBackend>(std::move(backend),
                                                  [&metrics](double s) { metrics.ObserveRelayLag(s); });
  } catch (const std::exception& e) {
    std::cerr << "qvn-lb-server: " << e.what() << "\n";
    return 1;
  }
  int rc = 0;
  {
    TqvnWSHTTPServer server;
    TLbRelay relay(*backend, [&server](const std::string& link, bool binary, const std::string& data) {
      if (binary) {
        TStringStream s(data);
        server.WriteData(link, s);
      } else {
        server.WriteData(link, data);
      }
    }, o.Limits);
    try {
      server.SetNotifyEvents(neNoSync);
      // What servers hold their relayed messages to, and room for a little more that the relay
      // refuses by itself (one message, never the link).
      server.Options()->SetMaxMessageSize(qvnLBMaxRelayedMessage + TLbRelay::kRelayHeadroom);
      const net::TIPVersion v = o.Bind.find(':') != std::string::npos ? net::Id_IPv6 : net::Id_IPv4;
      server.SetPort(o.Port);
      server.Bindings().Add(o.Bind, o.Port, v);
      Wire(server, relay, o);
      if (o.Operator.Metrics) {
        metrics.Attach(server);
        metrics.OnScrape = [&metrics, &relay] { metrics.SetRelayLinks(relay.Links()); };
        if (o.Operator.MetricsPort < 0) metrics.ServeOn(server);
      }
      relay.Start();
      server.SetActive(true);
    } catch (const std::exception& e) {
      std::cerr << "qvn-lb-server: " << e.what() << "\n";
      backend.reset();
      return 1;
    }
    Log(std::cout, "listening port " + IntToStr(tools::BoundPort(server)) + (o.Redis.empty() ? " memory" : " redis"));
    if (o.Operator.Metrics && o.Operator.MetricsPort >= 0) {
      try {
        Log(std::cout, "metrics port " + IntToStr(metrics.Listen(o.Bind, o.Operator.MetricsPort)));
      } catch (const std::exception& e) {
        std::cerr << "qvn-lb-server: metrics: " << e.what() << "\n";
        rc = 1;
      }
    }
    int sig = 0;
    if (rc == 0) sigwait(&set, &sig);
    Log(std::cout, "stopping");
    metrics.StopListening();
    try {
      server.SetActive(false);
    } catch (const std::exception& e) {
      std::cerr << "qvn-lb-server: " << e.what() << "\n";
      rc = 1;
    }
    // Deliveries stop before the relay and the server they reach go.
    backend.reset();
  }
  return rc;
}
