/*
 * Runs TLS over a connected socket with OpenSSL, for clients and for accepted server connections.
 * BuildContext turns the options into an SSL_CTX; StartSSL makes a session from it, attaches a
 * custom socket BIO and drives the handshake, after which reads and writes go through that
 * session. FSessionLock guards the session pointer and the reads and writes on it, since a reader,
 * a writer and a closing thread may meet there. Data methods return a byte count, 0 for the end of
 * the stream or a negated errno, and CheckForError turns the TLS failure code into an exception. A
 * server handler builds one context and shares it by reference count with the connections it
 * accepts.
 */
#include "platform/net/OpenSSL.h"
#include "platform/net/EventHooks.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace qvn::net {

// Keeps FMethod and FSSLVersions in step: sslvSSLv23 stands for TLS 1.0 through 1.3, any other
// value for that one version.
void TSSLOptions::SetMethod(TSSLVersion v) {
  FMethod = v;
  FSSLVersions = v == sslvSSLv23 ? (SSLVersionBit(sslvTLSv1) | SSLVersionBit(sslvTLSv1_1) | SSLVersionBit(sslvTLSv1_2) |
                                    SSLVersionBit(sslvTLSv1_3))
                                 : SSLVersionBit(v);
}

// The reverse mapping of SetMethod. A single bit, such as TLS 1.2 alone, makes that version the
// method; TLS 1.2 with 1.3, or an empty set, gives sslvSSLv23.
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
  // A source of another type goes to the base class, which decides what to do with it.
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

namespace {

// Every queued OpenSSL error as one text (and the queue emptied).
std::string TakeErrors() {
  // OpenSSL's error queue belongs to the calling thread, so this must run on the thread where the
  // call failed. Entries come out oldest first, joined by "; ".
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

[[noreturn]] void RaiseSSL(const std::string& what) {
  std::string reason = TakeErrors();
  throw ESSLError(reason.empty() ? what : what + " " + reason);
}

// A socket BIO that never raises SIGPIPE (send with MSG_NOSIGNAL) and retries on EINTR.
int BioWrite(BIO* b, const char* data, int size) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t queued;
  // A true result means the event hook took the write: queued is then the byte count or a negated
  // errno. Otherwise the plain send below does the work.
  if (EventSend(fd, data, static_cast<size_t>(size), queued)) {
    if (queued >= 0) return static_cast<int>(queued);
    errno = static_cast<int>(-queued);
    return -1;
  }
  for (;;) {
    ssize_t n = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    // The retry flag is what makes SSL_get_error report WANT_WRITE; without it a full socket
    // buffer would look like a fatal system error.
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return -1;
  }
}

int BioRead(BIO* b, char* data, int size) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  for (;;) {
    // MSG_DONTWAIT makes this one call non-blocking for sockets the event layer drives, whatever
    // mode the descriptor itself is in.
    ssize_t n = ::recv(fd, data, static_cast<size_t>(size), EventNonBlocking(fd) ? MSG_DONTWAIT : 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
    return -1;
  }
}

// OpenSSL flushes the BIO during the handshake and treats a failed flush as an error, so the flush
// must report success although nothing is buffered here.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// A BIO refuses reads and writes until its init flag is set.
int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// Built once, on first use, and kept for the life of the process. It has no destroy callback, so
// freeing a session leaves the descriptor open for the binding to close.
BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "qvn socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

// Gives 0 for a value that has no single protocol number here, such as sslvSSLv2 or sslvSSLv23.
int ProtocolOf(TSSLVersion v) {
  switch (v) {
    case sslvSSLv3: return SSL3_VERSION;
    case sslvTLSv1: return TLS1_VERSION;
    case sslvTLSv1_1: return TLS1_1_VERSION;
    case sslvTLSv1_2: return TLS1_2_VERSION;
    case sslvTLSv1_3: return TLS1_3_VERSION;
    default: return 0;
  }
}

// OpenSSL calls this while loading an encrypted key. user points to the password function; a null
// pointer or an empty function yields a zero-length password. The result is the number of bytes
// placed in buf, which needs no terminating zero, and the local copy is wiped before it is
// released.
int PasswordCallback(char* buf, int size, int, void* user) {
  auto* fn = static_cast<std::function<void(std::string&)>*>(user);
  if (!fn || !*fn) return 0;
  std::string pw;
  (*fn)(pw);
  int n = static_cast<int>(std::min<size_t>(pw.size(), static_cast<size_t>(size)));
  std::memcpy(buf, pw.data(), static_cast<size_t>(n));
  OPENSSL_cleanse(pw.data(), pw.size());
  return n;
}

// Takes ownership of bio: the text is copied out first because BIO_free releases the memory that
// data points to.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<size_t>(n > 0 ? n : 0));
  BIO_free(bio);
  return s;
}

