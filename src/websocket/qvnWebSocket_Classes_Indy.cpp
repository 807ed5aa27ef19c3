/*
 * Connects the WebSocket layer to one framework socket: reads take from the socket handler's input
 * buffer, writes go through its write buffer, and both are counted. ReadData claims the role of
 * reader under FReaderLock, and a close asked for by another task is left to that reader, which
 * carries it out in LeaveRead. FStateLock guards the cached addresses. The log writers sit in the
 * handler's intercept chain, where the connection looks them up to mark the start and end of a
 * frame and to hand over decoded text.
 */
#include "websocket/qvnWebSocket_Classes_Indy.h"

#include <algorithm>

#include "platform/net/EventHooks.h"
#include "platform/net/Intercept.h"
#include "platform/net/NetExceptions.h"
#include "platform/rtl/DateTime.h"
#include "websocket/qvnWebSocket_Frame.h"

namespace qvn {

// ---------------------------------------------------------------------------------------------
// Logs

void TqvnWSIdLogFileClient::Send(TBytes& buffer) {
  if (!SentData.load() && UnMaskFrames.load()) {
    // Masked frame bytes: the decoded line follows from the connection. Pass on down the chain.
    net::TConnectionIntercept::Send(buffer);
    return;
  }
  TqvnIdLogFileClient::Send(buffer);
}

void TqvnWSIdLogFileServerConnection::LogRecvDecodedString(const std::string& aText) {
  if (!Active()) return;
  std::string line = LogTag + " <<-- " + DateTimeToStr(Now()) + ": " + aText;
  if (ReplaceCRLF.load()) {
    // The pair is replaced first so that it becomes one mark: "a\r\nb\n" turns into "a<EOL>b<LF>".
    // With the single characters first, the pair would come out as "<CR><LF>". The line end
    // appended below is added after the replacements, so it stays a real one.
    line = StringReplaceAll(line, "\r\n", "<EOL>");
    line = StringReplaceAll(line, "\r", "<CR>");
    line = StringReplaceAll(line, "\n", "<LF>");
  }
  line += "\r\n";
  // The critical section is left by hand on both paths; an exception from LogWriteString would
  // otherwise leave it entered and block later lines.
  EnterCS();
  try {
    LogWriteString(line);
  } catch (...) {
    LeaveCS();
    throw;
  }
  LeaveCS();
}

std::unique_ptr<net::TConnectionIntercept> TqvnWSIdLogFileServer::Accept(net::TIOHandler& connection) {
  auto log = std::make_unique<TqvnWSIdLogFileServerConnection>();
  log->FileName = FileName;
  log->ReplaceCRLF = ReplaceCRLF;
  log->LogTime = LogTime;
  log->UnMaskFrames = UnMaskFrames;
  if (auto* s = dynamic_cast<net::TIOHandlerSocket*>(&connection)) {
    // A socket that cannot name its peer is still logged, with an empty tag.
    try {
      log->LogTag = s->Binding().PeerIP() + ":" + IntToStr(s->Binding().PeerPort());
    } catch (const std::exception&) {
    }
  }
  // Activation comes last, when the file name, the options and the tag are already in place.
  if (Active) log->SetActive(true);
  return log;
}

// ---------------------------------------------------------------------------------------------
// Connection

TqvnWSConnection_Indy::TqvnWSConnection_Indy() = default;
TqvnWSConnection_Indy::~TqvnWSConnection_Indy() = default;

void TqvnWSConnection_Indy::SetTCPConnection(net::TTCPConnection* v) {
  FTCPConnection = v;
  // Forgets the cached addresses and a close request that belonged to the previous socket. If
  // FCloseAsked stayed set, Active would report false for the new connection for good.
  FPeerRead = FLocalRead = false;
  {
    std::lock_guard<std::mutex> g(FReaderLock);
    FCloseByReader = FCloseAsked = false;
  }
  if (v) ReadAddresses(true);
}

net::TIOHandler* TqvnWSConnection_Indy::IO() {
  net::TTCPConnection* c = FTCPConnection.load();
  return c ? c->IOHandler() : nullptr;
}

void TqvnWSConnection_Indy::ReadAddresses(bool aPeerOnly) {
  net::TTCPConnection* c = FTCPConnection.load();
  if (!c) return;
  try {
    net::TIOHandlerSocket* s = c->Socket();
    if (!s) return;
    std::lock_guard<std::mutex> g(FStateLock);
    if (!FPeerRead) {
      FIP = s->Binding().PeerIP();
      FPort = s->Binding().PeerPort();
      // Set only after both reads have succeeded, so an exception between them makes the next call
      // try again. Once set, the values are kept and can still be asked for after the socket is
      // gone.
      FPeerRead = true;
    }
    if (!aPeerOnly && !FLocalRead) {
      FLocalIP = s->Binding().LocalIP();
      FLocalPort = s->Binding().LocalPort();
      FIPVersion = s->Binding().IPVersion() == net::Id_IPv6 ? ipV6 : ipV4;
      FLocalRead = true;
    }
  } catch (const std::exception&) {
    // The cached values stay as they are.
  }
}

bool TqvnWSConnection_Indy::Active() {
  {
    // A requested close counts at once, even though the reader may not have closed the socket yet.
    // TransportOpen leaves this request out and reports the socket alone.
    std::lock_guard<std::mutex> g(FReaderLock);
    if (FCloseAsked) return false;
  }
  try {
    net::TTCPConnection* c = FTCPConnection.load();
    return c && c->Connected();
  } catch (const std::exception&) {
    return false;
  }
}

std::string TqvnWSConnection_Indy::IP() {
  ReadAddresses(true);
  std::lock_guard<std::mutex> g(FStateLock);
  return FIP;
}

int TqvnWSConnection_Indy::Port() {
  ReadAddresses(true);
  std::lock_guard<std::mutex> g(FStateLock);
  return FPort;
}

std::string TqvnWSConnection_Indy::LocalIP() {
  ReadAddresses(false);
  std::lock_guard<std::mutex> g(FStateLock);
  return FLocalIP;
}

int TqvnWSConnection_Indy::LocalPort() {
  ReadAddresses(false);
  std::lock_guard<std::mutex> g(FStateLock);
  return FLocalPort;
}

TwsIPVersion TqvnWSConnection_Indy::IPVersion() {
  ReadAddresses(false);
  std::lock_guard<std::mutex> g(FStateLock);
  return FIPVersion;
}

int64_t TqvnWSConnection_Indy::InputBufferSize() {
  net::TIOHandler* io = IO();
  return io ? static_cast<int64_t>(io->InputBuffer().Size()) : 0;
}

int TqvnWSConnection_Indy::ReadBytes(TBytes& aBuffer, int aCount) {
  net::TIOHandler* io = IO();
  if (!io || aCount <= 0) return 0;
  // Takes no more than is already buffered, so the call does not wait: with aCount 4 and 2 bytes
  // buffered it returns 2, and the caller has to come back for the rest.
  const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(aCount), io->InputBuffer().Size()));
  if (n <= 0) return 0;
  io->InputBuffer().ExtractToBytes(aBuffer, n, true);
  FRecBytes += n;
  return n;
}

