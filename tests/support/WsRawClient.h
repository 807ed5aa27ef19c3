// A WebSocket client on raw POSIX sockets for server tests: it speaks exactly the bytes a test
// gives it (well-formed or hostile), so a server is tested against a peer that shares none of
// its code.
//
//   WsRawClient c(port);
//   ASSERT_NE(c.Handshake("/chat", {"Sec-WebSocket-Protocol: chat"}).find(" 101 "), std::string::npos);
//   c.Send(WsRawClient::Frame(0x1, "hello"));
//   WsRawClient::TFrame f;
//   ASSERT_TRUE(c.ReadFrame(f));   // f.Opcode 0x1, f.Payload "hello"
//
// Every read has a deadline; nothing blocks for longer than the time-out given (0: only what has
// already arrived).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qvn::test {

class WsRawClient {
 public:
  // Connects to 127.0.0.1:port (throws std::runtime_error when it cannot).
  explicit WsRawClient(int port);
  ~WsRawClient();
  WsRawClient(const WsRawClient&) = delete;
  WsRawClient& operator=(const WsRawClient&) = delete;

  // Writes every byte (false when the peer is gone).
  bool Send(const std::string& bytes);
  // Sends an RFC 6455 upgrade request for path with the extra header lines; gives the response
  // head (up to the empty line, CR LF kept), or what arrived before a close or the time-out.
  std::string Handshake(const std::string& path = "/", const std::vector<std::string>& extra = {},
                        int timeoutMs = 3000);
  // Handshake in two steps, for a burst of many clients: the request to send, then the head of
  // the response (as Handshake gives it).
  static std::string UpgradeRequest(const std::string& path = "/", const std::vector<std::string>& extra = {});
  std::string ReadHead(int timeoutMs = 3000);
  // Reads until the peer closes or timeoutMs passes; gives everything read (after what earlier
  // reads left buffered).
  std::string ReadAll(int timeoutMs = 3000);
  // Reads until the buffered text holds needle (true) or the time is up.
  bool ReadUntil(const std::string& needle, int timeoutMs = 3000);
  const std::string& Buffered() const { return FBuffer; }

  // One frame; masked with a fixed key unless mask is false. rsv: the bits 0x40/0x20/0x10.
  static std::string Frame(uint8_t opcode, const std::string& payload, bool fin = true, bool mask = true,
                           uint8_t rsv = 0);
  struct TFrame {
    uint8_t Opcode = 0;
    bool Fin = false;
    std::string Payload;
    // For close frames: the code (0 when the payload has none).
    int CloseCode() const;
  };
  // Reads one frame; false on close or time-out.
  bool ReadFrame(TFrame& frame, int timeoutMs = 3000);
  // Reads frames until a close frame arrives (its code, 0 for none) or the socket closes
  // without one (-1) or the time is up (-2). Pings are not answered.
  int ReadUntilClose(int timeoutMs = 3000);
  // True once the peer has closed the TCP connection (within timeoutMs).
  bool WaitClosed(int timeoutMs = 3000);
  // Stops reading: the peer's writes then fill the socket buffers.
  void SetReceiveBuffer(int bytes);
  int Fd() const { return FFd; }

 private:
  // Reads what arrives within timeoutMs into the buffer; false on close or time-out.
  bool Fill(int timeoutMs);
  int FFd = -1;
  bool FClosed = false;
  std::string FBuffer;
};

}  // namespace qvn::test
