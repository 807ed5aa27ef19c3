// The option records of the WebSocket client.
#include "client/qvnWebSocket_Client.h"

namespace qvn {

// Copies through the locked getters and setters for the two strings. Each getter returns a copy
// and lets go of its lock before the setter takes the other record's, so the two locks are never
// held together.
void TqvnWSOptionsClient::Assign(const TPersistent* Source) {
  if (Source == this) return;
  if (auto* s = dynamic_cast<const TqvnWSOptionsClient*>(Source)) {
    // The cast is needed because Parameters() is not const: reading it may write the missing
    // leading slash back into the source record.
    auto* src = const_cast<TqvnWSOptionsClient*>(s);
    SetParameters(src->Parameters());
    SetOrigin(s->Origin());
    FCleanDisconnect = s->CleanDisconnect();
    FRaiseDisconnectExceptions = s->RaiseDisconnectExceptions();
    FValidateUTF8 = s->ValidateUTF8();
    FFragmentedMessages = s->FragmentedMessages();
    return;
  }
  TPersistent::Assign(Source);
}

// Puts the leading slash in on reading and stores it, so SetParameters can take the text as given.
// Empty text gives "/", "chat" gives "/chat", and "/chat" stays as it is.
std::string TqvnWSOptionsClient::Parameters() {
  std::lock_guard<std::mutex> g(FLock);
  if (FParameters.empty() || FParameters[0] != '/') FParameters = "/" + FParameters;
  return FParameters;
}

void TqvnWSOptionsClient::SetParameters(const std::string& v) {
  std::lock_guard<std::mutex> g(FLock);
  FParameters = v;
}

// Returns a copy made under the lock, so a concurrent SetOrigin cannot change the text while the
// caller uses it.
std::string TqvnWSOptionsClient::Origin() const {
  std::lock_guard<std::mutex> g(FLock);
  return FOrigin;
}

void TqvnWSOptionsClient::SetOrigin(const std::string& v) {
  std::lock_guard<std::mutex> g(FLock);
  FOrigin = v;
}

TqvnWSAuthenticationClient_Options::TqvnWSAuthenticationClient_Options()
    : FURL(std::make_unique<TqvnWSAuthenticationClient_URL>()),
      FSession(std::make_unique<TqvnWSAuthenticationClient_Session>()),
      FBasic(std::make_unique<TqvnWSAuthenticationClient_Basic>()),
      FToken(std::make_unique<TqvnWSAuthenticationClient_Token>()) {}

TqvnWSAuthenticationClient_Options::~TqvnWSAuthenticationClient_Options() = default;

// The nested records are filled in place, not replaced, so pointers to them stay valid after an
// Assign.
void TqvnWSAuthenticationClient_Options::Assign(const TPersistent* Source) {
  if (auto* s = dynamic_cast<const TqvnWSAuthenticationClient_Options*>(Source)) {
    if (s == this) return;
    FEnabled = s->Enabled();
    FUser = s->FUser;
    FPassword = s->FPassword;
    FURL->Assign(s->FURL.get());
    // Only the switch: the session's answer belongs to the record that fetched it.
    FSession->SetEnabled(s->FSession->Enabled());
    FBasic->Assign(s->FBasic.get());
    FToken->Assign(s->FToken.get());  // Enabled, AuthName, AuthToken; not the components
    return;
  }
  TqvnWSAuthentication_Options::Assign(Source);
}

void TqvnWSLoadBalancerClient_Options::Assign(const TPersistent* Source) {
  if (auto* s = dynamic_cast<const TqvnWSLoadBalancerClient_Options*>(Source)) {
    if (s == this) return;
    FEnabled = s->FEnabled;
    FHost = s->FHost;
    FPort = s->FPort;
    FServers.Assign(s->FServers);
    return;
  }
  TPersistent::Assign(Source);
}

}  // namespace qvn
