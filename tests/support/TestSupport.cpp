/*
 * Gives tests what they need from the system around them: loopback ports held by lock files, child
 * processes with captured output, bounded polling and certificates made by running openssl.
 * WaitUntil is the common polling loop: WaitForPort and Process::Wait use it, and Run and Kill
 * reach it through Wait. The certificate helpers start openssl through Run, so a failing command
 * surfaces as an exception that carries its error output. Port reservations are state of the whole
 * process and last until it ends.
 */
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <mutex>
#include <thread>
#include <vector>

namespace qvn::test {

namespace fs = std::filesystem;

namespace {

// The lowest port the kernel hands out by itself (to bind(0) and to connect).
int EphemeralLow() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768, high = 60999;
  // Both numbers must parse before low is used; otherwise the usual Linux default stands in.
  if (f >> low >> high && low > 0) return low;
  return 32768;
}

// Finds out by really binding the port, then closes the socket so that the caller's server can
// bind it. The lock files only keep out users of the same scheme; this catches unrelated programs
// already on the port.
bool Bindable(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // as servers bind (TIME_WAIT is no obstacle)
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

}  // namespace

int ReservedLoopbackPort() {
  // Ports below the ephemeral range are never given to a bind(0) or a connect, so only another
  // reservation could take one; a lock file per port, held until this process ends, keeps test
  // processes (of this run or of another checkout) from reserving the same one.
  static std::mutex lock;
  // Closing one of these would drop its flock and free the port for another test process.
  static std::vector<int> held;  // lock descriptors, open for the life of the process
  std::lock_guard<std::mutex> g(lock);
  const int high = EphemeralLow();
  // With the default range this gives ports 10000 to 32767; a low ephemeral start falls back to
  // 1024, the first port that needs no privilege.
  const int low = high > 20000 ? 10000 : 1024;
  const fs::path dir = fs::temp_directory_path() / ("qvn-test-ports-" + std::to_string(::getuid()));
  std::error_code ec;
  fs::create_directories(dir, ec);
  const int span = high - low;
  // Spreads processes over the range so that they seldom try the same ports: pid 1000 with nothing
  // held and a span of 22768 starts at offset 18504, which is port 28504.
  const int start = static_cast<int>((static_cast<unsigned>(::getpid()) * 7919u + held.size() * 131u) % span);
  for (int i = 0; i < span; ++i) {
    const int port = low + (start + i) % span;
    const std::string file = (dir / std::to_string(port)).string();
    // Without O_CLOEXEC a child program would inherit the descriptor and could keep the lock after
    // this process has ended.
    int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    // Each open has its own flock, so a port this process already holds is refused here too, even
    // to itself.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !Bindable(port)) {
      ::close(fd);
      continue;
    }
    held.push_back(fd);
    return port;
  }
  throw std::runtime_error("no loopback port left to reserve below " + std::to_string(high));
}

int ThreadsOfThisProcess() {
  std::ifstream f("/proc/self/status");
  std::string line;
  // The count follows the eight characters of "Threads:"; stoi skips the white space before it.
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

bool WaitForPort(int port, int timeoutMs) {
  return WaitUntil(
      [port] {
        // Each attempt takes a new socket, since one whose connect failed cannot be relied on for
        // another try. A successful probe is a real connection, which the server sees open and
        // close.
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        return ok;
      },
      timeoutMs);
}

// The predicate runs before the clock is checked, so it is tried at least once even with a
// time-out of 0. It is not interrupted, so a slow one can overrun the limit.
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// With marker "PORT ", the text "PORT 80" still gives -1, while "PORT 8080" followed by a newline
// gives 8080.
int NumberAfter(const std::string& text, const std::string& marker) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) return -1;
  const size_t from = at + marker.size();
  const size_t end = text.find('\n', from);
  if (end == std::string::npos) return -1;
  try {
    return std::stoi(text.substr(from, end - from));
  } catch (const std::exception&) {
    return -1;
  }
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "qvn-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  FPath = buf.data();
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(FPath, ec);
}

