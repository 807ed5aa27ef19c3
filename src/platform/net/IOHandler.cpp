/*
 * Moves bytes between protocol code and a connection through buffers. Reads fill the input buffer
 * from the source and then take bytes, numbers or lines out of it, so whatever arrives beyond one
 * read stays for the next. Writes go out at once or collect in a write buffer until a flush, and
 * an attached intercept may change the data in both directions. The socket handler adds
 * connecting, directly or through a proxy, and a wait that another thread can end. The input
 * buffer locks single operations only; waiting and then extracting are separate steps, so one
 * thread should do the reading.
 */
#include "platform/net/IOHandler.h"

#include <algorithm>
#include <utility>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <poll.h>
#include <unistd.h>

#include "platform/net/EventHooks.h"
#include "platform/net/Intercept.h"
#include "platform/net/TransparentProxy.h"

namespace qvn::net {

// ---------------------------------------------------------------- TBuffer

size_t TBuffer::Size() const {
  std::lock_guard<std::mutex> g(FLock);
  return FData.size() - FStart;
}

// The caller must hold FLock, which is not recursive. Unread bytes are those from FStart to the
// end of FData; extraction only advances FStart, and the space is reclaimed here.
void TBuffer::Compact() {
  if (FStart == FData.size()) {
    // Emptied: a large block goes back (a quiet connection keeps no megabyte it once needed).
    if (FData.capacity() > 65536) std::vector<uint8_t>().swap(FData);
    else FData.clear();
    FStart = 0;
  } else if (FStart > 65536 && FStart * 2 > FData.size()) {
    // Moving the rest forward waits until the consumed part is over 64 KiB and more than half of
    // the block, so small extractions do not each pay for a move. With FStart 70000 of 130000
    // bytes, the 60000 unread ones move to the front.
    FData.erase(FData.begin(), FData.begin() + static_cast<std::ptrdiff_t>(FStart));
    FStart = 0;
  }
}

void TBuffer::Write(const void* data, size_t size) {
  auto* p = static_cast<const uint8_t*>(data);
  std::lock_guard<std::mutex> g(FLock);
  Compact();
  FData.insert(FData.end(), p, p + size);
}

// Never waits: a count beyond the unread bytes is cut to what is there, and a negative count takes
// everything.
std::string TBuffer::Extract(int count) {
  std::lock_guard<std::mutex> g(FLock);
  size_t live = FData.size() - FStart;
  size_t n = count < 0 ? live : std::min(live, static_cast<size_t>(count));
  std::string out(reinterpret_cast<const char*>(FData.data() + FStart), n);
  FStart += n;
  Compact();
  return out;
}

void TBuffer::ExtractToBytes(TBytes& dst, int count, bool append) {
  std::lock_guard<std::mutex> g(FLock);
  size_t live = FData.size() - FStart;
  size_t n = count < 0 ? live : std::min(live, static_cast<size_t>(count));
  if (!append) dst.clear();
  dst.insert(dst.end(), FData.begin() + static_cast<std::ptrdiff_t>(FStart),
             FData.begin() + static_cast<std::ptrdiff_t>(FStart + n));
  FStart += n;
  Compact();
}

// consume runs under the lock, so it must not call back into this buffer, and its pointer is good
// only during the call. The bytes are dropped after it returns; if it throws, they stay unread.
size_t TBuffer::ExtractWith(size_t count, const std::function<void(const uint8_t*, size_t)>& consume) {
  std::lock_guard<std::mutex> g(FLock);
  size_t n = std::min(FData.size() - FStart, count);
  if (n == 0) return 0;
  consume(FData.data() + FStart, n);
  FStart += n;
  Compact();
  return n;
}

// The bytes are copied out first so that the stream is written without holding the lock. They have
// left the buffer by then, even if the stream write throws.
void TBuffer::ExtractToStream(TStream& dst, int count) {
  TBytes b;
  ExtractToBytes(b, count, false);
  if (!b.empty()) dst.WriteBuffer(b.data(), static_cast<int64_t>(b.size()));
}

void TBuffer::Remove(size_t count) {
  std::lock_guard<std::mutex> g(FLock);
  FStart += std::min(count, FData.size() - FStart);
  Compact();
}

uint8_t TBuffer::PeekByte(size_t index) const {
  std::lock_guard<std::mutex> g(FLock);
  if (index >= FData.size() - FStart) throw EArgumentOutOfRangeException("Buffer index out of range");
  return FData[FStart + index];
}

std::string TBuffer::Peek(int count) const {
  std::lock_guard<std::mutex> g(FLock);
  size_t live = FData.size() - FStart;
  size_t n = count < 0 ? live : std::min(live, static_cast<size_t>(count));
  return std::string(reinterpret_cast<const char*>(FData.data() + FStart), n);
}

int TBuffer::IndexOf(uint8_t b, size_t start) const {
  return IndexOf(std::string_view(reinterpret_cast<const char*>(&b), 1), start);
}

// Positions count from the first unread byte, for start as well as for the result, so a hit can be
// passed to Extract as the length before the match. An empty pattern gives -1.
int TBuffer::IndexOf(std::string_view s, size_t start) const {
  std::lock_guard<std::mutex> g(FLock);
  size_t live = FData.size() - FStart;
  if (s.empty() || start >= live) return -1;
  std::string_view all(reinterpret_cast<const char*>(FData.data() + FStart), live);
  size_t at = all.find(s, start);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

void TBuffer::Clear() {
  std::lock_guard<std::mutex> g(FLock);
  FData.clear();
  FStart = 0;
}

// Unlike Clear, this gives the memory back, and it does nothing while unread bytes remain.
void TBuffer::ReleaseIfEmpty() {
  std::lock_guard<std::mutex> g(FLock);
  if (FStart != FData.size()) return;
  std::vector<uint8_t>().swap(FData);
  FStart = 0;
}

// ---------------------------------------------------------------- TIOHandler

namespace {
using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline (-1 = no deadline).
int Remaining(bool infinite, Clock::time_point deadline) {
  // The rest is cut to whole milliseconds, so 0.4 ms left gives 0 although the deadline has not
  // passed. Callers therefore compare the clock with the deadline too before they report a
  // time-out.
  if (infinite) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}
}  // namespace

TIOHandler::TIOHandler(TComponent* AOwner) : TComponent(AOwner) {}

TIOHandler::~TIOHandler() = default;

// Bytes still waiting in the write buffer are dropped, not sent; flush first when they matter.
void TIOHandler::Close() {
  WriteBufferClear();
  DisconnectIntercept();
}

bool TIOHandler::Connected() { return !FInputBuffer.Empty(); }

void TIOHandler::ResetReadState() {
  FClosedGracefully = false;
  FReadLnTimedOut = false;
}

// Zero means the handler's ReadTimeout, and a result of zero or less becomes -1, a wait without
// end. With ReadTimeout 5000, 0 gives 5000, 200 stays 200 and -1 stays -1.
int TIOHandler::EffectiveTimeout(int timeoutMs) const {
  int t = timeoutMs == 0 ? ReadTimeout : timeoutMs;
  return t <= 0 ? -1 : t;
}

// Sources and targets report failures as negative errno values. Only "would block" comes back to
// the caller; a dead descriptor becomes EClosedSocket and the rest ESocketError.
int TIOHandler::CheckForError(int result) {
  if (result >= 0) return result;
  int e = -result;
  if (e == EAGAIN || e == EWOULDBLOCK) return result;  // nothing yet (a time-out or a TLS control record)
  if (e == EBADF || e == ENOTSOCK || e == ENOTCONN) throw EClosedSocket();
  throw ESocketError(e);
}

int TIOHandler::ReadFromSource(void* buffer, size_t size, int timeoutMs) {
  // FillInputBuffer may have waited already (it waits before it takes a scratch): not twice, as
  // the second wait could swallow a wake-up (TIOHandlerSocket::WakeFd) meant for the next one.
  if (!std::exchange(FReadyForRead, false) && !Readable(timeoutMs)) return 0;
  int n = ReadDataFromSource(static_cast<uint8_t*>(buffer), static_cast<int>(size));
  // The meanings change here: the source's 0 is the end of the stream and becomes -1, while "would
  // block" becomes 0, the same as a wait that ran out.
  if (n == 0) return -1;
  n = CheckForError(n);
  return n < 0 ? 0 : n;
}

// Gives the bytes received, 0 when nothing came, or -1 once the peer has closed, which is
// remembered until ResetReadState. wanted only sizes the step. The count is taken before the
// intercept runs, which may change the length, so callers measure progress by the input buffer's
// size.
int TIOHandler::FillInputBuffer(int timeoutMs, size_t wanted) {
  if (FClosedGracefully) return -1;
  // Large reads go in large steps (up to 1 MiB), small ones in RecvBufferSize steps.
  size_t size = std::max<size_t>(static_cast<size_t>(std::max(RecvBufferSize, 1024)), std::min<size_t>(wanted, 1 << 20));
  // The scratch exists only while bytes stream in: a connection that drained its socket waits
  // for the next bytes without one, so an idle connection holds none (a recycled heap block is
  // dirty memory, whatever this connection wrote into it).
  if (!FReadScratch) {
    if (!Readable(timeoutMs)) return 0;
    FReadyForRead = true;
  }
  // A scratch over 64 KiB is replaced once small steps suffice again, so one large body does not
  // leave its block behind for the reads that follow.
  if (FReadScratchSize < size || (FReadScratchSize > (1u << 16) && size <= (1u << 16)) || !FReadScratch) {
    FReadScratch.reset(new uint8_t[size]);
    FReadScratchSize = size;
  }
  uint8_t* scratch = FReadScratch.get();
  int n = ReadFromSource(scratch, size, timeoutMs);
  FReadyForRead = false;
  if (n < 0) {
    FClosedGracefully = true;
    FReadScratch.reset();
    return -1;
  }
  if (n > 0 && FIntercept) {
    TBytes block(scratch, scratch + n);
    FIntercept->Receive(block);
    FInputBuffer.Write(block.data(), block.size());
  } else if (n > 0) {
    FInputBuffer.Write(scratch, static_cast<size_t>(n));
  }
  if (static_cast<size_t>(n) < size) FReadScratch.reset();  // drained: the next read waits first
  return n;
}

// Folds "closed" and "nothing yet" into 0; the close is still recorded in FClosedGracefully for
// CheckForDisconnect.
int TIOHandler::CheckForDataOnSource(int timeoutMs) {
  int n = FillInputBuffer(timeoutMs);
  return n > 0 ? n : 0;
}

// Unread input holds back the exception so that the caller can finish what the peer sent before
// closing; ignoreBuffer lifts that for a graceful close.
void TIOHandler::CheckForDisconnect(bool raiseIfDisconnected, bool ignoreBuffer) {
  if (!raiseIfDisconnected) return;
  bool buffered = !ignoreBuffer && !FInputBuffer.Empty();
  if (FClosedGracefully && !buffered) throw EConnClosedGracefully();
  if (!Connected() && !buffered) throw ENotConnected();
}

// One deadline covers the whole count, so a peer that trickles bytes does not extend it. On a
// time-out or a close, the bytes that did arrive stay in the buffer.
void TIOHandler::WaitForBytes(size_t count) {
  int timeout = EffectiveTimeout(0);
  bool infinite = timeout < 0;
  auto deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeout);
  for (size_t have; (have = FInputBuffer.Size()) < count;) {
    int r = FillInputBuffer(Remaining(infinite, deadline), count - have);
    if (r < 0) throw EConnClosedGracefully();
    // A zero result alone is no time-out: a wake-up or a "would block" also gives 0, and the loop
    // then waits for the time left.
    if (r == 0 && !infinite && Clock::now() >= deadline) throw EReadTimeout();
  }
}

void TIOHandler::ReadBytes(TBytes& dst, int count, bool append) {
  if (count < 0) {
    // A negative count takes what is buffered and waits only when there is nothing at all.
    if (FInputBuffer.Empty()) WaitForBytes(1);
    FInputBuffer.ExtractToBytes(dst, -1, append);
    return;
  }
  WaitForBytes(static_cast<size_t>(count));
  FInputBuffer.ExtractToBytes(dst, count, append);
}

uint8_t TIOHandler::ReadByte() {
  WaitForBytes(1);
  return static_cast<uint8_t>(FInputBuffer.Extract(1)[0]);
}

std::string TIOHandler::ReadString(int count) {
  // A negative count does not wait here, unlike in ReadBytes: it takes what is buffered, possibly
  // nothing.
  WaitForBytes(static_cast<size_t>(std::max(count, 0)));
  return FInputBuffer.Extract(count);
}

uint16_t TIOHandler::ReadUInt16() {
  std::string s = ReadString(2);
  // Network byte order: the bytes 01 02 give 258. The casts keep a char of 0x80 or above from
  // being sign-extended into the result.
  return static_cast<uint16_t>((static_cast<uint8_t>(s[0]) << 8) | static_cast<uint8_t>(s[1]));
}

uint32_t TIOHandler::ReadUInt32() {
  std::string s = ReadString(4);
  uint32_t v = 0;
  for (char c : s) v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

// Gives the line without its terminator. A time-out gives an empty string, which only
// FReadLnTimedOut tells from a blank line; the partial line stays buffered, so a later call can
// complete it.
std::string TIOHandler::ReadLn(std::string_view terminator, int timeoutMs, int maxLen) {
  if (terminator.empty()) terminator = "\n";
  size_t limit = static_cast<size_t>(maxLen > 0 ? maxLen : (MaxLineLength > 0 ? MaxLineLength : INT32_MAX));
  int timeout = EffectiveTimeout(timeoutMs);
  bool infinite = timeout < 0;
  auto deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeout);
  FReadLnTimedOut = false;
  size_t searched = 0;
  for (;;) {
    int idx = FInputBuffer.IndexOf(terminator, searched);
    if (idx >= 0) {
      if (static_cast<size_t>(idx) > limit) throw EMaxLineLengthExceeded();
      std::string line = FInputBuffer.Extract(idx);
      FInputBuffer.Remove(terminator.size());
      if (terminator == "\n" && !line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    size_t size = FInputBuffer.Size();
    // A line of exactly the limit may still be waiting with its terminator: with limit 10 and CR
    // LF, 12 bytes can hold it, while 13 without a match cannot.
    if (size > limit + terminator.size()) throw EMaxLineLengthExceeded();
    // The next search steps back far enough to find a terminator split between two reads. After
    // 100 bytes without CR LF it resumes at 99, where a CR may be waiting for its LF.
    searched = size >= terminator.size() ? size - terminator.size() + 1 : 0;
    int r = FillInputBuffer(Remaining(infinite, deadline));
    if (r < 0) throw EConnClosedGracefully();
    if (r == 0 && !infinite && Clock::now() >= deadline) {
      FReadLnTimedOut = true;
      return {};
    }
  }
}

int TIOHandler::Capture(TStringList& dest, std::string_view delimiter) {
  int count = 0;
  for (;;) {
    std::string line = ReadLn();
    // Without this check, the empty string of a time-out would be stored as a blank line, or taken
    // for the end when the delimiter is empty.
    if (FReadLnTimedOut) throw EReadTimeout();
    if (line == delimiter) return count;
    dest.Add(line);
    ++count;
  }
}

void TIOHandler::ReadStream(TStream& dst, int64_t count) {
  // A negative count reads until the peer closes, which is the normal end here. The deadline
  // restarts with each block received, so it limits silence and not the whole transfer.
  if (count < 0) {
    int timeout = EffectiveTimeout(0);
    bool infinite = timeout < 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeout);
    for (;;) {
      FInputBuffer.ExtractToStream(dst);
      int r = FillInputBuffer(Remaining(infinite, deadline), 1 << 20);
      if (r < 0) break;
      if (r > 0) deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeout);
      else if (!infinite && Clock::now() >= deadline) throw EReadTimeout();
    }
    FInputBuffer.ExtractToStream(dst);
    return;
  }
  while (count > 0) {
    // Each wait for a first byte has its own deadline, so a long body may take longer than
    // ReadTimeout as long as it keeps arriving.
    if (FInputBuffer.Empty()) WaitForBytes(1);
    int chunk = static_cast<int>(std::min<int64_t>(count, static_cast<int64_t>(FInputBuffer.Size())));
    FInputBuffer.ExtractToStream(dst, chunk);
    count -= chunk;
  }
}

void TIOHandler::Write(const void* data, size_t size) {
  if (size == 0) return;
  if (FWriteBuffering) {
    FWriteBuffer.append(static_cast<const char*>(data), size);
    // A threshold of 0 turns the automatic flush off: everything collects until WriteBufferFlush
    // or WriteBufferClose.
    if (FWriteThreshold > 0 && FWriteBuffer.size() >= static_cast<size_t>(FWriteThreshold)) WriteBufferFlush();
    return;
  }
  WriteDirect(data, size);
}

void TIOHandler::WriteLn(std::string_view s) {
  std::string line(s);
  line += "\r\n";
  Write(line);
}

void TIOHandler::WriteUInt16(uint16_t v) {
  uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  Write(b, 2);
}

void TIOHandler::WriteUInt32(uint32_t v) {
  uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                  static_cast<uint8_t>(v)};
  Write(b, 4);
}

