/*
 * Plays the server side of a WebSocket connection byte by byte, with the test's behaviour deciding
 * what goes out. Serve wraps an accepted descriptor in a peer, runs the behaviour on it and shuts
 * the socket down. A behaviour calls ReadRequest first, because Header and Accept work from the
 * stored request head, and bytes that arrived behind the head wait in FPending for ReadFrame. The
 * peer reports failures and time-outs as false or -1, not as exceptions.
 */
#include "support/WsHostileServer.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace qvn::test {

WsHostilePeer::WsHostilePeer(int fd, int recvTimeoutMs) : FFd(fd) {
  // 1500 ms becomes 1 s and 500000 microseconds. The limit applies to a single recv, so a method
  // that loops over several can take longer in total.
  timeval tv{recvTimeoutMs / 1000, (recvTimeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool WsHostilePeer::ReadRequest() {
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
    if (n <= 0 || got.size() > 65536) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  size_t end = got.find("\r\n\r\n") + 4;
  FRequest = got.substr(0, end);
  FPending = got.substr(end);
  return true;
}

std::string WsHostilePeer::Header(const std::string& name) const {
  std::string lower = FRequest;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The leading CR LF anchors the match to the start of a header line, so "Key" does not match
  // inside "Sec-WebSocket-Key". Lowercasing keeps the length, so positions found in the copy hold
  // in FRequest.
  std::string key = "\r\n" + name + ":";
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  size_t p = lower.find(key);
  if (p == std::string::npos) return {};
  p += key.size();
  size_t e = FRequest.find("\r\n", p);
  std::string v = FRequest.substr(p, e - p);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

std::string WsHostilePeer::AcceptValue() const {
  std::string s = Header("Sec-WebSocket-Key") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  unsigned char out[64];
  // The 20 digest bytes encode to 28 characters; the returned count leaves out the terminating NUL
  // that EVP_EncodeBlock also writes.
  int n = EVP_EncodeBlock(out, d, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

bool WsHostilePeer::Send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(FFd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool WsHostilePeer::Accept(const std::string& extraLines) {
  return Send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
              AcceptValue() + "\r\n" + extraLines + "\r\n");
}

bool WsHostilePeer::SendFrame(uint8_t byte0, const std::string& payload, int64_t announcedLength) {
  // An announced 0 counts as given. The payload goes out whole either way: "abc" announced as 1000
  // leaves the frame 997 bytes short.
  uint64_t len = announcedLength >= 0 ? static_cast<uint64_t>(announcedLength) : payload.size();
  std::string f(1, static_cast<char>(byte0));
  if (len < 126) {
    f += static_cast<char>(len);
  } else if (len < 65536) {
    f += static_cast<char>(126);
    f += static_cast<char>(len >> 8);
    f += static_cast<char>(len & 255);
  } else {
    f += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((len >> (8 * i)) & 255);
  }
  return Send(f + payload);
}

bool WsHostilePeer::ReadExact(void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  // Bytes that came in with the request head go first, or a frame sent right behind the handshake
  // would be lost.
  size_t take = std::min(n, FPending.size());
  std::memcpy(p, FPending.data(), take);
  FPending.erase(0, take);
  p += take;
  n -= take;
  while (n > 0) {
    ssize_t r = ::recv(FFd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WsHostilePeer::ReadFrame(uint8_t& byte0, std::string& payload) {
  uint8_t h[2];
  if (!ReadExact(h, 2)) return false;
  byte0 = h[0];
  if (!(h[1] & 0x80)) return false;
  uint64_t len = h[1] & 0x7F;
  if (len == 126) {
    uint8_t e[2];
    if (!ReadExact(e, 2)) return false;
    len = (e[0] << 8) | e[1];
  } else if (len == 127) {
    uint8_t e[8];
    if (!ReadExact(e, 8)) return false;
    len = 0;
    for (uint8_t b : e) len = (len << 8) | b;
  }
  // Checked before the allocation, so a length field cannot make payload grow beyond 64 MiB.
  if (len > (64u << 20)) return false;
  uint8_t key[4];
  if (!ReadExact(key, 4)) return false;
  payload.assign(len, '\0');
  if (len && !ReadExact(payload.data(), len)) return false;
  for (size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);
  return true;
}

int WsHostilePeer::ReadCloseCode() {
  uint8_t b0;
  std::string p;
  for (int i = 0; i < 10000; ++i) {
    if (!ReadFrame(b0, p)) return -1;
    // 0x03 0xE8 gives 1000. A payload too short for a code gives 1005, the RFC 6455 value for no
    // status received.
    if ((b0 & 0x0F) == 0x8) return p.size() >= 2 ? (static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]) : 1005;
  }
  return -1;
}

bool WsHostilePeer::WaitForEOF() {
  char buf[4096];
  FPending.clear();
  for (;;) {
    ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
    if (n == 0) return true;
    // A time-out and a connection reset both end here; an orderly close is what gives true.
    if (n < 0) return false;
  }
}

WsHostileServer::WsHostileServer(std::function<void(WsHostilePeer&)> behaviour, int recvTimeoutMs)
    : FBehaviour(std::move(behaviour)), FRecvTimeoutMs(recvTimeoutMs) {
  Start();
}

// Stop must run here, while FBehaviour still exists, because connections in progress call it
// through Serve.
WsHostileServer::~WsHostileServer() { Stop(); }

std::string WsHostileServer::Url(const std::string& path) const {
  return "ws://127.0.0.1:" + std::to_string(Port()) + path;
}

void WsHostileServer::Serve(int fd) {
  ++FConnections;
  WsHostilePeer peer(fd, FRecvTimeoutMs);
  try {
    FBehaviour(peer);
  } catch (...) {
  }
  // The descriptor itself is closed when the server stops.
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace qvn::test
