/*
 * Decides when a connection moves from clear text to TLS, either straight after connecting or
 * later on the live socket; the derived engine's StartSSL carries out the switch.
 */
#include "platform/net/SSLIOHandler.h"

namespace qvn::net {

TSSLIOHandlerSocketBase::TSSLIOHandlerSocketBase(TComponent* AOwner) : TIOHandlerSocket(AOwner) {}

void TSSLIOHandlerSocketBase::SetPassThrough(bool value) {
  if (value == FPassThrough) return;
  if (!value && Binding().Allocated()) {
    // Cleared before the call because StartSSL does nothing while pass-through is on.
    FPassThrough = false;
    try {
      StartSSL();
    } catch (...) {
      FPassThrough = true;
      throw;
    }
    return;
  }
  FPassThrough = value;
}

void TSSLIOHandlerSocketBase::Open() {
  bool saved = FPassThrough;
  FPassThrough = true;
  try {
    OpenSocket();
  } catch (...) {
    FPassThrough = saved;
    throw;
  }
  FPassThrough = saved;
  try {
    StartSSL();
  } catch (...) {
    Close();
    throw;
  }
}

std::string TSSLIOHandlerSocketBase::HostToCheck() const { return URIToCheck.empty() ? Host : URIToCheck; }

}  // namespace qvn::net