void TIOHandler::WriteStream(TStream& src, int64_t count) {
  // A count of zero also means the whole stream from its start; only a positive count sends from
  // the current position. A caller with nothing to send must not call this with 0.
  if (count <= 0) {
    src.SetPosition(0);
    count = src.Size();
  }
  std::vector<uint8_t> chunk(1 << 16);
  while (count > 0) {
    int64_t n = src.Read(chunk.data(), std::min<int64_t>(count, static_cast<int64_t>(chunk.size())));
    if (n <= 0) throw EReadError("Stream read error");
    Write(chunk.data(), static_cast<size_t>(n));
    count -= n;
  }
}

void TIOHandler::WriteDirect(const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  TBytes changed;
  // The intercept gets the block once, before the loop, because a send may take only part of it
  // and the remainder must not be transformed again.
  if (FIntercept) {
    changed.assign(p, p + size);
    FIntercept->Send(changed);
    p = changed.data();
    size = changed.size();
  }
  size_t done = 0;
  while (done < size) {
    int chunk = static_cast<int>(std::min<size_t>(size - done, 1 << 30));
    int n = WriteDataToTarget(p + done, chunk);
    if (n == 0) throw EClosedSocket();
    n = CheckForError(n);
    if (n < 0) throw ESocketError(ETIMEDOUT);  // would block: the send time-out (SO_SNDTIMEO) passed
    done += static_cast<size_t>(n);
  }
}

