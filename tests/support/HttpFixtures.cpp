/*
 * Runs nginx as a child process on a configuration written to a temporary folder, and talks to
 * servers over a plain TCP socket. The socket reads share one scheme: ReadSome makes a single poll
 * and recv, and its callers repeat it with the time left until their deadline. ReadUntil keeps the
 * bytes beyond its match in FPending, which the next ReadUntil or ReadAll hands out first.
 */
#include "support/HttpFixtures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>

namespace qvn::test {

NginxHttpFixture::NginxHttpFixture(const std::string& root, const TestPKI& pki, const std::string& locations,
                           const std::string& sslProtocols) {
  Port = ReservedLoopbackPort();
  // The second reservation may repeat the first, so it is drawn again until the two listen
  // directives have different ports.
  TLSPort = ReservedLoopbackPort();
  while (TLSPort == Port) TLSPort = ReservedLoopbackPort();
  std::string d = FDir.Path();
  std::string modules;
  // The module is loaded only where its file can be opened, because nginx refuses to start on a
  // load_module line whose file is missing.
  for (const char* m : {"/usr/lib/nginx/modules/ngx_http_echo_module.so"})
    if (std::ifstream(m).good()) modules += std::string("load_module ") + m + ";\n";
  std::ofstream conf(d + "/nginx.conf");
  // With the daemon and the master process off, nginx stays the very process started below, so
  // FProcess controls the server itself and collects its stderr.
  conf << modules << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << d << "/nginx.pid;\n"
       << "error_log " << d << "/error.log warn;\nevents { worker_connections 256; }\nhttp {\n"
       << "  access_log off;\n  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
       << "  fastcgi_temp_path " << d << "/fcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n  scgi_temp_path " << d
       << "/scgi;\n  default_type application/octet-stream;\n  keepalive_requests 100000;\n"
       << "  types { text/html html; text/plain txt; application/json json; }\n"
       << "  server {\n    listen 127.0.0.1:" << Port << ";\n    listen 127.0.0.1:" << TLSPort << " ssl;\n"
       << "    server_name localhost;\n    ssl_certificate " << pki.ServerCert << ";\n    ssl_certificate_key "
       << pki.ServerKey << ";\n    ssl_protocols " << sslProtocols << ";\n    root " << root << ";\n"
       << locations << "\n  }\n}\n";
  // Closing flushes the buffered text, so nginx finds a complete file when it starts.
  conf.close();
  FProcess = std::make_unique<Process>(std::vector<std::string>{FindProgram("nginx"), "-p", d, "-c", d + "/nginx.conf"});
  FStarted = WaitForPort(Port, 10000) && WaitForPort(TLSPort, 10000);
  if (!FStarted) ADD_FAILURE() << "nginx did not start: " << FProcess->Stderr() << ErrorLog();
}

NginxHttpFixture::~NginxHttpFixture() = default;

std::string NginxHttpFixture::ErrorLog() const {
  std::ifstream f(FDir.Path() + "/error.log");
  return std::string(std::istreambuf_iterator<char>(f), {});
}

RawClient::RawClient(int port) {
  FFd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(FFd);
    // Marks the client as unconnected, which also keeps the destructor from closing the descriptor
    // a second time.
    FFd = -1;
  }
}

RawClient::~RawClient() {
  if (FFd >= 0) ::close(FFd);
}

bool RawClient::Send(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // A send may take only part of the data, so the loop goes on from off. MSG_NOSIGNAL turns a
    // write to a closed connection into an error instead of a SIGPIPE that would end the test
    // process.
    ssize_t n = ::send(FFd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

namespace {
// One poll + recv: >0 bytes, 0 closed, -1 timeout/error.
int ReadSome(int fd, std::string& out, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return -1;
  char buf[65536];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n < 0) return 0;  // reset counts as closed
  out.append(buf, static_cast<size_t>(n));
  return static_cast<int>(n);
}
long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

std::string RawClient::ReadAll(int timeoutMs) {
  std::string out = std::move(FPending);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  FPending.clear();
  long long end = NowMs() + timeoutMs;
  while (NowMs() < end) {
    int n = ReadSome(FFd, out, static_cast<int>(end - NowMs()));
    if (n <= 0) break;
  }
  return out;
}

std::string RawClient::ReadUntil(const std::string& text, int timeoutMs) {
  std::string out = std::move(FPending);
  FPending.clear();
  long long end = NowMs() + timeoutMs;
  while (out.find(text) == std::string::npos && NowMs() < end) {
    int n = ReadSome(FFd, out, static_cast<int>(end - NowMs()));
    if (n <= 0) break;
  }
  // For text "ab" and received "xxabcd", at is 2: FPending gets "cd" from offset 4 and out is cut
  // to "xxab". Without a match everything received is returned and FPending stays empty.
  size_t at = out.find(text);
  if (at != std::string::npos) {
    FPending = out.substr(at + text.size());
    out.resize(at + text.size());
  }
  return out;
}

bool RawClient::WaitClosed(int timeoutMs) {
  long long end = NowMs() + timeoutMs;
  std::string sink;
  while (NowMs() < end) {
    // Data still arriving is read into sink and dropped, since the end of the stream shows only
    // after it.
    int n = ReadSome(FFd, sink, static_cast<int>(end - NowMs()));
    if (n == 0) return true;
    if (n < 0) return false;
  }
  return false;
}

}  // namespace qvn::test
