// One TLS client session over a connected socket, run by the SChannel package through the SSPI
// function table: credentials with protocol and cipher restrictions, the client handshake with
// optional ALPN, optional server-certificate verification, client certificates on request,
// record encryption and decryption, the negotiated protocol and connection details.
//
// Failures are reported through results and the calling thread's last-error record of
// qvnSSL_WinSSPI; nothing here raises (except the library loading of the binding).
//
// Threads: a session is not locked. One thread may read while another writes: reads use
// RecvBuffer and DataBuffer, writes use SendBuffer.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/qvnBase_Types.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/Streams.h"
#include "platform/sspi/SecurityTypes.h"
#include "socket/qvnSocket_Classes.h"

namespace qvn {

// Which client certificate a session presents and whether it verifies the server's.
class TqvnSChannelCertificate : public TPersistent {
 public:
  // From another TqvnSChannelCertificate: all seven members; otherwise the assignment error.
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;

  const std::string& CertFilePassword() const { return FCertFilePassword; }
  void SetCertFilePassword(const std::string& v) { FCertFilePassword = v; }
  const std::string& CertHash() const { return FCertHash; }
  void SetCertHash(const std::string& v) { FCertHash = v; }
  const std::string& CertFile() const { return FCertFile; }
  void SetCertFile(const std::string& v) { FCertFile = v; }
  TqvnSChannelCertStoreName CertStoreName() const { return FCertStoreName; }
  void SetCertStoreName(TqvnSChannelCertStoreName v) { FCertStoreName = v; }
  TqvnSChannelCertStorePath CertStorePath() const { return FCertStorePath; }
  void SetCertStorePath(TqvnSChannelCertStorePath v) { FCertStorePath = v; }
  bool VerifyCertificate() const { return FVerifyCertificate; }
  void SetVerifyCertificate(bool v) { FVerifyCertificate = v; }
  // A CA file (PEM certificates, or one DER certificate) whose certificates are the only trust
  // anchors of this connection's server check, in the place of the "Root" stores, as
  // RootCertFile is for the OpenSSL engine. Empty: the stores.
  const std::string& RootCertFile() const { return FRootCertFile; }
  void SetRootCertFile(const std::string& v) { FRootCertFile = v; }

 protected:
  std::string FCertFilePassword;
  std::string FCertHash;
  std::string FCertFile;
  TqvnSChannelCertStoreName FCertStoreName = scsnMY;
  TqvnSChannelCertStorePath FCertStorePath = scspStoreCurrentUser;
  bool FVerifyCertificate = false;
  std::string FRootCertFile;
};

// A whole file (or the rest of a stream) in one buffer.
class TqvnSChannelStream : public TObject {
 public:
  const uint8_t* Data() const { return FData.data(); }
  size_t DataSize() const { return FData.size(); }
  // Everything from the source's position to its end replaces the buffer.
  void LoadFromStream(TStream& aSource);
  // Raises the stream errors of the runtime when the file cannot be opened.
  void LoadFromFile(const std::string& aFileName);

 private:
  TBytes FData;
};

// The negotiated protocol and algorithms of a session.
class TqvnSChannelConnectionInfo : public TObject {
 public:
  TwsTLSVersions Protocol() const { return FProtocol; }
  const std::string& Cipher() const { return FCipher; }
  const std::string& Hash() const { return FHash; }
  const std::string& Exchange() const { return FExchange; }
  uint32_t CiperStrength() const { return FCiperStrength; }
  uint32_t HashStrength() const { return FHashStrength; }
  uint32_t ExchangeStrength() const { return FExchangeStrength; }
  uint32_t CipherId() const { return FCipherId; }
  uint32_t HashId() const { return FHashId; }
  uint32_t ExchangeId() const { return FExchangeId; }

