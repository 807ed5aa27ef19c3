// qvn-ws-server: a thin program over TqvnWSHTTPServer (see --help).
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "FailureText.h"
#include "LogText.h"
#include "Metrics.h"
#include "Options.h"
#include "ToolLog.h"
#include "ServerProgram.h"
#include "base/qvnBase_Helpers.h"
#include "platform/rtl/SysUtils.h"
#include "loadbalancer/qvnWebSocket_LoadBalancer_Client.h"
#include "platform/net/HttpServer.h"
#include "server/qvnWebSocket_Server.h"

using namespace qvn;

namespace {

// Shared by the server's handlers and main. Its output form is set in main before the server
// starts, so the lines of one run look alike.
tools::TToolLog gLog;

void Log(const std::string& line, const std::string& peer = {}, const std::string& connection = {}) {
  gLog.Write(std::cout, {line, "", peer, connection});
}

std::string Peer(TqvnWSConnection* c) { return tools::HostAndPort(c->IP(), c->Port()); }

void Log(const std::string& line, TqvnWSConnection* c) { Log(line, Peer(c), c->Guid()); }

// The peer and identity of a connection; never its path (it may carry credentials).
std::string Describe(TqvnWSConnection* c) {
  return Peer(c) + " id=" + c->Guid() + (c->Protocol().empty() ? "" : " protocol=" + c->Protocol());
}

// "error <step> <peer>: <reason>": before the upgrade is complete a failure is the handshake's.
void LogError(TqvnWSConnection* c, const std::string& reason) {
  // An error without a connection belongs to the server as a whole; c must not be read in that
  // case.
  if (!c) {
    Log("error server: " + reason);
    return;
  }
  Log(std::string("error ") + (c->Enabled() ? "connection " : "handshake ") + Peer(c) + ": " + reason, c);
}

// Request paths that carry credentials are cut after their prefix.
std::string LoggedTarget(const std::string& aTarget) {
  // rfind with position 0 can match at the start alone, so this is a prefix test:
  // "/qvn/auth/bob/pw" is logged as "/qvn/auth/...".
  for (const char* secret : {"/qvn/auth/", "/qvn/req/auth/session/"})
    if (aTarget.rfind(secret, 0) == 0) return std::string(secret) + "...";
  return aTarget;
}

void LogAccess(const net::THTTPAccess& a) {
  char ms[32];
  // Micros are shown as milliseconds with three decimals, so 1234 becomes "1.234" and no precision
  // is lost.
  std::snprintf(ms, sizeof ms, "%.3f", static_cast<double>(a.Micros) / 1000.0);
  Log("http " + a.Method + " " + LoggedTarget(a.Target) + " status=" + IntToStr(a.Status) +
      " bytes=" + IntToStr(a.Bytes) + " time=" + ms + "ms peer=" + tools::HostAndPort(a.PeerIP, a.PeerPort),
      tools::HostAndPort(a.PeerIP, a.PeerPort));
}

// The address a browser on this machine opens for the test page.
std::string TestPageURL(TqvnWSHTTPServer& s, const tools::TWsServerOptions& o) {
  std::string host = o.Bind;
  // A wildcard address is one to listen on, not one to open, so it is replaced by the loopback
  // address of the same family.
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::" || host == "[::]") host = "::1";
  int port = tools::BoundPort(s);
  // Configure adds the TLS binding second, so index 1 holds the port that matches the https scheme
  // chosen below.
  if (o.TLSPort && s.Bindings().Count() > 1) port = s.Bindings()[1].BoundPort();
  return std::string(o.TLS ? "https://" : "http://") + tools::HostAndPort(host, port) + "/qvnWebSockets.html";
}

// Carries the options over to the server's properties. It must run before the server is activated,
// and it opens no socket itself.
void Configure(TqvnWSHTTPServer& s, const tools::TWsServerOptions& o) {
  s.SetNotifyEvents(neNoSync);
  s.SetPort(o.Port);
  // Explicit bindings are needed for a chosen address or a second port; otherwise SetPort alone is
  // used. The plain port goes in before the TLS port, an order that main and TestPageURL rely on
  // when they read index 1.
  if (!o.Bind.empty() || o.TLSPort) {
    const std::string ip = o.Bind;
    // A colon occurs in IPv6 addresses but not in IPv4 ones, so it picks the family. An empty
    // address counts as IPv4.
    const net::TIPVersion v = ip.find(':') != std::string::npos ? net::Id_IPv6 : net::Id_IPv4;
    s.Bindings().Add(ip, o.Port, v);
    if (o.TLSPort) s.Bindings().Add(ip, o.TLSPort, v);
  }
  if (o.TLS) {
    s.SSLOptions()->SetCertFile(o.CertFile);
    s.SSLOptions()->SetKeyFile(o.KeyFile);
    if (o.TLSPort) s.SSLOptions()->SetPort(o.TLSPort);
    s.SetSSL(true);
  }
  s.Extensions()->PerMessage_Deflate().SetEnabled(o.Deflate);
  s.Extensions()->DeflateFrame().SetEnabled(o.Deflate);
  // Pieces are trimmed and empty ones skipped, so "chat, news," registers "chat" and "news".
  for (const std::string& p : SplitString(o.Protocols, ","))
    if (!Trim(p).empty()) s.RegisterProtocol(Trim(p));
  s.SetDocumentRoot(o.DocumentRoot);
  s.Options()->SetHTMLFiles(o.HTMLFiles);
  s.Options()->SetJavascriptFiles(o.JSFiles);
  s.FallBack()->ServerSentEvents()->SetEnabled(o.FallbackSSE);
  s.FallBack()->Flash()->SetEnabled(o.FallbackFlash);
  if (!o.AuthUsers.empty()) {
    s.Authentication()->SetEnabled(true);
    s.Authentication()->Basic()->SetEnabled(true);
    s.Authentication()->SetAllowNonAuth(o.AllowNonAuth);
    for (const std::string& u : o.AuthUsers) s.Authentication()->AuthUsers().Add(u);
  }
  s.SecurityOptions()->SetOriginsAllowed(o.Origins);
  s.SetMaxConnections(o.MaxConnections);
  // The timeout is applied along with the interval, so --heartbeat-timeout has no effect without
  // --heartbeat.
  if (o.HeartBeat > 0) {
    s.HeartBeat()->SetEnabled(true);
    s.HeartBeat()->SetInterval(o.HeartBeat);
    s.HeartBeat()->SetTimeout(o.HeartBeatTimeout);
  }
  if (!o.UploadDir.empty()) {
    std::string dir = o.UploadDir;
    // The folder is handed over with a closing slash: "/srv/up" becomes "/srv/up/". back() is
    // allowed because the name is not empty here.
    if (dir.back() != '/') dir += '/';
    s.HTTPUploadFiles()->SetSaveDirectory(dir);
    s.HTTPUploadFiles()->SetStreamType(pstFileStream);
    if (o.UploadMaxSize >= 0) s.HTTPUploadFiles()->SetMaxUploadSize(o.UploadMaxSize);
    if (o.UploadQuota >= 0) s.HTTPUploadFiles()->SetMaxFolderSize(o.UploadQuota);
  }
  if (!o.LBHost.empty()) {
    // Restarts of the relay are followed every second; the GUID keeps the registry entry one.
    TqvnWSLoadBalancerServer_Options* lb = s.LoadBalancer();
    lb->SetEnabled(true);
    lb->SetHost(o.LBHost);
    lb->SetPort(o.LBPort);
    lb->SetGuid(o.LBGuid.empty() ? qvnNewGuid() : o.LBGuid);
    lb->SetAutoRestart(1);
    lb->SetAutoRegisterBindings(true);
    if (!o.LBToken.empty()) {
      TqvnWSAuthenticationClient_Options* auth = s.ClientLoadBalancer()->Authentication();
      auth->SetEnabled(true);
      auth->Token()->SetEnabled(true);
      auth->Token()->SetAuthToken(o.LBToken);
    }
    s.OnLoadBalancerConnect = [](TqvnWSConnection*) {
      gLog.Write(std::cout, {"load balancer connected", "relay_connected"});
    };
    s.OnLoadBalancerDisconnect = [](TqvnWSConnection*, int code) {
      gLog.Write(std::cout, {"load balancer disconnected code=" + IntToStr(code), "relay_disconnected"});
    };
    // Built once and captured by value, because the handler runs long after this function's locals
    // are gone.
    const std::string relay = tools::HostAndPort(o.LBHost, o.LBPort);
    s.OnLoadBalancerError = [relay](TObject*, const std::string& e) {
      Log("error load-balancer " + relay + ": " + tools::OneLineReason(e));
    };
  }
  // An empty Scheduler matches none of the three tests and leaves the server's default in place.
  if (o.Scheduler == "thread") s.SetScheduler(net::skThreadPerConnection);
  if (o.Scheduler == "pool") s.SetThreadPool(true);
  if (o.Scheduler == "event") s.SetScheduler(net::skEventLoop);
  // Comes after the scheduler choice, so --threads turns the pool on whichever kind was named.
  if (o.Threads > 0) {
    s.ThreadPoolOptions()->SetPoolSize(o.Threads);
    s.SetThreadPool(true);
  }
}

// Installs the log and message handlers. Like Configure it runs before activation, so the first
// connection already finds them in place.
void Wire(TqvnWSHTTPServer& s, const tools::TWsServerOptions& o) {
  s.OnConnect = [](TqvnWSConnection* c) { Log("connected " + Describe(c), c); };
  s.OnDisconnect = [](TqvnWSConnection* c, int code) {
    Log("disconnected " + Describe(c) + " code=" + IntToStr(code), c);
  };
  s.OnError = [](TqvnWSConnection* c, const std::string& e) { LogError(c, tools::OneLineReason(e)); };
  s.OnException = [](TqvnWSConnection* c, Exception& e) { LogError(c, tools::OneLineReason(e.Message())); };
  net::THTTPServer* listener = s.Listener();
  listener->OnAccess = [](net::TContext*, const net::THTTPAccess& a) { LogAccess(a); };
  // A socket that fails before it has a connection object (a TLS accept) is reported here,
  // where its peer is still known.
  auto reported = listener->OnException;
  // The former handler is kept in reported and still gets the exceptions of sockets that have a
  // connection object, and those that come without a context. Without that call, replacing
  // OnException would cut it off.
  listener->OnException = [reported](net::TContext* c, const std::exception& e) {
    if (c && !c->Data()) {
      // The pointer form of dynamic_cast gives null for another type instead of throwing, so it
      // serves as a plain test for a TLS failure.
      const bool tls = dynamic_cast<const net::ESSLError*>(&e) != nullptr;
      const std::string peer = tools::HostAndPort(c->Binding()->PeerIP, c->Binding()->PeerPort);
      Log(std::string("error ") + (tls ? "TLS " : "accept ") + peer + ": " + tools::OneLineReason(e.what()), peer);
    } else if (reported) {
      reported(c, e);
    }
  };
  TqvnWSHTTPServer* server = &s;
  if (o.Broadcast) {
    // The sender's own subprotocol is passed as the filter, so a message stays among connections
    // that speak the same one.
    s.OnMessage = [server](TqvnWSConnection* c, const std::string& t) { server->Broadcast(t, "", c->Protocol()); };
    s.OnBinary = [server](TqvnWSConnection* c, TMemoryStream& d) { server->Broadcast(d, "", c->Protocol()); };
  } else {
    s.OnMessage = [](TqvnWSConnection* c, const std::string& t) { c->WriteData(t); };
    s.OnBinary = [](TqvnWSConnection* c, TMemoryStream& d) {
      // Rewinds the received stream so that the echo starts at its first byte.
      d.SetPosition(0);
      c->WriteData(d);
    };
  }
}

}  // namespace

