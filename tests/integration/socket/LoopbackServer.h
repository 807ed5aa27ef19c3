// A small plain-socket TCP server on 127.0.0.1 for client tests: accepts connections on an
// ephemeral port, records what each peer sends (optionally echoing it), and lets the test send
// to and close each peer. One poll thread serves everything; all waits are bounded.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace qvn::test {

// The poll thread and the test threads share FPeers under FLock. Peers are numbered from 0 in the
// order they are accepted and are not removed, so an index stays valid for the server's lifetime.
// An unknown index makes at() throw.
class LoopbackServer {
 public:
  explicit LoopbackServer(bool echo = false) : FEcho(echo) {
    FListen = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The zeroed address leaves the port at 0, so the system picks a free one, and getsockname
    // reads it back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FListen, 16) != 0)
      throw std::runtime_error("loopback server: bind/listen failed");
    socklen_t len = sizeof a;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    // Started last, once the socket listens and the port is known.
    FThread = std::thread([this] { Loop(); });
  }
  ~LoopbackServer() {
    // The loop must have ended before the descriptors are closed. Its poll lasts at most 20 ms, so
    // the join is short, and no lock is needed afterwards.
    FStop = true;
    FThread.join();
    for (auto& p : FPeers)
      if (p.Fd >= 0) ::close(p.Fd);
    ::close(FListen);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int Port() const { return FPort; }
  int PeerCount() {
    std::lock_guard<std::mutex> g(FLock);
    return static_cast<int>(FPeers.size());
  }
  bool WaitPeers(int n, int timeoutMs = 5000) {
    return WaitUntil([&] { return PeerCount() >= n; }, timeoutMs);
  }
  std::string Received(int peer) {
    std::lock_guard<std::mutex> g(FLock);
    return FPeers.at(peer).Data;
  }
  // Whether the peer has closed its side (read end of stream).
  bool PeerClosed(int peer) {
    std::lock_guard<std::mutex> g(FLock);
    return FPeers.at(peer).Eof;
  }
  // The lock is held only to fetch the descriptor, so a send that blocks on a full buffer does not
  // stop the poll thread. After Close the descriptor is -1, so the send fails and this throws.
  void Send(int peer, const std::string& data) {
    int fd;
    {
      std::lock_guard<std::mutex> g(FLock);
      fd = FPeers.at(peer).Fd;
    }
    size_t done = 0;
    // send may take only part of the data, so it repeats from where it stopped. MSG_NOSIGNAL turns
    // a broken connection into an error return instead of a SIGPIPE that would end the process.
    while (done < data.size()) {
      ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("loopback server: send failed");
      done += static_cast<size_t>(n);
    }
  }
  // An orderly close of our side of the connection.
  void Close(int peer) {
    std::lock_guard<std::mutex> g(FLock);
    auto& p = FPeers.at(peer);
    if (p.Fd >= 0) {
      ::shutdown(p.Fd, SHUT_RDWR);
      ::close(p.Fd);
      // Marks the peer as closed for Loop, for a second Close and for the destructor. Its received
      // data stays readable.
      p.Fd = -1;
    }
  }

 private:
  // Eof is set by Loop when the peer ends its stream or reading fails; closing from our side does
  // not set it.
  struct Peer {
    int Fd;
    std::string Data;
    bool Eof = false;
  };
  void Loop() {
    while (!FStop) {
      // Rebuilt on each pass. Entry 0 is the listener and entry k belongs to peer index[k - 1]:
      // with peers 0 to 2 and peer 1 closed, index is {0, 2} and fds[2] is peer 2. Peers at end of
      // stream are left out, as they would stay readable and keep poll from waiting.
      std::vector<pollfd> fds{{FListen, POLLIN, 0}};
      std::vector<size_t> index;
      {
        std::lock_guard<std::mutex> g(FLock);
        for (size_t i = 0; i < FPeers.size(); ++i)
          if (FPeers[i].Fd >= 0 && !FPeers[i].Eof) {
            fds.push_back({FPeers[i].Fd, POLLIN, 0});
            index.push_back(i);
          }
      }
      // The timeout lets the loop notice FStop and newly closed peers even when nothing arrives.
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = ::accept(FListen, nullptr, nullptr);
        if (c >= 0) {
          std::lock_guard<std::mutex> g(FLock);
          FPeers.push_back({c, {}});
        }
      }
      for (size_t k = 1; k < fds.size(); ++k) {
        if (!fds[k].revents) continue;
        char buf[65536];
        std::lock_guard<std::mutex> g(FLock);
        auto& p = FPeers[index[k - 1]];
        if (p.Fd != fds[k].fd) continue;  // closed by the test meanwhile
        ssize_t n = ::recv(p.Fd, buf, sizeof buf, 0);
        // 0 is an orderly end and a negative value an error; both end reading from this peer.
        if (n <= 0) {
          p.Eof = true;
          continue;
        }
        p.Data.append(buf, static_cast<size_t>(n));
        if (FEcho) ::send(p.Fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
    }
  }

  bool FEcho;
  int FListen = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  std::mutex FLock;
  std::vector<Peer> FPeers;
  std::thread FThread;
};

}  // namespace qvn::test
