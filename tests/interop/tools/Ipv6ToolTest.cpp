// The tools over IPv6 on ::1 with real peers: Python websockets and http.server listening on
// [::1], our own server and relay bound to ::1 or ::, and a SOCKS 5 / HTTP CONNECT proxy on [::1]
// (a few lines of Python that record what they were asked), so that bracketed literals travel
// through URLs, Host lines, CONNECT targets and SOCKS address type 4.
#include <gtest/gtest.h>

#include <regex>

#include "support/ListeningPeer.h"
#include "support/ListeningTool.h"
#include "support/TestSupport.h"

namespace qvn::test {
namespace {

// A Python program that prints "PORT <n>" once it listens on [::1].
class PythonPeer : public ListeningPeer {
 public:
  explicit PythonPeer(const std::string& script)
      : ListeningPeer({"/usr/bin/python3", "-u", "-c", script}, "PORT ") {}
};

const char* kWebSocketsEcho = R"py(
import asyncio, websockets
async def echo(ws):
    async for m in ws:
        await ws.send(m)
async def main():
    async with websockets.serve(echo, "::1", 0) as server:
        print("PORT", server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()
asyncio.run(main())
)py";

const char* kHttpServer = R"py(
import http.server, socket
class Server(http.server.HTTPServer):
    address_family = socket.AF_INET6
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = ("host " + self.headers.get("Host", "")).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
s = Server(("::1", 0), Handler)
print("PORT", s.server_address[1], flush=True)
s.serve_forever()
)py";

// SOCKS 5 (no authentication) and HTTP CONNECT on one port; prints what each client asked for.
const char* kProxy = R"py(
import socket, threading
def pipe(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d:
                break
            b.sendall(d)
    except OSError:
        pass
    finally:
        try:
            b.shutdown(socket.SHUT_WR)
        except OSError:
            pass
def exact(c, n):
    d = b""
    while len(d) < n:
        x = c.recv(n - len(d))
        if not x:
            raise OSError("closed")
        d += x
    return d
def handle(c):
    try:
        if c.recv(1, socket.MSG_PEEK) == b"\x05":
            ver, n = exact(c, 2)
            exact(c, n)
            c.sendall(b"\x05\x00")
            ver, cmd, rsv, atyp = exact(c, 4)
            if atyp == 1:
                host = socket.inet_ntop(socket.AF_INET, exact(c, 4))
            elif atyp == 4:
                host = socket.inet_ntop(socket.AF_INET6, exact(c, 16))
            else:
                host = exact(c, exact(c, 1)[0]).decode()
            port = int.from_bytes(exact(c, 2), "big")
            print("SOCKS5 atyp=%d host=%s port=%d" % (atyp, host, port), flush=True)
            t = socket.create_connection((host, port))
            c.sendall(b"\x05\x00\x00\x01" + bytes(6))
            rest = b""
        else:
            head = b""
            while b"\r\n\r\n" not in head:
                x = c.recv(4096)
                if not x:
                    return
                head += x
            head, rest = head.split(b"\r\n\r\n", 1)
            target = head.split(b"\r\n")[0].split(b" ")[1].decode()
            print("CONNECT " + target, flush=True)
            host, port = target.rsplit(":", 1)
            t = socket.create_connection((host.strip("[]"), int(port)))
            c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if rest:
            t.sendall(rest)
        threading.Thread(target=pipe, args=(t, c), daemon=True).start()
        pipe(c, t)
    except OSError:
        pass
s = socket.socket(socket.AF_INET6)
s.bind(("::1", 0))
s.listen(16)
print("PORT", s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    threading.Thread(target=handle, args=(c,), daemon=True).start()
)py";

RunResult Tool(const std::string& name, std::vector<std::string> args, const std::string& input = {}) {
  args.insert(args.begin(), BuiltProgram(name));
  return qvn::test::Run(args, 30000, input);
}

TEST(Ipv6Tools, ClientTalksToPythonWebsocketsOnABracketedLiteral) {
  PythonPeer peer(kWebSocketsEcho);
  RunResult r = Tool("qvn-ws-client", {"ws://[::1]:" + std::to_string(peer.Port()) + "/"}, "over six\n");
  EXPECT_EQ(r.ExitCode, 0) << r.Err << peer.Output();
  EXPECT_EQ(r.Out, "over six\n");
}

// Our server bound as asked, reached by our client.
class Ipv6Bind : public ::testing::TestWithParam<const char*> {};

TEST_P(Ipv6Bind, ServerListensAndTheClientReachesIt) {
  ListeningTool server("qvn-ws-server", {"--port", "0", "--bind", GetParam(), "--test-page"});
  const std::string port = std::to_string(server.Port());
  // The line follows the port line and may not have been read yet.
  const std::string page = "test page http://[::1]:" + port + "/qvnWebSockets.html";
  EXPECT_TRUE(WaitUntil([&] { return server.P().Stdout().find(page) != std::string::npos; })) << server.P().Stdout();
  RunResult r = Tool("qvn-ws-client", {"ws://[::1]:" + port + "/"}, "hello\n");
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, "hello\n");
  EXPECT_TRUE(WaitUntil([&] { return server.P().Stdout().find("connected [::1]:") != std::string::npos; }))
      << server.P().Stdout();
}

INSTANTIATE_TEST_SUITE_P(Addresses, Ipv6Bind, ::testing::Values("::1", "::"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string(std::string(i.param) == "::1" ? "Loopback" : "Any");
                         });

TEST(Ipv6Tools, TLSChecksTheCertificateAgainstTheIpv6Literal) {
  const TestPKI& pki = SharedTestPKI();
  ListeningTool server("qvn-ws-server",
                       {"--port", "0", "--bind", "::1", "--tls", "--cert", pki.ServerCert, "--key", pki.ServerKey});
  const std::string url = "wss://[::1]:" + std::to_string(server.Port()) + "/";
  RunResult r = Tool("qvn-ws-client", {"--cacert", pki.CACert, url}, "secure six\n");
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, "secure six\n");
  // The other CA does not vouch for it: refused at the TLS step.
  r = Tool("qvn-ws-client", {"--cacert", pki.OtherCACert, url}, "");
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Err.rfind("qvn-ws-client: TLS [::1]:" + std::to_string(server.Port()) + ": ", 0), 0u) << r.Err;
}