int TqvnWSConnection_Indy::ReadUnmaskedBytes(TBytes& aBuffer, int aCount, const uint8_t aKey[4], int& aKeyPos) {
  net::TIOHandler* io = IO();
  if (!io || aCount <= 0) return 0;
  const size_t n = io->InputBuffer().ExtractWith(static_cast<size_t>(aCount), [&](const uint8_t* data, size_t size) {
    const size_t before = aBuffer.size();
    aBuffer.resize(before + size);
    // MaskCopy returns the key position after the copied bytes. Storing it in aKeyPos lets the
    // next piece, in this call or a later one, go on with the right key byte.
    aKeyPos = static_cast<int>(MaskCopy(aBuffer.data() + before, data, size, aKey, static_cast<size_t>(aKeyPos)));
  });
  FRecBytes += static_cast<int64_t>(n);
  return static_cast<int>(n);
}

void TqvnWSConnection_Indy::WriteBytes(const uint8_t* aData, size_t aSize) {
  net::TIOHandler* io = IO();
  if (!io) throw net::ENotConnected();
  io->Write(aData, aSize);
  // Counted after the write, so a write that throws adds nothing.
  FSendBytes += static_cast<int64_t>(aSize);
}

void TqvnWSConnection_Indy::WriteLine(const std::string& aLine) {
  net::TIOHandler* io = IO();
  if (!io) throw net::ENotConnected();
  io->WriteLn(aLine);
  // The 2 stands for the line end that WriteLn adds to the text.
  FSendBytes += static_cast<int64_t>(aLine.size() + 2);
}

