#include "platform/net/OpenSSL.h"

namespace qvn::net {

void TSSLOptions::SetMethod(TSSLVersion v) {
  FMethod = v;
  FSSLVersions = v == sslvSSLv23 ? (SSLVersionBit(sslvTLSv1) | SSLVersionBit(sslvTLSv1_1) | SSLVersionBit(sslvTLSv1_2) |
                                    SSLVersionBit(sslvTLSv1_3))
                                 : SSLVersionBit(v);
}

void TSSLOptions::SetSSLVersions(TSSLVersions v) {
  FSSLVersions = v;
  int count = 0;
  TSSLVersion single = sslvSSLv23;
  for (int i = sslvSSLv2; i <= sslvTLSv1_3; ++i)
    if (v & (1u << i)) {
      ++count;
      single = static_cast<TSSLVersion>(i);
    }
  FMethod = count == 1 ? single : sslvSSLv23;
}

void TSSLOptions::Assign(const TPersistent* Source) {
  if (auto* s = dynamic_cast<const TSSLOptions*>(Source)) {
    FMethod = s->FMethod;
    FSSLVersions = s->FSSLVersions;
    Mode = s->Mode;
    CertFile = s->CertFile;
    KeyFile = s->KeyFile;
    RootCertFile = s->RootCertFile;
    VerifyMode = s->VerifyMode;
    VerifyDepth = s->VerifyDepth;
    CipherList = s->CipherList;
    CipherSuites = s->CipherSuites;
    return;
  }
  TPersistent::Assign(Source);
}

TSSLIOHandlerSocketOpenSSL::TSSLIOHandlerSocketOpenSSL(TComponent* AOwner) : TSSLIOHandlerSocketBase(AOwner) {}
TSSLIOHandlerSocketOpenSSL::~TSSLIOHandlerSocketOpenSSL() = default;
void TSSLIOHandlerSocketOpenSSL::StartSSL() { throw ENotSupportedException("TLS not available yet"); }
void TSSLIOHandlerSocketOpenSSL::Close() { TIOHandlerSocket::Close(); }
bool TSSLIOHandlerSocketOpenSSL::Connected() { return TIOHandlerSocket::Connected(); }
bool TSSLIOHandlerSocketOpenSSL::Readable(int t) { return TIOHandlerSocket::Readable(t); }
std::unique_ptr<TSSLIOHandlerSocketBase> TSSLIOHandlerSocketOpenSSL::Clone() const {
  return std::make_unique<TSSLIOHandlerSocketOpenSSL>();
}
std::string TSSLIOHandlerSocketOpenSSL::ALPNProtocol() const { return {}; }
TSSLVersion TSSLIOHandlerSocketOpenSSL::SSLVersionNegotiated() const { return sslvSSLv23; }
std::string TSSLIOHandlerSocketOpenSSL::SSLProtocolVersionName() const { return {}; }
std::string TSSLIOHandlerSocketOpenSSL::CipherName() const { return {}; }
bool TSSLIOHandlerSocketOpenSSL::HasPeerCertificate() const { return false; }
TX509Info TSSLIOHandlerSocketOpenSSL::PeerCertificate() const { return {}; }
int TSSLIOHandlerSocketOpenSSL::ReadDataFromSource(uint8_t* b, int n) { return TIOHandlerSocket::ReadDataFromSource(b, n); }
int TSSLIOHandlerSocketOpenSSL::WriteDataToTarget(const uint8_t* b, int n) {
  return TIOHandlerSocket::WriteDataToTarget(b, n);
}
int TSSLIOHandlerSocketOpenSSL::CheckForError(int r) { return TIOHandlerSocket::CheckForError(r); }

TServerIOHandlerSSLOpenSSL::TServerIOHandlerSSLOpenSSL(TComponent* AOwner) : TServerIOHandler(AOwner) {}
TServerIOHandlerSSLOpenSSL::~TServerIOHandlerSSLOpenSSL() = default;
void TServerIOHandlerSSLOpenSSL::Init() {}
std::unique_ptr<TIOHandlerSocket> TServerIOHandlerSSLOpenSSL::Accept(TSocket&& s, const TSocketHandle& b) {
  return TServerIOHandler::Accept(std::move(s), b);
}

std::string SSLVersionName(TSSLVersion v) {
  switch (v) {
    case sslvSSLv2: return "SSLv2";
    case sslvSSLv23: return "SSLv23";
    case sslvSSLv3: return "SSLv3";
    case sslvTLSv1: return "TLSv1";
    case sslvTLSv1_1: return "TLSv1.1";
    case sslvTLSv1_2: return "TLSv1.2";
    case sslvTLSv1_3: return "TLSv1.3";
  }
  return {};
}

}  // namespace qvn::net
