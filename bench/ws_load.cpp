// ws_load: the WebSocket load generator of the server benchmark. One thread, one epoll set,
// non-blocking sockets; the same program drives every server under comparison, so the figures
// differ only by the server.
//
//   ws_load --port P [--conns N] [--depth D] [--size BYTES] [--binary] [--seconds S]
//           [--threads T] [--idle] [--pid SERVER_PID] [--addrs K] [--addr-base B]
//   ws_load --port P --fanout --conns N [--addrs K] [--addr-base B] [--seconds S] [--latency-file F]
//   ws_load --port P --stamp
//
// Load mode (default): N connections each keep D messages of BYTES in flight and send the next
// on every echo; after a warm-up it prints
//   msgs_per_s X  mb_per_s Y  rtt_p50_us A  rtt_p99_us B  errors E
// Idle mode (--idle): opens N connections (source addresses spread over 127.0.0.1..127.0.0.K so
// that ports do not run out), completes every handshake, then reads the server's RSS and CPU
// time from /proc/SERVER_PID and prints
//   idle_conns N  rss_kib_per_conn X  cpu_pct Y  errors E
// Load mode with --threads T splits the connections over T threads, each with its own epoll set,
// and adds gen_cpu_pct: the generator's CPU time over T cores. Well under 100 % means the
// generator waited on the server, so the server is what limits the row.
// Fan-out mode (--fanout): opens N idle connections, prints "READY N", then waits for the first
// text message on each; a message "T<ns>" carries its send time on the steady clock, which all
// processes of the machine share, so the delay of every delivery is known. Prints
//   fanout_received R of N  p50_us A  p99_us B
// and, with --latency-file, every delay in microseconds, a line each (for merging runs).
// Stamp mode (--stamp): one connection sends one such message and closes.
// Client frames carry a zero mask key: legal for the server, and it keeps masking cost out of
// the generator.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  int Port = 0, Conns = 1, Depth = 1, Size = 64, Addrs = 1, AddrBase = 1, Pid = 0, Threads = 1;
  double Seconds = 3;
  bool Binary = false, Idle = false, Fanout = false, Stamp = false;
  std::string LatencyFile;
};

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Conn {
  int Fd = -1;
  bool Open = false, Dead = false, Stamped = false;
  std::string In, Out;
  size_t OutDone = 0;
  std::deque<Clock::time_point> Sent;
};

// Builds one complete client frame with the final bit and the mask bit set. The length takes the
// shortest of the three forms: 64 fits in the second byte (0xC0 with the mask bit), 1000 becomes
// 0xFE 0x03 0xE8, and from 65536 on eight bytes follow, highest first.
std::string Frame(int opcode, const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  f.append(4, '\0');  // mask key 0: the payload goes as it is
  f += payload;
  return f;
}

class Load {
 public:
  // The message frame is built once here and appended unchanged for every send, so building frames
  // costs nothing during the measurement. The letters a to z keep the payload valid as text as
  // well as binary.
  explicit Load(const Settings& s) : S(s) {
    Ep = epoll_create1(EPOLL_CLOEXEC);
    std::string payload(static_cast<size_t>(S.Size), 'x');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    Message = Frame(S.Binary ? 2 : 1, payload);
  }