  // From the SChannel protocol bits: 0x80 tls1_0, 0x200 tls1_1, 0x800 tls1_2, 0x2000 tls1_3,
  // anything else tlsUndefined.
  virtual void SetProtocol(uint32_t protocolBits);
  // Each stores the identifier and its name (empty when the identifier is not known).
  virtual void SetCipher(uint32_t id);
  virtual void SetHash(uint32_t id);
  virtual void SetExchange(uint32_t id);
  void SetCiperStrength(uint32_t v) { FCiperStrength = v; }
  void SetHashStrength(uint32_t v) { FHashStrength = v; }
  void SetExchangeStrength(uint32_t v) { FExchangeStrength = v; }

 private:
  TwsTLSVersions FProtocol = tlsUndefined;
  std::string FCipher, FHash, FExchange;
  uint32_t FCiperStrength = 0, FHashStrength = 0, FExchangeStrength = 0;
  uint32_t FCipherId = 0, FHashId = 0, FExchangeId = 0;
};

enum TSSLInitItem { iCredentials = 1, iContext = 2 };
// Called with UserData when a server asks for a client certificate and none is configured.
using TSChannelCredentialsCallBack = void (*)(void* UserData);

// The state of one session; created by SChannelStart, freed by SChannelClose.
struct TSSLInfo {
  // The provider's function table as it was at the start: a later provider release (after
  // another session's failure) leaves this session working.
  sspi::PSecurityFunctionTableW Functions = nullptr;
  unsigned Init = 0;  // TSSLInitItem bits
  std::atomic<uint32_t> Error{0};
  TSChannelCredentialsCallBack CredentialsCallBack = nullptr;
  void* UserData = nullptr;
  int Socket = -1;
  std::string Servername;
  sspi::SCHANNEL_CRED SChannel{};
  std::vector<sspi::ALG_ID> SupportedAlgs;  // what SChannel.palgSupportedAlgs points at
  sspi::CredHandle Credentials{};
  sspi::CtxtHandle Context{};
  TBytes RecvBuffer;
  int RecvCount = 0;
  TBytes DataBuffer;
  int DataCount = 0;
  int DataStart = 0;
  sspi::SecPkgContext_StreamSizes BuffSizes{};
  TBytes SendBuffer;
  TwsTLSVersions Version = tlsUndefined;
  const TStringList* ALPNProtocols = nullptr;  // not owned
  sspi::SecPkgContext_ApplicationProtocol alpn_result{};
  bool CertVerify = false;
  std::string CertHash, CertFile, CertFilePassword;
  std::string RootCertFile;  // trust anchors of this session's server check, else the stores
  TqvnSChannelCertStorePath CertStorePath = scspStoreCurrentUser;
  TqvnSChannelCertStoreName CertStoreName = scsnMY;
  std::string CipherList;
  std::unique_ptr<TqvnSChannelConnectionInfo> ConnectionInfo;
};
using PSSLInfo = TSSLInfo*;

// Runs the whole client handshake on the connected socket; the session, or null with the
// reason in the last-error record.
PSSLInfo SChannelStart(int aSocket, const TqvnSChannelCertificate* aCertificate, const std::string& aServerName,
                       const std::string& aCipherList, const TStringList* aALPNProtocols, TwsTLSVersions aVersion);
// Decrypted bytes copied (at most aLength), 0 when the peer closed the socket, negative on
// failure, -10004 when the receive was interrupted. A server's renegotiation request runs the
// handshake again and the read goes on (a failed handshake gives -1). The peer's close_notify
// gives -1 with "DecryptMessage returns SEC_I_CONTEXT_EXPIRED".
int SChannelRead(PSSLInfo aSSL, void* aBuffer, int aLength);
// Plain bytes consumed, or the failing value (0 or less).
int SChannelWrite(PSSLInfo aSSL, const void* aData, int aLength);
// Releases the session (null is accepted).
void SChannelClose(PSSLInfo aSSL);
void SChannelSetCallback(PSSLInfo aSSL, TSChannelCredentialsCallBack aCallBack, void* aUserData);
// The protocol negotiated by ALPN, or "" (also for null).
std::string SChannelGetALPN(PSSLInfo aSSL);
// The connection details (owned by the session), or null.
TqvnSChannelConnectionInfo* SChannelGetInfo(PSSLInfo aSSL);

}  // namespace qvn
