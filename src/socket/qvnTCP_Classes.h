// The TCP level of the option records and roots, and the traffic-log writers that the socket
// components install as their connection's intercept.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "platform/net/Intercept.h"
#include "platform/rtl/Streams.h"
#include "socket/qvnSocket_Classes.h"

namespace qvn {

// TCP keep-alive probes of a connection.
class TqvnTCPKeepAlive : public TqvnSocketKeepAlive {};
// The traffic log of a TCP component.
class TqvnTCPLogFile : public TqvnSocketLogFile {};
// The bandwidth limit of a TCP component.
class TqvnTCPThrottle : public TqvnSocketThrottle {};
// The OpenSSL library settings of a TCP component.
class TqvnTCPOpenSSL_Options : public TqvnSocketOpenSSL_Options {};
// The TLS settings shared by TCP components: version, engine, certificates, verification.
class TqvnTCPTLS_Options_Base : public TqvnSocketTLS_Options_Base {};
// The TLS settings of a TCP component.
class TqvnTCPTLS_Options : public TqvnSocketTLS_Options {};
// The proxy of a TCP component.
class TqvnTCPProxy_Options : public TqvnSocketProxy_Options {};

// Reconnect watchdog: every Interval seconds, at most Attempts tries (0 = unlimited).
class TqvnTCPWatchDog_Options : public TPersistent {
 public:
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;

  int32_t Attempts() const { return FAttempts; }
  void SetAttempts(int32_t v) { FAttempts = v; }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v) { FEnabled = v; }
  int32_t Interval() const { return FInterval; }
  void SetInterval(int32_t v) { FInterval = v; }

 protected:
  int32_t FAttempts = 0;
  bool FEnabled = false;
  int32_t FInterval = 60;
};

// A connection with the last received messages and the raw-TCP end-of-frame marker.
// The message fields are written and read by the thread that reads the connection.
class TqvnTCPConnection_Base : public TqvnSocketConnection {
 public:
  TqvnTCPConnection_Base();
  ~TqvnTCPConnection_Base() override;

  const std::string& MsgReceived() const { return FMsgReceived; }
  void SetMsgReceived(const std::string& v) { FMsgReceived = v; }
  // Set by any thread that reports an exception for the connection.
  std::string MsgException() const {
    std::lock_guard<std::mutex> g(FMsgExceptionLock);
    return FMsgException;
  }
  void SetMsgException(const std::string& v) {
    std::lock_guard<std::mutex> g(FMsgExceptionLock);
    FMsgException = v;
  }
  // Created on first read.
  TMemoryStream& MsgBinaryReceived();
  bool MustDisconnect() const { return FMustDisconnect.load(); }
  void SetMustDisconnect(bool v) { FMustDisconnect = v; }

  TtcpEOFScanBuffer TCPEndOfFrameScanBuffer() const { return FTCPEndOfFrameScanBuffer; }
  void SetTCPEndOfFrameScanBuffer(TtcpEOFScanBuffer v) { FTCPEndOfFrameScanBuffer = v; }
  const TBytes& TCPEndOfFrame() const { return FTCPEndOfFrame; }
  void AddTCPEndOfFrame(uint8_t aByte) { FTCPEndOfFrame.push_back(aByte); }
  void ClearTCPEndOfFrame() { FTCPEndOfFrame.clear(); }

 protected:
  std::string FMsgReceived;
  std::string FMsgException;
  mutable std::mutex FMsgExceptionLock;
  std::unique_ptr<TMemoryStream> FMsgBinaryReceived;
  std::atomic<bool> FMustDisconnect{false};
  TtcpEOFScanBuffer FTCPEndOfFrameScanBuffer = eofScanNone;
  TBytes FTCPEndOfFrame;
};

// The root of TCP connection objects.
class TqvnTCPConnection : public TqvnTCPConnection_Base {};

// The root of TCP components: TLS, proxy, log, throttle and keep-alive records.
class TqvnTCPComponent_Base : public TqvnSocketComponent_Base {
 public:
  using TqvnSocketComponent_Base::TqvnSocketComponent_Base;
};

// The traffic-log writer of the socket components. Lines are "Sent " or "Recv ", the date and
// time, ": ", the data and CR LF. Every write to the file happens while holding this writer's
// lock, and under the file's own lock that all writers of one file name share, so several
// connections can log into one file without mixing parts of their lines.
class TqvnIdLogFileBase : public net::TLogFile {
 public:
  explicit TqvnIdLogFileBase(TComponent* AOwner = nullptr);
  ~TqvnIdLogFileBase() override;

  void EnterCS() { FLock->Acquire(); }
  void LeaveCS() { FLock->Release(); }

  // A line for the given text as if it had been sent / received (the framework's data logging).
  void LogSendString(const std::string& aText);
  void LogRecvString(const std::string& aText);
  // The same kind of line, written directly: decoded messages (unmasked frames), while active.
  void LogSendDecodedString(const std::string& aText);
  void LogRecvDecodedString(const std::string& aText);

 protected:
  void LogWriteString(std::string_view line) override;

 private:
  std::unique_ptr<TqvnCriticalSection> FLock;
};

// The log writer of client components.
class TqvnIdLogFileClient : public TqvnIdLogFileBase {
 public:
  using TqvnIdLogFileBase::TqvnIdLogFileBase;
};

// The log writer of servers: one intercept per accepted connection, all on one file.
class TqvnIdLogFileServer : public net::TServerLogFile {
 public:
  using net::TServerLogFile::TServerLogFile;
};

}  // namespace qvn
