// The SChannel TLS session plugged into the socket framework as a TLS IO handler, in place of
// the OpenSSL handler: plain while pass-through is on, encrypted from StartSSL (or from switching
// pass-through off on a connected socket) until Close.
//
// Threads: one connection per handler; one thread may read while another writes. Close may come
// from another thread: the session stays alive until a read or write in progress has let go.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/qvnBase_Types.h"
#include "platform/net/SSLIOHandler.h"
#include "platform/rtl/StringList.h"
#include "tls/qvnSSL_SChannel.h"

namespace qvn {

// The SChannel TLS IO handler for the framework's clients.
class TqvnIdSSLIOHandlerSocketSChannel : public net::TSSLIOHandlerSocketBase {
 public:
  using TCredentialsEvent = std::function<void(TqvnIdSSLIOHandlerSocketSChannel* Sender)>;

  explicit TqvnIdSSLIOHandlerSocketSChannel(TComponent* AOwner = nullptr);
  ~TqvnIdSSLIOHandlerSocketSChannel() override;

  // The client certificate and verification choice; the setter copies.
  TqvnSChannelCertificate& Certificate() { return *FCertificate; }
  void SetCertificate(const TqvnSChannelCertificate& v) { FCertificate->Assign(v); }
  // Algorithm names separated by ":" (CALG_AES_256:CALG_SHA_384, ...); unknown names are skipped.
  const std::string& CipherList() const { return FCipherList; }
  void SetCipherList(const std::string& v) { FCipherList = v; }
  // tls1_0 after construction; owners set it from their options.
  TwsTLSVersions TLSVersion() const { return FTLSVersion; }
  void SetTLSVersion(TwsTLSVersions v) { FTLSVersion = v; }
  // Protocols offered by ALPN; created on first read, the setter copies.
  TStringList& ALPNProtocols();
  void SetALPNProtocols(const TStringList& v) { ALPNProtocols().Assign(v); }

  // Raised when a server asks for a client certificate during a later handshake and none is
  // configured. Setting it attaches it to the live session (clearing it detaches it).
  const TCredentialsEvent& OnCredentials() const { return FOnCredentials; }
  void SetOnCredentials(TCredentialsEvent v);

  // A new handler without owner and with default settings.
  std::unique_ptr<net::TSSLIOHandlerSocketBase> Clone() const override;
  // Starts the session when pass-through is off; raises SChannelError
  // "SChannel initialization error: <reason>" (CertStatus = the certificate status) on failure.
  void StartSSL() override;
  // Closes the socket, then releases the session.
  void Close() override;
  // With pass-through on, the socket's answer; otherwise whether a session exists.
  bool Connected() override;
  // Decrypted or received bytes waiting count at once; otherwise waits up to timeoutMs for the
  // socket, so read time-outs hold on encrypted connections too.
  bool Readable(int timeoutMs) override;

  // The protocol negotiated by ALPN; "" without a session.
  std::string GetALPNProtocol();
  // The connection details (owned by the session, valid until Close), or null without a session.
  TqvnSChannelConnectionInfo* GetInfo();

 protected:
  // Raw transfers through the session. A read gives 0 when the peer closed the socket or the TLS
  // session (close_notify) or the receive was interrupted; other failures raise ESocketError with
  // the session's status and the recorded text.
  int ReadDataFromSource(uint8_t* buffer, int size) override;
  int WriteDataToTarget(const uint8_t* buffer, int size) override;
  // A record may carry no data (a session ticket): the receive for the next one is bounded by the
  // same time-out, so a read never waits longer than asked.
  int ReadFromSource(void* buffer, size_t size, int timeoutMs) override;

 private:
  void StartSession();
  std::string ServerName() const;
  std::shared_ptr<TSSLInfo> Session() const;
  void AttachCredentials(TSSLInfo* session);
  static void CredentialsCallBack(void* UserData);

  std::unique_ptr<TqvnSChannelCertificate> FCertificate;
  std::string FCipherList;
  TwsTLSVersions FTLSVersion = tls1_0;
  std::unique_ptr<TStringList> FALPNProtocols;
  TCredentialsEvent FOnCredentials;
  mutable std::mutex FSessionLock;
  std::shared_ptr<TSSLInfo> FSSL;  // released with SChannelClose by its last user
};

}  // namespace qvn