void TIOHandler::WriteBufferOpen(int threshold) {
  FWriteThreshold = threshold < 0 ? SendBufferSize : threshold;
  FWriteBuffering = true;
}

void TIOHandler::WriteBufferFlush() {
  if (FWriteBuffer.empty()) return;
  std::string pending;
  // The buffer is emptied before sending, so a failed send leaves nothing that a later flush would
  // send a second time. Buffering itself stays on.
  pending.swap(FWriteBuffer);
  WriteDirect(pending.data(), pending.size());
}

void TIOHandler::WriteBufferClose() {
  try {
    WriteBufferFlush();
  } catch (...) {
    WriteBufferClear();
    throw;
  }
  FWriteBuffering = false;
}

void TIOHandler::WriteBufferClear() {
  FWriteBuffer.clear();
  FWriteBuffering = false;
}

void TIOHandler::SetIntercept(TConnectionIntercept* v) {
  if (FIntercept == v) return;
  if (FIntercept) FIntercept->RemoveFreeNotification(this);
  FIntercept = v;
  if (v) {
    v->FreeNotification(this);
    // On an open connection the intercept is started now; otherwise OpenSocket starts it after
    // connecting.
    if (Connected()) v->Connect(this);
  }
}

void TIOHandler::SetTransparentProxy(TTransparentProxy* v) {
  if (FTransparentProxy == v) return;
  if (FTransparentProxy) FTransparentProxy->RemoveFreeNotification(this);
  FTransparentProxy = v;
  if (v) v->FreeNotification(this);
}