int main(int argc, char** argv) {
  tools::TWsServerOptions o;
  const std::string error = tools::ParseOptions(argc, argv, o);
  // A negative code means carry on; zero or more is the exit status for help or a bad command
  // line.
  if (int code = tools::CommandLineExit("qvn-ws-server", error, o.Help, tools::UsageText()); code >= 0)
    return code;
  gLog.SetJson(o.Operator.JsonLog);
  for (const std::string& w : o.Warnings) std::cerr << "qvn-ws-server: warning: " << w << "\n";
  // Must come before the server starts threads, because new threads inherit the signal mask.
  // Otherwise SIGINT or SIGTERM could reach a thread that does not block it and end the process
  // before the orderly stop below.
  sigset_t set = tools::BlockStopSignals();
  // Lives outside the block so that the server and then the metrics are destroyed before the
  // status is returned.
  int rc = 0;
  {
    // Declared first: the server's handlers use it until the server is gone.
    tools::TServerMetrics metrics;
    TqvnWSHTTPServer server;
    try {
      Configure(server, o);
      Wire(server, o);
      if (o.Operator.Metrics) {
        metrics.Attach(server);
        // A negative port means no separate metrics listener, so the metrics are served by the
        // server itself. A port of 0 or more is opened further down, after activation.
        if (o.Operator.MetricsPort < 0) metrics.ServeOn(server);
      }
      // With port 0 and no address or TLS port, Configure has added no binding. One is added here
      // for the system to pick a port; the count test avoids a second one when Configure already
      // did so.
      if (o.Port == 0 && server.Bindings().Count() == 0) server.Bindings().Add("", 0);
      server.SetActive(true);
    } catch (const std::exception& e) {
      std::cerr << "qvn-ws-server: " << e.what() << "\n";
      return 1;
    }
    // Read after activation, since with --port 0 the real number is not known earlier.
    std::string ports = IntToStr(tools::BoundPort(server));
    if (server.Bindings().Count() > 1) ports += " tls-port " + IntToStr(server.Bindings()[1].BoundPort());
    Log("listening port " + ports);
    if (o.TestPage) Log("test page " + TestPageURL(server, o));
    if (o.Operator.Metrics && o.Operator.MetricsPort >= 0) {
      try {
        Log("metrics port " + IntToStr(metrics.Listen(o.Bind, o.Operator.MetricsPort)));
      } catch (const std::exception& e) {
        std::cerr << "qvn-ws-server: metrics: " << e.what() << "\n";
        // Leaving the block destroys the running server too, so a metrics port that cannot be
        // opened ends the whole program.
        return 1;
      }
    }
    int sig = 0;
    // The main thread waits here for the whole life of the server. sigwait takes the blocked
    // signal as a return value, so the shutdown below is ordinary code, free of the limits of a
    // signal handler.
    sigwait(&set, &sig);
    Log("stopping");
    metrics.StopListening();
    // The list stays locked during the loop so that the indexes keep their meaning while
    // connections come and go.
    server.LockList();
    for (int i = 0; i < server.Count(); ++i)
      if (TqvnWSConnectionServer* c = server.Connections(i))
        if (c->Enabled() && !c->Disconnected()) {
          // Caught per connection, so one failing close does not keep the rest from getting their
          // 1001.
          try {
            c->Close(1001);
          } catch (const std::exception&) {
          }
        }
    // Unlocked before the wait so that ending connections can leave the list. The wait polls up to
    // 300 times for 10 ms, about 3 seconds, and stops early once the count is zero.
    server.UnLockList();
    // The peers answer the close; the sockets then end on their own.
    for (int i = 0; i < 300 && server.Count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    try {
      // Stops the server even if some peers did not answer in time. A failure here sets the exit
      // status but still lets the block clean up.
      server.SetActive(false);
    } catch (const std::exception& e) {
      std::cerr << "qvn-ws-server: " << e.what() << "\n";
      rc = 1;
    }
  }
  return rc;
}
