// TLS over OpenSSL 3 for clients and servers.
//
// One SSL object per connection over the connection's socket. OpenSSL allows one thread to read
// and another to write only with outside serialisation; the handler serialises its own calls into
// the session (never while waiting on the socket), so one reading thread and one writing thread
// may share a connection. Two writers still serialise their writes themselves, as for every IO
// handler (a frame must leave in one piece); a lock the user holds around both reads and writes
// (the TCP client layer has one) remains correct, it only costs concurrency. Handshakes, reads and
// writes raise ESSLError kinds with OpenSSL's reason text; failed certificate checks raise
// ESSLVerifyError naming the X509 verification error.
//
// Versions: Method selects one version (sslvSSLv23 = negotiate the highest of SSLVersions).
// A handler limited to TLS 1.2 never negotiates TLS 1.3. TLS 1.0 and 1.1 need OpenSSL's security
// level 0, which the handler sets itself when such a version is allowed (OpenSSL then also accepts
// weaker keys and ciphers for the newer versions of that handler: allow 1.0/1.1 only for peers
// that need them).
//
// With TLS active the socket is non-blocking: reads honour the handler's waits (a control record
// such as a TLS 1.3 session ticket never blocks a "wait up to N ms"), writes wait for the socket.
// Close() sends close_notify without waiting; call it from the thread that uses the connection
// (another thread ends a blocked read with Shutdown()).
#pragma once
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/net/SSLIOHandler.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace qvn::net {

enum TSSLVersion { sslvSSLv2, sslvSSLv23, sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3 };
// A set of versions: bit (1 << version).
using TSSLVersions = unsigned;
constexpr TSSLVersions SSLVersionBit(TSSLVersion v) { return 1u << v; }
// The set of the versions listed: SSLVersionBits({sslvTLSv1_2, sslvTLSv1_3}).
constexpr TSSLVersions SSLVersionBits(std::initializer_list<TSSLVersion> vs) {
  TSSLVersions s = 0;
  for (TSSLVersion v : vs) s |= SSLVersionBit(v);
  return s;
}
enum TSSLMode { sslmUnassigned, sslmClient, sslmServer, sslmBoth };
enum TSSLVerifyModeFlag { sslvrfPeer = 1, sslvrfFailIfNoPeerCert = 2, sslvrfClientOnce = 4 };
using TSSLVerifyModeSet = unsigned;

// The TLS settings of a handler (copied with Assign).
class TSSLOptions : public TPersistent {
 public:
  // Setting Method makes SSLVersions that one version (sslvSSLv23: TLS 1.0 to 1.3).
  TSSLVersion Method() const { return FMethod; }
  void SetMethod(TSSLVersion v);
  // Setting several versions makes Method sslvSSLv23; exactly one makes Method that version.
  TSSLVersions SSLVersions() const { return FSSLVersions; }
  void SetSSLVersions(TSSLVersions v);
  TSSLMode Mode = sslmUnassigned;  // unassigned: client, or server for accepted sockets
  std::string CertFile, KeyFile, RootCertFile;
  TSSLVerifyModeSet VerifyMode = 0;
  int VerifyDepth = 0;  // 0 = OpenSSL's default
  // OpenSSL cipher list for TLS 1.2 and below ("" = OpenSSL's default).
  std::string CipherList;
  // TLS 1.3 cipher suites ("" = OpenSSL's default).
  std::string CipherSuites;
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;

 private:
  TSSLVersion FMethod = sslvTLSv1_2;
  TSSLVersions FSSLVersions = SSLVersionBit(sslvTLSv1_2);
};

// What a verification callback learns about one certificate of the chain.
struct TX509Info {
  std::string Subject;      // one-line form, e.g. "CN = localhost"
  std::string Issuer;
  std::string SerialNumber; // hexadecimal
  std::string NotBefore, NotAfter;
  std::string FingerprintSHA256;  // hexadecimal, upper case
  TBytes DER;
};

class TServerIOHandlerSSLOpenSSL;

// The OpenSSL TLS IO handler, client or server side.
class TSSLIOHandlerSocketOpenSSL : public TSSLIOHandlerSocketBase {
 public:
  explicit TSSLIOHandlerSocketOpenSSL(TComponent* AOwner = nullptr);
  ~TSSLIOHandlerSocketOpenSSL() override;

  TSSLOptions& SSLOptions() { return FSSLOptions; }
  void SetSSLOptions(const TSSLOptions& v) { FSSLOptions.Assign(v); }
  // Gives the password of an encrypted key file.
  std::function<void(std::string& Password)> OnGetPassword;
  // Called for every certificate of the peer chain; ok is OpenSSL's verdict, the result replaces it.
  std::function<bool(const TX509Info& Certificate, bool Ok, int Depth, int Error)> OnVerifyPeer;
  // Client: protocols offered in order; server: accepted ones (first match in the client's order).
  std::vector<std::string> ALPNProtocols;
  // Largest time a handshake may take in ms (0 = ReadTimeout, else ConnectTimeout, else no limit).
  int HandshakeTimeout = 0;

  void StartSSL() override;
  void Close() override;
  bool Connected() override;
  bool Readable(int timeoutMs) override;
  std::unique_ptr<TSSLIOHandlerSocketBase> Clone() const override;

  // After the handshake:
  bool HasSession() const {
    std::lock_guard<std::mutex> g(FSessionLock);
    return FSSL != nullptr;
  }
  std::string ALPNProtocol() const;       // negotiated, "" when none
  TSSLVersion SSLVersionNegotiated() const;
  std::string SSLProtocolVersionName() const;  // "TLSv1.2", "TLSv1.3"
  std::string CipherName() const;
  bool HasPeerCertificate() const;
  TX509Info PeerCertificate() const;
  // The session object for callers that need more of OpenSSL (owned by the handler).
  SSL* SSLSocket() const { return FSSL; }
  // The server's ALPN chooser for accepted sockets, or nullptr.
  const std::function<void(const std::vector<std::string>&, std::string&)>* ALPNSelector() const;

 protected:
  int ReadDataFromSource(uint8_t* buffer, int size) override;
  int WriteDataToTarget(const uint8_t* buffer, int size) override;
  int CheckForError(int result) override;

 private:
  friend class TServerIOHandlerSSLOpenSSL;
  SSL_CTX* MakeContext();
  void Handshake();
  void FreeSession();
  TSSLOptions FSSLOptions;
  SSL* FSSL = nullptr;
  mutable std::mutex FSessionLock;  // every call into FSSL once the handshake is done
  SSL_CTX* FSharedContext = nullptr;  // set for accepted sockets: the server's context (ref held)
  TServerIOHandlerSSLOpenSSL* FServer = nullptr;
  int FLastSSLError = 0;
  std::string FLastErrorText;
};

// The server side: one TLS context built at Init() for every connection it accepts. Ports listed
// in SSLPorts speak TLS (empty = every port); the others stay plain.
class TServerIOHandlerSSLOpenSSL : public TServerIOHandler {
 public:
  explicit TServerIOHandlerSSLOpenSSL(TComponent* AOwner = nullptr);
  ~TServerIOHandlerSSLOpenSSL() override;

  TSSLOptions& SSLOptions() { return FSSLOptions; }
  void SetSSLOptions(const TSSLOptions& v) { FSSLOptions.Assign(v); }
  std::function<void(std::string& Password)> OnGetPassword;
  std::function<bool(const TX509Info& Certificate, bool Ok, int Depth, int Error)> OnVerifyPeer;
  // Protocols the server accepts, and an optional chooser given the client's offer.
  std::vector<std::string> ALPNProtocols;
  std::function<void(const std::vector<std::string>& Offered, std::string& Selected)> OnALPNSelect;
  std::set<int> SSLPorts;
  int HandshakeTimeout = 10000;

  // Builds the context from SSLOptions (raises ESSLError for unreadable certificates or keys).
  void Init() override;
  std::unique_ptr<TIOHandlerSocket> Accept(TSocket&& accepted, const TSocketHandle& binding) override;
  bool IsSSLPort(int port) const override { return SSLPorts.empty() || SSLPorts.count(port) > 0; }
  SSL_CTX* Context() const { return FContext; }

 private:
  TSSLOptions FSSLOptions;
  SSL_CTX* FContext = nullptr;
};

// Protocol texts: "TLSv1.2" <-> sslvTLSv1_2.
std::string SSLVersionName(TSSLVersion v);

}  // namespace qvn::net