// Output goes to files, so a child that prints a lot never blocks on an unread pipe. The child
// leads its own process group, which lets Kill reach its descendants. A bad cwd or a program that
// cannot be run does not throw here: it shows up as exit code 126 or 127.
Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env, std::string cwd) {
  int in[2];
  if (::pipe(in) != 0) throw std::runtime_error("pipe failed");
  std::string out = FDir.File("stdout"), err = FDir.File("stderr");
  FPid = ::fork();
  if (FPid == 0) {
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::close(in[1]);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // Adds to or overrides the inherited environment; a PATH given here also steers the execvp
    // search below.
    for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  // The write end is marked close-on-exec because a copy in a later child would keep this one from
  // seeing end of input after CloseStdin.
  FStdin = in[1];
  ::fcntl(FStdin, F_SETFD, FD_CLOEXEC);
}

Process::~Process() {
  // The child must be gone before FDir is destroyed, which removes the folder holding its output
  // files.
  Kill();
  CloseStdin();
}

// Also reaps the child. Its status can be collected only once, so FReaped and FExit keep the
// result for later calls.
bool Process::Running() {
  if (FReaped) return false;
  int status;
  pid_t r = ::waitpid(FPid, &status, WNOHANG);
  if (r == FPid) {
    FReaped = true;
    // A child ended by SIGKILL (9) gives 137, as in a shell.
    FExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

int Process::Wait(int timeoutMs) {
  if (!WaitUntil([this] { return !Running(); }, timeoutMs)) return -1;
  return FExit;
}

// Signals both the group and the pid itself, as the child may not have reached setpgid yet.
// SIGTERM gets three seconds before SIGKILL follows.
void Process::Kill() {
  if (FPid <= 0 || !Running()) return;
  ::kill(-FPid, SIGTERM);
  ::kill(FPid, SIGTERM);
  if (Wait(3000) < 0) {
    ::kill(-FPid, SIGKILL);
    ::kill(FPid, SIGKILL);
    Wait(3000);
  }
}

static std::string Slurp(const std::string& f) {
  std::ifstream in(f, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Process::Stdout() const { return Slurp(FDir.File("stdout")); }
std::string Process::Stderr() const { return Slurp(FDir.File("stderr")); }

void Process::WriteStdin(const std::string& data) {
  size_t off = 0;
  while (FStdin >= 0 && off < data.size()) {
    // A pipe may take only part of the data, so the loop goes on from off; the call blocks while
    // the pipe is full.
    ssize_t n = ::write(FStdin, data.data() + off, data.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

void Process::CloseStdin() {
  if (FStdin >= 0) ::close(FStdin);
  FStdin = -1;
}

RunResult Run(std::vector<std::string> argv, int timeoutMs, const std::string& input) {
  Process p(std::move(argv));
  if (!input.empty()) p.WriteStdin(input);
  // Closed even without input, so a program that reads its standard input gets end of file instead
  // of waiting.
  p.CloseStdin();
  int code = p.Wait(timeoutMs);
  // On a time-out the code stays -1, and the output written until then is still returned.
  if (code < 0) p.Kill();
  return {code, p.Stdout(), p.Stderr()};
}

std::string FindProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The sbin folders are often absent from an ordinary user's PATH; coming last, they never
  // override it.
  path += ":/usr/sbin:/sbin:/usr/local/sbin";
  std::stringstream s(path);
  std::string dir;
  while (std::getline(s, dir, ':')) {
    std::string f = dir + "/" + name;
    if (::access(f.c_str(), X_OK) == 0) return f;
  }
  return {};
}

namespace {
void Openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = Run(argv);
  if (r.ExitCode != 0) throw std::runtime_error("openssl failed: " + r.Err);
}

void MakeCA(const std::string& dir, const std::string& name, std::string& cert, std::string& key) {
  key = dir + "/" + name + ".key";
  cert = dir + "/" + name + ".crt";
  Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj",
           "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
}

// Makes a key and a signing request, then has the CA sign it. The extensions come from a file
// given at the signing step.
void MakeLeaf(const std::string& dir, const std::string& name, const std::string& cn, const std::string& san,
              const std::string& usage, const std::string& caCert, const std::string& caKey, std::string& cert,
              std::string& key) {
  key = dir + "/" + name + ".key";
  cert = dir + "/" + name + ".crt";
  std::string csr = dir + "/" + name + ".csr", ext = dir + "/" + name + ".ext";
  Openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + cn});
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(ext) << "basicConstraints=CA:FALSE\nsubjectAltName=" << san << "\nextendedKeyUsage=" << usage << "\n";
  Openssl({"x509", "-req", "-in", csr, "-CA", caCert, "-CAkey", caKey, "-CAcreateserial", "-out", cert, "-days", "2",
           "-extfile", ext});
}
}  // namespace

TestPKI::TestPKI(const std::string& dir) {
  MakeCA(dir, "ca", CACert, CAKey);
  MakeCA(dir, "other-ca", OtherCACert, OtherCAKey);
  MakeLeaf(dir, "server", "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1", "serverAuth", CACert, CAKey, ServerCert,
           ServerKey);
  MakeLeaf(dir, "client", "qvn-test-client", "DNS:client.localhost", "clientAuth", CACert, CAKey, ClientCert,
           ClientKey);
  // Signed by the same CA as the good server certificate, so only the host name sets it apart.
  MakeLeaf(dir, "wrong-host", "wrong.example", "DNS:wrong.example", "serverAuth", CACert, CAKey, WrongHostCert,
           WrongHostKey);
}

const TestPKI& SharedTestPKI() {
  // Declared before pki, so the folder exists when the certificates are written and is removed
  // only at program exit.
  static TempDir dir;
  static TestPKI pki(dir.Path());
  return pki;
}

// The walk has no fixed order, so with several executables of the same name any of them may be
// returned.
std::string BuiltProgram(const std::string& name) {
  for (const auto& e : fs::recursive_directory_iterator(QVN_BINARY_DIR)) {
    if (e.is_regular_file() && e.path().filename() == name && ::access(e.path().c_str(), X_OK) == 0)
      return e.path().string();
  }
  return {};
}

std::string SourcePath(const std::string& rel) { return std::string(QVN_SOURCE_DIR) + "/" + rel; }

}  // namespace qvn::test
