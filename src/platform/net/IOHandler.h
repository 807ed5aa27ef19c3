// Buffered IO handlers: one per connection, between a transport (plain socket, TLS) and the
// protocol code above it. Received bytes collect in an input buffer that line, byte and capture
// reads consume; sent bytes may collect in a write buffer that goes out in one piece on flush.
// Every byte in either direction passes the handler's intercept (log, throttle).
//
// Threading: one thread reads (the input buffer side) and one thread writes (the write side) at a
// time; callers that write from several threads serialise their writes themselves. InputBuffer()
// is internally locked, so another thread may look at its size or clear it. Close() may be called
// from another thread to end a blocked read.
#pragma once
#include <atomic>
#include <vector>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/net/Socket.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"

namespace qvn::net {

class TConnectionIntercept;
class TTransparentProxy;

// A byte queue: appended at the end, consumed from the front. All members are thread-safe.
class TBuffer {
 public:
  size_t Size() const;
  bool Empty() const { return Size() == 0; }
  void Write(const void* data, size_t size);
  void Write(std::string_view s) { Write(s.data(), s.size()); }
  // Takes count bytes from the front (count < 0 = everything) as raw text / bytes.
  std::string Extract(int count = -1);
  void ExtractToBytes(TBytes& dst, int count = -1, bool append = true);
  void ExtractToStream(TStream& dst, int count = -1);
  // Hands up to count bytes from the front to consume (under the buffer's lock, in one piece)
  // and then drops them; gives how many. Lets a reader transform bytes while copying them out.
  size_t ExtractWith(size_t count, const std::function<void(const uint8_t* data, size_t size)>& consume);
  // Drops count bytes from the front.
  void Remove(size_t count);
  // Copies without consuming.
  uint8_t PeekByte(size_t index = 0) const;
  std::string Peek(int count = -1) const;
  // Position of a byte / text at or after start, or -1.
  int IndexOf(uint8_t b, size_t start = 0) const;
  int IndexOf(std::string_view s, size_t start = 0) const;
  void Clear();
  // With nothing buffered, gives the block back: a connection that then waits long holds no
  // memory for bytes it has consumed.
  void ReleaseIfEmpty();

 private:
  void Compact();
  mutable std::mutex FLock;
  std::vector<uint8_t> FData;  // live bytes are [FStart, end)
  size_t FStart = 0;
};

// The abstract buffered handler. Read operations block up to ReadTimeout (<= 0 = no limit) and
// raise EReadTimeout, EConnClosedGracefully (peer closed, buffer exhausted) or ESocketError.
class TIOHandler : public TComponent {
 public:
  static constexpr int DefaultMaxLineLength = 16384;
  static constexpr int InfiniteTimeout = -1;
  static constexpr int DefaultWriteTimeout = 30000;

  explicit TIOHandler(TComponent* AOwner = nullptr);
  ~TIOHandler() override;

  // --- connection settings, read by Open() ---
  std::string Host;
  int Port = 0;
  int ConnectTimeout = 0;  // ms, 0 = the system's
  std::string BoundIP;
  int BoundPort = 0, BoundPortMin = 0, BoundPortMax = 0;
  TIPVersion IPVersion = Id_IPv4;
  bool UseNagle = true;
  int ReadTimeout = InfiniteTimeout;  // ms, <= 0 = wait for ever
  // ms a write may go without any byte accepted by the peer before it fails (ESocketError with
  // ETIMEDOUT) and the connection is to be dropped; <= 0 = no limit. A peer that stops reading
  // therefore never holds a writing thread for longer. Socket handlers apply it when they open or
  // take a socket; ApplyWriteTimeout() applies a later change to a live one.
  int WriteTimeout = DefaultWriteTimeout;
  int MaxLineLength = DefaultMaxLineLength;
  // Size of one transport read (a large ReadBytes reads in steps of up to 1 MiB).
  int RecvBufferSize = 32768;
  // Write-buffer threshold used when WriteBufferOpen() is given none.
  int SendBufferSize = 32768;

  // Connects (through the transparent proxy chain when one is enabled) and prepares the transport.
  virtual void Open() = 0;
  // Closes the connection; buffered input stays readable until cleared.
  virtual void Close();
  // Whether the transport is usable, or data is still buffered.
  virtual bool Connected();
  // Waits up to timeoutMs for the transport to have data (TLS: a decrypted record pending counts).
  virtual bool Readable(int timeoutMs) = 0;

