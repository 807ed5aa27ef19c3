/*
 * Copies reconnect settings between records, creates a connection's binary message buffer on
 * demand, and writes traffic-log lines under a lock held by each writer.
 */
#include "socket/qvnTCP_Classes.h"

namespace qvn {

void TqvnTCPWatchDog_Options::Assign(const TPersistent* Source) {
  if (auto s = dynamic_cast<const TqvnTCPWatchDog_Options*>(Source)) {
    FAttempts = s->FAttempts;
    FEnabled = s->FEnabled;
    FInterval = s->FInterval;
    return;
  }
  // Null lands here too, since the cast yields null for it; the three fields stay unchanged.
  TPersistent::Assign(Source);
}

TqvnTCPConnection_Base::TqvnTCPConnection_Base() { FFreed = false; }
TqvnTCPConnection_Base::~TqvnTCPConnection_Base() = default;

// Creation takes no lock, so leave the first call to the thread that reads the connection.
TMemoryStream& TqvnTCPConnection_Base::MsgBinaryReceived() {
  if (!FMsgBinaryReceived) FMsgBinaryReceived = std::make_unique<TMemoryStream>();
  return *FMsgBinaryReceived;
}

TqvnIdLogFileBase::TqvnIdLogFileBase(TComponent* AOwner)
    : net::TLogFile(AOwner), FLock(std::make_unique<TqvnCriticalSection>()) {}

TqvnIdLogFileBase::~TqvnIdLogFileBase() = default;

void TqvnIdLogFileBase::LogWriteString(std::string_view line) {
  // The lock is re-entrant, so a caller may hold EnterCS across several lines and still log.
  std::lock_guard<TqvnCriticalSection> lock(*FLock);
  net::TLogFile::LogWriteString(line);
}

void TqvnIdLogFileBase::LogSendString(const std::string& aText) { LogSentData(aText); }
void TqvnIdLogFileBase::LogRecvString(const std::string& aText) { LogReceivedData(aText); }

void TqvnIdLogFileBase::LogSendDecodedString(const std::string& aText) {
  // Writing directly skips LogSentData, hence the Active test here; "hi" becomes "Sent ", date and
  // time, ": hi", CR LF.
  if (Active()) LogWriteString(MakeLine("Sent ", aText));
}

void TqvnIdLogFileBase::LogRecvDecodedString(const std::string& aText) {
  if (Active()) LogWriteString(MakeLine("Recv ", aText));
}

}  // namespace qvn