std::string NameText(X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_ONELINE);
  return BioText(bio);
}

std::string TimeText(const ASN1_TIME* t) {
  BIO* bio = BIO_new(BIO_s_mem());
  ASN1_TIME_print(bio, t);
  return BioText(bio);
}

// Copies everything out of the certificate, so the result stays valid after the session that lends
// cert is gone. A null cert gives an empty record.
TX509Info InfoOf(X509* cert) {
  TX509Info info;
  if (!cert) return info;
  info.Subject = NameText(X509_get_subject_name(cert));
  info.Issuer = NameText(X509_get_issuer_name(cert));
  if (BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr)) {
    char* hex = BN_bn2hex(bn);
    info.SerialNumber = hex;
    OPENSSL_free(hex);
    BN_free(bn);
  }
  info.NotBefore = TimeText(X509_get0_notBefore(cert));
  info.NotAfter = TimeText(X509_get0_notAfter(cert));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len)) {
    static const char* digits = "0123456789ABCDEF";
    // Each byte becomes two digits, high half first: 0xAF gives index 10, then 15, so "AF". The 32
    // bytes of SHA-256 make 64 digits.
    for (unsigned i = 0; i < len; ++i) {
      info.FingerprintSHA256 += digits[md[i] >> 4];
      info.FingerprintSHA256 += digits[md[i] & 15];
    }
  }
  // The first call, without a buffer, just measures. The second one writes and moves its pointer
  // past the data, which is why it gets the copy p.
  int derLen = i2d_X509(cert, nullptr);
  if (derLen > 0) {
    info.DER.resize(static_cast<size_t>(derLen));
    unsigned char* p = info.DER.data();
    i2d_X509(cert, &p);
  }
  return info;
}

// The ALPN wire form: each name preceded by its length.
std::string AlpnWire(const std::vector<std::string>& protocols) {
  // "h2" and "http/1.1" become 12 bytes: 2, "h2", 8, "http/1.1". The length has to fit one byte
  // and may not be zero, so names outside 1 to 255 bytes are left out.
  std::string wire;
  for (const auto& p : protocols) {
    if (p.empty() || p.size() > 255) continue;
    wire += static_cast<char>(p.size());
    wire += p;
  }
  return wire;
}

// The context every handler of one configuration shares: versions, ciphers, certificates, keys,
// roots and peer verification.
SSL_CTX* BuildContext(const TSSLOptions& o, bool server, std::function<void(std::string&)>* password,
                      const std::vector<std::string>& alpn);

// Declared ahead because BuildContext installs both callbacks, while their bodies come after the
// handler's methods.
int VerifyCallback(int ok, X509_STORE_CTX* store);
int AlpnSelectCallback(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                       unsigned int inlen, void* arg);

