/*
 * Writes the response body straight to a file descriptor and prints message heads on standard
 * error. TBodySink opens its file late and counts the body bytes it wrote, so that it can refuse a
 * rewind. TTransferTrace sits in the connection, gathers sent bytes until a request head is
 * complete, prints it, and then ignores what is sent until something is received.
 */
#include "Output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qvn::tools {

// Standard output is not marked as owned, so the destructor leaves it open.
TBodySink::TBodySink(std::string fileName) : FFileName(std::move(fileName)) {
  if (FFileName.empty() || FFileName == "-") FFd = STDOUT_FILENO;
}

TBodySink::~TBodySink() {
  if (FOwnFd) ::close(FFd);
}

// Does nothing once a descriptor is set, so it can be called ahead of each write.
void TBodySink::Open() {
  if (FFd >= 0) return;
  FFd = ::open(FFileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (FFd < 0) throw EToolWriteError("cannot create " + FFileName + ": " + std::strerror(errno));
  FOwnFd = true;
}

void TBodySink::WriteAll(const char* p, size_t n) {
  Open();
  while (n > 0) {
    // write may take fewer bytes than asked for, so the loop goes on with the rest; a call
    // interrupted by a signal is repeated.
    ssize_t w = ::write(FFd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0)
      throw EToolWriteError("cannot write to " + (FOwnFd ? FFileName : std::string("standard output")) + ": " +
                            std::strerror(errno));
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void TBodySink::WriteHead(const std::string& text) { WriteAll(text.data(), text.size()); }

int64_t TBodySink::Write(const void* Buffer, int64_t Count) {
  // A dropped block is reported as written, so the caller sees no short write. It is not counted,
  // so the size stays 0 after a discarded redirection body.
  if (Count <= 0 || FDiscard) return Count;
  WriteAll(static_cast<const char*>(Buffer), static_cast<size_t>(Count));
  FWritten += Count;
  return Count;
}

int64_t TBodySink::Seek(int64_t, TSeekOrigin) { return FWritten; }

void TBodySink::SetSize(int64_t NewSize) {
  // What went out cannot be taken back; only "nothing yet" is a size the sink can have.
  if (NewSize != FWritten) throw EToolWriteError("the output cannot be rewound");
}

void PrintHeadLines(const std::string& head, const char* prefix) {
  std::string out;
  size_t start = 0;
  while (start < head.size()) {
    size_t end = head.find('\n', start);
    std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Accepts lines ending in CR LF or in LF alone.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out += prefix;
    if (!line.empty()) out += " " + line;
    out += "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

namespace {
// Credentials stay out of the trace: only their scheme is shown.
std::string WithoutCredentials(const std::string& head) {
  std::string out;
  size_t start = 0;
  while (start < head.size()) {
    size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(start, end - start);
    size_t colon = line.find(':');
    std::string name = colon == std::string::npos ? "" : line.substr(0, colon);
    if (SameText(name, "Authorization") || SameText(name, "Proxy-Authorization")) {
      std::string value = Trim(std::string_view(line).substr(colon + 1));
      line = name + ": " + value.substr(0, value.find(' ')) + " (hidden)";
    }
    out += line;
    if (end < head.size()) out += "\r\n";
    // On the last piece end equals the head's size, so this moves start past it and ends the loop.
    start = end + 2;
  }
  return out;
}
}  // namespace

void TTransferTrace::Connect(net::TIOHandler* connection) {
  Connected = true;
  FCollecting = true;
  FPending.clear();
  TConnectionIntercept::Connect(connection);
}

void TTransferTrace::Send(TBytes& buffer) {
  if (Verbose && FCollecting) {
    // A head may arrive over several sends, so the bytes are joined before the empty line is
    // looked for.
    FPending.append(buffer.begin(), buffer.end());
    size_t end = FPending.find("\r\n\r\n");
    if (end != std::string::npos) {
      PrintHeadLines(WithoutCredentials(FPending.substr(0, end + 4)), ">");
      FPending.clear();
      FCollecting = false;
    } else if (FPending.size() > 1 << 20) {
      FPending.clear();  // not an HTTP head; nothing sensible to show
      FCollecting = false;
    }
  }
  TConnectionIntercept::Send(buffer);
}

void TTransferTrace::Receive(TBytes& buffer) {
  // Received data marks the next send as the start of a new request, which is how a second request
  // on a kept connection gets printed.
  FCollecting = true;
  FPending.clear();
  TConnectionIntercept::Receive(buffer);
}

}  // namespace qvn::tools
