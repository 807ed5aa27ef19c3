// One qvn-ws-client session: configure the component from the options, connect, then pump
// standard input to the server (or echo what the server sends) until one side closes.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

#include "Options.h"
#include "client/qvnWebSocket_Client.h"
#include "platform/net/Uri.h"

namespace qvn::tools {

namespace {

// Holds one client and the state its callbacks share with the loop in Run. The callbacks set the
// atomics and FError; Run polls them and derives the exit code. Configure has to succeed before
// Connect, as it installs both the settings and the callbacks.
class TSession {
 public:
  explicit TSession(const TWsClientOptions& o) : FOptions(o) {}
  int Run();

 private:
  std::string Configure();
  void Print(const std::string& line);
  void Fail(const std::string& text);
  // Tells Run whether a closed link may still come back: reconnecting was asked for and the client
  // is waiting, connecting or already connected again. Without --reconnect it is false, and the
  // first close ends the loop.
  bool Reconnecting() { return FOptions.Reconnect > 0 && (FClient.WatchDogActive() || FClient.Active() || FClient.Connecting()); }

  // A reference, so the caller's options must outlive the session.
  const TWsClientOptions& FOptions;
  TqvnWSClient FClient;
  // Keeps lines whole when Print is called from more than one thread.
  std::mutex FOutLock;
  std::mutex FErrorLock;
  std::string FError;
  std::atomic<bool> FClosed{false};
  std::atomic<int> FCloseCode{0};
  // Set on connect and never cleared, unlike FClosed, so Run can tell a short connection from one
  // that never came up.
  std::atomic<bool> FEverConnected{false};
  std::atomic<int> FReceived{0};
};

// Writes two lower-case digits per byte, high half first: 0x0A 0xFF gives "0aff". With n of 0
// nothing is read from p.
std::string HexOf(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Flushes after each line so that a reader on a pipe sees a message at once.
void TSession::Print(const std::string& line) {
  std::lock_guard<std::mutex> g(FOutLock);
  std::cout << line << '\n' << std::flush;
}

// Keeps the latest text only; Run prints it if the session ends badly.
void TSession::Fail(const std::string& text) {
  std::lock_guard<std::mutex> g(FErrorLock);
  FError = text;
}

// Copies the options into the client and installs the callbacks. A returned text is a usage error,
// found before any connection is tried; an empty one means ready.
std::string TSession::Configure() {
  TqvnWSClient& c = FClient;
  c.SetNotifyEvents(neNoSync);
  c.SetURL(FOptions.URL);
  c.Options()->SetOrigin(FOptions.Origin);
  // A peer that simply drops the socket is reported through the close code, not as an error.
  c.Options()->SetRaiseDisconnectExceptions(false);
  c.SetConnectTimeout(FOptions.ConnectTimeout);
  if (FOptions.Deflate) c.Extensions()->PerMessage_Deflate().SetEnabled(true);
  for (const std::string& p : FOptions.Protocols) c.RegisterProtocol(p);
  TqvnWSTLS_Options& tls = *c.TLSOptions();
  tls.SetIOHandler(FOptions.TLSEngine == "schannel" ? iohSChannel : iohOpenSSL);
  tls.SetVerifyCertificate(!FOptions.Insecure);
  tls.SetRootCertFile(FOptions.CACert);
  if (FOptions.TLSVersion == "1.0") tls.SetVersion(tls1_0);
  else if (FOptions.TLSVersion == "1.1") tls.SetVersion(tls1_1);
  else if (FOptions.TLSVersion == "1.2") tls.SetVersion(tls1_2);
  else if (FOptions.TLSVersion == "1.3") tls.SetVersion(tls1_3);
  if (!FOptions.Proxy.empty()) {
    net::TURI u(FOptions.Proxy);
    TqvnWSProxy_Options& p = *c.Proxy();
    // The proxy scheme is checked here rather than by the option parser, which stores the URL as
    // given.
    if (u.Protocol == "http") p.SetProxyType(pxyHTTP);
    else if (u.Protocol == "socks4") p.SetProxyType(pxySocks4);
    else if (u.Protocol == "socks4a") p.SetProxyType(pxySocks4A);
    else if (u.Protocol == "socks5") p.SetProxyType(pxySocks5);
    else return "--proxy wants http://, socks4://, socks4a:// or socks5://";
    if (u.Host.empty() || u.Port.empty()) return "--proxy wants a host and a port";
    p.SetEnabled(true);
    p.SetHost(u.Host);
    p.SetPort(std::stoi(u.Port));
    p.SetUsername(u.Username);
    p.SetPassword(u.Password);
  }
  if (!FOptions.Auth.empty()) {
    TqvnWSAuthenticationClient_Options& a = *c.Authentication();
    a.SetEnabled(true);
    a.SetUser(FOptions.User);
    a.SetPassword(FOptions.Password);
    // One mode is active at a time: each method is set from a comparison with the same text, so
    // the other three are switched off explicitly.
    a.URL()->SetEnabled(FOptions.Auth == "url");
    a.Session()->SetEnabled(FOptions.Auth == "session");
    a.Basic()->SetEnabled(FOptions.Auth == "basic");
    a.Token()->SetEnabled(FOptions.Auth == "token");
    a.Token()->SetAuthToken(FOptions.Token);
  }
  if (FOptions.HeartBeat > 0) {
    c.HeartBeat()->SetEnabled(true);
    c.HeartBeat()->SetInterval(FOptions.HeartBeat);
    c.HeartBeat()->SetTimeout(FOptions.HeartBeatTimeout);
  }
  if (FOptions.Reconnect > 0) {
    c.WatchDog()->SetEnabled(true);
    c.WatchDog()->SetInterval(FOptions.Reconnect);
    c.WatchDog()->SetAttempts(FOptions.Attempts);
  }
  // The callback captures its own copy of the headers.
  const std::vector<std::string> headers = FOptions.Headers;
  c.OnHandshake = [headers](TqvnWSConnection*, TStringList& lines) {
    // Before the version line, which ends the request.
    int at = lines.Count() > 0 ? lines.Count() - 1 : 0;
    // at moves on with each insert, which keeps the command-line order: with 5 lines the first
    // header goes in at index 4 and the second at 5, and the old last line stays last.
    for (const std::string& h : headers) lines.Insert(at++, h);
  };
  c.OnConnect = [this](TqvnWSConnection*) {
    // Runs for reconnects too, so the close state of the previous link is wiped before Run looks
    // at it again.
    FEverConnected = true;
    FClosed = false;
    FCloseCode = 0;
  };
  c.OnMessage = [this](TqvnWSConnection* conn, const std::string& text) {
    ++FReceived;
    if (FOptions.Echo) conn->WriteData(text);
    else Print(text);
  };
  c.OnBinary = [this](TqvnWSConnection* conn, TMemoryStream& data) {
    ++FReceived;
    if (FOptions.Echo) {
      // Rewound so that the echo starts from the first byte.
      data.SetPosition(0);
      conn->WriteData(data);
      return;
    }
    const auto* p = static_cast<const uint8_t*>(data.Memory());
    Print(FOptions.Hex ? HexOf(p, static_cast<size_t>(data.Size()))
                       : "[binary " + std::to_string(data.Size()) + " bytes]");
  };
  c.OnError = [this](TqvnWSConnection*, const std::string& e) { Fail(e); };
  c.OnException = [this](TqvnWSConnection*, Exception& e) { Fail(e.Message()); };
  c.OnDisconnect = [this](TqvnWSConnection*, int code) {
    // The code is stored before the flag: once Run sees FClosed it can read the code that belongs
    // to that close.
    FCloseCode = code;
    FClosed = true;
  };
  return {};
}

int TSession::Run() {
  std::string error = Configure();
  if (!error.empty()) {
    std::cerr << "qvn-ws-client: " << error << "\n";
    return exUsage;
  }
  // A server that talks and closes at once may be gone again before Connect looks.
  if (!FClient.Connect(FOptions.ConnectTimeout) && !FEverConnected.load()) {
    FClient.Disconnect(2000);
    std::lock_guard<std::mutex> g(FErrorLock);
    std::cerr << "qvn-ws-client: " << (FError.empty() ? "could not connect to " + FOptions.URL : FError) << "\n";
    return exFailed;
  }
  // In echo mode standard input is never read, and the loop only waits for the link to end.
  bool stdinOpen = !FOptions.Echo;
  std::string pending;
  for (;;) {
    if (FClosed.load() && !Reconnecting()) break;
    if (!stdinOpen) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    pollfd p{STDIN_FILENO, POLLIN, 0};
    // The 50 ms limit brings the loop back to the FClosed test even when nobody types. A timeout
    // and an interrupted poll are treated alike.
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    // End of input and a read error both finish the session; a last line without a newline is
    // still sent.
    if (n <= 0) {
      if (!pending.empty()) FClient.WriteData(pending);
      // Answers still on their way are awaited first: many servers stop answering once they
      // have our close frame, even for messages that came before it.
      auto quiet = std::chrono::steady_clock::now();
      const auto limit = quiet + std::chrono::seconds(10);
      // Ends when the link closes, when no message has come for more than 300 ms, or after 10
      // seconds at most. Each new message restarts the quiet period but not the overall limit.
      for (int seen = FReceived.load(); !FClosed.load() && std::chrono::steady_clock::now() < limit;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (FReceived.load() != seen) {
          seen = FReceived.load();
          quiet = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - quiet > std::chrono::milliseconds(300)) {
          break;
        }
      }
      // End of input: close cleanly; what the server still sends before its close frame arrives.
      FClient.Disconnect(10000);
      // A close with 1000 counts as success even if an error was recorded earlier in the session.
      return FError.empty() || FCloseCode.load() == 1000 ? exOK : exFailed;
    }
    pending.append(buf, static_cast<size_t>(n));
    // A read may hold several lines or part of one. After "one\ntwo" the line "one" is sent and
    // "two" stays in pending until its newline or the end of input. A CR before the newline is
    // dropped, and an empty line is sent as an empty message.
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pending.erase(0, nl + 1);
      FClient.WriteData(line);
    }
  }
  const int code = FCloseCode.load();
  // The server closed with a close frame (any code but "abnormal"): a clean end.
  if (code != 0 && code != 1006) return exOK;
  std::lock_guard<std::mutex> g(FErrorLock);
  std::cerr << "qvn-ws-client: " << (FError.empty() ? "the connection was lost" : FError) << "\n";
  return exFailed;
}

}  // namespace

int RunSession(const TWsClientOptions& options) {
  TSession s(options);
  return s.Run();
}

}  // namespace qvn::tools
