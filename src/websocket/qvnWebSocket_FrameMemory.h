// A framing connection over two byte buffers instead of a socket: what is fed in is read by
// ReadData, what is written collects in the output. For tests, fuzzing, benchmarks and for
// running the codec over a transport of one's own.
#pragma once
#include <mutex>

#include "websocket/qvnWebSocket_Classes.h"

namespace qvn {

// A connection over memory buffers, for the frame codec without a socket.
class TqvnWSConnection_Memory : public TqvnWSConnection_Base_Indy {
 public:
  TqvnWSConnection_Memory();

  // Appends bytes to the input.
  void Feed(const uint8_t* aData, size_t aSize);
  void Feed(const TBytes& aData) { Feed(aData.data(), aData.size()); }
  void Feed(std::string_view aData) { Feed(reinterpret_cast<const uint8_t*>(aData.data()), aData.size()); }
  // Everything written since the last call.
  TBytes TakeOutput();
  // Drops what was written, keeping the memory for the next writes.
  void ClearOutput();
  // The transport was closed (CloseTransport).
  bool Closed() const { return FClosed.load(); }
  // Whether there is a transport at all (default true); false behaves as a detached connection.
  void SetAttached(bool v) { FAttached = v; }

  bool Active() override { return !Closed(); }
  std::string IP() override { return "127.0.0.1"; }
  int Port() override { return 0; }
  std::string LocalIP() override { return "127.0.0.1"; }
  int LocalPort() override { return 0; }
  TwsIPVersion IPVersion() override { return ipV4; }

  int64_t InputBufferSize() override;
  int ReadBytes(TBytes& aBuffer, int aCount) override;
  int ReadUnmaskedBytes(TBytes& aBuffer, int aCount, const uint8_t aKey[4], int& aKeyPos) override;
  void WriteBytes(const uint8_t* aData, size_t aSize) override;
  void WriteMaskedBytes(const uint8_t* aData, size_t aSize, const uint8_t aKey[4]) override;
  using TqvnWSConnection_Abstract::WriteBytes;
  void WriteLine(const std::string& aLine) override;
  void WriteBufferOpen() override;
  void WriteBufferFlush() override;
  void WriteBufferClose() override;
  void WriteBufferClear() override;
  bool HasTCPConnection() override { return FAttached && !Closed(); }
  void ClearInputBuffer() override;
  void WaitForInput(int) override {}
  bool TransportOpen() override { return !Closed(); }
  void CloseTransport() override { FClosed = true; }

 private:
  std::mutex FLock;
  TBytes FInput;
  size_t FInputPos = 0;
  TBytes FOutput;
  size_t FBufferStart = 0;
  bool FBuffering = false;
  std::atomic<bool> FClosed{false};
  bool FAttached = true;
};

}  // namespace qvn
