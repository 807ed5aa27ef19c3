/*
 * A small WebSocket client for tests that works on raw bytes over a loopback TCP socket. All
 * receiving goes through Fill, which appends to FBuffer and sets FClosed once the connection ends.
 * The readers take what they need from the front of that buffer, so bytes that arrive behind a
 * handshake head stay there for ReadFrame. Frame and UpgradeRequest only build bytes, which lets a
 * test alter or split them before Send.
 */
#include "support/WsRawClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace qvn::test {

namespace {
// The steady clock keeps deadlines right when the wall clock is changed.
long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

WsRawClient::WsRawClient(int port) {
  FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FFd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A throwing constructor never runs its destructor, so the socket has to be closed here.
  if (::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(FFd);
    FFd = -1;
    throw std::runtime_error("connect failed");
  }
  // Sends small frames at once instead of holding them back to be merged.
  int one = 1;
  ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

WsRawClient::~WsRawClient() {
  if (FFd >= 0) ::close(FFd);
}

void WsRawClient::SetReceiveBuffer(int bytes) { ::setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)); }

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a vanished peer into a
// false result rather than a SIGPIPE; some bytes may already have gone out by then.
bool WsRawClient::Send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(FFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Does one poll and at most one recv. False means either that nothing came in time or that the
// connection ended; FClosed tells which.
bool WsRawClient::Fill(int timeoutMs) {
  if (FClosed) return false;
  pollfd p{FFd, POLLIN, 0};
  // poll takes a negative time-out as waiting forever, so it is raised to 0.
  if (::poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(FFd, buf, sizeof(buf), 0);
  if (n <= 0) {
    FClosed = true;
    return false;
  }
  FBuffer.append(buf, static_cast<size_t>(n));
  return true;
}

// Leaves the buffer as it is. The search comes before the FClosed check, so text that arrived just
// ahead of the close is still found.
bool WsRawClient::ReadUntil(const std::string& needle, int timeoutMs) {
  const long long end = NowMs() + timeoutMs;
  bool polled = false;
  while (FBuffer.find(needle) == std::string::npos) {
    const long long left = end - NowMs();
    if (FClosed || (left <= 0 && polled)) return false;
    // A time-out of 0 still takes what has already arrived.
    polled = left <= 0;
    Fill(static_cast<int>(std::max(left, 0LL)));
  }
  return true;
}

// Collects until the peer closes or the time is up, then hands over the whole buffer and leaves it
// empty. A peer that stays connected costs the full time-out.
std::string WsRawClient::ReadAll(int timeoutMs) {
  const long long end = NowMs() + timeoutMs;
  while (!FClosed) {
    const long long left = end - NowMs();
    if (left <= 0) break;
    Fill(static_cast<int>(left));
  }
  std::string r;
  r.swap(FBuffer);
  return r;
}

bool WsRawClient::WaitClosed(int timeoutMs) {
  const long long end = NowMs() + timeoutMs;
  while (!FClosed) {
    const long long left = end - NowMs();
    if (left <= 0) return false;
    Fill(static_cast<int>(left));
    // Keeps memory bounded while a peer floods: beyond 1 MiB the unread data is dropped, below
    // that it stays for later reads.
    if (FBuffer.size() > (1 << 20)) FBuffer.clear();
  }
  return true;
}

// The lines in extra come without CR LF, which is added here. The key is fixed, so the correct
// accept value is the same for every connection.
std::string WsRawClient::UpgradeRequest(const std::string& path, const std::vector<std::string>& extra) {
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  for (const std::string& l : extra) req += l + "\r\n";
  req += "\r\n";
  return req;
}

std::string WsRawClient::Handshake(const std::string& path, const std::vector<std::string>& extra, int timeoutMs) {
  if (!Send(UpgradeRequest(path, extra))) return {};
  return ReadHead(timeoutMs);
}

// When no complete head arrives, whatever came is returned and taken from the buffer, so a test
// can show it.
std::string WsRawClient::ReadHead(int timeoutMs) {
  ReadUntil("\r\n\r\n", timeoutMs);
  const size_t e = FBuffer.find("\r\n\r\n");
  if (e == std::string::npos) {
    std::string r;
    r.swap(FBuffer);
    return r;
  }
  std::string head = FBuffer.substr(0, e + 4);
  FBuffer.erase(0, e + 4);
  return head;
}

// A masked final text frame "hi" becomes 81 82, the key 12 34 56 78, then 7A 5D. The rsv bits are
// ORed in unshifted, so the caller passes them in place, such as 0x40.
std::string WsRawClient::Frame(uint8_t opcode, const std::string& payload, bool fin, bool mask, uint8_t rsv) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | rsv | (opcode & 0x0F)));
  const uint8_t m = mask ? 0x80 : 0;
  const size_t n = payload.size();
  // Lengths up to 125 fit in the second byte. A length of 300 is written as 126, then 01 2C; from
  // 65536 on, 127 and eight bytes follow, high byte first.
  if (n < 126) {
    f.push_back(static_cast<char>(m | n));
  } else if (n < 65536) {
    f.push_back(static_cast<char>(m | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(m | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(static_cast<uint64_t>(n) >> (8 * i)));
  }
  const uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
  if (mask) f.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ (mask ? key[i % 4] : 0)));
  return f;
}

