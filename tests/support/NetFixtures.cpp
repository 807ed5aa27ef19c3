/*
 * Runs the network peers that tests connect to. The external fixtures find a program, reserve a
 * loopback port, launch a child, with a generated config file where one is needed, and return once
 * WaitUp succeeds. The in-process servers build on RawServer, whose accept thread gives each
 * connection a thread running Serve. SocksServer handles the handshake there, dials with
 * ConnectTarget and then copies bytes in Relay until one side ends.
 */
#include "support/NetFixtures.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace qvn::test {

namespace {

std::string Need(const std::string& program) {
  std::string path = FindProgram(program);
  if (path.empty()) throw std::runtime_error(program + " is not installed (see scripts/deps/net.txt)");
  return path;
}

// Running is checked after the port answers: if p has exited and another process holds the port,
// the open port alone would look like success.
void WaitUp(Process& p, int port, const std::string& what) {
  if (!WaitForPort(port, 15000) || !p.Running())
    throw std::runtime_error(what + " did not start: " + p.Stdout() + p.Stderr());
}

std::string CurrentUser() {
  passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "root";
}

}  // namespace

NginxFixture::NginxFixture(const NginxTLSOptions& o) {
  std::string nginx = Need("nginx");
  FPort = ReservedLoopbackPort();
  std::string d = FDir.Path();
  std::ofstream conf(FDir.File("nginx.conf"));
  // Daemon and master process are off so that the child we launch is the server itself. The temp
  // paths point into d because the built-in ones may not be writable.
  conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << d << "/nginx.pid;\n"
       << "error_log " << d << "/error.log info;\nevents { worker_connections 256; }\n"
       << "http {\n  access_log off;\n  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d
       << "/proxy;\n  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n  scgi_temp_path "
       << d << "/scgi;\n  server {\n    listen 127.0.0.1:" << FPort << " ssl;\n    ssl_certificate " << o.CertFile
       << ";\n    ssl_certificate_key " << o.KeyFile << ";\n    ssl_protocols " << o.Protocols << ";\n";
  if (!o.ClientCAFile.empty())
    conf << "    ssl_client_certificate " << o.ClientCAFile << ";\n    ssl_verify_client on;\n";
  conf << "    location / { default_type text/plain; return 200 \"hello\\n\"; }\n  }\n}\n";
  conf.close();
  FProcess = std::make_unique<Process>(std::vector<std::string>{nginx, "-p", d, "-c", FDir.File("nginx.conf"), "-e",
                                                                d + "/error.log"});
  WaitUp(*FProcess, FPort, "nginx");
}

OpenSSLServerFixture::OpenSSLServerFixture(const std::string& cert, const std::string& key,
                                           std::vector<std::string> extraArgs, bool www) {
  std::string openssl = Need("openssl");
  FPort = ReservedLoopbackPort();
  std::vector<std::string> argv{openssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(FPort), "-cert", cert,
                                "-key", key, "-naccept", "1000", www ? "-www" : "-rev"};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  FProcess = std::make_unique<Process>(argv);
  WaitUp(*FProcess, FPort, "openssl s_server");
}

TinyproxyFixture::TinyproxyFixture(const std::string& user, const std::string& password) {
  std::string tinyproxy = Need("tinyproxy");
  FPort = ReservedLoopbackPort();
  std::ofstream conf(FDir.File("tinyproxy.conf"));
  conf << "Port " << FPort << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 64\nLogLevel Info\n"
       << "LogFile \"" << FDir.File("tinyproxy.log") << "\"\nPidFile \"" << FDir.File("tinyproxy.pid") << "\"\n"
       << "Allow 127.0.0.1\nDisableViaHeader Yes\n";
  // tinyproxy can switch user only when started as root, so these lines are written only then.
  if (::geteuid() == 0) conf << "User " << CurrentUser() << "\nGroup root\n";
  if (!user.empty()) conf << "BasicAuth " << user << " " << password << "\n";
  conf.close();
  FProcess = std::make_unique<Process>(std::vector<std::string>{tinyproxy, "-d", "-c", FDir.File("tinyproxy.conf")});
  WaitUp(*FProcess, FPort, "tinyproxy");
}