void TIOHandler::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == opRemove) {
    // The free notification ends here: a component being destroyed is forgotten before its pointer
    // could dangle.
    if (AComponent == FIntercept) FIntercept = nullptr;
    if (AComponent == FTransparentProxy) FTransparentProxy = nullptr;
  }
  TComponent::Notification(AComponent, Operation);
}

void TIOHandler::ConnectIntercept() {
  if (FIntercept) FIntercept->Connect(this);
}

void TIOHandler::DisconnectIntercept() {
  if (FIntercept) FIntercept->Disconnect();
}

// ---------------------------------------------------------------- TIOHandlerSocket

TIOHandlerSocket::TIOHandlerSocket(TComponent* AOwner) : TIOHandler(AOwner) {}

TIOHandlerSocket::~TIOHandlerSocket() { FSocket.Close(); }

// With an enabled proxy, the socket goes to the innermost enabled one, and proxy->Connect then
// leads on to Host and Port. The intercept is connected before that step, and a failure after the
// socket is open closes it again.
void TIOHandlerSocket::OpenSocket() {
  Close();
  InputBuffer().Clear();
  ResetReadState();
  TTransparentProxy* proxy = TransparentProxy();
  if (proxy && !proxy->Enabled()) proxy = nullptr;
  if (proxy) {
    TTransparentProxy* first = proxy->InnermostEnabled();
    FSocket.Connect(first->Host, first->Port, ConnectTimeout, first->IPVersion, BoundIP, BoundPort, BoundPortMin,
                    BoundPortMax);
  } else {
    FSocket.Connect(Host, Port, ConnectTimeout, IPVersion, BoundIP, BoundPort, BoundPortMin, BoundPortMax);
  }
  try {
    ApplyNagle();
    ApplyWriteTimeout();
    ConnectIntercept();
    if (proxy) proxy->Connect(*this, Host, Port, IPVersion);
  } catch (...) {
    Close();
    throw;
  }
}

