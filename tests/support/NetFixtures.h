// Network peers for tests: nginx (TLS), openssl s_server, tinyproxy (HTTP CONNECT), dante (SOCKS 4/5),
// and two small in-process servers of our own written on raw POSIX sockets (an echo server and a
// SOCKS 4/4A/5 server with optional user name and password), so that client code is tested
// against peers that do not share its code.
//
// Every peer listens on an ephemeral 127.0.0.1 port, keeps its files in a TempDir and is stopped
// when the fixture goes. Construction waits until the port accepts and throws std::runtime_error
// (with the peer's error output) when it does not come up, so a missing peer fails the test.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace qvn::test {

// nginx serving "hello\n" for GET / over TLS with the given certificate.
struct NginxTLSOptions {
  std::string CertFile, KeyFile;
  std::string Protocols = "TLSv1.2 TLSv1.3";
  std::string ClientCAFile;  // non-empty: client certificates are required
};
class NginxFixture {
 public:
  explicit NginxFixture(const NginxTLSOptions& options);
  int Port() const { return FPort; }

 private:
  TempDir FDir;
  int FPort = 0;
  std::unique_ptr<Process> FProcess;
};

// openssl s_server with the certificate and extra arguments (e.g. {"-tls1_2"}, {"-alpn", "h2"},
// {"-Verify", "1", "-CAfile", ca}). With www, it answers "GET / HTTP/1.0" with a status page
// naming the protocol and cipher; otherwise (-rev) it answers every line reversed.
class OpenSSLServerFixture {
 public:
  OpenSSLServerFixture(const std::string& cert, const std::string& key, std::vector<std::string> extraArgs,
                       bool www = true);
  int Port() const { return FPort; }
  std::string Output() const { return FProcess->Stdout() + FProcess->Stderr(); }

 private:
  int FPort = 0;
  std::unique_ptr<Process> FProcess;
};

// tinyproxy as a CONNECT proxy, with Basic credentials when user is not empty.
class TinyproxyFixture {
 public:
  explicit TinyproxyFixture(const std::string& user = {}, const std::string& password = {});
  int Port() const { return FPort; }

 private:
  TempDir FDir;
  int FPort = 0;
  std::unique_ptr<Process> FProcess;
};

// danted speaking SOCKS 4 and 5 without authentication.
class DanteFixture {
 public:
  DanteFixture();
  int Port() const { return FPort; }
  std::string Log() const;

 private:
  TempDir FDir;
  int FPort = 0;
  std::unique_ptr<Process> FProcess;
};

// A raw-socket server on 127.0.0.1 that runs a handler per connection in its own thread.
class RawServer {
 public:
  RawServer();
  virtual ~RawServer();
  int Port() const { return FPort; }

 protected:
  // Starts listening; subclasses call it at the end of their constructor.
  void Start();
  // Stops accepting, shuts down connections and joins every thread; subclass destructors call it.
  void Stop();
  virtual void Serve(int fd) = 0;
  static bool ReadExact(int fd, void* buf, size_t n);
  static bool WriteAll(int fd, const void* buf, size_t n);

 private:
  int FListen = -1;
  int FPort = 0;
  std::thread FAccept;
  std::mutex FLock;
  std::vector<int> FConnections;
  std::vector<std::thread> FThreads;
  std::atomic<bool> FStopping{false};
};

// Echoes every byte back until the peer closes.
class EchoServer : public RawServer {
 public:
  EchoServer() { Start(); }
  ~EchoServer() override { Stop(); }

 protected:
  void Serve(int fd) override;
};

// SOCKS 4 / 4A / 5 (CONNECT only). With a user name, SOCKS 5 requires RFC 1929 user name and
// password and SOCKS 4 requires that user id. Records the target of the last request as sent
// (a name for 4A and 5 domain requests, a numeric address otherwise).
class SocksServer : public RawServer {
 public:
  explicit SocksServer(std::string user = {}, std::string password = {});
  ~SocksServer() override { Stop(); }
  std::string LastTarget();
  int Requests() const { return FRequests; }

 protected:
  void Serve(int fd) override;

 private:
  void Relay(int client, int target);
  int ConnectTarget(const std::string& host, int port);
  std::string FUser, FPassword;
  std::mutex FTargetLock;
  std::string FLastTarget;
  std::atomic<int> FRequests{0};
};

}  // namespace qvn::test