// Returns a context with one reference that the caller must release. password is used while the
// key is loaded and is not kept in the finished context.
SSL_CTX* BuildContext(const TSSLOptions& o, bool server, std::function<void(std::string&)>* password,
                      const std::vector<std::string>& alpn) {
  // Leftover errors of earlier calls on this thread would otherwise end up in the text RaiseSSL
  // builds.
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!ctx) RaiseSSL("Could not create the TLS context.");
  try {
    TSSLVersions set = o.SSLVersions();
    if (set & SSLVersionBit(sslvSSLv23))
      set |= SSLVersionBit(sslvTLSv1) | SSLVersionBit(sslvTLSv1_1) | SSLVersionBit(sslvTLSv1_2) |
             SSLVersionBit(sslvTLSv1_3);
    int minV = 0, maxV = 0;
    // The versions are listed in ascending order, so the first hit is the minimum and the last one
    // the maximum. TLS 1.0 with 1.2 gives that range, and the gap at 1.1 is closed by an option
    // further down.
    for (TSSLVersion v : {sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3}) {
      if (!(set & SSLVersionBit(v))) continue;
      if (!minV) minV = ProtocolOf(v);
      maxV = ProtocolOf(v);
    }
    // Reached for an empty set and for one that holds just sslvSSLv2, which is not among the
    // versions tried above.
    if (!minV) throw ESSLError("No TLS version selected.");
    SSL_CTX_set_min_proto_version(ctx, minV);
    SSL_CTX_set_max_proto_version(ctx, maxV);
    // Versions inside the range that are not in the set.
    if (minV < TLS1_1_VERSION && maxV > TLS1_1_VERSION && !(set & SSLVersionBit(sslvTLSv1_1)))
      SSL_CTX_set_options(ctx, SSL_OP_NO_TLSv1_1);
    if (minV < TLS1_2_VERSION && maxV > TLS1_2_VERSION && !(set & SSLVersionBit(sslvTLSv1_2)))
      SSL_CTX_set_options(ctx, SSL_OP_NO_TLSv1_2);
    if (minV < TLS1_VERSION && maxV > TLS1_VERSION && !(set & SSLVersionBit(sslvTLSv1)))
      SSL_CTX_set_options(ctx, SSL_OP_NO_TLSv1);
    // Peers that end a connection without close_notify are treated as an orderly close.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    // The moving-buffer mode lets a write be repeated from another address with the same content.
    // Auto-retry makes a read continue past records that carry no application data.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_AUTO_RETRY);
    // TLS 1.0 and 1.1 sign with SHA-1 / MD5, which OpenSSL 3 refuses above security level 0.
    if (minV < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx, 0);
    if (!o.CipherList.empty()) {
      std::string list = o.CipherList;
      // With a minimum of TLS 1.0, "HIGH" becomes "HIGH:@SECLEVEL=0". A list that names its own
      // level is left as it is.
      if (minV < TLS1_2_VERSION && list.find("@SECLEVEL") == std::string::npos) list += ":@SECLEVEL=0";
      if (!SSL_CTX_set_cipher_list(ctx, list.c_str())) RaiseSSL("Could not set the cipher list.");
    } else if (minV < TLS1_2_VERSION) {
      SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    }
    if (!o.CipherSuites.empty() && !SSL_CTX_set_ciphersuites(ctx, o.CipherSuites.c_str()))
      RaiseSSL("Could not set the cipher suites.");

    SSL_CTX_set_default_passwd_cb(ctx, PasswordCallback);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, password);
    if (!o.RootCertFile.empty()) {
      if (!SSL_CTX_load_verify_locations(ctx, o.RootCertFile.c_str(), nullptr))
        RaiseSSL("Could not load root certificate.");
      if (server) {
        // Clients may send certificates issued by these roots.
        if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(o.RootCertFile.c_str()))
          SSL_CTX_set_client_CA_list(ctx, names);
      }
    } else if (!server) {
      // A client without a root file uses the system's default certificate locations. A server
      // without one loads no roots.
      SSL_CTX_set_default_verify_paths(ctx);
    }
    if (!o.CertFile.empty() && !SSL_CTX_use_certificate_chain_file(ctx, o.CertFile.c_str()))
      RaiseSSL("Could not load certificate.");
    if (!o.KeyFile.empty()) {
      if (!SSL_CTX_use_PrivateKey_file(ctx, o.KeyFile.c_str(), SSL_FILETYPE_PEM))
        RaiseSSL("Could not load key, check password.");
      if (!o.CertFile.empty() && !SSL_CTX_check_private_key(ctx)) RaiseSSL("The key does not match the certificate.");
    }
    // The context may outlive the object that owns the password function, so the pointer is
    // removed once the key is loaded.
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);

    int mode = SSL_VERIFY_NONE;
    // The two extra flags count solely together with sslvrfPeer, as OpenSSL gives them no meaning
    // without peer verification.
    if (o.VerifyMode & sslvrfPeer) {
      mode = SSL_VERIFY_PEER;
      if (o.VerifyMode & sslvrfFailIfNoPeerCert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      if (o.VerifyMode & sslvrfClientOnce) mode |= SSL_VERIFY_CLIENT_ONCE;
    }
    SSL_CTX_set_verify(ctx, mode, VerifyCallback);
    if (o.VerifyDepth > 0) SSL_CTX_set_verify_depth(ctx, o.VerifyDepth);
    // A server chooses a protocol per connection in the callback, whereas a client's offer is
    // fixed in the context.
    if (server) {
      SSL_CTX_set_alpn_select_cb(ctx, AlpnSelectCallback, nullptr);
    } else if (!alpn.empty()) {
      std::string wire = AlpnWire(alpn);
      SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size()));
    }
    return ctx;
  } catch (...) {
    // No one else holds the context yet, so a failure in any step above must release it here.
    SSL_CTX_free(ctx);
    throw;
  }
}