  bool Connect(int index) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (S.Addrs > 1) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr =
          htonl(0x7f000000u + static_cast<uint32_t>(S.AddrBase) + static_cast<uint32_t>(index % S.Addrs));
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(S.Port));
    a.sin_addr.s_addr = htonl(0x7f000001u);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
      close(fd);
      return false;
    }
    Conns.emplace_back();
    Conn& c = Conns.back();
    c.Fd = fd;
    c.Out = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(S.Port) +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n";
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
    ev.data.u64 = Conns.size() - 1;
    epoll_ctl(Ep, EPOLL_CTL_ADD, fd, &ev);
    ++Connecting;
    return true;
  }

  // Opens every connection, at most a few hundred handshakes in flight so the listen queue of
  // the server never overflows into SYN retries.
  bool OpenAll(double limitSeconds) {
    Conns.reserve(static_cast<size_t>(S.Conns));
    auto until = Clock::now() + std::chrono::duration<double>(limitSeconds);
    int next = 0;
    // Each attempt ends up in exactly one of the two counters, also when an open connection dies
    // later, since Kill moves it from OpenCount to Errors. The loop therefore ends once all
    // attempts are settled or the time is up.
    while (OpenCount + Errors < S.Conns && Clock::now() < until) {
      while (next < S.Conns && Connecting < 200) {
        if (!Connect(next++)) ++Errors;
      }
      Poll(50);
    }
    return OpenCount == S.Conns;
  }

  void Poll(int ms) {
    epoll_event evs[256];
    int n = epoll_wait(Ep, evs, 256, ms);
    for (int i = 0; i < n; ++i) {
      Conn& c = Conns[evs[i].data.u64];
      // A dead entry still holds its old descriptor number, which the kernel may have given to a
      // newer socket, so it must not be used again.
      if (c.Dead) continue;
      // Errors and hang-ups go through ReadSome too: its recv returns the failure or end of
      // stream, and Kill does the accounting.
      if (evs[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) ReadSome(c);
      // ReadSome may have killed the connection, hence the second check. Flushing after reading
      // also sends what the read has just queued, such as the first messages after the handshake.
      if (!c.Dead && (evs[i].events & EPOLLOUT)) Flush(c);
    }
  }

  // Appends without sending, so a Flush has to follow. The buffer is emptied only when everything
  // in it has been sent; otherwise the unsent tail stays in front of the new bytes.
  void Queue(Conn& c, const std::string& bytes) {
    if (c.OutDone == c.Out.size()) {
      c.Out.clear();
      c.OutDone = 0;
    }
    c.Out += bytes;
  }

  void Flush(Conn& c) {
    while (c.OutDone < c.Out.size()) {
      // The kernel may take only part of the data; OutDone remembers how far it got, and the next
      // writable event goes on from there. MSG_NOSIGNAL turns a write to a closed peer into an
      // error code instead of a signal that would end the program.
      ssize_t n = send(c.Fd, c.Out.data() + c.OutDone, c.Out.size() - c.OutDone, MSG_NOSIGNAL);
      if (n > 0) {
        c.OutDone += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      Kill(c);
      return;
    }
  }

  // Closes a connection and keeps the counters in balance: it leaves Connecting or OpenCount,
  // depending on how far it got, and adds one error. A second call does nothing.
  void Kill(Conn& c) {
    if (c.Dead) return;
    if (!c.Open) --Connecting;
    if (c.Open) --OpenCount;
    c.Dead = true;
    ++Errors;
    close(c.Fd);
  }

  void Send(Conn& c) {
    Queue(c, Message);
    // The clock starts when the message is queued, so time spent waiting in Out is part of the
    // round trip.
    c.Sent.push_back(Clock::now());
  }

  void ReadSome(Conn& c) {
    char buf[65536];
    for (;;) {
      ssize_t n = recv(c.Fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.In.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
      Kill(c);
      return;
    }
    if (!c.Open) {
      size_t end = c.In.find("\r\n\r\n");
      if (end == std::string::npos) return;
      if (c.In.compare(0, 12, "HTTP/1.1 101") != 0) {
        Kill(c);
        return;
      }
      c.In.erase(0, end + 4);
      c.Open = true;
      --Connecting;
      ++OpenCount;
      if (!S.Idle && !S.Fanout)
        for (int i = 0; i < S.Depth; ++i) Send(c);
    }
    size_t pos = 0;
    bool sent = false;
    while (c.In.size() - pos >= 2) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(c.In.data() + pos);
      size_t avail = c.In.size() - pos, head = 2;
      uint64_t len = p[1] & 0x7f;
      if (len == 126) {
        if (avail < 4) break;
        len = (uint64_t(p[2]) << 8) | p[3];
        head = 4;
      } else if (len == 127) {
        if (avail < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
        head = 10;
      }
      if (avail < head + len) break;
      int opcode = p[0] & 0x0f;
      bool fin = p[0] & 0x80;
      if (opcode == 9) {
        Queue(c, Frame(10, c.In.substr(pos + head, len)));
        sent = true;
      } else if (opcode == 8) {
        Kill(c);
        return;
      } else if (fin && opcode <= 2) {
        if (S.Fanout) OnStamp(c, c.In.data() + pos + head, len);
        else OnMessage(c, len);
        sent = true;
      } else if (opcode <= 2) {
        Bytes += len;
      }
      pos += head + len;
    }
    c.In.erase(0, pos);
    if (sent) Flush(c);
  }

  // Echoes come back in the order of sending, so the oldest entry of Sent belongs to this one.
  // Each echo triggers the next message, which keeps Depth messages in flight; the Flush at the
  // end of ReadSome sends it.
  void OnMessage(Conn& c, uint64_t len) {
    auto now = Clock::now();
    if (!c.Sent.empty()) {
      if (Recording) Rtts.push_back(std::chrono::duration<double, std::micro>(now - c.Sent.front()).count());
      c.Sent.pop_front();
    }
    if (Recording) {
      ++Messages;
      Bytes += len;
    }
    if (!S.Idle) Send(c);
  }

  void OnStamp(Conn& c, const char* p, uint64_t len) {
    if (c.Stamped || len < 2 || p[0] != 'T') return;
    c.Stamped = true;
    int64_t sent = std::strtoll(std::string(p + 1, len - 1).c_str(), nullptr, 10);
    Rtts.push_back(static_cast<double>(SteadyNs() - sent) / 1000.0);
  }

  Settings S;
  int Ep = -1;
  std::string Message;
  std::vector<Conn> Conns;
  int Connecting = 0, OpenCount = 0, Errors = 0;
  bool Recording = false;
  uint64_t Messages = 0, Bytes = 0;
  std::vector<double> Rtts;
};

long ReadRssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

double ReadCpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The process name in parentheses can itself contain blanks and parentheses, so counting fields
  // is only reliable after the last one. Two characters further on begins field 3; fields 14 and
  // 15 are user and system time in clock ticks. At 100 ticks per second, 150 + 50 make 2.0
  // seconds.
  size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Partly reorders v instead of sorting it, which is enough to put the wanted element at k. With
// 200 samples and q = 0.99, k is 198; the min keeps q = 1 inside the vector.
double Percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

// Load mode over several threads: each runs its share of the connections on its own epoll set,
// all start recording together, and the figures are summed (delays merged).
int RunThreaded(const Settings& s) {
  std::vector<std::unique_ptr<Load>> loads;
  for (int t = 0; t < s.Threads; ++t) {
    Settings part = s;
    part.Conns = s.Conns / s.Threads + (t < s.Conns % s.Threads ? 1 : 0);
    loads.push_back(std::make_unique<Load>(part));
  }
  std::atomic<int> opened{0}, failed{0};
  std::atomic<bool> record{false}, done{false};
  std::vector<std::thread> threads;
  for (auto& l : loads)
    threads.emplace_back([&, load = l.get()] {
      if (!load->OpenAll(30)) ++failed;
      ++opened;
      while (!record) load->Poll(10);
      load->Recording = true;
      while (!done && load->OpenCount > 0) load->Poll(10);
      load->Recording = false;
    });
  while (opened < s.Threads) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::duration<double>(std::min(0.5, s.Seconds / 4)));
  double cpu0 = ReadCpuSeconds(getpid());
  auto t0 = Clock::now();
  record = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(s.Seconds));
  done = true;
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = ReadCpuSeconds(getpid()) - cpu0;
  for (auto& t : threads) t.join();
  uint64_t messages = 0, bytes = 0;
  int errors = 0;
  std::vector<double> rtts;
  for (auto& l : loads) {
    messages += l->Messages;
    bytes += l->Bytes;
    errors += l->Errors;
    rtts.insert(rtts.end(), l->Rtts.begin(), l->Rtts.end());
  }
  std::printf("msgs_per_s %.0f  mb_per_s %.1f  rtt_p50_us %.1f  rtt_p99_us %.1f  errors %d  gen_cpu_pct %.0f%s\n",
              static_cast<double>(messages) / wall, static_cast<double>(bytes) / wall / 1e6,
              Percentile(rtts, 0.50), Percentile(rtts, 0.99), errors, 100.0 * cpu / wall / s.Threads,
              failed > 0 ? "  (connections failed)" : "");
  return 0;
}