  TBuffer& InputBuffer() { return FInputBuffer; }
  bool InputBufferIsEmpty() const { return FInputBuffer.Empty(); }

  // Waits up to timeoutMs for data and appends what arrives to InputBuffer (no waiting when
  // timeoutMs is 0, no limit when < 0). Gives the number of bytes read; a peer close is recorded
  // (ClosedGracefully), not raised.
  int CheckForDataOnSource(int timeoutMs = 0);
  // Raises EConnClosedGracefully when a read has seen the peer close and (unless ignoreBuffer) no
  // buffered data remains, ENotConnected when the handler is closed; with raiseIfDisconnected false
  // it raises nothing. It does not read: the peer's close is seen by the reads.
  void CheckForDisconnect(bool raiseIfDisconnected = true, bool ignoreBuffer = false);
  // True once a read has seen the end of the stream.
  bool ClosedGracefully() const { return FClosedGracefully; }

  // --- reads (from the buffer, refilled from the transport as needed) ---
  // Reads exactly count bytes (count < 0: whatever is buffered or arrives next).
  void ReadBytes(TBytes& dst, int count, bool append = true);
  uint8_t ReadByte();
  std::string ReadString(int count);
  uint16_t ReadUInt16();  // network byte order
  uint32_t ReadUInt32();  // network byte order
  // Reads one line. With the default terminator "\n" a CR before it is dropped too. Gives "" and
  // sets ReadLnTimedOut() when nothing complete arrived within timeoutMs (0 = ReadTimeout, < 0 =
  // no limit).
  // A line longer than maxLen (default MaxLineLength) raises EMaxLineLengthExceeded; reading stops
  // there, so no more than one transport read beyond the limit is ever buffered.
  std::string ReadLn(std::string_view terminator = "\n", int timeoutMs = 0, int maxLen = -1);
  bool ReadLnTimedOut() const { return FReadLnTimedOut; }
  // Reads lines until one equals delimiter ("" = an empty line); the lines before it go to dest.
  // Gives the number of lines captured.
  int Capture(TStringList& dest, std::string_view delimiter = "");
  // Reads count bytes into the stream (count < 0: until the peer closes; a pause longer than
  // ReadTimeout raises EReadTimeout).
  void ReadStream(TStream& dst, int64_t count);

  // --- writes --- (EClosedSocket after Close; ESocketError for a reset peer, or ETIMEDOUT when the
  // socket's send time-out passes)
  void Write(const void* data, size_t size);
  void Write(std::string_view s) { Write(s.data(), s.size()); }
  void Write(const TBytes& b) { Write(b.data(), b.size()); }
  void WriteLn(std::string_view s = {});  // s + CR LF
  void WriteUInt16(uint16_t v);
  void WriteUInt32(uint32_t v);
  void WriteStream(TStream& src, int64_t count = 0);  // 0 = all from the start
  // Collects writes until flushed; threshold > 0 flushes automatically when that much is pending
  // (-1 = SendBufferSize, 0 = never automatically).
  void WriteBufferOpen(int threshold = -1);
  void WriteBufferFlush();
  void WriteBufferClose();   // flushes, then writes directly again
  void WriteBufferClear();   // drops what is pending and stops buffering
  void WriteBufferCancel() { WriteBufferClear(); }
  bool WriteBufferingActive() const { return FWriteBuffering; }

  // Intercept that sees every byte (not owned; chains through its own Intercept()). Installed on a
  // connected handler, it is told at once (Connect).
  TConnectionIntercept* Intercept() const { return FIntercept; }
  void SetIntercept(TConnectionIntercept* v);
  // Proxy chain applied by Open() (not owned).
  TTransparentProxy* TransparentProxy() const { return FTransparentProxy; }
  void SetTransparentProxy(TTransparentProxy* v);

