#include "socket/qvnTCP_Classes.h"

namespace qvn {

void TqvnTCPWatchDog_Options::Assign(const TPersistent* Source) {
  if (auto s = dynamic_cast<const TqvnTCPWatchDog_Options*>(Source)) {
    FAttempts = s->FAttempts;
    FEnabled = s->FEnabled;
    FInterval = s->FInterval;
    return;
  }
  TPersistent::Assign(Source);
}

TqvnTCPConnection_Base::TqvnTCPConnection_Base() { FFreed = false; }
TqvnTCPConnection_Base::~TqvnTCPConnection_Base() = default;

TMemoryStream& TqvnTCPConnection_Base::MsgBinaryReceived() {
  if (!FMsgBinaryReceived) FMsgBinaryReceived = std::make_unique<TMemoryStream>();
  return *FMsgBinaryReceived;
}

}  // namespace qvn