// An unknown protocol number maps to sslvSSLv23, the value SSLVersionNegotiated also gives without
// a session.
TSSLVersion VersionOf(int protocol) {
  switch (protocol) {
    case SSL3_VERSION: return sslvSSLv3;
    case TLS1_VERSION: return sslvTLSv1;
    case TLS1_1_VERSION: return sslvTLSv1_1;
    case TLS1_2_VERSION: return sslvTLSv1_2;
    case TLS1_3_VERSION: return sslvTLSv1_3;
    default: return sslvSSLv23;
  }
}

using Clock = std::chrono::steady_clock;

// Waits for the socket as OpenSSL asked (WANT_READ / WANT_WRITE); false on time-out.
bool WaitFor(int fd, int sslError, bool infinite, Clock::time_point deadline) {
  int wait = -1;
  if (!infinite) {
    // Recomputed on each call, so repeated waits against one deadline share the same budget. The
    // cast drops fractions: with less than a millisecond left the wait counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    wait = static_cast<int>(left);
  }
  short events = sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
  // The event layer may take over the wait, and a result of 0 then means time-out. If it declines,
  // the thread blocks in poll.
  int parked = EventWait(fd, events, wait);
  if (parked != EventWaitDeclined) return parked != 0;
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, wait);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

// ---------------------------------------------------------------- client / connection handler

TSSLIOHandlerSocketOpenSSL::TSSLIOHandlerSocketOpenSSL(TComponent* AOwner) : TSSLIOHandlerSocketBase(AOwner) {}

// Releases the reference that the server's Accept took for this handler; a client handler has no
// shared context.
TSSLIOHandlerSocketOpenSSL::~TSSLIOHandlerSocketOpenSSL() {
  FreeSession();
  if (FSharedContext) SSL_CTX_free(FSharedContext);
}

// Both paths hand the caller one reference to release: a counted one on the server's shared
// context, or the sole one on a context built for this session.
SSL_CTX* TSSLIOHandlerSocketOpenSSL::MakeContext() {
  if (FSharedContext) {
    SSL_CTX_up_ref(FSharedContext);
    return FSharedContext;
  }
  bool server = IsPeer || FSSLOptions.Mode == sslmServer;
  return BuildContext(FSSLOptions, server, &OnGetPassword, ALPNProtocols);
}