TEST(Ipv6Tools, HttpToolSendsABracketedHostLine) {
  PythonPeer peer(kHttpServer);
  const std::string hostPort = "[::1]:" + std::to_string(peer.Port());
  RunResult r = Tool("qvn-http", {"-s", "http://" + hostPort + "/"});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, "host " + hostPort);
}

TEST(Ipv6Tools, HttpToolThroughASocks5ProxyOnIpv6) {
  PythonPeer peer(kHttpServer), proxy(kProxy);
  const std::string hostPort = "[::1]:" + std::to_string(peer.Port());
  RunResult r = Tool("qvn-http", {"-s", "-x", "socks5://[::1]:" + std::to_string(proxy.Port()), "http://" + hostPort + "/"});
  EXPECT_EQ(r.ExitCode, 0) << r.Err << proxy.Output();
  EXPECT_EQ(r.Out, "host " + hostPort);
  EXPECT_NE(proxy.Output().find("SOCKS5 atyp=4 host=::1 port=" + std::to_string(peer.Port())), std::string::npos)
      << proxy.Output();
}

struct ProxyCase {
  const char* Name;
  std::string Scheme;
  std::string Asked;  // what the proxy prints, "%PORT%" the server's port
};

void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.Name; }

class Ipv6Proxy : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(Ipv6Proxy, ClientReachesAnIpv6ServerThroughAnIpv6Proxy) {
  const ProxyCase& c = GetParam();
  PythonPeer proxy(kProxy);
  ListeningTool server("qvn-ws-server", {"--port", "0", "--bind", "::1"});
  const std::string port = std::to_string(server.Port());
  RunResult r = Tool("qvn-ws-client", {"--proxy", c.Scheme + "://[::1]:" + std::to_string(proxy.Port()),
                                       "ws://[::1]:" + port + "/"},
                     "through\n");
  EXPECT_EQ(r.ExitCode, 0) << r.Err << proxy.Output();
  EXPECT_EQ(r.Out, "through\n");
  EXPECT_NE(proxy.Output().find(std::regex_replace(c.Asked, std::regex("%PORT%"), port)), std::string::npos)
      << proxy.Output();
}

INSTANTIATE_TEST_SUITE_P(Python, Ipv6Proxy,
                         ::testing::Values(ProxyCase{"Socks5AddressType4", "socks5", "SOCKS5 atyp=4 host=::1 port=%PORT%"},
                                           ProxyCase{"HttpConnect", "http", "CONNECT [::1]:%PORT%"}),
                         [](const ::testing::TestParamInfo<ProxyCase>& i) { return std::string(i.param.Name); });

TEST(Ipv6Tools, AServerRegistersWithARelayOnIpv6) {
  ListeningTool relay("qvn-lb-server", {"--port", "0", "--bind", "::1"});
  ListeningTool server("qvn-ws-server", {"--port", "0", "--bind", "::1", "--lb", "[::1]:" + std::to_string(relay.Port()),
                                         "--lb-guid", "SIX"});
  EXPECT_TRUE(WaitUntil([&] { return server.P().Stdout().find("load balancer connected") != std::string::npos; }, 10000))
      << server.P().Stdout();
}

}  // namespace
}  // namespace qvn::test
