// Shared fixtures for tests: reserved loopback ports, temporary folders, child processes (real peers),
// bounded waits and a throw-away PKI generated with the openssl command.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qvn::test {

// A TCP port on 127.0.0.1 that this test process alone may use until it ends: nothing listens
// there until the test starts something on it. For peers that must be told their port (external
// programs, a relay restarted on the same port) and for "nobody listens" cases; a server of our
// own binds port 0 and reads the port back instead. Taken from below the kernel's ephemeral
// range, so no bind(0) or outgoing connection of a parallel test can take it meanwhile.
int ReservedLoopbackPort();
// Waits until something accepts TCP connections on 127.0.0.1:port; false after timeoutMs.
bool WaitForPort(int port, int timeoutMs = 10000);
// The threads this process runs now (/proc/self/status), -1 when it cannot be read.
int ThreadsOfThisProcess();
// Polls pred every few milliseconds until it is true or timeoutMs passes.
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 5000);
// The number after the first marker in text once its line is complete, -1 before: a child's
// output may arrive in pieces ("PORT ", then the digits), so the marker alone says too little.
int NumberAfter(const std::string& text, const std::string& marker);

// A folder removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return FPath; }
  std::string File(const std::string& name) const { return FPath + "/" + name; }

 private:
  std::string FPath;
};

// A child process; killed (SIGTERM, then SIGKILL) and reaped when the object goes.
// Its standard output and error go to files in a folder of its own.
class Process {
 public:
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env = {}, std::string cwd = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  int Pid() const { return FPid; }
  bool Running();
  // Waits for the exit; gives the exit code (128+signal when killed), or -1 after timeoutMs.
  int Wait(int timeoutMs = 30000);
  void Kill();
  std::string Stdout() const;
  std::string Stderr() const;
  // Writes to the child's standard input (closed with CloseStdin).
  void WriteStdin(const std::string& data);
  void CloseStdin();

 private:
  int FPid = -1;
  int FStdin = -1;
  int FExit = -1;
  bool FReaped = false;
  TempDir FDir;
};

struct RunResult {
  int ExitCode;
  std::string Out;
  std::string Err;
};
// Runs a command to completion (bounded by timeoutMs) and gives its code and output.
RunResult Run(std::vector<std::string> argv, int timeoutMs = 60000, const std::string& input = {});

// The full path of a program on PATH or in /usr/sbin, or empty.
std::string FindProgram(const std::string& name);

// A CA, a server certificate for localhost / 127.0.0.1 / ::1, a client certificate, an
// unrelated second CA and a server certificate for another host name, as PEM files.
struct TestPKI {
  explicit TestPKI(const std::string& dir);
  std::string CACert, CAKey;
  std::string ServerCert, ServerKey;
  std::string ClientCert, ClientKey;
  std::string OtherCACert, OtherCAKey;
  std::string WrongHostCert, WrongHostKey;  // CN and SAN "wrong.example"
};

// One PKI per test program, made on first use (generating keys is the slow part).
const TestPKI& SharedTestPKI();

// Path of a built program (tools and examples) in the build tree.
std::string BuiltProgram(const std::string& name);
// Path below the source tree.
std::string SourcePath(const std::string& rel);

}  // namespace qvn::test
