// Where qvn-http's answer goes: the body sink that writes each block as it arrives (standard
// output or a file, holding none of it), and the trace that sees the request heads on the wire.
#pragma once
#include <string>

#include "platform/net/Intercept.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Streams.h"

namespace qvn::tools {

// Writing the answer failed (disk full, closed pipe, file not creatable).
QVN_DECLARE_EXCEPTION(EToolWriteError, Exception);

// A write-only stream over standard output (file name empty or "-") or a file created on Open
// (or on the first write). While discarding, body blocks are dropped; heads always go out.
class TBodySink : public TStream {
 public:
  explicit TBodySink(std::string fileName);
  ~TBodySink() override;
  TBodySink(const TBodySink&) = delete;
  TBodySink& operator=(const TBodySink&) = delete;

  // Creates the output file (truncating one that exists). Raises EToolWriteError.
  void Open();
  void SetDiscard(bool v) { FDiscard = v; }
  // Writes text past the discard switch (status lines and headers for -i).
  void WriteHead(const std::string& text);

  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  void SetSize(int64_t NewSize) override;

 private:
  void WriteAll(const char* p, size_t n);
  std::string FFileName;
  int FFd = -1;
  bool FOwnFd = false;
  bool FDiscard = false;
  int64_t FWritten = 0;
};

// An intercept that notes when a connection is made and, when verbose, prints each request head
// to standard error with "> " before every line. A head is what is sent up to the first empty
// line after something was received (or at the start).
class TTransferTrace : public net::TConnectionIntercept {
 public:
  bool Verbose = false;
  // Set on each new connection; the caller clears it before a request.
  bool Connected = false;

  void Connect(net::TIOHandler* connection) override;
  void Send(TBytes& buffer) override;
  void Receive(TBytes& buffer) override;

 private:
  bool FCollecting = true;
  std::string FPending;
};

// Writes a head (status line and header lines, CR LF each) to standard error, prefix per line.
void PrintHeadLines(const std::string& head, const char* prefix);

}  // namespace qvn::tools