void TqvnWSConnection_Indy::WriteBufferOpen() {
  net::TIOHandler* io = IO();
  if (!io) throw net::ENotConnected();
  // Marks the frame as being written before its bytes can reach the log. WriteBufferClose or
  // WriteBufferClear has to follow, or the client log keeps leaving out raw bytes.
  LogWriteStart();
  // No automatic flush: a frame leaves in one piece.
  io->WriteBufferOpen(0);
}

void TqvnWSConnection_Indy::WriteBufferFlush() {
  if (net::TIOHandler* io = IO()) io->WriteBufferFlush();
}

void TqvnWSConnection_Indy::WriteBufferClose() {
  net::TIOHandler* io = IO();
  try {
    // The mark is taken back after the close, so bytes that leave during it still count as part of
    // the frame, and also when the close throws.
    if (io) io->WriteBufferClose();
  } catch (...) {
    LogWriteEnd();
    throw;
  }
  LogWriteEnd();
}

void TqvnWSConnection_Indy::WriteBufferClear() {
  if (net::TIOHandler* io = IO()) io->WriteBufferClear();
  LogWriteEnd();
}

bool TqvnWSConnection_Indy::HasTCPConnection() { return IO() != nullptr; }

void TqvnWSConnection_Indy::ClearInputBuffer() {
  // A reader elsewhere fills the buffer: it goes with the socket when the reader closes it.
  {
    std::lock_guard<std::mutex> g(FReaderLock);
    if (FReader != 0 && FReader != net::CurrentTaskId()) return;
  }
  if (net::TIOHandler* io = IO()) io->InputBuffer().Clear();
}

void TqvnWSConnection_Indy::WaitForInput(int aTimeOut) {
  if (net::TIOHandler* io = IO()) io->CheckForDataOnSource(aTimeOut);
}

bool TqvnWSConnection_Indy::TransportOpen() {
  try {
    net::TTCPConnection* c = FTCPConnection.load();
    return c && c->Connected();
  } catch (const std::exception&) {
    return false;
  }
}

void TqvnWSConnection_Indy::CloseTransport() {
  net::TTCPConnection* c = FTCPConnection.load();
  if (!c) return;
  // Ends a write blocked in another thread before the handle goes, and wakes a reader.
  if (net::TIOHandlerSocket* s = c->Socket()) s->Shutdown();
  // When another task is reading, the shutdown above is all that happens here; that task wakes up
  // and closes the socket in LeaveRead.
  if (!MayCloseHere()) return;
  try {
    CloseNow(*c);
  } catch (...) {
    // FClosing has to be reset on failure too, since ReadData turns new readers away while it is
    // set.
    std::lock_guard<std::mutex> g(FReaderLock);
    FClosing = false;
    throw;
  }
  std::lock_guard<std::mutex> g(FReaderLock);
  FClosing = false;
}

bool TqvnWSConnection_Indy::MayCloseHere() {
  // Checking for a reader and setting FClosing happen under one lock, so no read can start between
  // the decision and the close.
  std::lock_guard<std::mutex> g(FReaderLock);
  const uint64_t self = net::CurrentTaskId();
  if (FReader != 0 && FReader != self) {
    // FCloseByReader is the order that LeaveRead carries out and clears; FCloseAsked stays set so
    // that Active keeps answering false until the next attach.
    FCloseByReader = FCloseAsked = true;
    return false;
  }
  // The reader itself, or nobody reads: a read that would start now waits for no socket.
  if (FReader == 0) FClosing = true;
  return true;
}

void TqvnWSConnection_Indy::ReadData(bool aMustBeMasked) {
  {
    std::lock_guard<std::mutex> g(FReaderLock);
    // The socket is being closed by another task: there is nothing left to read.
    const uint64_t self = net::CurrentTaskId();
    // A nested call by the same task, for instance from an event handler, passes this check and
    // just raises the depth. A different task gets neither the role nor an error: its call returns
    // at once.
    if (FReader != self) {
      if (FClosing || FReader != 0) return;  // closing, or read elsewhere: nothing to do here
      FReader = self;
    }
    ++FReadDepth;
  }
  try {
    TqvnWSConnection_Base_Indy::ReadData(aMustBeMasked);
  } catch (...) {
    LeaveRead();
    throw;
  }
  LeaveRead();
}