int RunFanout(const Settings& s) {
  Load load(s);
  bool all = load.OpenAll(300);
  std::printf("READY %d%s\n", load.OpenCount, all ? "" : " (not all connections opened)");
  std::fflush(stdout);
  auto until = Clock::now() + std::chrono::duration<double>(s.Seconds);
  while (Clock::now() < until && static_cast<int>(load.Rtts.size()) < load.OpenCount) load.Poll(20);
  if (!s.LatencyFile.empty()) {
    std::ofstream out(s.LatencyFile);
    for (double d : load.Rtts) out << d << '\n';
  }
  size_t received = load.Rtts.size();
  std::printf("fanout_received %zu of %d  p50_us %.0f  p99_us %.0f\n", received, load.OpenCount,
              Percentile(load.Rtts, 0.50), Percentile(load.Rtts, 0.99));
  return 0;
}

int RunStamp(const Settings& s) {
  Settings one = s;
  one.Conns = 1;
  one.Idle = true;
  Load load(one);
  if (!load.OpenAll(10)) return 1;
  Conn& c = load.Conns.front();
  load.Queue(c, Frame(1, "T" + std::to_string(SteadyNs())));
  load.Flush(c);
  for (auto until = Clock::now() + std::chrono::milliseconds(200); Clock::now() < until;) load.Poll(20);
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: ws_load --port P [--conns N] [--depth D] [--size BYTES] [--binary] [--seconds S]\n"
               "               [--threads T] [--idle --pid SERVER_PID] [--addrs K] [--addr-base B]\n"
               "       ws_load --port P --fanout --conns N [--addrs K] [--addr-base B] [--latency-file F]\n"
               "       ws_load --port P --stamp\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : "0"; };
    if (a == "--port") s.Port = std::atoi(next());
    else if (a == "--conns") s.Conns = std::max(1, std::atoi(next()));
    else if (a == "--depth") s.Depth = std::max(1, std::atoi(next()));
    else if (a == "--size") s.Size = std::max(0, std::atoi(next()));
    else if (a == "--seconds") s.Seconds = std::atof(next());
    else if (a == "--addrs") s.Addrs = std::clamp(std::atoi(next()), 1, 250);
    else if (a == "--addr-base") s.AddrBase = std::clamp(std::atoi(next()), 1, 250);
    else if (a == "--threads") s.Threads = std::clamp(std::atoi(next()), 1, 64);
    else if (a == "--latency-file") s.LatencyFile = next();
    else if (a == "--fanout") s.Fanout = true;
    else if (a == "--stamp") s.Stamp = true;
    else if (a == "--pid") s.Pid = std::atoi(next());
    else if (a == "--binary") s.Binary = true;
    else if (a == "--idle") s.Idle = true;
    else if (a == "--help") return Usage() - 2;
    else return Usage();
  }
  if (s.Port <= 0 || (s.Idle && s.Pid <= 0)) return Usage();
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (static_cast<rlim_t>(s.Conns) + 64 > rl.rlim_cur) {
    std::printf("skipped: %d connections need more descriptors than the limit %llu\n", s.Conns,
                static_cast<unsigned long long>(rl.rlim_cur));
    return 0;
  }

  if (s.Stamp) return RunStamp(s);
  if (s.Fanout) return RunFanout(s);
  Load load(s);
  if (s.Idle) {
    long before = ReadRssKiB(s.Pid);
    bool all = load.OpenAll(120);
    // Let the server finish whatever each handshake started before measuring it at rest.
    for (auto until = Clock::now() + std::chrono::seconds(1); Clock::now() < until;) load.Poll(50);
    long after = ReadRssKiB(s.Pid);
    double cpu0 = ReadCpuSeconds(s.Pid);
    auto t0 = Clock::now();
    for (auto until = t0 + std::chrono::duration<double>(s.Seconds); Clock::now() < until;) load.Poll(100);
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = ReadCpuSeconds(s.Pid) - cpu0;
    int open = load.OpenCount;
    std::printf("idle_conns %d  rss_kib_per_conn %.2f  cpu_pct %.2f  errors %d%s\n", open,
                open > 0 ? static_cast<double>(after - before) / open : 0.0, 100.0 * cpu / wall, load.Errors,
                all ? "" : "  (not all connections opened)");
    return 0;
  }
  if (s.Threads > 1 && s.Conns >= s.Threads) return RunThreaded(s);
  if (!load.OpenAll(30)) {
    std::printf("msgs_per_s 0  mb_per_s 0  rtt_p50_us 0  rtt_p99_us 0  errors %d  (connections failed)\n",
                load.Errors);
    return 0;
  }
  double warm = std::min(0.5, s.Seconds / 4);
  for (auto until = Clock::now() + std::chrono::duration<double>(warm); Clock::now() < until;) load.Poll(10);
  load.Recording = true;
  double cpu0 = ReadCpuSeconds(getpid());
  auto t0 = Clock::now();
  for (auto until = t0 + std::chrono::duration<double>(s.Seconds); Clock::now() < until && load.OpenCount > 0;)
    load.Poll(10);
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = ReadCpuSeconds(getpid()) - cpu0;
  std::printf("msgs_per_s %.0f  mb_per_s %.1f  rtt_p50_us %.1f  rtt_p99_us %.1f  errors %d  gen_cpu_pct %.0f\n",
              static_cast<double>(load.Messages) / wall, static_cast<double>(load.Bytes) / wall / 1e6,
              Percentile(load.Rtts, 0.50), Percentile(load.Rtts, 0.99), load.Errors, 100.0 * cpu / wall);
  return 0;
}
