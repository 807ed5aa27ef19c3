// One qvn-ws-client session: configure the component from the options, connect, then pump
// standard input to the server (or echo what the server sends) until one side closes.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

#include "FailureText.h"
#include "LogText.h"
#include "Options.h"
#include "client/qvnWebSocket_Client.h"
#include "platform/net/Uri.h"
#include "platform/rtl/CodePages.h"

namespace qvn::tools {

namespace {

class TSession {
 public:
  explicit TSession(const TWsClientOptions& o) : FOptions(o) {}
  int Run();

 private:
  std::string Configure();
  void Print(const std::string& line);
  void Output(const char* data, size_t size);
  // Records the first failure as its one line (later ones are consequences).
  void Fail(const std::string& line);
  void FailWith(const std::exception* e, const std::string& text);
  void SendInput(const std::string& data);
  // The exit code once the connection is over, with its line on stderr.
  int Finish();
  bool Reconnecting() { return FOptions.Reconnect > 0 && (FClient.WatchDogActive() || FClient.Active() || FClient.Connecting()); }

  const TWsClientOptions& FOptions;
  TqvnWSClient FClient;
  std::mutex FOutLock;
  std::mutex FErrorLock;
  std::string FError;
  std::atomic<bool> FClosed{false};
  std::atomic<int> FCloseCode{0};
  std::atomic<bool> FEverConnected{false};
  std::atomic<int> FReceived{0};
  // Where the current attempt is: before the handshake request (resolve, connect, TLS, proxy),
  // waiting for the handshake answer, or open.
  enum TStage { stConnect, stHandshake, stOpen };
  std::atomic<int> FStage{stConnect};
  // This side started the close (end of input).
  std::atomic<bool> FClosing{false};
  // How the connection ended (set at OnDisconnect).
  std::atomic<bool> FCloseReceived{false};
  std::string FCloseReason;  // under FErrorLock
  // This side failed the connection for something the server sent.
  std::atomic<bool> FProtocolError{false};
  int FLine = 0;
};

const char* CloseCodeName(int code) {
  switch (code) {
    case 1000: return "normal closure";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status code";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension";
    case 1011: return "internal error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1014: return "bad gateway";
    default: return "";
  }
}

// "4000" or "1011 (internal error)", then the reason when there is one.
std::string DescribeClose(int code, const std::string& reason) {
  std::string s = code == 0 ? std::string("no code") : std::to_string(code);
  if (*CloseCodeName(code)) s += std::string(" (") + CloseCodeName(code) + ")";
  if (!reason.empty()) s += ", reason \"" + tools::EscapeLogText(reason) + "\"";
  return s;
}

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

void TSession::Output(const char* data, size_t size) {
  std::lock_guard<std::mutex> g(FOutLock);
  std::cout.write(data, static_cast<std::streamsize>(size));
  std::cout.flush();
}

void TSession::Fail(const std::string& line) {
  std::lock_guard<std::mutex> g(FErrorLock);
  if (FError.empty()) FError = tools::EscapeLogText(line);
}

void TSession::FailWith(const std::exception* e, const std::string& text) {
  // A socket that simply ends is told by how the connection closed, not as an error.
  if (e && dynamic_cast<const net::ESilentException*>(e)) return;
  std::string reason = tools::OneLineReason(e ? std::string(e->what()) : text);
  const int stage = FStage.load();
  if (stage == stOpen) {
    // Pings left unanswered or a socket that fails end the link without the server having broken
    // the protocol: how it closed tells the rest.
    const std::string raw = e ? std::string(e->what()) : text;
    if (raw != "HeartBeat Timeout exceeded." && raw.rfind("Socket Error # ", 0) != 0 && raw != "Disconnected." &&
        raw != "Read timed out.")
      FProtocolError = true;
    Fail("connection " + FOptions.ShownURL + ": " + reason);
    return;
  }
  if (stage == stHandshake || !e) {
    // The library names the server's subprotocol, which is empty when it chose none.
    if (reason == "Protocol not supported .") {
      std::string offered;
      for (const std::string& p : FOptions.Protocols) offered += (offered.empty() ? "" : ", ") + p;
      reason = "Protocol not supported: the server chose none of the offered " + offered;
    }
    Fail("handshake " + FOptions.ShownURL + ": " + reason);
    return;
  }
  const TqvnWSProxy_Options& p = *FClient.Proxy();
  const std::string step = tools::ConnectStepOf(e->what(), p.Enabled());
  std::string target = p.Enabled() && step != "TLS" ? tools::HostAndPort(p.Host(), p.Port())
                                                    : tools::HostAndPort(FClient.Host(), FClient.Port());
  std::string name, why;
  if (step == "resolve" && tools::SplitHostNotFound(reason, name, why)) {
    target = name;
    reason = why;
  }
  Fail(step + " " + target + ": " + reason);
}

std::string TSession::Configure() {
  TqvnWSClient& c = FClient;
  c.SetNotifyEvents(neNoSync);
  c.SetURL(FOptions.URL);
  c.Options()->SetOrigin(FOptions.Origin);
  // Protocol failures come as exceptions with their text; a socket that simply ends is told
  // apart by its kind (FailWith).
  c.Options()->SetRaiseDisconnectExceptions(true);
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
  const std::vector<std::string> headers = FOptions.Headers;
  c.OnHandshake = [this, headers](TqvnWSConnection* conn, TStringList& lines) {
    FStage = stHandshake;
    if (conn) conn->SetMaxMessageSize(FOptions.MaxMessageSize);
    // Before the version line, which ends the request.
    int at = lines.Count() > 0 ? lines.Count() - 1 : 0;
    for (const std::string& h : headers) lines.Insert(at++, h);
  };
  c.OnConnect = [this](TqvnWSConnection*) {
    FStage = stOpen;
    FEverConnected = true;
    FClosed = false;
    FCloseCode = 0;
  };
  c.OnMessage = [this](TqvnWSConnection* conn, const std::string& text) {
    ++FReceived;
    if (FOptions.Echo) conn->WriteData(text);
    else if (FOptions.Binary) Output(text.data(), text.size());
    else Print(text);
  };
  c.OnBinary = [this](TqvnWSConnection* conn, TMemoryStream& data) {
    ++FReceived;
    if (FOptions.Binary) {
      Output(reinterpret_cast<const char*>(data.Memory()), static_cast<size_t>(data.Size()));
      return;
    }
    if (FOptions.Echo) {
      data.SetPosition(0);
      conn->WriteData(data);
      return;
    }
    const auto* p = static_cast<const uint8_t*>(data.Memory());
    Print(FOptions.Hex ? HexOf(p, static_cast<size_t>(data.Size()))
                       : "[binary " + std::to_string(data.Size()) + " bytes]");
  };
  c.OnError = [this](TqvnWSConnection*, const std::string& e) { FailWith(nullptr, e); };
  c.OnException = [this](TqvnWSConnection*, Exception& e) { FailWith(&e, e.Message()); };
  c.OnDisconnect = [this](TqvnWSConnection* conn, int code) {
    FCloseReceived = conn && conn->CloseReceived();
    {
      std::lock_guard<std::mutex> g(FErrorLock);
      FCloseReason = conn ? conn->CloseReason() : std::string();
    }
    FCloseCode = code;
    if (FStage.load() == stHandshake && !FEverConnected.load())
      Fail("handshake " + FOptions.ShownURL +
           ": the server closed the connection without answering (servers refuse unauthenticated requests and "
           "origins they do not allow this way)");
    FStage = stConnect;
    FClosed = true;
  };
  return {};
}

void TSession::SendInput(const std::string& data) {
  if (FOptions.Binary) {
    TStringStream s(data);
    FClient.WriteData(s);
    return;
  }
  ++FLine;
  if (!IsValidUTF8(data)) {
    // A text message must be UTF-8 (RFC 6455 8.1); the server would fail the connection.
    std::lock_guard<std::mutex> g(FOutLock);
    std::cerr << "qvn-ws-client: line " << FLine << " of standard input is not UTF-8; not sent "
              << "(--binary sends bytes as they are)\n";
    return;
  }
  FClient.WriteData(data);
}

int TSession::Finish() {
  std::lock_guard<std::mutex> g(FErrorLock);
  auto say = [](const std::string& line) { std::cerr << "qvn-ws-client: " << line << "\n"; };
  if (FProtocolError.load()) {
    say(FError);
    return exProtocol;
  }
  const int code = FCloseCode.load();
  if (!FCloseReceived.load()) {
    if (FClosing.load()) say("closing " + FOptions.ShownURL + ": the server did not answer our close frame");
    else if (FError.empty()) say("connection " + FOptions.ShownURL + ": lost without a close frame");
    else say(FError + " (no close frame)");
    return exNotClean;
  }
  const bool normal = code == 1000 || code == 1001 || (FClosing.load() && code == 0);
  if (!FClosing.load() || !normal) say("closed by the server: " + DescribeClose(code, FCloseReason));
  return normal ? exOK : exCloseCode;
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
    if (FStage.load() == stHandshake && !FEverConnected.load())
      Fail("handshake " + FOptions.ShownURL + ": no answer within " + std::to_string(FOptions.ConnectTimeout) + " ms");
    std::lock_guard<std::mutex> g(FErrorLock);
    std::cerr << "qvn-ws-client: " << (FError.empty() ? "connect " + FOptions.ShownURL + ": no connection" : FError)
              << "\n";
    return exFailed;
  }
  bool stdinOpen = !FOptions.Echo;
  std::string pending;
  for (;;) {
    if (FClosed.load() && !Reconnecting()) break;
    if (!stdinOpen) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      if (!pending.empty()) SendInput(pending);
      // Answers still on their way are awaited first: many servers stop answering once they
      // have our close frame, even for messages that came before it.
      auto quiet = std::chrono::steady_clock::now();
      const auto limit = quiet + std::chrono::seconds(10);
      for (int seen = FReceived.load(); !FClosed.load() && std::chrono::steady_clock::now() < limit;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (FReceived.load() != seen) {
          seen = FReceived.load();
          quiet = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - quiet > std::chrono::milliseconds(300)) {
          break;
        }
      }
      // End of input: close; what the server still sends before its close frame arrives.
      if (!FClosed.load()) FClosing = true;
      FClient.Disconnect(10000);
      return Finish();
    }
    if (FOptions.Binary) {
      SendInput(std::string(buf, static_cast<size_t>(n)));
      continue;
    }
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pending.erase(0, nl + 1);
      SendInput(line);
    }
  }
  return Finish();
}

}  // namespace

int RunSession(const TWsClientOptions& options) {
  TSession s(options);
  return s.Run();
}

}  // namespace qvn::tools