void TSSLIOHandlerSocketOpenSSL::FreeSession() {
  std::lock_guard<std::mutex> g(FSessionLock);
  if (FSSL) SSL_free(FSSL);
  FSSL = nullptr;
}

// Does nothing in pass-through mode and needs an allocated socket. A previous session is freed
// first, and one whose handshake fails is freed again before the exception leaves, so a failed
// start leaves no session behind.
void TSSLIOHandlerSocketOpenSSL::StartSSL() {
  if (PassThrough()) return;
  if (!Binding().Allocated()) throw ENotConnected();
  FreeSession();
  SSL_CTX* ctx = MakeContext();
  SSL* ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the session holds its own reference
  if (!ssl) RaiseSSL("Could not create the TLS session.");
  {
    std::lock_guard<std::mutex> g(FSessionLock);
    FSSL = ssl;
  }
  BIO* bio = BIO_new(SocketBioMethod());
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(Binding().Handle())));
  // The session takes over the BIO. Passing the same one for both directions uses up a single
  // reference, so SSL_free releases it once.
  SSL_set_bio(FSSL, bio, bio);
  // Lets the static callbacks find their way from the SSL object back to this handler.
  SSL_set_app_data(FSSL, this);
  bool server = IsPeer || FSSLOptions.Mode == sslmServer;
  if (server) {
    SSL_set_accept_state(FSSL);
  } else {
    SSL_set_connect_state(FSSL);
    std::string host = HostToCheck();
    bool numeric = TSocket::IsIPv4(host) || TSocket::IsIPv6(host);
    if (!host.empty() && !numeric) SSL_set_tlsext_host_name(FSSL, host.c_str());
    if ((FSSLOptions.VerifyMode & sslvrfPeer) && !host.empty()) {
      X509_VERIFY_PARAM* param = SSL_get0_param(FSSL);
      if (numeric) X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
      else X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    }
  }
  try {
    Handshake();
  } catch (...) {
    FreeSession();
    throw;
  }
}

// Drives the handshake as a loop of attempts and waits. The socket is switched to non-blocking and
// stays so afterwards, which the later reads and writes rely on.
void TSSLIOHandlerSocketOpenSSL::Handshake() {
  int fd = Binding().Handle();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  // The first positive value wins: with HandshakeTimeout 0 and ReadTimeout 5000 the limit is 5
  // seconds. The deadline is set once, so it covers the whole handshake and not each round trip.
  // With no positive value the wait is unbounded.
  int timeout = HandshakeTimeout > 0 ? HandshakeTimeout : ReadTimeout > 0 ? ReadTimeout : ConnectTimeout;
  bool infinite = timeout <= 0;
  auto deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeout);
  bool server = IsPeer || FSSLOptions.Mode == sslmServer;
  ERR_clear_error();
  for (;;) {
    int r = SSL_do_handshake(FSSL);
    if (r == 1) return;
    // Must come before TakeErrors, because SSL_get_error looks at the error queue that TakeErrors
    // empties.
    int err = SSL_get_error(FSSL, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(fd, err, infinite, deadline)) throw ESSLConnectError("TLS handshake timed out.");
      continue;
    }
    std::string what = server ? "Error accepting connection with SSL." : "Error connecting with SSL.";
    long verify = SSL_get_verify_result(FSSL);
    std::string reason = TakeErrors();
    // A client reports a failed certificate check as its own exception type, which still derives
    // from ESSLConnectError, so handlers of the general kind catch it too.
    if (verify != X509_V_OK && !server)
      throw ESSLVerifyError(what + " certificate verify failed: " + X509_verify_cert_error_string(verify));
    if (reason.empty() && err == SSL_ERROR_SYSCALL) reason = "the peer closed the connection";
    throw ESSLConnectError(reason.empty() ? what : what + " " + reason);
  }
}