void TIOHandlerSocket::Open() { OpenSocket(); }

void TIOHandlerSocket::Close() {
  // The intercept is disconnected only if a socket was open, so a repeated Close does not tell it
  // twice. Unread input is kept and can still be read.
  bool wasOpen = FSocket.Allocated();
  if (wasOpen) TIOHandler::Close();
  else WriteBufferClear();
  // Bytes an event loop still queues for the socket go out after the close (it keeps the socket
  // through a duplicate): a shutdown now would end the stream before them.
  if (EventQueued(FSocket.Handle()) == 0) FSocket.Shutdown();
  FSocket.Close();
}

bool TIOHandlerSocket::Connected() {
  // A close by the peer shows only after a read has met it, and unread input keeps the answer true
  // even then.
  return (FSocket.Allocated() && !ClosedGracefully()) || !InputBufferIsEmpty();
}

bool TIOHandlerSocket::Readable(int timeoutMs) {
  const int wake = WakeFd.load(std::memory_order_acquire);
  const int fd = FSocket.Handle();
  if (wake < 0 || fd < 0 || EventNonBlocking(fd)) return FSocket.WaitReadable(timeoutMs);
  // Outside an event loop: a wait that another thread can end early (see WakeFd).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int wait = timeoutMs;
    if (timeoutMs > 0) {
      // The time left is computed anew in each round, so a signal that interrupts poll does not
      // lengthen the wait. Negative time-outs pass through and wait without end.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      wait = left < 0 ? 0 : static_cast<int>(left);
    }
    const int r = ::poll(p, 2, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw ESocketError(errno);
    }
    if (p[1].revents) {
      uint64_t n;
      // Takes the wake-up off the descriptor; left there, it would end the next wait at once.
      [[maybe_unused]] ssize_t got = ::read(wake, &n, sizeof n);
    }
    // A wake-up without data gives false just as a time-out does. Errors and hang-ups on the
    // socket count as readable, so the following receive reports them.
    return p[0].revents != 0;
  }
}