 protected:
  // --- transport hooks ---
  // Raw read: blocks until data; bytes read (>0), 0 = the peer closed, <0 = error (-errno).
  virtual int ReadDataFromSource(uint8_t* buffer, int size) = 0;
  // Raw write: bytes written (>0, may be partial), <= 0 = error (-errno).
  virtual int WriteDataToTarget(const uint8_t* buffer, int size) = 0;
  // Turns a negative raw result into ESocketError (or EClosedSocket); gives other results, and
  // -EAGAIN (no data yet), unchanged.
  virtual int CheckForError(int result);
  // One wait plus one raw read: bytes read (>0), 0 = nothing arrived within timeoutMs (or the raw
  // read gave nothing usable), -1 = the peer closed. Errors raise.
  virtual int ReadFromSource(void* buffer, size_t size, int timeoutMs);
  // Writes every byte now, past the write buffer, through the intercept's Send.
  virtual void WriteDirect(const void* data, size_t size);
  // Called by Open() implementations after the transport is up / before it goes down.
  void ConnectIntercept();
  void DisconnectIntercept();
  void Notification(TComponent* AComponent, TOperation Operation) override;
  void ResetReadState();

 private:
  // Appends one transport read (up to wanted bytes, at least RecvBufferSize) to the input buffer;
  // gives bytes read or -1 on peer close.
  int FillInputBuffer(int timeoutMs, size_t wanted = 0);
  // Ensures at least count bytes are buffered, waiting up to the read timeout.
  void WaitForBytes(size_t count);
  int EffectiveTimeout(int timeoutMs) const;
  TBuffer FInputBuffer;
  std::unique_ptr<uint8_t[]> FReadScratch;
  size_t FReadScratchSize = 0;
  bool FReadyForRead = false;  // FillInputBuffer's own wait found bytes: ReadFromSource waits no more
  std::string FWriteBuffer;
  bool FWriteBuffering = false;
  int FWriteThreshold = 0;
  bool FReadLnTimedOut = false;
  std::atomic<bool> FClosedGracefully{false};
  TConnectionIntercept* FIntercept = nullptr;
  TTransparentProxy* FTransparentProxy = nullptr;
};

// The plain socket handler.
class TIOHandlerSocket : public TIOHandler {
 public:
  explicit TIOHandlerSocket(TComponent* AOwner = nullptr);
  ~TIOHandlerSocket() override;

  // Connects to Host:Port, or to the innermost enabled proxy of the chain which then negotiates
  // the way to Host:Port.
  void Open() override;
  void Close() override;
  bool Connected() override;
  bool Readable(int timeoutMs) override;
  // Takes an already connected socket (an accepted one); the handler then behaves as opened.
  virtual void AttachSocket(TSocket&& socket);
  // The socket (peer / local address, options). Valid while connected.
  TSocket& Binding() { return FSocket; }
  const TSocket& Binding() const { return FSocket; }
  // Ends reading and writing without releasing the handle: safe from any thread.
  void Shutdown();
  // Applies UseNagle to the live socket.
  void ApplyNagle();
  // Applies WriteTimeout to the live socket (the kernel's send time-out, so TLS writes obey it too).
  void ApplyWriteTimeout();
  // An eventfd (not owned; -1 = none) whose signal ends a wait for input like a time-out, so that
  // another thread can wake the connection's thread for work it handed over (Wake). Waits on an
  // event-loop fiber ignore it: EventKick wakes those.
  std::atomic<int> WakeFd{-1};
  // Signals an eventfd given as WakeFd: safe from any thread, for as long as the eventfd is open.
  static void Wake(int aWakeFd);

 protected:
  int ReadDataFromSource(uint8_t* buffer, int size) override;
  int WriteDataToTarget(const uint8_t* buffer, int size) override;
  // The plain connect (socket + proxy negotiation); TLS handlers call it then start TLS.
  void OpenSocket();

 private:
  TSocket FSocket;
};

struct TSocketHandle;

// Makes the IO handler for each socket a server accepts. The base gives plain socket handlers.
class TServerIOHandler : public TComponent {
 public:
  explicit TServerIOHandler(TComponent* AOwner = nullptr) : TComponent(AOwner) {}
  // Called once when the server starts (a TLS handler builds its context here).
  virtual void Init() {}
  // A new handler that owns the accepted socket (still plain: TLS starts in the connection's thread).
  virtual std::unique_ptr<TIOHandlerSocket> Accept(TSocket&& accepted, const TSocketHandle& binding);
  // Whether connections on this listening port speak TLS (the server then switches pass-through off).
  virtual bool IsSSLPort(int /*port*/) const { return false; }
};

}  // namespace qvn::net
