// geo-stand-in: a local stand-in of the IP-geolocation service the demo calls. It answers
// GET /v1/?api_key=...&ip_address=...&fields=... over HTTPS on a loopback port, from the range
// table compiled into the program, with a certificate it makes on its first start.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "GeoTable.h"
#include "PortNumber.h"
#include "SelfSignedCertificate.h"
#include "platform/net/HttpServer.h"
#include "platform/net/OpenSSL.h"
#include "platform/rtl/SyncObjs.h"

using namespace qvn;

namespace {

const char* const kUsage =
    "usage: geo-stand-in --api-key KEY [--port N] [--bind IP] [--state-dir DIR] [--plain] [--record FILE]\n"
    "\n"
    "Answers GET /v1/?api_key=KEY&ip_address=A&fields=F1,F2 like the geolocation service:\n"
    "  200 with the location of A (the caller's address when A is empty),\n"
    "  401 with a JSON error when the key is missing or wrong,\n"
    "  400 with a JSON error when A is not an IP address.\n"
    "  --port N       port to listen on (default 8443; 0 picks a free one and prints it)\n"
    "  --bind IP      address to listen on (default 127.0.0.1)\n"
    "  --state-dir D  where cert.pem and key.pem live; made on first start (default .)\n"
    "  --plain        plain HTTP instead of HTTPS\n"
    "  --record FILE  append one line per request (path and Authorization header) to FILE\n";

// ApiKey has no default and main refuses to start without it. An empty Record means that requests
// are not recorded.
struct Options {
  std::string ApiKey, Bind = "127.0.0.1", StateDir = ".", Record;
  int Port = 8443;
  bool Plain = false;
};

// Links the signal handler to main, which blocks on this event once the server is up. Setting it
// leads to the ordinary shutdown with exit code 0.
TEvent gStop(true, false);
void OnSignal(int) { gStop.SetEvent(); }

void Answer(net::THTTPResponseInfo& response, int status, const std::string& json) {
  response.ResponseNo = status;
  response.ContentType = "application/json";
  response.CharSet = "utf-8";
  response.ContentText = json;
}

}  // namespace

// Exits with 0 after --help or a stop by signal, 1 when an exception ends the run, and 2 for a bad
// command line. The arguments are read to the end first, so a bad option stops the program before
// a certificate is made or a port is opened.
int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the following argument as the option's value and moves i onto it, so the loop's own
    // ++i then reaches the next option. The value is taken as it stands, even with a leading dash:
    // "--bind --plain" sets Bind to "--plain".
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "geo-stand-in: " << a << " needs a value\n" << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--api-key") o.ApiKey = next();
    else if (a == "--port") {
      std::string v = next();
      if (!tools::ParsePortNumber(v, o.Port)) {
        std::cerr << "geo-stand-in: invalid port: " << v << " (a number from 0 to 65535)\n";
        return 2;
      }
    }
    else if (a == "--bind") o.Bind = next();
    else if (a == "--state-dir") o.StateDir = next();
    else if (a == "--record") o.Record = next();
    else if (a == "--plain") o.Plain = true;
    else if (a == "--help" || a == "-h") { std::cout << kUsage; return 0; }
    else { std::cerr << "geo-stand-in: unknown option " << a << "\n" << kUsage; return 2; }
  }
  // An explicit --api-key "" is refused like a missing option, since both leave the key empty.
  if (o.ApiKey.empty()) {
    std::cerr << "geo-stand-in: --api-key is required\n" << kUsage;
    return 2;
  }

  try {
    // The request handler captures the table and the lock by reference, so both are declared
    // before the server and outlive it.
    const geo::GeoTable table = geo::GeoTable::Builtin();
    std::mutex recordLock;
    net::THTTPServer server;
    server.KeepAlive = true;
    server.ServerSoftware = "geo-stand-in";
    server.Bindings().Add(o.Bind, o.Port);
    std::unique_ptr<net::TServerIOHandlerSSLOpenSSL> tls;
    if (!o.Plain) {
      geo::SelfSignedCertificate cert(o.StateDir);
      tls = std::make_unique<net::TServerIOHandlerSSLOpenSSL>();
      tls->SSLOptions().CertFile = cert.CertFile();
      tls->SSLOptions().KeyFile = cert.KeyFile();
      tls->SSLOptions().SetSSLVersions(net::SSLVersionBit(net::sslvTLSv1_2) | net::SSLVersionBit(net::sslvTLSv1_3));
      // The server gets a bare pointer while tls keeps the ownership, which is why tls is declared
      // outside this block.
      server.SetIOHandler(tls.get());
    }
    // The checks run in the order path, key, address, and the first that fails decides the status:
    // a wrong key together with a bad address gives 401, not 400.
    server.OnCommandGet = [&](net::TContext*, net::THTTPRequestInfo& request, net::THTTPResponseInfo& response) {
      if (!o.Record.empty()) {
        // Recording comes before the checks, so refused requests are logged too. The lock keeps
        // the lines of concurrent requests apart, and the temporary stream closes the file at the
        // end of the statement.
        std::lock_guard<std::mutex> g(recordLock);
        std::ofstream(o.Record, std::ios::app)
            << request.URI << "\tauthorization=" << request.RawHeaders.Values("Authorization") << "\n";
      }
      if (request.Document != "/v1/" && request.Document != "/v1") {
        Answer(response, 404, geo::ErrorJson("Not found.", "not_found"));
        return;
      }
      if (request.Params.Values("api_key") != o.ApiKey) {
        Answer(response, 401, geo::ErrorJson("Invalid API key provided.", "unauthorized"));
        return;
      }
      std::string address = request.Params.Values("ip_address");
      if (address.empty()) address = request.RemoteIP;
      if (!geo::ParseIPv4(address) && !geo::IsIPv6(address)) {
        Answer(response, 400,
               geo::ErrorJson("Validation error.", "validation_error",
                              "{\"ip_address\":[\"The IP address is not valid.\"]}"));
        return;
      }
      Answer(response, 200, geo::AnswerJson(table, address, request.Params.Values("fields")));
    };
    server.SetActive(true);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // Printed after the server has started because with --port 0 the real port is known only then.
    std::printf("geo-stand-in: listening on %s://%s:%d\n", o.Plain ? "http" : "https", o.Bind.c_str(),
                server.Bindings()[0].BoundPort());
    // Standard output is buffered when it goes to a pipe or file; without the flush a script
    // waiting for this line would not see it while the server runs.
    std::fflush(stdout);
    gStop.WaitFor();
    server.SetActive(false);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "geo-stand-in: " << e.what() << "\n";
    return 1;
  }
}
