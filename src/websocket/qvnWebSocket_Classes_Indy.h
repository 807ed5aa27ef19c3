// The WebSocket connection over one socket of the network framework, and the traffic-log
// writers that show frames decoded (a client's sent frames are masked, hence unreadable raw).
//
// The owner (client read thread or server connection thread) attaches the framework connection
// with SetTCPConnection; the connection never owns it. ReadData runs on that owner's thread;
// writes may come from any thread (see qvnWebSocket_Classes.h).
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/net/TCPClient.h"
#include "socket/qvnTCP_Classes.h"
#include "websocket/qvnWebSocket_Classes.h"

namespace qvn {

// A client's log: while a frame is being written (SentData false) the raw, masked bytes are left
// out when UnMaskFrames is set; the connection logs the decoded frame instead.
class TqvnWSIdLogFileClient : public TqvnIdLogFileClient {
 public:
  using TqvnIdLogFileClient::TqvnIdLogFileClient;
  std::atomic<bool> SentData{true};
  std::atomic<bool> UnMaskFrames{true};
  void Send(TBytes& buffer) override;
};

// The per-connection log of a server: decoded incoming messages are written as
// "<tag> <<-- <date time>: <text>" lines.
class TqvnWSIdLogFileServerConnection : public TqvnIdLogFileBase {
 public:
  using TqvnIdLogFileBase::TqvnIdLogFileBase;
  std::atomic<bool> UnMaskFrames{true};
  // The connection's tag in its lines (the peer's address).
  std::string LogTag;
  // Hides the base form: the server's decoded lines carry the tag and the "<<-- " marker.
  void LogRecvDecodedString(const std::string& aText);
};

// The server log: one TqvnWSIdLogFileServerConnection per accepted connection, all on FileName.
class TqvnWSIdLogFileServer : public TqvnIdLogFileServer {
 public:
  using TqvnIdLogFileServer::TqvnIdLogFileServer;
  bool UnMaskFrames = true;
  bool LogTime = true;
  std::unique_ptr<net::TConnectionIntercept> Accept(net::TIOHandler& connection) override;
};

// The transport primitives over a framework connection.
class TqvnWSConnection_Indy : public TqvnWSConnection_Base_Indy {
 public:
  TqvnWSConnection_Indy();
  ~TqvnWSConnection_Indy() override;

  // The framework connection (not owned). Attaching reads the peer's address.
  net::TTCPConnection* TCPConnection() const { return FTCPConnection.load(); }
  void SetTCPConnection(net::TTCPConnection* v);

  // Identity: read from the socket on first use after attaching and kept; never raises.
  bool Active() override;
  std::string IP() override;
  int Port() override;
  std::string LocalIP() override;
  int LocalPort() override;
  TwsIPVersion IPVersion() override;

  int64_t InputBufferSize() override;
  int ReadBytes(TBytes& aBuffer, int aCount) override;
  // Unmasks while copying out of the input buffer: one pass over the payload.
  int ReadUnmaskedBytes(TBytes& aBuffer, int aCount, const uint8_t aKey[4], int& aKeyPos) override;
  void WriteBytes(const uint8_t* aData, size_t aSize) override;
  using TqvnWSConnection_Abstract::WriteBytes;
  void WriteLine(const std::string& aLine) override;
  void WriteBufferOpen() override;
  void WriteBufferFlush() override;
  void WriteBufferClose() override;
  void WriteBufferClear() override;
  bool HasTCPConnection() override;
  void ClearInputBuffer() override;
  void WaitForInput(int aTimeOut) override;
  bool TransportOpen() override;
  // Only the reader (the thread or fiber inside ReadData) closes the socket: from anywhere else
  // while a read runs, the socket is shut down, which wakes the reader, and the reader closes it
  // as it leaves ReadData. Active is false from that request on.
  void CloseTransport() override;
  void NotifyTransportClosed() override;
  // Marks the calling thread or fiber as the socket's owner while it reads.
  void ReadData(bool aMustBeMasked) override;

 protected:
  virtual void LogWriteStart();
  virtual void LogWriteEnd();
  void LogReadFrame(TOpcode aOpCode, TStream& aStream) override;
  void LogWriteText(TOpcode aOpCode, const std::string& aText, bool aFragmented) override;
  void LogWriteStream(TOpcode aOpCode, TStream& aStream, bool aFragmented) override;
  net::TIOHandler* IO();

 private:
  void ReadAddresses(bool aPeerOnly);
  TqvnWSIdLogFileClient* ClientLog();
  TqvnWSIdLogFileServerConnection* ServerLog();
  // False when a reader in another thread or fiber owns the socket now.
  bool MayCloseHere();
  void LeaveRead();
  void CloseNow(net::TTCPConnection& aConnection);
  std::atomic<net::TTCPConnection*> FTCPConnection{nullptr};
  bool FPeerRead = false, FLocalRead = false;
  std::mutex FReaderLock;
  uint64_t FReader = 0;           // the task inside ReadData (net::CurrentTaskId), 0 for none
  int FReadDepth = 0;             // ReadData calls of that task in progress
  bool FCloseByReader = false;    // another task asked the reader to close, not done yet
  bool FCloseAsked = false;       // the same, kept until the next attach
  bool FClosing = false;          // a close runs outside a read: no read starts meanwhile
};

}  // namespace qvn