// The code is big-endian: 03 E8 gives 1000. 0 stands for a close frame without a code.
int WsRawClient::TFrame::CloseCode() const {
  if (Payload.size() < 2) return 0;
  return (static_cast<uint8_t>(Payload[0]) << 8) | static_cast<uint8_t>(Payload[1]);
}

// Parses from the start of the buffer on each pass and removes nothing until a whole frame is
// there, so after a time-out a later call can carry on. Masked and unmasked frames are both
// accepted.
bool WsRawClient::ReadFrame(TFrame& frame, int timeoutMs) {
  const long long end = NowMs() + timeoutMs;
  bool polled = false;
  for (;;) {
    if (FBuffer.size() >= 2) {
      const uint8_t b0 = static_cast<uint8_t>(FBuffer[0]), b1 = static_cast<uint8_t>(FBuffer[1]);
      size_t len = b1 & 0x7F, pos = 2;
      bool have = true;
      if (len == 126) {
        have = FBuffer.size() >= 4;
        if (have) len = (static_cast<uint8_t>(FBuffer[2]) << 8) | static_cast<uint8_t>(FBuffer[3]);
        pos = 4;
      } else if (len == 127) {
        have = FBuffer.size() >= 10;
        if (have) {
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<uint8_t>(FBuffer[2 + i]);
        }
        pos = 10;
      }
      const bool masked = (b1 & 0x80) != 0;
      // An unmasked frame with 300 payload bytes needs 304 bytes in the buffer, a masked one 308.
      if (have && FBuffer.size() >= pos + (masked ? 4 : 0) + len) {
        std::string key = masked ? FBuffer.substr(pos, 4) : std::string();
        if (masked) pos += 4;
        frame.Opcode = b0 & 0x0F;
        frame.Fin = (b0 & 0x80) != 0;
        frame.Payload = FBuffer.substr(pos, len);
        if (masked)
          for (size_t i = 0; i < len; ++i) frame.Payload[i] = static_cast<char>(frame.Payload[i] ^ key[i % 4]);
        FBuffer.erase(0, pos + len);
        return true;
      }
    }
    const long long left = end - NowMs();
    if (FClosed || (left <= 0 && polled)) return false;
    polled = left <= 0;
    Fill(static_cast<int>(std::max(left, 0LL)));
  }
}

// Gives the close code, -1 when the connection ended without a close frame and -2 on time-out.
// Other frames are read and dropped, all under one deadline, so steady traffic cannot prolong the
// wait.
int WsRawClient::ReadUntilClose(int timeoutMs) {
  const long long end = NowMs() + timeoutMs;
  TFrame f;
  for (;;) {
    const long long left = end - NowMs();
    if (left <= 0) return -2;
    if (!ReadFrame(f, static_cast<int>(left))) return FClosed ? -1 : -2;
    if (f.Opcode == 0x8) return f.CloseCode();
  }
}

}  // namespace qvn::test