// close_notify needs both the session and the open socket, so it goes first, then the session is
// freed, then the socket closed. A thread that takes the lock afterwards finds FSSL null.
void TSSLIOHandlerSocketOpenSSL::Close() {
  {
    std::lock_guard<std::mutex> g(FSessionLock);
    if (FSSL && Binding().Allocated() && !ClosedGracefully()) {
      // One attempt at close_notify; the socket is non-blocking, so this never waits.
      SSL_shutdown(FSSL);
      ERR_clear_error();
    }
  }
  FreeSession();
  TSSLIOHandlerSocketBase::Close();
}

bool TSSLIOHandlerSocketOpenSSL::Connected() { return TSSLIOHandlerSocketBase::Connected(); }

bool TSSLIOHandlerSocketOpenSSL::Readable(int timeoutMs) {
  if (!PassThrough()) {
    std::lock_guard<std::mutex> g(FSessionLock);
    // Bytes already decrypted inside OpenSSL are invisible to a poll of the socket, so without
    // this check a caller could wait for data it already has.
    if (FSSL && SSL_pending(FSSL) > 0) return true;
  }
  return TSSLIOHandlerSocketBase::Readable(timeoutMs);
}

int TSSLIOHandlerSocketOpenSSL::ReadDataFromSource(uint8_t* buffer, int size) {
  if (PassThrough() || !HasSession()) return TSSLIOHandlerSocketBase::ReadDataFromSource(buffer, size);
  std::lock_guard<std::mutex> g(FSessionLock);
  if (!FSSL) return -EBADF;  // closed by another thread meanwhile
  // SSL_get_error is reliable just when the thread's error queue was empty before the call it
  // judges.
  ERR_clear_error();
  int n = SSL_read(FSSL, buffer, size);
  if (n > 0) return n;
  int err = SSL_get_error(FSSL, n);
  switch (err) {
    case SSL_ERROR_ZERO_RETURN: return 0;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: return -EAGAIN;  // only a handshake record arrived: no data yet
    case SSL_ERROR_SYSCALL: {
      int e = errno;
      return e ? -e : 0;
    }
    default:
      FLastSSLError = err;
      // Kept under the lock for CheckForError, which recognizes -EPROTO and puts this text into
      // the exception.
      FLastErrorText = TakeErrors();
      return -EPROTO;
  }
}

