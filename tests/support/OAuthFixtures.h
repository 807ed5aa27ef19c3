// Fixtures for the OAuth tests: a scripted HTTPS token endpoint (the framework's HTTP server over
// real TLS with the shared test PKI), the Node oidc-provider peer and the headless-Chromium user of
// tests/interop/node/oidc_peer.js.
#pragma once
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

#include "platform/net/HttpServer.h"
#include "platform/net/OpenSSL.h"
#include "platform/rtl/SysUtils.h"
#include "support/OAuthPKI.h"
#include "support/TestSupport.h"

namespace qvn::test {

// An HTTPS endpoint on 127.0.0.1 that answers every request with the scripted status, type and
// body (or not at all while Silent), and records the last request.
class ScriptedTokenEndpoint {
 public:
  ScriptedTokenEndpoint() {
    const TOAuthPKI& pki = OAuthPKI();
    FTLS.SSLOptions().CertFile = pki.ServerCert;
    FTLS.SSLOptions().KeyFile = pki.ServerKey;
    FTLS.SSLOptions().SetMethod(net::sslvSSLv23);
    FServer.SetIOHandler(&FTLS);
    FServer.Bindings().Add("127.0.0.1", 0);
    FServer.OnCommandGet = [this](net::TContext*, net::THTTPRequestInfo& rq, net::THTTPResponseInfo& rs) {
      std::string body;
      if (TStream* s = rq.PostStream()) {
        body.resize(static_cast<size_t>(s->Size()));
        s->SetPosition(0);
        if (!body.empty()) s->ReadBuffer(body.data(), static_cast<int64_t>(body.size()));
      }
      std::unique_lock<std::mutex> g(FLock);
      ++FRequests;
      FLastBody = body;
      FLastAuthorization = rq.RawHeaders.Values("Authorization");
      FLastPath = rq.Document;
      if (Silent) FRelease.wait_for(g, std::chrono::seconds(3), [this] { return FReleased; });
      rs.ResponseNo = Status;
      rs.ContentType = ContentType;
      rs.ContentText = Body;
    };
    FServer.OnCommandOther = FServer.OnCommandGet;
    FServer.SetActive(true);
  }
  ~ScriptedTokenEndpoint() {
    {
      std::lock_guard<std::mutex> g(FLock);
      FReleased = true;
    }
    FRelease.notify_all();
    FServer.SetActive(false);
  }
  std::string URL(const std::string& path = "/token") {
    return "https://127.0.0.1:" + std::to_string(FServer.Bindings()[0].BoundPort()) + path;
  }
  std::string LastBody() { std::lock_guard<std::mutex> g(FLock); return FLastBody; }
  std::string LastAuthorization() { std::lock_guard<std::mutex> g(FLock); return FLastAuthorization; }
  int Requests() { std::lock_guard<std::mutex> g(FLock); return FRequests; }

  // Changes the answer while requests may be in flight.
  void SetBody(const std::string& body) {
    std::lock_guard<std::mutex> g(FLock);
    Body = body;
  }
  // Set before the first request, or through SetBody (read in the connection thread under the lock).
  int Status = 200;
  std::string ContentType = "application/json";
  std::string Body;
  bool Silent = false;

 private:
  net::TServerIOHandlerSSLOpenSSL FTLS;
  net::THTTPServer FServer;
  std::mutex FLock;
  std::condition_variable FRelease;
  bool FReleased = false;
  int FRequests = 0;
  std::string FLastBody, FLastAuthorization, FLastPath;
};

inline std::string NodePeerScript() { return SourcePath("tests/interop/node/oidc_peer.js"); }

// oidc-provider over HTTPS (see oidc_peer.js for its clients).
class OIDCProviderPeer {
 public:
  explicit OIDCProviderPeer(int accessTTL = 3600, const std::string& secret = "peer-secret") {
    const TOAuthPKI& pki = OAuthPKI();
    FProcess = std::make_unique<Process>(std::vector<std::string>{
        "node", NodePeerScript(), "provider", "--cert", pki.ServerCert, "--key", pki.ServerKey, "--access-ttl",
        std::to_string(accessTTL), "--secret", secret});
    WaitUntil([&] { return NumberAfter(FProcess->Stdout(), "LISTENING ") >= 0 || !FProcess->Running(); }, 20000);
    FPort = NumberAfter(FProcess->Stdout(), "LISTENING ");
    if (FPort < 0) throw std::runtime_error("oidc-provider did not start: " + FProcess->Stderr());
  }
  std::string Base() const { return "https://127.0.0.1:" + std::to_string(FPort); }
  std::string Log() const { return FProcess->Stdout() + FProcess->Stderr(); }

 private:
  std::unique_ptr<Process> FProcess;
  int FPort = 0;
};

// A program that plays the user for OpenWebBrowser: it starts the headless browser on the URL in
// the background (output to logFile) and returns at once, as xdg-open does.
inline std::string WriteBrowserCommand(const TempDir& dir, const std::string& logFile, const std::string& extra = {}) {
  std::string path = dir.File("browser.sh");
  std::ofstream(path) << "#!/bin/sh\n(node '" << NodePeerScript() << "' browser \"$1\" " << extra << " > '" << logFile
                      << "' 2>&1 &)\nexit 0\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

inline std::string ReadFileText(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace qvn::test