DanteFixture::DanteFixture() {
  std::string danted = Need("danted");
  FPort = ReservedLoopbackPort();
  std::ofstream conf(FDir.File("danted.conf"));
  conf << "logoutput: " << FDir.File("danted.log") << "\n"
       << "internal: 127.0.0.1 port = " << FPort << "\nexternal: 127.0.0.1\n"
       << "clientmethod: none\nsocksmethod: none\n";
  if (::geteuid() == 0) conf << "user.privileged: root\nuser.unprivileged: root\n";
  // The first rule admits the client's connection, the second its request: only a TCP connect to a
  // loopback target passes.
  conf << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
       << "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect\n  protocol: tcp\n  log: connect\n}\n";
  conf.close();
  FProcess = std::make_unique<Process>(
      std::vector<std::string>{danted, "-f", FDir.File("danted.conf"), "-p", FDir.File("danted.pid"), "-N", "1"});
  WaitUp(*FProcess, FPort, "danted");
}

std::string DanteFixture::Log() const {
  std::ifstream in(FDir.File("danted.log"));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---------------------------------------------------------------- raw servers

RawServer::RawServer() = default;

RawServer::~RawServer() { Stop(); }

// The accept thread calls the virtual Serve, so this must not run before the subclass's own fields
// are constructed.
void RawServer::Start() {
  FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // sin_port stays 0, so the kernel picks a free port; getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FListen, 64) != 0)
    throw std::runtime_error("raw server: bind failed");
  socklen_t len = sizeof a;
  ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
  FPort = ntohs(a.sin_port);
  FAccept = std::thread([this] {
    while (!FStopping) {
      pollfd p{FListen, POLLIN, 0};
      // The 100 ms limit lets the loop notice FStopping; a blocking accept could hold up Stop's
      // join indefinitely.
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> g(FLock);
      // The descriptor stays listed until Stop closes it, so Serve must not close fd: its number
      // could be reused and then closed a second time.
      FConnections.push_back(fd);
      FThreads.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

// Only the first call does the work, so the base destructor's later call returns at once.
// Subclasses must call it themselves, because their fields and Serve are gone when the base
// destructor runs.
void RawServer::Stop() {
  if (FStopping.exchange(true)) return;
  if (FAccept.joinable()) FAccept.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(FLock);
    // shutdown wakes a handler blocked in recv or poll. The close comes after the joins, so no
    // descriptor number is reused while a handler still works with it.
    for (int fd : FConnections) ::shutdown(fd, SHUT_RDWR);
    threads.swap(FThreads);
  }
  for (auto& t : threads) t.join();
  for (int fd : FConnections) ::close(fd);
  FConnections.clear();
  if (FListen >= 0) ::close(FListen);
  FListen = -1;
}

// recv may give less than asked: with n = 4 and a first read of 3, one byte is left for the next
// turn. On false, buf may be partly filled. n = 0 gives true without reading.
bool RawServer::ReadExact(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool RawServer::WriteAll(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void EchoServer::Serve(int fd) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || !WriteAll(fd, buf, static_cast<size_t>(n))) break;
  }
  ::shutdown(fd, SHUT_RDWR);
}

SocksServer::SocksServer(std::string user, std::string password)
    : FUser(std::move(user)), FPassword(std::move(password)) {
  Start();
}

std::string SocksServer::LastTarget() {
  std::lock_guard<std::mutex> g(FTargetLock);
  return FLastTarget;
}

int SocksServer::ConnectTarget(const std::string& host, int port) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  // Tries the resolved addresses in order; setting fd back to -1 after a failed connect keeps the
  // loop going.
  for (addrinfo* p = res; p && fd < 0; p = p->ai_next) {
    fd = ::socket(p->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, p->ai_addr, p->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(res);
  return fd;
}

// Owns target and closes it, but only shuts client down, since Stop closes that one. When either
// side ends, both directions end.
void SocksServer::Relay(int client, int target) {
  pollfd fds[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
  char buf[16384];
  for (;;) {
    if (::poll(fds, 2, -1) <= 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!fds[i].revents) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !WriteAll(fds[1 - i].fd, buf, static_cast<size_t>(n))) done = true;
    }
    if (done) break;
  }
  ::close(target);
  ::shutdown(client, SHUT_RDWR);
}

void SocksServer::Serve(int fd) {
  uint8_t v;
  if (!ReadExact(fd, &v, 1)) return;
  std::string host;
  int port = 0;
  if (v == 4) {
    uint8_t head[7];
    if (!ReadExact(fd, head, 7) || head[0] != 1) return;
    // The high byte comes first: bytes 1 and 187 give 1 << 8 | 187 = 443.
    port = head[1] << 8 | head[2];
    auto readZ = [&](std::string& s) {
      char c;
      while (ReadExact(fd, &c, 1)) {
        if (c == 0) return true;
        // The terminator is tested first, so 256 characters plus a zero pass and a 257th character
        // fails.
        if (s.size() > 255) return false;
        s += c;
      }
      return false;
    };
    std::string userId;
    if (!readZ(userId)) return;
    // SOCKS 4A signals a host name by the address 0.0.0.x with x not 0; the name follows the user
    // id.
    bool named = head[3] == 0 && head[4] == 0 && head[5] == 0 && head[6] != 0;
    if (named) {
      if (!readZ(host)) return;
    } else {
      host = std::to_string(head[3]) + "." + std::to_string(head[4]) + "." + std::to_string(head[5]) + "." +
             std::to_string(head[6]);
    }
    {
      std::lock_guard<std::mutex> g(FTargetLock);
      FLastTarget = host;
    }
    ++FRequests;
    // A wrong user id is refused only here, after the target was recorded and counted. The client
    // gets 91 for this and for a failed connect alike.
    int target = (!FUser.empty() && userId != FUser) ? -1 : ConnectTarget(host, port);
    uint8_t reply[8] = {0, static_cast<uint8_t>(target >= 0 ? 90 : 91), 0, 0, 0, 0, 0, 0};
    WriteAll(fd, reply, 8);
    if (target >= 0) Relay(fd, target);
    return;
  }
  if (v != 5) return;
  uint8_t n;
  if (!ReadExact(fd, &n, 1)) return;
  std::vector<uint8_t> methods(n);
  if (!ReadExact(fd, methods.data(), n)) return;
  // Just one method is accepted: 2 (user name and password) when FUser is set, otherwise 0 (none).
  // If the client did not offer it, the answer is 0xFF.
  uint8_t want = FUser.empty() ? 0 : 2;
  bool offered = false;
  for (uint8_t m : methods) offered = offered || m == want;
  uint8_t choice[2] = {5, static_cast<uint8_t>(offered ? want : 0xFF)};
  WriteAll(fd, choice, 2);
  if (!offered) return;
  if (want == 2) {
    uint8_t ver, ulen, plen;
    if (!ReadExact(fd, &ver, 1) || !ReadExact(fd, &ulen, 1)) return;
    std::string u(ulen, '\0');
    if (!ReadExact(fd, u.data(), ulen) || !ReadExact(fd, &plen, 1)) return;
    std::string p(plen, '\0');
    if (!ReadExact(fd, p.data(), plen)) return;
    bool ok = u == FUser && p == FPassword;
    uint8_t status[2] = {1, static_cast<uint8_t>(ok ? 0 : 1)};
    WriteAll(fd, status, 2);
    if (!ok) return;
  }
  uint8_t req[4];
  if (!ReadExact(fd, req, 4) || req[1] != 1) return;
  // Address type 1 is IPv4, 3 a length-prefixed name, 4 IPv6. All become text, which ConnectTarget
  // resolves.
  if (req[3] == 1) {
    uint8_t a[4];
    if (!ReadExact(fd, a, 4)) return;
    host = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
  } else if (req[3] == 3) {
    uint8_t len;
    if (!ReadExact(fd, &len, 1)) return;
    host.assign(len, '\0');
    if (!ReadExact(fd, host.data(), len)) return;
  } else if (req[3] == 4) {
    uint8_t a[16];
    char text[INET6_ADDRSTRLEN];
    if (!ReadExact(fd, a, 16)) return;
    host = inet_ntop(AF_INET6, a, text, sizeof text);
  } else {
    return;
  }
  uint8_t pb[2];
  if (!ReadExact(fd, pb, 2)) return;
  port = pb[0] << 8 | pb[1];
  {
    std::lock_guard<std::mutex> g(FTargetLock);
    FLastTarget = host;
  }
  ++FRequests;
  int target = ConnectTarget(host, port);
  uint8_t reply[10] = {5, static_cast<uint8_t>(target >= 0 ? 0 : 5), 0, 1, 127, 0, 0, 1, 0, 0};
  WriteAll(fd, reply, 10);
  if (target >= 0) Relay(fd, target);
}

}  // namespace qvn::test
