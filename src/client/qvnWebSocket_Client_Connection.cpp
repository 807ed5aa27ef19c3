// The client's connection: the handshake request and the check of the server's response.
#include "client/qvnWebSocket_Client.h"

#include "base/qvnBase_Helpers.h"
#include "platform/net/Intercept.h"
#include "platform/net/NetExceptions.h"
#include "platform/rtl/SysUtils.h"
#include "websocket/qvnWebSocket_Extensions.h"

namespace qvn {

namespace {

// A value that would end its header line early and start another one.
bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// Cuts at CRLF only and skips empty lines, so "A\r\n\r\nB" gives "A" and "B". Text after the last
// CRLF still counts as a line, and a lone LF stays inside its line.
void SplitLines(const std::string& aHead, TStringList& aLines) {
  size_t pos = 0;
  while (pos < aHead.size()) {
    size_t end = aHead.find("\r\n", pos);
    if (end == std::string::npos) end = aHead.size();
    if (end > pos) aLines.Add(aHead.substr(pos, end - pos));
    // Without a final CRLF this lands two past the end, which simply ends the loop.
    pos = end + 2;
  }
}

// The request for the traffic log: credentials in the path and Authorization values hidden.
std::string RedactedRequest(const TStringList& aLines) {
  std::string out;
  for (int i = 0; i < aLines.Count(); ++i) {
    std::string line = aLines[i];
    if (i == 0) {
      const std::string mark = "/qvn/auth/url/";
      size_t p = line.find(mark);
      if (p != std::string::npos) {
        size_t user = p + mark.size();
        size_t slash = line.find('/', user);
        size_t end = line.find(' ', user);
        if (slash != std::string::npos && slash < end) line.replace(slash + 1, end - slash - 1, "***");
      }
    } else if (line.size() > 15 && SameText(std::string_view(line).substr(0, 15), "Authorization: ")) {
      // The search starts behind the 15 characters of "Authorization: ", so the scheme stays
      // readable ("Authorization: Basic ***"). A value without a space is hidden whole.
      size_t scheme = line.find(' ', 15);
      line = line.substr(0, scheme == std::string::npos ? 15 : scheme) + " ***";
    }
    out += line + "\r\n";
  }
  return out;
}

}  // namespace

TqvnWSConnectionClient::TqvnWSConnectionClient()
    : FOptions(std::make_unique<TqvnWSOptionsClient>()),
      FAuthentication(std::make_unique<TqvnWSAuthenticationClient_Options>()) {}

TqvnWSConnectionClient::~TqvnWSConnectionClient() = default;

// Returns a copy made under the lock, since another thread may call SetHost meanwhile.
std::string TqvnWSConnectionClient::Host() const {
  std::lock_guard<std::mutex> g(FHostLock);
  return FHost;
}

void TqvnWSConnectionClient::SetHost(const std::string& v) {
  std::lock_guard<std::mutex> g(FHostLock);
  FHost = v;
}

std::string TqvnWSConnectionClient::GetURL() { return FOptions->Parameters(); }

void TqvnWSConnectionClient::BeforeDisconnect() {
  // The exchange lets one caller through even when two threads arrive together. The flag is used
  // up even if no handler is set.
  if (FBeforeDisconnectDone.exchange(true)) return;
  if (OnBeforeDisconnect) OnBeforeDisconnect(this);
}

void TqvnWSConnectionClient::SetCloseCodeIfNone(int aCode) {
  // Zero stands for "no code yet": a recorded 1000 survives a later call with 1006.
  int none = 0;
  FCloseCode.compare_exchange_strong(none, aCode);
}

void TqvnWSConnectionClient::Close(int aCloseCode) {
  const TwsTransport t = Transport();
  // Without an established WebSocket link there is no closing handshake to wait for, so the base
  // class closes.
  if (!Enabled() || Disconnected() || (t != trpRFC6455 && t != trpFlash && t != trpRFC8441)) {
    TqvnWSConnection_Indy::Close(aCloseCode);
    return;
  }
  // Set before the frame is written, so data writes that start from here on are dropped, and a
  // second Close does nothing.
  if (FCloseSent.exchange(true)) return;
  uint64_t none = 0;
  // Zero means that no close has started, hence the minimum of 1 for the tick. The exchange keeps
  // the earliest start time.
  FCloseStarted.compare_exchange_strong(none, std::max<uint64_t>(qvnGetTickCount(), 1));
  // The code travels high byte first: 1000 (0x03E8) becomes 03 E8. A negative code sends an empty
  // payload.
  const uint8_t payload[2] = {static_cast<uint8_t>(aCloseCode >> 8), static_cast<uint8_t>(aCloseCode)};
  WriteFrame(payload, aCloseCode < 0 ? 0 : 2, opClose, false, false);
}

void TqvnWSConnectionClient::SendCloseFrame(int aCloseCode) {
  // When our close went out first, the peer's close frame is the answer to it: the link is
  // finished, and leftover input is dropped instead of being read as frames.
  if (FCloseSent.exchange(true)) {
    SetDisconnected(true);
    ClearInputBuffer();
    return;
  }
  TqvnWSConnection_Indy::SendCloseFrame(aCloseCode);
}

void TqvnWSConnectionClient::DoWriteData(const std::string& aText, int aSize, TwsStreaming aStreaming) {
  if (FCloseSent.load()) return;  // no data frame follows a close frame (RFC 6455 5.5.1)
  TqvnWSConnection_Indy::DoWriteData(aText, aSize, aStreaming);
}

// As with text, a write after the close frame is dropped silently; the caller gets no exception.
void TqvnWSConnectionClient::DoWriteData(TStream& aStream, int aSize, TwsStreaming aStreaming) {
  if (FCloseSent.load()) return;
  TqvnWSConnection_Indy::DoWriteData(aStream, aSize, aStreaming);
}

void TqvnWSConnectionClient::DoWriteCompressedStream(TStream& aStream, int aSize) {
  if (FCloseSent.load()) return;
  TqvnWSConnection_Indy::DoWriteCompressedStream(aStream, aSize);
}

void TqvnWSConnectionClient::CloseTransport() {
  auto* tcp = dynamic_cast<TqvnIdTCPClient*>(TCPConnection());
  if (!tcp) {
    TqvnWSConnection_Indy::CloseTransport();
    return;
  }
  // A writer blocked on the socket is woken first.
  if (net::TIOHandlerSocket* s = tcp->Socket()) s->Shutdown();
  // The end of the stream wakes the read thread, which closes the socket and reports the end.
  if (!tcp->OnReadThread() && tcp->ReadThreadRunning()) return;
  // The handler's buffers go with the socket: a writer finishes its frame first.
  std::lock_guard<TqvnCriticalSection> g(*FCS);
  TqvnWSConnection_Indy::CloseTransport();
}

void TqvnWSConnectionClient::EnableWithoutHandshake() {
  SetEnabled(true);
  if (OnEnabled) OnEnabled(this);
}

void TqvnWSConnectionClient::SendHandshakeRequest() {
  // Kept in the field because CheckResponse needs the same key to verify the server's accept
  // value.
  FKey = ClientKey();
  TqvnWSHandShakeRequest r;
  r.Target = FOptions->Parameters();
  r.Host = Host();
  r.Port = FServerPort.load();
  r.Origin = FOptions->Origin();
  r.Protocols = Protocol();
  const TqvnWSAuthenticationClient_Options& a = *FAuthentication;
  if (a.Enabled()) {
    r.BasicAuthentication = a.Basic()->Enabled();
    r.User = a.User();
    r.Password = a.Password();
    r.TokenAuthentication = a.Token()->Enabled();
    r.TokenName = a.Token()->AuthName();
    r.Token = a.Token()->AuthToken();
  }
  r.Extensions = FExtensions.get();
  // Checked before anything is written: an Origin of "a\r\nX: 1" would otherwise add a header line
  // of its own.
  for (const std::string* v : {&r.Target, &r.Host, &r.Origin, &r.Protocols, &r.User, &r.Password, &r.TokenName, &r.Token})
    if (HasLineBreak(*v)) throw TqvnWSException("Error Encoding Header: line break in a header value");
  // The names read from the server's side: here HeadersResponse holds the request we send, and
  // CheckResponse puts the server's answer into HeadersRequest.
  TStringList& lines = HeadersResponse();
  lines.Clear();
  WriteHandShakeRequest(lines, r, FKey);
  if (OnHandshake) OnHandshake(this, lines);
  std::string out;
  for (int i = 0; i < lines.Count(); ++i) out += lines[i] + "\r\n";
  // The empty line ends the head; handlers of OnHandshake supply lines without line ends.
  out += "\r\n";
  TqvnWSIdLogFileClient* log = nullptr;
  if (net::TIOHandler* io = IO())
    for (net::TConnectionIntercept* i = io->Intercept(); i && !log; i = i->Intercept())
      log = dynamic_cast<TqvnWSIdLogFileClient*>(i);
  // The raw bytes stay out of the traffic log even when it shows raw frames (the request is the
  // first write: nothing else writes meanwhile); it gets the request without its secrets.
  const bool rawFrames = log && !log->UnMaskFrames.exchange(true);
  std::lock_guard<TqvnCriticalSection> g(*FCS);
  WriteBufferOpen();
  try {
    WriteBytes(reinterpret_cast<const uint8_t*>(out.data()), out.size());
    WriteBufferFlush();
    WriteBufferClose();
  } catch (...) {
    // Drops the buffered part of the request so that no later write sends it, and restores the log
    // setting before the error goes on.
    WriteBufferClear();
    if (rawFrames) log->UnMaskFrames = false;
    throw;
  }
  if (rawFrames) log->UnMaskFrames = false;
  if (log) log->LogSendDecodedString(RedactedRequest(lines));
}

void TqvnWSConnectionClient::DoHandshake() {
  net::TIOHandler* io = IO();
  // After a redirection MustDisconnect is set, so later bytes are not parsed as another response
  // head.
  if (!io || Disconnected() || MustDisconnect()) return;
  net::TBuffer& in = io->InputBuffer();
  int end = in.IndexOf("\r\n\r\n");
  if (end < 0) {
    if (in.Size() > MaxHandshakeSize) {
      in.Clear();
      throw TqvnWSException("Error Decoding Header: response head too long");
    }
    // The rest of the head is still on its way: wait for it here, or the reader would come back
    // to the same incomplete bytes without ever reading more.
    io->CheckForDataOnSource(ReadTimeOut);
    end = in.IndexOf("\r\n\r\n");
    if (end < 0) {
      if (io->ClosedGracefully()) {
        // What came is judged as far as it goes: a garbage status line gives its own error.
        TStringList lines;
        std::string head = in.Extract(-1);
        // Keeps complete lines only: "HTTP/1.1 302 Found\r\nLoca" is judged as "HTTP/1.1 302
        // Found". Without any CRLF nothing is left to judge.
        SplitLines(head.substr(0, head.rfind("\r\n") == std::string::npos ? 0 : head.rfind("\r\n")), lines);
        // The object is built only for the exception its constructor may throw.
        if (lines.Count() > 0) TqvnWSHandShakeClient check(lines);
        throw TqvnWSException("Error Decoding Header: connection closed during the handshake");
      }
      // Nothing has been consumed, so the next call sees the same bytes plus whatever arrived
      // since.
      return;
    }
  }
  // Needed besides the check above, because an oversized head can arrive together with its
  // terminator.
  if (static_cast<size_t>(end) > MaxHandshakeSize) {
    in.Clear();
    throw TqvnWSException("Error Decoding Header: response head too long");
  }
  TStringList lines;
  // Takes the head with its four terminating bytes: found at 125, 129 bytes are extracted. Frames
  // that came in the same read stay in the buffer for the frame reader.
  SplitLines(in.Extract(end + 4), lines);
  CheckResponse(lines);
}

void TqvnWSConnectionClient::CheckResponse(const TStringList& aLines) {
  HeadersRequest().Assign(&aLines);
  FHandShake = std::make_unique<TqvnWSHandShakeClient>(aLines);
  if (FHandShake->Redirect && !FHandShake->Location.empty()) {
    if (!OnRedirect) throw TqvnWSException("Redirect to: " + FHandShake->Location);
    // What follows the redirection's head is no WebSocket traffic.
    SetMustDisconnect(true);
    OnRedirect(this, FHandShake->Location);
    return;
  }
  // Protocol() still holds the offered list here; the server's choice replaces it only after the
  // check has passed.
  std::string protocol = CheckHandShakeResponse(*FHandShake, FKey, Protocol(), FExtensions.get());
  // An extension the server names that none of ours took up was never offered (RFC 6455 4.1).
  if (!FHandShake->Extensions.empty() && !FExtensions->ExtensionNegotiated())
    throw TqvnWSException("Error Decoding Header: extension not offered: " + FHandShake->Extensions);
  SetProtocol(protocol);
  // Comes after every check, so a response that throws never enables the connection, and before
  // OnEnabled, whose handler may then already write.
  SetEnabled(true);
  if (OnEnabled) OnEnabled(this);
}

}  // namespace qvn