// Repeats SSL_write with the same buffer and size until it succeeds, as OpenSSL demands after
// WANT_READ or WANT_WRITE. The lock is taken anew in each round.
int TSSLIOHandlerSocketOpenSSL::WriteDataToTarget(const uint8_t* buffer, int size) {
  if (PassThrough() || !HasSession()) return TSSLIOHandlerSocketBase::WriteDataToTarget(buffer, size);
  int fd = Binding().Handle();
  // A block of several records is corked so that Nagle's algorithm does not hold back each
  // record shorter than a segment while the previous one waits for its acknowledgement.
  struct Cork {
    int Fd;
    bool On;
    Cork(int fd, bool on) : Fd(fd), On(on) { Set(1); }
    ~Cork() { Set(0); }
    void Set(int v) {
      if (On) ::setsockopt(Fd, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
    }
  } cork(fd, size > 16384);
  for (;;) {
    std::unique_lock<std::mutex> g(FSessionLock);
    // Checked again in each round, since Close may have freed the session while this thread waited
    // without the lock.
    if (!FSSL) return -EBADF;
    ERR_clear_error();
    int n = SSL_write(FSSL, buffer, size);
    if (n > 0) return n;
    int err = SSL_get_error(FSSL, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // Wait without the lock: the reader may have to drain the socket for this write to go on.
      // The socket is non-blocking under TLS, so this wait is where a peer that stops reading
      // is noticed: WriteTimeout without progress fails the write.
      g.unlock();
      bool bounded = WriteTimeout > 0;
      if (!WaitFor(fd, err, !bounded, Clock::now() + std::chrono::milliseconds(bounded ? WriteTimeout : 0)))
        return -ETIMEDOUT;
      continue;
    }
    if (err == SSL_ERROR_SYSCALL) {
      int e = errno;
      return e ? -e : -EPIPE;
    }
    if (err == SSL_ERROR_ZERO_RETURN) return -EPIPE;
    FLastSSLError = err;
    FLastErrorText = TakeErrors();
    return -EPROTO;
  }
}

int TSSLIOHandlerSocketOpenSSL::CheckForError(int result) {
  if (result == -EPROTO && HasSession() && !PassThrough()) {
    std::string text;
    {
      std::lock_guard<std::mutex> g(FSessionLock);
      // The swap takes the stored text away, so it can't be reported again for a later error.
      text.swap(FLastErrorText);
    }
    throw ESSLError(text.empty() ? std::string("TLS error.") : "TLS error: " + text);
  }
  return TSSLIOHandlerSocketBase::CheckForError(result);
}

// Gives a fresh handler: options, callbacks and the session are not carried over.
std::unique_ptr<TSSLIOHandlerSocketBase> TSSLIOHandlerSocketOpenSSL::Clone() const {
  return std::make_unique<TSSLIOHandlerSocketOpenSSL>();
}

// Empty without a session or when no protocol was agreed. The selected name is not
// zero-terminated, so its length has to be used.
std::string TSSLIOHandlerSocketOpenSSL::ALPNProtocol() const {
  std::lock_guard<std::mutex> g(FSessionLock);
  if (!FSSL) return {};
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(FSSL, &data, &len);
  return data ? std::string(reinterpret_cast<const char*>(data), len) : std::string();
}

TSSLVersion TSSLIOHandlerSocketOpenSSL::SSLVersionNegotiated() const {
  std::lock_guard<std::mutex> g(FSessionLock);
  return FSSL ? VersionOf(SSL_version(FSSL)) : sslvSSLv23;
}

std::string TSSLIOHandlerSocketOpenSSL::SSLProtocolVersionName() const {
  std::lock_guard<std::mutex> g(FSessionLock);
  return FSSL ? SSL_get_version(FSSL) : "";
}

std::string TSSLIOHandlerSocketOpenSSL::CipherName() const {
  std::lock_guard<std::mutex> g(FSessionLock);
  if (!FSSL) return {};
  const char* name = SSL_get_cipher_name(FSSL);
  return name ? name : "";
}

bool TSSLIOHandlerSocketOpenSSL::HasPeerCertificate() const {
  std::lock_guard<std::mutex> g(FSessionLock);
  return FSSL && SSL_get0_peer_certificate(FSSL);
}

TX509Info TSSLIOHandlerSocketOpenSSL::PeerCertificate() const {
  std::lock_guard<std::mutex> g(FSessionLock);
  // The certificate is borrowed from the session, so InfoOf must finish copying before the lock is
  // released.
  return FSSL ? InfoOf(SSL_get0_peer_certificate(FSSL)) : TX509Info();
}

namespace {

// OpenSSL calls this during the handshake for the certificates of the chain, with its own verdict
// in ok. Without an OnVerifyPeer handler that verdict stands; otherwise the handler's answer
// replaces it.
int VerifyCallback(int ok, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* handler = ssl ? static_cast<TSSLIOHandlerSocketOpenSSL*>(SSL_get_app_data(ssl)) : nullptr;
  if (!handler || !handler->OnVerifyPeer) return ok;
  int depth = X509_STORE_CTX_get_error_depth(store);
  int error = X509_STORE_CTX_get_error(store);
  bool accept = false;
  try {
    accept = handler->OnVerifyPeer(InfoOf(X509_STORE_CTX_get_current_cert(store)), ok != 0, depth, error);
  } catch (...) {
    accept = false;
  }
  // The stored error has to agree with the final answer, because Handshake reads it through
  // SSL_get_verify_result to choose between a verification failure and a general one.
  if (accept && !ok) X509_STORE_CTX_set_error(store, X509_V_OK);
  if (!accept && ok) X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return accept ? 1 : 0;
}

int AlpnSelectCallback(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                       unsigned int inlen, void*) {
  auto* handler = static_cast<TSSLIOHandlerSocketOpenSSL*>(SSL_get_app_data(ssl));
  if (!handler) return SSL_TLSEXT_ERR_NOACK;
  std::vector<std::pair<std::string, const unsigned char*>> offered;
  for (unsigned i = 0; i < inlen;) {
    unsigned len = in[i];
    // A name whose stated length runs past the end of the list stops the parsing; the names before
    // it are kept.
    if (i + 1 + len > inlen) break;
    offered.emplace_back(std::string(reinterpret_cast<const char*>(in + i + 1), len), in + i + 1);
    i += 1 + len;
  }
  std::string selected;
  const std::function<void(const std::vector<std::string>&, std::string&)>* chooser = handler->ALPNSelector();
  if (chooser && *chooser) {
    std::vector<std::string> names;
    for (auto& o : offered) names.push_back(o.first);
    try {
      (*chooser)(names, selected);
    } catch (...) {
      selected.clear();
    }
  } else {
    // The client's order decides: an offer of "h2", "http/1.1" against own protocols "http/1.1",
    // "h2" selects "h2".
    for (auto& o : offered) {
      for (auto& mine : handler->ALPNProtocols)
        if (o.first == mine && selected.empty()) selected = mine;
    }
  }
  // A chooser's answer counts if the client offered it. The result points into the client's own
  // list, since OpenSSL reads it after this function's strings are gone. Without a match the
  // handshake goes on without ALPN.
  for (auto& o : offered) {
    if (!selected.empty() && o.first == selected) {
      *out = o.second;
      *outlen = static_cast<unsigned char>(o.first.size());
      return SSL_TLSEXT_ERR_OK;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

// ---------------------------------------------------------------- server handler

TServerIOHandlerSSLOpenSSL::TServerIOHandlerSSLOpenSSL(TComponent* AOwner) : TServerIOHandler(AOwner) {}

TServerIOHandlerSSLOpenSSL::~TServerIOHandlerSSLOpenSSL() {
  if (FContext) SSL_CTX_free(FContext);
}

// The new context is built before the old one is released, so a failure leaves the old one in use.
// Connections already accepted keep their own reference to it.
void TServerIOHandlerSSLOpenSSL::Init() {
  SSL_CTX* ctx = BuildContext(FSSLOptions, true, &OnGetPassword, ALPNProtocols);
  if (FContext) SSL_CTX_free(FContext);
  FContext = ctx;
}

std::unique_ptr<TIOHandlerSocket> TServerIOHandlerSSLOpenSSL::Accept(TSocket&& accepted, const TSocketHandle&) {
  if (!FContext) Init();
  auto h = std::make_unique<TSSLIOHandlerSocketOpenSSL>();
  // This reference belongs to the new handler, whose destructor releases it.
  SSL_CTX_up_ref(FContext);
  h->FSharedContext = FContext;
  // A plain pointer, through which the handshake reaches OnALPNSelect, so this server handler must
  // still exist when a connection does its handshake.
  h->FServer = this;
  h->SetSSLOptions(FSSLOptions);
  h->OnVerifyPeer = OnVerifyPeer;
  h->ALPNProtocols = ALPNProtocols;
  h->HandshakeTimeout = HandshakeTimeout;
  // Makes StartSSL take the server side whatever Mode says.
  h->IsPeer = true;
  h->AttachSocket(std::move(accepted));
  return h;
}

const std::function<void(const std::vector<std::string>&, std::string&)>* TSSLIOHandlerSocketOpenSSL::ALPNSelector()
    const {
  // Null for a handler no server created; AlpnSelectCallback then matches against ALPNProtocols,
  // as it does for an empty OnALPNSelect.
  return FServer ? &FServer->OnALPNSelect : nullptr;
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