void TqvnWSConnection_Indy::LeaveRead() {
  bool close = false;
  {
    std::lock_guard<std::mutex> g(FReaderLock);
    // Only the outermost call gives up the role: a nested call takes the depth from 2 to 1 and
    // returns here, leaving a pending close for the outer one.
    if (--FReadDepth > 0) return;
    FReader = 0;
    close = FCloseByReader;
    FCloseByReader = false;
  }
  // The close runs with FReaderLock released. The mutex is not recursive, so a handler called
  // during the disconnect that asks for Active would otherwise lock up.
  if (!close) return;
  try {
    if (net::TTCPConnection* c = FTCPConnection.load()) CloseNow(*c);
  } catch (const std::exception&) {
    // The socket goes all the same; the disconnect was asked for elsewhere.
  }
}

void TqvnWSConnection_Indy::CloseNow(net::TTCPConnection& aConnection) {
  // What arrived since the disconnect began (the peer's answer to a close frame, say) goes with
  // the socket: a closed connection does not look open because of it.
  if (net::TIOHandler* io = aConnection.IOHandler()) io->InputBuffer().Clear();
  aConnection.Disconnect(false);
}

void TqvnWSConnection_Indy::NotifyTransportClosed() {
  net::TTCPConnection* c = FTCPConnection.load();
  if (c && c->OnStatus) c->OnStatus(c, net::hsDisconnected, "Disconnected.");
}

TqvnWSIdLogFileClient* TqvnWSConnection_Indy::ClientLog() {
  net::TIOHandler* io = IO();
  // Walks the whole chain, because the log need not be the first intercept; null means that no
  // such log is attached.
  for (net::TConnectionIntercept* i = io ? io->Intercept() : nullptr; i; i = i->Intercept())
    if (auto* l = dynamic_cast<TqvnWSIdLogFileClient*>(i)) return l;
  return nullptr;
}

TqvnWSIdLogFileServerConnection* TqvnWSConnection_Indy::ServerLog() {
  net::TIOHandler* io = IO();
  for (net::TConnectionIntercept* i = io ? io->Intercept() : nullptr; i; i = i->Intercept())
    if (auto* l = dynamic_cast<TqvnWSIdLogFileServerConnection*>(i)) return l;
  return nullptr;
}

void TqvnWSConnection_Indy::LogWriteStart() {
  if (auto* l = ClientLog()) l->SentData = false;
}

void TqvnWSConnection_Indy::LogWriteEnd() {
  if (auto* l = ClientLog()) l->SentData = true;
}

namespace {
std::string StreamText(TStream& s) {
  // The position is put back, so that logging a stream does not change what its next user reads
  // from it.
  const int64_t pos = s.Position();
  s.SetPosition(0);
  TBytes b = s.ReadRemaining();
  s.SetPosition(pos);
  return std::string(b.begin(), b.end());
}
}  // namespace

void TqvnWSConnection_Indy::LogReadFrame(TOpcode aOpCode, TStream& aStream) {
  auto* l = ServerLog();
  // Tested before StreamText copies the payload, so a message that is not logged costs no copy.
  if (!l || !l->UnMaskFrames.load() || !l->Active()) return;
  l->LogRecvDecodedString(Format("[%s] %s", OpcodeName(aOpCode), StreamText(aStream)));
}

void TqvnWSConnection_Indy::LogWriteText(TOpcode aOpCode, const std::string& aText, bool aFragmented) {
  auto* l = ClientLog();
  if (!l || !l->UnMaskFrames.load() || !l->Active()) return;
  // The decoded line stands in for the masked bytes that TqvnWSIdLogFileClient::Send leaves out. A
  // part of a longer message gets the "[fragmented] " prefix.
  l->LogSendDecodedString((aFragmented ? "[fragmented] " : "") + Format("[%s] %s", OpcodeName(aOpCode), aText));
}

void TqvnWSConnection_Indy::LogWriteStream(TOpcode aOpCode, TStream& aStream, bool aFragmented) {
  auto* l = ClientLog();
  if (!l || !l->UnMaskFrames.load() || !l->Active()) return;
  l->LogSendDecodedString((aFragmented ? "[fragmented] " : "") +
                          Format("[%s] %s", OpcodeName(aOpCode), StreamText(aStream)));
}

}  // namespace qvn