void TIOHandlerSocket::Wake(int aWakeFd) {
  if (aWakeFd < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(aWakeFd, &one, sizeof one);
}

// Takes over an already connected socket. What was left of the previous connection, its unread
// input and closed flag included, is cleared first so that it cannot show up in the new one.
void TIOHandlerSocket::AttachSocket(TSocket&& socket) {
  Close();
  InputBuffer().Clear();
  ResetReadState();
  FSocket = std::move(socket);
  ApplyNagle();
  ApplyWriteTimeout();
}

void TIOHandlerSocket::Shutdown() { FSocket.Shutdown(); }

void TIOHandlerSocket::ApplyNagle() {
  if (FSocket.Allocated()) FSocket.SetNoDelay(!UseNagle);
}

void TIOHandlerSocket::ApplyWriteTimeout() {
  if (FSocket.Allocated()) FSocket.SetSendTimeout(WriteTimeout > 0 ? WriteTimeout : 0);
}

int TIOHandlerSocket::ReadDataFromSource(uint8_t* buffer, int size) {
  // CheckForError turns this value into EClosedSocket.
  if (!FSocket.Allocated()) return -EBADF;
  return FSocket.Recv(buffer, size);
}

int TIOHandlerSocket::WriteDataToTarget(const uint8_t* buffer, int size) {
  if (!FSocket.Allocated()) return -EBADF;
  return FSocket.Send(buffer, size);
}

// ---------------------------------------------------------------- TServerIOHandler

std::unique_ptr<TIOHandlerSocket> TServerIOHandler::Accept(TSocket&& accepted, const TSocketHandle&) {
  // The handler owns the accepted socket from AttachSocket on; if setting its options throws,
  // destroying the handler closes it.
  auto h = std::make_unique<TIOHandlerSocket>();
  h->AttachSocket(std::move(accepted));
  return h;
}

}  // namespace qvn::net
