// TLS peers for the SChannel tests: openssl s_server and nginx on free loopback ports, plus
// loopback connects, certificate fingerprints, PKCS #12 bundles and certificate-store folders.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace qvn::test {

// The TLS versions a peer can be held to, with the s_server switch and nginx protocol name.
struct TlsVersionCase {
  const char* Name;
  const char* SServerFlag;
  const char* NginxProtocol;
};
inline const std::vector<TlsVersionCase>& TlsVersionCases() {
  static const std::vector<TlsVersionCase> cases{
      {"TLS1_0", "-tls1", "TLSv1"},
      {"TLS1_1", "-tls1_1", "TLSv1.1"},
      {"TLS1_2", "-tls1_2", "TLSv1.2"},
      {"TLS1_3", "-tls1_3", "TLSv1.3"},
  };
  return cases;
}

// openssl s_server on 127.0.0.1; what the client sends shows up in Output().
class SServer {
 public:
  // extra: further s_server arguments (version switch, -Verify, -alpn, ...).
  SServer(const TestPKI& pki, std::vector<std::string> extra, bool sendChain = false) : FPort(ReservedLoopbackPort()) {
    std::vector<std::string> argv{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(FPort),
                                  "-cert", pki.ServerCert, "-key", pki.ServerKey,
                                  // the legacy versions need the digests the default level refuses
                                  "-cipher", "DEFAULT:@SECLEVEL=0", "-ign_eof"};
    if (sendChain) argv.insert(argv.end(), {"-cert_chain", pki.CACert});
    argv.insert(argv.end(), extra.begin(), extra.end());
    FProc = std::make_unique<Process>(argv);
    if (!WaitUntil([&] { return Output().find("ACCEPT") != std::string::npos; }, 15000))
      throw std::runtime_error("openssl s_server did not start: " + FProc->Stderr());
  }
  int Port() const { return FPort; }
  std::string Output() const { return FProc->Stdout(); }
  bool WaitForOutput(const std::string& text, int timeoutMs = 10000) const {
    return WaitUntil([&] { return Output().find(text) != std::string::npos; }, timeoutMs);
  }
  // A line typed at the server: sent to the client (or a command such as "Q" in non-quiet mode).
  void Type(const std::string& line) { FProc->WriteStdin(line); }

 private:
  int FPort;
  std::unique_ptr<Process> FProc;
};

// nginx serving "/hello" and echoing the body of "/echo" over TLS 1.0 to 1.3.
class NginxServer {
 public:
  NginxServer(const TempDir& dir, const TestPKI& pki, const std::string& extraServerConfig = {})
      : FPort(ReservedLoopbackPort()) {
    std::string root = dir.File("nginx");
    std::filesystem::create_directories(root + "/logs");
    std::string nginx = FindProgram("nginx");
    if (nginx.empty()) throw std::runtime_error("nginx is not installed");
    std::ofstream(root + "/nginx.conf")
        << "load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;\n"
        << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        << "pid " << root << "/nginx.pid;\nerror_log " << root << "/logs/error.log info;\n"
        << "events { worker_connections 64; }\n"
        << "http {\n  access_log off;\n"
        << "  client_body_temp_path " << root << "/body;\n  proxy_temp_path " << root << "/proxy;\n"
        << "  fastcgi_temp_path " << root << "/fcgi;\n  uwsgi_temp_path " << root << "/uwsgi;\n"
        << "  scgi_temp_path " << root << "/scgi;\n"
        << "  server {\n    listen 127.0.0.1:" << FPort << " ssl;\n"
        << "    ssl_certificate " << pki.ServerCert << ";\n    ssl_certificate_key " << pki.ServerKey << ";\n"
        << "    ssl_protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3;\n    ssl_ciphers DEFAULT:@SECLEVEL=0;\n"
        << "    client_body_buffer_size 4m;\n    client_max_body_size 4m;\n"
        << "    location = /hello { default_type text/plain; return 200 \"hello from nginx\"; }\n"
        << "    location = /echo { default_type application/octet-stream; echo_read_request_body; "
           "echo_request_body; }\n"
        << extraServerConfig << "  }\n}\n";
    FProc = std::make_unique<Process>(
        std::vector<std::string>{nginx, "-p", root, "-c", root + "/nginx.conf", "-e", root + "/logs/error.log"});
    if (!WaitForPort(FPort, 15000)) throw std::runtime_error("nginx did not start: " + FProc->Stderr());
  }
  int Port() const { return FPort; }

 private:
  int FPort;
  std::unique_ptr<Process> FProc;
};

// A blocking TCP connection to 127.0.0.1:port (closed on destruction), with a receive time-out
// so that a test never hangs on a silent peer.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(int port, int recvTimeoutMs = 10000) {
    FFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + " failed");
    timeval tv{recvTimeoutMs / 1000, (recvTimeoutMs % 1000) * 1000};
    ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~LoopbackSocket() {
    if (FFd >= 0) ::close(FFd);
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  int Fd() const { return FFd; }

 private:
  int FFd = -1;
};

// The SHA-1 fingerprint of a PEM certificate as 40 upper-case hexadecimal digits.
inline std::string Sha1Hex(const std::string& certFile) {
  FILE* f = std::fopen(certFile.c_str(), "r");
  if (!f) throw std::runtime_error("cannot read " + certFile);
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!x) throw std::runtime_error("no certificate in " + certFile);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  X509_digest(x, EVP_sha1(), md, &len);
  X509_free(x);
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

// A PKCS #12 bundle of the certificate and key (with the CA), protected by password.
inline void MakePkcs12(const std::string& cert, const std::string& key, const std::string& ca,
                       const std::string& out, const std::string& password) {
  RunResult r = Run({"openssl", "pkcs12", "-export", "-in", cert, "-inkey", key, "-certfile", ca, "-out", out,
                     "-passout", "pass:" + password});
  if (r.ExitCode != 0) throw std::runtime_error("openssl pkcs12 failed: " + r.Err);
}

// Copies a file into a folder (created as needed) under its own or a given name.
inline void CopyInto(const std::string& file, const std::string& folder, const std::string& name = {}) {
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(file, folder + "/" + (name.empty() ? std::filesystem::path(file).filename().string() : name),
                             std::filesystem::copy_options::overwrite_existing);
}

}  // namespace qvn::test
