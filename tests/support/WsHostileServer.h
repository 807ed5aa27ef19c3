// A WebSocket server that misbehaves on purpose, for client conformance tests: each accepted
// connection runs a behaviour written against raw bytes (no code of the library's own), so a
// test can answer the handshake wrongly, send malformed, reserved, oversized or compressed
// frames, flood, stall, or check what the client sends back.
//
//   WsHostileServer server([](WsHostilePeer& p) {
//     if (!p.ReadRequest()) return;
//     p.Accept();                                   // a correct 101
//     p.SendFrame(0x81, "hi");                      // FIN + text
//     uint8_t op; std::string payload;
//     p.ReadFrame(op, payload);                     // the client's next frame, unmasked
//   });
//   client.SetURL(server.Url("/"));
//
// Every wait is bounded (the socket has a receive time-out), and the server stops, joining its
// threads, when the object goes.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "support/NetFixtures.h"

namespace qvn::test {

class WsHostilePeer {
 public:
  explicit WsHostilePeer(int fd, int recvTimeoutMs);
  // Reads the request head (up to the empty line); false when none came in time.
  bool ReadRequest();
  const std::string& Request() const { return FRequest; }
  // A request header's value (case-insensitive name), empty when absent.
  std::string Header(const std::string& name) const;
  // The correct Sec-WebSocket-Accept for the request's key.
  std::string AcceptValue() const;
  // Writes raw bytes; false when the client has gone.
  bool Send(const std::string& bytes);
  // "HTTP/1.1 101 Switching Protocols" with Upgrade, Connection and the right accept value,
  // then extraLines (each ending in CR LF), then the empty line.
  bool Accept(const std::string& extraLines = {});
  // One unmasked server frame: byte0 (FIN, RSV bits, opcode) and the payload with its length
  // in the shortest form, or announcedLength instead of the payload's size when given.
  bool SendFrame(uint8_t byte0, const std::string& payload, int64_t announcedLength = -1);
  // The client's next frame, unmasked; false on time-out or close. Complains (false) about an
  // unmasked client frame.
  bool ReadFrame(uint8_t& byte0, std::string& payload);
  // Waits for the client's close frame, skipping others; gives its code (-1: none came).
  int ReadCloseCode();
  // Whether the client closed the TCP connection within the receive time-out.
  bool WaitForEOF();
  int Fd() const { return FFd; }

 private:
  bool ReadExact(void* buf, size_t n);
  int FFd;
  std::string FRequest;
  std::string FPending;  // bytes read past the request head
};

class WsHostileServer : public RawServer {
 public:
  explicit WsHostileServer(std::function<void(WsHostilePeer&)> behaviour, int recvTimeoutMs = 3000);
  ~WsHostileServer() override;
  std::string Url(const std::string& path = "/") const;
  int Connections() const { return FConnections.load(); }

 protected:
  void Serve(int fd) override;

 private:
  std::function<void(WsHostilePeer&)> FBehaviour;
  int FRecvTimeoutMs;
  std::atomic<int> FConnections{0};
};

}  // namespace qvn::test
