/*
 * Client side of the SSPI TLS interface, carried out by OpenSSL over memory BIOs, so the caller
 * moves all network bytes itself. A credential fixes an SSL_CTX; InitializeSecurityContextW is
 * then called repeatedly, taking peer records in and handing tokens out, until the handshake ends.
 * From then on EncryptMessage and DecryptMessage convert records inside the caller's buffers, and
 * a renegotiation request sends control back to the handshake call. Handles are ids in two
 * process-wide tables of shared pointers, and a context's own mutex serialises the work on its SSL
 * object.
 */
#include "platform/sspi/Sspi.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rtl/CodePages.h"
#include "platform/rtl/SysUtils.h"
#include "platform/sspi/CertInternal.h"
#include "platform/sspi/CertStore.h"
#include "platform/sspi/Modules.h"

namespace qvn::sspi {

namespace {

// QueryLocked reports this limit to callers and EncryptMessage refuses more, so one call never has
// to split data over several records.
constexpr ULONG kMaxMessage = 16384;  // one TLS record's plaintext
constexpr ULONG kHeader = 5;          // the record header
// Room after the data for the record's own expansion (IV, MAC, padding, tag) and for a small
// record OpenSSL may have queued to go first (a key update or a warning alert).
constexpr ULONG kTrailer = 1024;
// Largest body FirstRecord accepts: 16384 bytes of plaintext plus the 2048 bytes of expansion that
// TLS 1.2 allows, 18432 in all.
constexpr size_t kMaxRecordBody = 16384 + 2048;

using Bytes = std::vector<uint8_t>;

// ---- credentials and contexts ---------------------------------------------------------------

struct Credential {
  SSL_CTX* Ctx = nullptr;
  DWORD Flags = 0;
  X509* Cert = nullptr;
  EVP_PKEY* Key = nullptr;
  ~Credential() {
    SSL_CTX_free(Ctx);
    X509_free(Cert);
    EVP_PKEY_free(Key);
  }
};

// State of one connection. Its address is stored in the SSL object for ClientCertCallback, so it
// must stay where it was allocated for as long as Ssl exists.
struct Context {
  // An SSL object must not be used by two threads at once; take this lock before touching Ssl, the
  // BIOs or the flags of a context that is in the table.
  std::mutex Lock;
  // The current credential, which a later InitializeSecurityContextW call may replace. Its flags
  // and certificate are read at the time of use, not copied at the start.
  std::shared_ptr<Credential> Cred;
  SSL* Ssl = nullptr;
  BIO* In = nullptr;   // records from the peer, owned by Ssl
  BIO* Out = nullptr;  // records for the peer, owned by Ssl
  bool OfferedALPN = false;
  // Set when the handshake completes and cleared again when the server asks for renegotiation.
  // EncryptMessage and DecryptMessage refuse to work while it is false.
  bool Established = false;
  // Makes the stop for a missing client certificate happen once per handshake; the second time the
  // handshake goes on without one.
  bool CredentialsRequested = false;
  // Set once the peer's close notification has been read; afterwards both message calls return
  // SEC_E_CONTEXT_EXPIRED.
  bool Expired = false;
  std::string Target;
  ~Context() { SSL_free(Ssl); }
};

// Maps opaque handles to shared objects. Lookups hand out a shared pointer, so an object removed
// by another thread stays alive until the calls already using it return.
template <typename T>
class HandleTable {
 public:
  explicit HandleTable(ULONG_PTR tag) : FTag(tag) {}
  void Put(std::shared_ptr<T> item, SecHandle* h) {
    std::lock_guard<std::mutex> g(FLock);
    // Pre-increment makes the first id 0x1001, and ids count upwards without reuse after a
    // removal, so a stale handle does not find a newer object. Zero is kept out of the way because
    // an all-zero context handle means a first call.
    ULONG_PTR id = ++FNext;
    FItems[id] = std::move(item);
    h->dwLower = id;
    h->dwUpper = FTag;
  }
  std::shared_ptr<T> Get(const SecHandle* h) {
    // The tag tells the two tables apart: a credential handle passed where a context handle is
    // expected is rejected here, even if its id exists in the other table.
    if (!h || h->dwUpper != FTag) return nullptr;
    std::lock_guard<std::mutex> g(FLock);
    auto it = FItems.find(h->dwLower);
    return it == FItems.end() ? nullptr : it->second;
  }
  std::shared_ptr<T> Take(const SecHandle* h) {
    if (!h || h->dwUpper != FTag) return nullptr;
    std::lock_guard<std::mutex> g(FLock);
    auto it = FItems.find(h->dwLower);
    if (it == FItems.end()) return nullptr;
    // The item is moved out before the erase and returned, so its destructor, which may free an
    // SSL object, runs after the table lock is released.
    auto item = std::move(it->second);
    FItems.erase(it);
    return item;
  }

 private:
  std::mutex FLock;
  std::map<ULONG_PTR, std::shared_ptr<T>> FItems;
  ULONG_PTR FNext = 0x1000;
  ULONG_PTR FTag;
};

HandleTable<Credential>& Credentials() {
  static HandleTable<Credential> t(0x43524544);  // "CRED"
  return t;
}
HandleTable<Context>& Contexts() {
  static HandleTable<Context> t(0x43545854);  // "CTXT"
  return t;
}

// The index is process-wide and must be the same for SSL_set_ex_data and SSL_get_ex_data. The
// static initialiser allocates it once, even when threads race to the first call.
int ContextIndex() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Takes everything pending out of a memory BIO and leaves it empty. Step and DecryptMessage also
// call it just to discard input that was not consumed.
Bytes Drain(BIO* b) {
  Bytes out(static_cast<size_t>(BIO_ctrl_pending(b)));
  if (!out.empty()) BIO_read(b, out.data(), static_cast<int>(out.size()));
  return out;
}

// Length of the first record when it is all there, else 0 with the bytes still missing.
// A header that is not a TLS record counts as whole, so OpenSSL rejects it.
size_t FirstRecord(const uint8_t* p, size_t n, size_t& missing) {
  if (n < 5) {
    missing = 5 - n;
    return 0;
  }
  // The length is big-endian and excludes the 5 header bytes. Header 17 03 03 00 20 (hex) gives a
  // body of 32 and a record of 37; with 20 bytes at hand, the result is 0 and missing is 17.
  size_t body = static_cast<size_t>(p[3]) << 8 | p[4];
  bool plausible = p[0] >= 20 && p[0] <= 24 && p[1] == 3 && body <= kMaxRecordBody;
  if (!plausible) return n;
  if (n < 5 + body) {
    missing = 5 + body - n;
    return 0;
  }
  return 5 + body;
}

// Counts the bytes of the complete records at the front. With a 37-byte record followed by 10
// bytes of the next, it returns 37 and leaves missing at 0; missing is set only when not even the
// first record is whole. A null pointer is fine with a length of 0, since the loop does not run.
size_t WholeRecords(const uint8_t* p, size_t n, size_t& missing) {
  size_t total = 0;
  missing = 0;
  while (total < n) {
    size_t m = 0;
    size_t r = FirstRecord(p + total, n - total, m);
    if (r == 0) {
      if (total == 0) missing = m;
      break;
    }
    total += r;
  }
  return total;
}

// ---- SCHANNEL_CRED onto OpenSSL --------------------------------------------------------------

struct VersionBits {
  int Version;
  DWORD Bits;
};
// Must stay in ascending order: ApplyProtocols takes the first match as the minimum and the last
// as the maximum, and reads entries 1 and 2 by index as TLS 1.1 and 1.2.
constexpr VersionBits kVersions[] = {
    {TLS1_VERSION, SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_0_SERVER},
    {TLS1_1_VERSION, SP_PROT_TLS1_1_CLIENT | SP_PROT_TLS1_1_SERVER},
    {TLS1_2_VERSION, SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_2_SERVER},
    {TLS1_3_VERSION, SP_PROT_TLS1_3_CLIENT | SP_PROT_TLS1_3_SERVER},
};

// Returns the client bit alone, as a connection here has the client role; an unlisted version
// gives 0.
DWORD ProtocolBitOf(int version) {
  switch (version) {
    case TLS1_VERSION: return SP_PROT_TLS1_0_CLIENT;
    case TLS1_1_VERSION: return SP_PROT_TLS1_1_CLIENT;
    case TLS1_2_VERSION: return SP_PROT_TLS1_2_CLIENT;
    case TLS1_3_VERSION: return SP_PROT_TLS1_3_CLIENT;
    case SSL3_VERSION: return SP_PROT_SSL3_CLIENT;
    default: return 0;
  }
}

// Sets the version range; versions inside it that are not enabled are switched off. SSL 2 and
// 3 have no counterpart in the linked OpenSSL. 0 means the system default (TLS 1.2 and 1.3).
bool ApplyProtocols(SSL_CTX* ctx, DWORD mask) {
  if (mask == 0) mask = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
  int lo = 0, hi = 0;
  for (const auto& v : kVersions) {
    if (mask & v.Bits) {
      if (!lo) lo = v.Version;
      hi = v.Version;
    }
  }
  // Reached with lo still 0 when the mask names no version in the table, for example SSL 3 alone;
  // the caller then reports an algorithm mismatch.
  if (!lo) return false;
  SSL_CTX_set_min_proto_version(ctx, lo);
  SSL_CTX_set_max_proto_version(ctx, hi);
  // OpenSSL takes a range, so gaps need their own switch. A mask of TLS 1.0 and 1.2 gives the
  // range 1.0 to 1.2, and this option removes 1.1 from it.
  if (lo < TLS1_1_VERSION && hi > TLS1_1_VERSION && !(mask & kVersions[1].Bits)) SSL_CTX_set_options(ctx, SSL_OP_NO_TLSv1_1);
  if (lo < TLS1_2_VERSION && hi > TLS1_2_VERSION && !(mask & kVersions[2].Bits)) SSL_CTX_set_options(ctx, SSL_OP_NO_TLSv1_2);
  // The legacy versions need the digests the default security level refuses; allow them only
  // when nothing newer was asked for, so a mixed mask cannot weaken a modern session.
  if (hi < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx, 0);
  return true;
}

enum AlgCategory { catNone, catCipher, catHash, catExchange, catSignature };

// Sorts an algorithm id by the part of a suite it restricts. Ids that give catNone are ignored by
// ApplyAlgorithms and so restrict nothing.
AlgCategory CategoryOf(ALG_ID id) {
  switch (id) {
    case CALG_AES: case CALG_AES_128: case CALG_AES_192: case CALG_AES_256: case CALG_3DES: case CALG_3DES_112:
    case CALG_DES: case CALG_RC4: case CALG_RC2:
      return catCipher;
    case CALG_SHA1: case CALG_SHA_256: case CALG_SHA_384: case CALG_SHA_512: case CALG_MD5:
      return catHash;
    case CALG_RSA_KEYX: case CALG_DH_EPHEM: case CALG_ECDH: case CALG_ECDH_EPHEM:
      return catExchange;
    case CALG_RSA_SIGN: case CALG_ECDSA: case CALG_DSS_SIGN:
      return catSignature;
    default:
      return catNone;
  }
}

ALG_ID CipherAlgOf(const SSL_CIPHER* c) {
  int nid = SSL_CIPHER_get_cipher_nid(c);
  // OpenSSL's short names differ in spelling between modes, such as AES-128-CBC and id-aes128-GCM,
  // hence the lower-casing and the two patterns for each key size. Ciphers without a match here,
  // ChaCha20 among them, give 0.
  std::string sn = LowerCase(nid == NID_undef ? "" : OBJ_nid2sn(nid));
  if (sn.find("aes-128") != std::string::npos || sn.find("aes128") != std::string::npos) return CALG_AES_128;
  if (sn.find("aes-192") != std::string::npos || sn.find("aes192") != std::string::npos) return CALG_AES_192;
  if (sn.find("aes-256") != std::string::npos || sn.find("aes256") != std::string::npos) return CALG_AES_256;
  if (sn.find("des-ede3") != std::string::npos) return CALG_3DES;
  if (sn.find("des-cbc") != std::string::npos) return CALG_DES;
  if (sn.find("rc4") != std::string::npos) return CALG_RC4;
  if (sn.find("rc2") != std::string::npos) return CALG_RC2;
  return 0;
}

// The record MAC, or for AEAD suites the handshake hash.
const EVP_MD* HashOf(const SSL_CIPHER* c) {
  int nid = SSL_CIPHER_get_digest_nid(c);
  if (nid != NID_undef) return EVP_get_digestbynid(nid);
  return SSL_CIPHER_get_handshake_digest(c);
}

ALG_ID HashAlgOf(const EVP_MD* md) {
  switch (md ? EVP_MD_get_type(md) : NID_undef) {
    case NID_sha1: return CALG_SHA1;
    case NID_sha256: return CALG_SHA_256;
    case NID_sha384: return CALG_SHA_384;
    case NID_sha512: return CALG_SHA_512;
    case NID_md5: return CALG_MD5;
    default: return 0;
  }
}

// Tells whether a suite satisfies one requested id within the given category; ApplyAlgorithms
// combines the answers.
bool Matches(AlgCategory cat, const SSL_CIPHER* c, ALG_ID id) {
  switch (cat) {
    case catCipher: {
      ALG_ID a = CipherAlgOf(c);
      // CALG_AES names no key size, so it accepts all three; the sized ids need an exact match.
      if (id == CALG_AES) return a == CALG_AES_128 || a == CALG_AES_192 || a == CALG_AES_256;
      // CipherAlgOf reports triple DES as CALG_3DES and has no result for this id, so asking for
      // it matches no suite.
      if (id == CALG_3DES_112) return false;
      // The test against 0 keeps a cipher that has no ALG_ID from matching.
      return a != 0 && a == id;
    }
    case catHash: return HashAlgOf(HashOf(c)) == id;
    case catExchange: {
      int kx = SSL_CIPHER_get_kx_nid(c);
      // TLS 1.3 suites name neither a key exchange nor a signature, which are negotiated
      // separately. They therefore pass whatever ids these two categories list.
      if (kx == NID_kx_any) return true;
      if (id == CALG_RSA_KEYX) return kx == NID_kx_rsa;
      if (id == CALG_DH_EPHEM) return kx == NID_kx_dhe;
      return kx == NID_kx_ecdhe;  // CALG_ECDH, CALG_ECDH_EPHEM
    }
    case catSignature: {
      int au = SSL_CIPHER_get_auth_nid(c);
      if (au == NID_auth_any) return true;
      if (id == CALG_RSA_SIGN) return au == NID_auth_rsa;
      if (id == CALG_ECDSA) return au == NID_auth_ecdsa;
      return au == NID_auth_dss;
    }
    default: return true;
  }
}

// Restricts the suites to the supported-algorithm list and the strength limits.
bool ApplyAlgorithms(SSL_CTX* ctx, const SCHANNEL_CRED& cred) {
  // Ids within one category are alternatives, while the categories must all be met. With
  // CALG_AES_256, CALG_AES_128 and CALG_ECDHE-type exchange listed, either AES size passes, but a
  // suite with plain RSA exchange fails. A category with no ids sets no condition.
  std::map<AlgCategory, std::vector<ALG_ID>> wanted;
  for (DWORD i = 0; cred.palgSupportedAlgs && i < cred.cSupportedAlgs; ++i) {
    AlgCategory cat = CategoryOf(cred.palgSupportedAlgs[i]);
    if (cat != catNone) wanted[cat].push_back(cred.palgSupportedAlgs[i]);
  }
  // With nothing to restrict, OpenSSL's default suite list stays untouched.
  if (wanted.empty() && !cred.dwMinimumCipherStrength && !cred.dwMaximumCipherStrength) return true;
  // Starts from a wide list, without anonymous, unencrypted, PSK or SRP suites, so that the loop
  // below has every candidate to filter.
  if (!SSL_CTX_set_cipher_list(ctx, "ALL:!aNULL:!eNULL:!PSK:!SRP")) return false;
  std::string legacy, modern;
  // The stack belongs to ctx and is replaced when new suites are set, so it must not be used after
  // the loop.
  STACK_OF(SSL_CIPHER)* all = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(all); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(all, i);
    bool ok = true;
    for (const auto& [cat, ids] : wanted) {
      bool any = false;
      for (ALG_ID id : ids) any = any || Matches(cat, c, id);
      ok = ok && any;
    }
    // A limit of 0 means no limit. A minimum of 256, for instance, drops AES-128 suites, whose
    // strength is 128.
    int bits = SSL_CIPHER_get_bits(c, nullptr);
    if (cred.dwMinimumCipherStrength && bits < static_cast<int>(cred.dwMinimumCipherStrength)) ok = false;
    if (cred.dwMaximumCipherStrength && bits > static_cast<int>(cred.dwMaximumCipherStrength)) ok = false;
    if (!ok) continue;
    // OpenSSL configures TLS 1.3 suites through a separate call, so the names are gathered in two
    // colon-separated lists.
    std::string& list = SSL_CIPHER_get_kx_nid(c) == NID_kx_any ? modern : legacy;
    if (!list.empty()) list += ":";
    list += SSL_CIPHER_get_name(c);
  }
  ERR_clear_error();
  // No suite meets the request; failing here makes AcquireCredentialsHandleW return
  // SEC_E_ALGORITHM_MISMATCH instead of leaving it to the handshake.
  if (legacy.empty() && modern.empty()) return false;
  SSL_CTX_set_ciphersuites(ctx, modern.c_str());
  if (modern.empty()) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  if (legacy.empty()) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  } else if (!SSL_CTX_set_cipher_list(ctx, legacy.c_str())) {
    return false;
  }
  ERR_clear_error();
  return true;
}

// Presents the current credential's certificate when the server asks for one; without one and
// with SCH_CRED_NO_DEFAULT_CREDS, the handshake stops once so the caller can supply one.
int ClientCertCallback(SSL* ssl, void*) {
  // The SSL object holds a plain pointer to its Context, put there by InitializeSecurityContextW.
  // OpenSSL calls this during SSL_do_handshake, while the caller already holds the context lock,
  // so it must not lock again.
  auto* c = static_cast<Context*>(SSL_get_ex_data(ssl, ContextIndex()));
  if (!c || !c->Cred) return 1;
  const Credential& cr = *c->Cred;
  if (cr.Cert && cr.Key) {
    if (SSL_use_certificate(ssl, cr.Cert) != 1 || SSL_use_PrivateKey(ssl, cr.Key) != 1) return 0;
    return 1;
  }
  if ((cr.Flags & SCH_CRED_NO_DEFAULT_CREDS) && !c->CredentialsRequested) {
    c->CredentialsRequested = true;
    // A negative result suspends the handshake with SSL_ERROR_WANT_X509_LOOKUP, which Step turns
    // into SEC_I_INCOMPLETE_CREDENTIALS. The next handshake call runs this callback again, by then
    // perhaps with a new credential in place.
    return -1;
  }
  // Continuing without a certificate leaves it to the server whether to accept an anonymous
  // client.
  return 1;
}

// Maps the failure of the last SSL call to an SSPI status. The decrypting flag affects just the
// bad-record cases, which are SEC_E_DECRYPT_FAILURE for application data and SEC_E_ILLEGAL_MESSAGE
// in a handshake.
SECURITY_STATUS StatusOfError(SSL* ssl, int r, bool decrypting) {
  // SSL_get_error looks at the thread's error queue, so it has to run before the queue is cleared.
  // For the same reason callers empty the queue before the SSL call, or an old error would be
  // reported as this one.
  int e = SSL_get_error(ssl, r);
  unsigned long code = ERR_peek_error();
  int reason = ERR_GET_REASON(code);
  ERR_clear_error();
  if (e == SSL_ERROR_SYSCALL && code == 0) return SEC_E_INTERNAL_ERROR;
  switch (reason) {
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_NO_CIPHERS_AVAILABLE:
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
    case SSL_R_TLSV1_ALERT_INSUFFICIENT_SECURITY:
    case SSL_R_WRONG_CIPHER_RETURNED:
      return SEC_E_ALGORITHM_MISMATCH;
    case SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL:
      return SEC_E_APPLICATION_PROTOCOL_MISMATCH;
    case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
    case SSL_R_DECRYPTION_FAILED:
      return decrypting ? SEC_E_DECRYPT_FAILURE : SEC_E_ILLEGAL_MESSAGE;
    default:
      return SEC_E_ILLEGAL_MESSAGE;
  }
}

// Returns the leaf first, then the other certificates the peer sent. The pointers are borrowed
// from the SSL object: do not free them or keep them past its life.
std::vector<X509*> PeerChain(SSL* ssl) {
  std::vector<X509*> out;
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (!leaf) return out;
  out.push_back(leaf);
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
    X509* x = sk_X509_value(chain, i);
    // On the client side OpenSSL's chain includes the leaf, so it is skipped here to avoid listing
    // it twice.
    if (X509_cmp(x, leaf) != 0) out.push_back(x);
  }
  return out;
}

// Automatic server validation (without SCH_CRED_MANUAL_CRED_VALIDATION): the chain must reach a
// trusted root and name the target.
SECURITY_STATUS ValidateServer(Context& c) {
  std::vector<X509*> chain = PeerChain(c.Ssl);
  if (chain.empty()) return SEC_E_CERT_UNKNOWN;
  PCCERT_CONTEXT cert = detail::NewContextInMemoryStore(chain);
  LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  para.RequestedUsage.Usage = {1, usages};
  PCCERT_CHAIN_CONTEXT chainCtx = nullptr;
  // The result stays at this failure unless both the chain building and the policy check run, so
  // an API failure cannot pass for success.
  SECURITY_STATUS st = SEC_E_CERT_UNKNOWN;
  if (CertGetCertificateChain(nullptr, cert, nullptr, nullptr, &para, 0, nullptr, &chainCtx)) {
    std::u16string name = UTF8ToUTF16(c.Target);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    // A null name tells the policy to leave out the host name check. Otherwise the pointer refers
    // to the local name string, which has to live until the policy call is done.
    ssl.pwszServerName = (c.Cred->Flags & SCH_CRED_NO_SERVERNAME_CHECK) ? nullptr : name.data();
    CERT_CHAIN_POLICY_PARA policy{sizeof(CERT_CHAIN_POLICY_PARA), 0, &ssl};
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (CertVerifyCertificateChainPolicy(StoreProvider(CERT_CHAIN_POLICY_SSL), chainCtx, &policy, &status)) {
      switch (status.dwError) {
        case 0: st = SEC_E_OK; break;
        case CERT_E_UNTRUSTEDROOT:
        case CERT_E_CHAINING: st = SEC_E_UNTRUSTED_ROOT; break;
        case CERT_E_CN_NO_MATCH: st = SEC_E_WRONG_PRINCIPAL; break;
        case CERT_E_EXPIRED: st = SEC_E_CERT_EXPIRED; break;
        default: st = SEC_E_CERT_UNKNOWN; break;
      }
    }
    CertFreeCertificateChain(chainCtx);
  }
  CertFreeCertificateContext(cert);
  return st;
}

// Gives the token to the caller's output buffer, allocated or copied as the caller asked.
SECURITY_STATUS PutToken(const Bytes& token, PSecBufferDesc pOutput, ULONG req) {
  // Having nowhere to put the token is an error only if there is a token to deliver.
  if (!pOutput || pOutput->cBuffers < 1) return token.empty() ? SEC_E_OK : SEC_E_INVALID_PARAMETER;
  SecBuffer& b = pOutput->pBuffers[0];
  b.BufferType = SECBUFFER_TOKEN;
  if (req & ISC_REQ_ALLOCATE_MEMORY) {
    b.pvBuffer = nullptr;
    b.cbBuffer = 0;
    if (token.empty()) return SEC_E_OK;
    // malloc pairs with the free in FreeContextBuffer, through which the caller releases the
    // token.
    b.pvBuffer = std::malloc(token.size());
    if (!b.pvBuffer) return SEC_E_INSUFFICIENT_MEMORY;
    std::memcpy(b.pvBuffer, token.data(), token.size());
    b.cbBuffer = static_cast<ULONG>(token.size());
    return SEC_E_OK;
  }
  // On entry cbBuffer is the capacity of the caller's buffer; on success it becomes the token's
  // length.
  if (token.size() > b.cbBuffer || (!b.pvBuffer && !token.empty())) return SEC_E_BUFFER_TOO_SMALL;
  if (!token.empty()) std::memcpy(b.pvBuffer, token.data(), token.size());
  b.cbBuffer = static_cast<ULONG>(token.size());
  return SEC_E_OK;
}

// Returns the first buffer of the type, pointing into the caller's own array so that changes reach
// the caller, or null when there is none or no descriptor.
SecBuffer* FindBuffer(PSecBufferDesc d, ULONG type) {
  for (ULONG i = 0; d && i < d->cBuffers; ++i)
    if (d->pBuffers[i].BufferType == type) return &d->pBuffers[i];
  return nullptr;
}

// Reads a 4-byte total, then entries of a 4-byte type, a 2-byte size and a protocol list. Offering
// h2 alone gives the 3-byte list 02 68 32, a total of 9 and a buffer of 13 bytes. The result says
// whether an ALPN list was set.
bool ApplyALPN(SSL* ssl, PSecBufferDesc pInput) {
  SecBuffer* b = FindBuffer(pInput, SECBUFFER_APPLICATION_PROTOCOLS);
  if (!b || !b->pvBuffer || b->cbBuffer < 4) return false;
  const auto* p = static_cast<const uint8_t*>(b->pvBuffer);
  uint32_t total = 0;
  std::memcpy(&total, p, 4);
  // The stated total is capped by the real buffer size, and each entry is checked against this end
  // before it is used.
  size_t end = std::min<size_t>(b->cbBuffer, 4 + static_cast<size_t>(total));
  size_t pos = 4;
  while (pos + 6 <= end) {
    uint32_t ext = 0;
    uint16_t size = 0;
    std::memcpy(&ext, p + pos, 4);
    std::memcpy(&size, p + pos + 4, 2);
    pos += 6;
    if (pos + size > end) break;
    if (ext == SecApplicationProtocolNegotiationExt_ALPN && size > 0)
      return SSL_set_alpn_protos(ssl, p + pos, size) == 0;
    pos += size;
  }
  return false;
}

// Runs the handshake over the whole records of the input; see the header for the token rules.
SECURITY_STATUS Step(Context& c, PSecBufferDesc pInput, PSecBufferDesc pOutput, ULONG req) {
  SecBuffer* in = pInput && pInput->cBuffers > 0 && pInput->pBuffers[0].BufferType == SECBUFFER_TOKEN
                      ? &pInput->pBuffers[0]
                      : nullptr;
  SecBuffer* second = pInput && pInput->cBuffers > 1 ? &pInput->pBuffers[1] : nullptr;
  const auto* data = in ? static_cast<const uint8_t*>(in->pvBuffer) : nullptr;
  size_t len = in && data ? in->cbBuffer : 0;
  size_t missing = 0;
  // Only complete records reach OpenSSL. A partial record at the end is counted in extra and
  // handed back, and the caller passes it in again with more data.
  size_t whole = WholeRecords(data, len, missing);
  if (len > 0 && whole == 0) {
    if (second) *second = {static_cast<ULONG>(missing), SECBUFFER_MISSING, nullptr};
    return SEC_E_INCOMPLETE_MESSAGE;
  }
  if (whole) BIO_write(c.In, data, static_cast<int>(whole));
  ERR_clear_error();
  int r = SSL_do_handshake(c.Ssl);
  // Collected whatever the result was: a failed handshake may have queued an alert, and the last
  // client message goes out together with the success status.
  Bytes out = Drain(c.Out);
  // Bytes the handshake did not take are the last bytes of this input: give them back (after a
  // failure there is nothing to go on with).
  size_t extra = static_cast<size_t>(BIO_ctrl_pending(c.In)) + (len - whole);
  // What is left in the BIO is reported as extra and will come again from the caller; keeping it
  // would feed the same bytes to OpenSSL twice.
  Drain(c.In);
  SECURITY_STATUS st;
  if (r == 1) {
    c.Established = true;
    // With manual validation the server certificate goes unchecked here, and the caller has to
    // verify it through SECPKG_ATTR_REMOTE_CERT_CONTEXT.
    st = (c.Cred->Flags & SCH_CRED_MANUAL_CRED_VALIDATION) ? SEC_E_OK : ValidateServer(c);
  } else {
    switch (SSL_get_error(c.Ssl, r)) {
      case SSL_ERROR_WANT_READ:
        // No input and no output means the call achieved nothing, so the caller is told to bring
        // data rather than to send an empty token.
        st = (out.empty() && whole == 0) ? SEC_E_INCOMPLETE_MESSAGE : SEC_I_CONTINUE_NEEDED;
        ERR_clear_error();
        break;
      case SSL_ERROR_WANT_X509_LOOKUP:
        st = SEC_I_INCOMPLETE_CREDENTIALS;
        ERR_clear_error();
        break;
      default:
        st = StatusOfError(c.Ssl, r, false);
        break;
    }
  }
  if (second) {
    // SSPI errors are negative, while success and the informational SEC_I_ codes are not.
    if (extra && st >= 0)
      *second = {static_cast<ULONG>(extra), SECBUFFER_EXTRA, nullptr};
    else
      *second = {0, SECBUFFER_EMPTY, nullptr};
  }
  SECURITY_STATUS put = PutToken(out, pOutput, req);
  // A token that could not be delivered outweighs the handshake status, since the peer would wait
  // for it in vain.
  return put != SEC_E_OK ? put : st;
}

ALG_ID ExchangeAlgOf(SSL* ssl, const SSL_CIPHER* c) {
  switch (SSL_CIPHER_get_kx_nid(c)) {
    case NID_kx_rsa: return CALG_RSA_KEYX;
    case NID_kx_dhe: return CALG_DH_EPHEM;
    case NID_kx_ecdhe: return CALG_ECDH_EPHEM;
    case NID_kx_any: {
      // TLS 1.3 suites don't tell the key exchange, so the negotiated group decides: ffdhe2048
      // counts as Diffie-Hellman, x25519 as elliptic curve. A missing or unnamed group counts as
      // elliptic curve too.
      int group = SSL_get_negotiated_group(ssl);
      const char* name = group ? OBJ_nid2sn(group & ~TLSEXT_nid_unknown) : "";
      return name && std::strncmp(name, "ffdhe", 5) == 0 ? CALG_DH_EPHEM : CALG_ECDH_EPHEM;
    }
    default: return 0;
  }
}

DWORD ExchangeStrengthOf(SSL* ssl, ALG_ID exch) {
  EVP_PKEY* key = nullptr;
  if (exch == CALG_RSA_KEYX) {
    // With RSA key exchange the certificate's own key does the work, and this pointer is borrowed.
    // The temporary key fetched further down is a new reference and has to be freed.
    if (X509* peer = SSL_get0_peer_certificate(ssl)) key = X509_get0_pubkey(peer);
    return key ? static_cast<DWORD>(EVP_PKEY_get_bits(key)) : 0;
  }
  if (SSL_get_peer_tmp_key(ssl, &key) == 1 && key) {
    DWORD bits = static_cast<DWORD>(EVP_PKEY_get_bits(key));
    EVP_PKEY_free(key);
    return bits;
  }
  return 0;
}

// Answers one attribute query; the caller holds the context lock and has checked pBuffer, whose
// real type depends on attr.
SECURITY_STATUS QueryLocked(Context& c, ULONG attr, void* pBuffer) {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(c.Ssl);
  switch (attr) {
    case SECPKG_ATTR_STREAM_SIZES: {
      if (!c.Established || !cipher) return SEC_E_INVALID_HANDLE;
      auto* s = static_cast<SecPkgContext_StreamSizes*>(pBuffer);
      const EVP_CIPHER* evp = EVP_get_cipherbynid(SSL_CIPHER_get_cipher_nid(cipher));
      *s = {kHeader, kTrailer, kMaxMessage, 4, evp ? static_cast<ULONG>(EVP_CIPHER_get_block_size(evp)) : 1};
      return SEC_E_OK;
    }
    case SECPKG_ATTR_CONNECTION_INFO: {
      if (!c.Established || !cipher) return SEC_E_INVALID_HANDLE;
      auto* i = static_cast<SecPkgContext_ConnectionInfo*>(pBuffer);
      *i = {};
      i->dwProtocol = ProtocolBitOf(SSL_version(c.Ssl));
      i->aiCipher = CipherAlgOf(cipher);
      i->dwCipherStrength = static_cast<DWORD>(SSL_CIPHER_get_bits(cipher, nullptr));
      const EVP_MD* md = HashOf(cipher);
      i->aiHash = HashAlgOf(md);
      // EVP_MD_get_size is in bytes, so SHA-256 gives 32 * 8 = 256.
      i->dwHashStrength = md ? static_cast<DWORD>(EVP_MD_get_size(md) * 8) : 0;
      i->aiExch = ExchangeAlgOf(c.Ssl, cipher);
      i->dwExchStrength = ExchangeStrengthOf(c.Ssl, i->aiExch);
      return SEC_E_OK;
    }
    case SECPKG_ATTR_APPLICATION_PROTOCOL: {
      auto* a = static_cast<SecPkgContext_ApplicationProtocol*>(pBuffer);
      *a = {};
      const unsigned char* proto = nullptr;
      unsigned int len = 0;
      SSL_get0_alpn_selected(c.Ssl, &proto, &len);
      // If the list was offered but the server chose nothing, the extension type is set and the
      // status keeps the zero from the initialisation above.
      if (c.OfferedALPN) a->ProtoNegoExt = SecApplicationProtocolNegotiationExt_ALPN;
      if (proto && len > 0 && len <= MAX_PROTOCOL_ID_SIZE) {
        a->ProtoNegoStatus = SecApplicationProtocolNegotiationStatus_Success;
        a->ProtocolIdSize = static_cast<unsigned char>(len);
        std::memcpy(a->ProtocolId, proto, len);
      }
      return SEC_E_OK;
    }
    case SECPKG_ATTR_REMOTE_CERT_CONTEXT: {
      std::vector<X509*> chain = PeerChain(c.Ssl);
      if (chain.empty()) return SEC_E_NO_CREDENTIALS;
      *static_cast<PCCERT_CONTEXT*>(pBuffer) = detail::NewContextInMemoryStore(chain);
      return SEC_E_OK;
    }
    case SECPKG_ATTR_ISSUER_LIST_EX: {
      const STACK_OF(X509_NAME)* names = SSL_get0_peer_CA_list(c.Ssl);
      if (!names) names = SSL_get_client_CA_list(c.Ssl);
      int n = names ? sk_X509_NAME_num(names) : 0;
      std::vector<Bytes> ders;
      size_t size = 0;
      for (int k = 0; k < n; ++k) {
        X509_NAME* name = sk_X509_NAME_value(names, k);
        // The first call measures, the second writes. i2d_X509_NAME advances the pointer it is
        // given, so it gets the copy p.
        int l = i2d_X509_NAME(name, nullptr);
        if (l <= 0) continue;
        Bytes d(static_cast<size_t>(l));
        unsigned char* p = d.data();
        i2d_X509_NAME(name, &p);
        size += d.size();
        ders.push_back(std::move(d));
      }
      auto* info = static_cast<SecPkgContext_IssuerListInfoEx*>(pBuffer);
      *info = {};
      if (ders.empty()) return SEC_E_OK;
      // The blob array and the encoded names share one allocation, array first, so a single
      // FreeContextBuffer on aIssuers releases everything. Two names of 40 and 60 bytes take two
      // blobs plus 100 bytes.
      size_t head = ders.size() * sizeof(CERT_NAME_BLOB);
      auto* block = static_cast<uint8_t*>(std::malloc(head + size));
      if (!block) return SEC_E_INSUFFICIENT_MEMORY;
      auto* blobs = reinterpret_cast<CERT_NAME_BLOB*>(block);
      uint8_t* at = block + head;
      for (size_t k = 0; k < ders.size(); ++k) {
        std::memcpy(at, ders[k].data(), ders[k].size());
        blobs[k] = {static_cast<DWORD>(ders[k].size()), at};
        at += ders[k].size();
      }
      info->aIssuers = blobs;
      info->cIssuers = static_cast<DWORD>(ders.size());
      return SEC_E_OK;
    }
    default:
      return SEC_E_UNSUPPORTED_FUNCTION;
  }
}

// Entries not assigned here stay null from the value initialisation.
SecurityFunctionTableW MakeTable() {
  SecurityFunctionTableW t{};
  t.dwVersion = SECURITY_SUPPORT_PROVIDER_INTERFACE_VERSION;
  t.AcquireCredentialsHandleW = &AcquireCredentialsHandleW;
  t.FreeCredentialsHandle = &FreeCredentialsHandle;
  t.InitializeSecurityContextW = &InitializeSecurityContextW;
  t.DeleteSecurityContext = &DeleteSecurityContext;
  t.QueryContextAttributesW = &QueryContextAttributesW;
  t.FreeContextBuffer = &FreeContextBuffer;
  t.EncryptMessage = &EncryptMessage;
  t.DecryptMessage = &DecryptMessage;
  return t;
}

}  // namespace

// All callers share one static table, so it must not be freed. The test hook is looked at on every
// call, before the table.
PSecurityFunctionTableW InitSecurityInterfaceW() {
  if (testing::CurrentFailureHooks().NullFunctionTable) return nullptr;
  static SecurityFunctionTableW table = MakeTable();
  return &table;
}

SECURITY_STATUS AcquireCredentialsHandleW(LPWSTR, LPWSTR pszPackage, ULONG fCredentialUse, void*, void* pAuthData,
                                          SEC_GET_KEY_FN, void*, PCredHandle phCredential, PTimeStamp ptsExpiry) {
  if (!phCredential) return SEC_E_INVALID_PARAMETER;
  if (!pszPackage) return SEC_E_SECPKG_NOT_FOUND;
  std::u16string_view pkg(pszPackage);
  std::string pkg8 = UTF16ToUTF8(pkg);
  if (!SameText(pkg8, UTF16ToUTF8(UNISP_NAME_W)) && !SameText(pkg8, UTF16ToUTF8(SCHANNEL_NAME_W)))
    return SEC_E_SECPKG_NOT_FOUND;
  if (fCredentialUse != SECPKG_CRED_OUTBOUND) return SEC_E_UNSUPPORTED_FUNCTION;  // client side only
  // Without auth data a zeroed structure stands in: default protocols, no algorithm limits, no
  // flags and no client certificate.
  SCHANNEL_CRED none{};
  none.dwVersion = SCHANNEL_CRED_VERSION;
  const auto& cred = pAuthData ? *static_cast<const SCHANNEL_CRED*>(pAuthData) : none;
  if (cred.dwVersion != SCHANNEL_CRED_VERSION) return SEC_E_UNKNOWN_CREDENTIALS;

  auto c = std::make_shared<Credential>();
  c->Flags = cred.dwFlags;
  c->Ctx = SSL_CTX_new(TLS_client_method());
  if (!c->Ctx) return SEC_E_INTERNAL_ERROR;
  SSL_CTX_set_verify(c->Ctx, SSL_VERIFY_NONE, nullptr);  // validation runs over the stores
  SSL_CTX_set_cert_cb(c->Ctx, ClientCertCallback, nullptr);
  if (!ApplyAlgorithms(c->Ctx, cred) || !ApplyProtocols(c->Ctx, cred.grbitEnabledProtocols)) {
    ERR_clear_error();
    return SEC_E_ALGORITHM_MISMATCH;
  }
  if (cred.cCreds > 0 && cred.paCred && cred.paCred[0]) {
    X509* x = detail::CertX509(cred.paCred[0]);
    EVP_PKEY* key = detail::CertPrivateKey(cred.paCred[0]);
    if (!x) return SEC_E_UNKNOWN_CREDENTIALS;
    if (!key) return SEC_E_NO_CREDENTIALS;
    // Credential frees both objects, so it needs references of its own. They are taken after both
    // checks, which keeps the early returns above free of cleanup.
    X509_up_ref(x);
    EVP_PKEY_up_ref(key);
    c->Cert = x;
    c->Key = key;
  }
  Credentials().Put(std::move(c), phCredential);
  // No lifetime is worked out from a certificate; the caller gets this fixed value.
  if (ptsExpiry) *ptsExpiry = {0xFFFFFFFFu, 0x7FFFFFFF};
  return SEC_E_OK;
}

SECURITY_STATUS FreeCredentialsHandle(PCredHandle phCredential) {
  // Contexts created from the credential hold their own shared pointer and keep working after the
  // handle is gone.
  return Credentials().Take(phCredential) ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS InitializeSecurityContextW(PCredHandle phCredential, PCtxtHandle phContext, LPWSTR pszTargetName,
                                           ULONG fContextReq, ULONG, ULONG, PSecBufferDesc pInput, ULONG,
                                           PCtxtHandle phNewContext, PSecBufferDesc pOutput, ULONG* pfContextAttr,
                                           PTimeStamp ptsExpiry) {
  std::shared_ptr<Credential> cred = Credentials().Get(phCredential);
  std::shared_ptr<Context> ctx;
  // A null or all-zero context handle starts a new connection; any other is looked up to continue
  // one.
  bool fresh = phContext == nullptr || (phContext->dwLower == 0 && phContext->dwUpper == 0);
  if (fresh) {
    if (!cred) return SEC_E_INVALID_HANDLE;
    if (!phNewContext) return SEC_E_INVALID_PARAMETER;
    ctx = std::make_shared<Context>();
    ctx->Cred = cred;
    ctx->Ssl = SSL_new(cred->Ctx);
    ctx->In = BIO_new(BIO_s_mem());
    ctx->Out = BIO_new(BIO_s_mem());
    if (!ctx->Ssl || !ctx->In || !ctx->Out) {
      // Until SSL_set_bio hands them over, the BIOs do not belong to the SSL object, so the
      // Context destructor would leave them behind. BIO_free ignores null.
      BIO_free(ctx->In);
      BIO_free(ctx->Out);
      return SEC_E_INSUFFICIENT_MEMORY;
    }
    SSL_set_bio(ctx->Ssl, ctx->In, ctx->Out);
    SSL_set_connect_state(ctx->Ssl);
    SSL_set_ex_data(ctx->Ssl, ContextIndex(), ctx.get());
    if (pszTargetName) ctx->Target = UTF16ToUTF8(pszTargetName);
    unsigned char addr[16];
    // Server name indication carries host names only, so an IPv4 or IPv6 literal is not sent. It
    // stays in Target for the validation.
    bool literal = inet_pton(AF_INET, ctx->Target.c_str(), addr) == 1 || inet_pton(AF_INET6, ctx->Target.c_str(), addr) == 1;
    if (!ctx->Target.empty() && !literal) SSL_set_tlsext_host_name(ctx->Ssl, ctx->Target.c_str());
    ctx->OfferedALPN = ApplyALPN(ctx->Ssl, pInput);
    std::lock_guard<std::mutex> g(ctx->Lock);
    // The first call's input can carry only the ALPN list, which has been read already, so the
    // handshake starts without input and produces the client hello.
    SECURITY_STATUS st = Step(*ctx, nullptr, pOutput, fContextReq);
    // The context gets a handle only once a hello is ready and delivered. On any other outcome
    // phNewContext is left alone and the context is destroyed on return, after the guard has
    // released its lock.
    if (st != SEC_I_CONTINUE_NEEDED) return st;
    Contexts().Put(ctx, phNewContext);
    if (pfContextAttr) *pfContextAttr = fContextReq;
    if (ptsExpiry) *ptsExpiry = {0xFFFFFFFFu, 0x7FFFFFFF};
    return st;
  }
  ctx = Contexts().Get(phContext);
  if (!ctx) return SEC_E_INVALID_HANDLE;
  std::lock_guard<std::mutex> g(ctx->Lock);
  // The SSL object keeps the SSL_CTX it was created with, so protocols and suites stay those of
  // the first credential. What changes is the certificate and the flags read from Cred.
  if (cred) ctx->Cred = cred;  // a new credential (with a client certificate) takes over
  if (phNewContext && phNewContext != phContext) *phNewContext = *phContext;
  if (pfContextAttr) *pfContextAttr = fContextReq;
  // Nothing is left to negotiate: the input is not read, and the caller gets an empty token with
  // success.
  if (ctx->Established) {
    if (pInput && pInput->cBuffers > 1) pInput->pBuffers[1] = {0, SECBUFFER_EMPTY, nullptr};
    return PutToken({}, pOutput, fContextReq);
  }
  return Step(*ctx, pInput, pOutput, fContextReq);
}

SECURITY_STATUS DeleteSecurityContext(PCtxtHandle phContext) {
  // Drops the table's reference; a call still running on another thread holds its own, and the
  // last one to finish frees the SSL object.
  return Contexts().Take(phContext) ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS QueryContextAttributesW(PCtxtHandle phContext, ULONG ulAttribute, void* pBuffer) {
  auto ctx = Contexts().Get(phContext);
  if (!ctx) return SEC_E_INVALID_HANDLE;
  if (!pBuffer) return SEC_E_INVALID_PARAMETER;
  std::lock_guard<std::mutex> g(ctx->Lock);
  return QueryLocked(*ctx, ulAttribute, pBuffer);
}

SECURITY_STATUS FreeContextBuffer(void* pvContextBuffer) {
  std::free(pvContextBuffer);
  return SEC_E_OK;
}

// Encrypts in place: the caller supplies header, data and trailer buffers, found by type and not
// by position, and must send them in that order using the updated sizes.
SECURITY_STATUS EncryptMessage(PCtxtHandle phContext, ULONG, PSecBufferDesc pMessage, ULONG) {
  auto ctx = Contexts().Get(phContext);
  if (!ctx) return SEC_E_INVALID_HANDLE;
  SecBuffer* h = FindBuffer(pMessage, SECBUFFER_STREAM_HEADER);
  SecBuffer* d = FindBuffer(pMessage, SECBUFFER_DATA);
  SecBuffer* t = FindBuffer(pMessage, SECBUFFER_STREAM_TRAILER);
  if (!h || !d || !t || !h->pvBuffer || (!d->pvBuffer && d->cbBuffer) || !t->pvBuffer) return SEC_E_INVALID_TOKEN;
  if (d->cbBuffer > kMaxMessage) return SEC_E_INVALID_PARAMETER;
  std::lock_guard<std::mutex> g(ctx->Lock);
  if (!ctx->Established) return SEC_E_INVALID_HANDLE;
  if (ctx->Expired) return SEC_E_CONTEXT_EXPIRED;
  ERR_clear_error();
  // With no data nothing is written, and the output is just what OpenSSL had queued, possibly
  // nothing.
  if (d->cbBuffer > 0) {
    size_t written = 0;
    if (SSL_write_ex(ctx->Ssl, d->pvBuffer, d->cbBuffer, &written) != 1) return StatusOfError(ctx->Ssl, 0, false);
  }
  Bytes out = Drain(ctx->Out);
  size_t cap = static_cast<size_t>(h->cbBuffer) + d->cbBuffer + t->cbBuffer;
  if (out.size() > cap) return SEC_E_BUFFER_TOO_SMALL;
  // The record's bytes in order over header, data and trailer.
  size_t pos = 0;
  for (SecBuffer* b : {h, d, t}) {
    // Header and data are filled to capacity first and the trailer takes the rest. With TLS 1.2
    // AES-GCM, 100 bytes of data become a 129-byte record: 5 in the header, 100 in the data and 24
    // in the trailer.
    size_t n = b == t ? out.size() - pos : std::min<size_t>(b->cbBuffer, out.size() - pos);
    if (n) std::memcpy(b->pvBuffer, out.data() + pos, n);
    b->cbBuffer = static_cast<ULONG>(n);
    pos += n;
  }
  return SEC_E_OK;
}

// Decrypts the first record of the data buffer in place. The caller's four buffers are rewritten
// to point into that memory, and records behind the first come back as extra.
SECURITY_STATUS DecryptMessage(PCtxtHandle phContext, PSecBufferDesc pMessage, ULONG, ULONG* pfQOP) {
  auto ctx = Contexts().Get(phContext);
  if (!ctx) return SEC_E_INVALID_HANDLE;
  // All four slots may be overwritten, which is why the data pointer and size are copied out
  // before that happens.
  if (!pMessage || pMessage->cBuffers < 4) return SEC_E_INVALID_TOKEN;
  SecBuffer* bufs = pMessage->pBuffers;
  SecBuffer* d = FindBuffer(pMessage, SECBUFFER_DATA);
  if (!d || !d->pvBuffer) return SEC_E_INVALID_TOKEN;
  auto* p = static_cast<uint8_t*>(d->pvBuffer);
  size_t n = d->cbBuffer;
  if (pfQOP) *pfQOP = 0;
  std::lock_guard<std::mutex> g(ctx->Lock);
  if (!ctx->Established) return SEC_E_INVALID_HANDLE;
  if (ctx->Expired) return SEC_E_CONTEXT_EXPIRED;
  size_t missing = 0;
  size_t rec = FirstRecord(p, n, missing);
  if (rec == 0) {
    bufs[0] = {static_cast<ULONG>(n), SECBUFFER_DATA, p};
    bufs[1] = {static_cast<ULONG>(missing), SECBUFFER_MISSING, nullptr};
    return SEC_E_INCOMPLETE_MESSAGE;
  }
  BIO_write(ctx->In, p, static_cast<int>(rec));
  ERR_clear_error();
  Bytes plain;
  SECURITY_STATUS st = SEC_E_OK;
  // Reads until OpenSSL wants more input, which shows that the record is used up. A record without
  // application data, such as a TLS 1.3 session ticket, ends the loop with plain empty and
  // success.
  for (;;) {
    uint8_t tmp[kMaxMessage];
    size_t got = 0;
    int r = SSL_read_ex(ctx->Ssl, tmp, sizeof tmp, &got);
    if (r == 1) {
      plain.insert(plain.end(), tmp, tmp + got);
      continue;
    }
    int e = SSL_get_error(ctx->Ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
    } else if (e == SSL_ERROR_ZERO_RETURN) {
      ctx->Expired = true;
      st = SEC_I_CONTEXT_EXPIRED;
      ERR_clear_error();
    } else {
      st = StatusOfError(ctx->Ssl, r, true);
    }
    break;
  }
  Drain(ctx->In);
  // Errors return with the caller's buffers unchanged. A close notification is informational, so
  // it goes on and still fills them.
  if (st < 0) return st;
  // Clearing Established blocks further encryption and lets InitializeSecurityContextW run Step
  // again instead of returning early.
  if (st == SEC_E_OK && SSL_in_init(ctx->Ssl)) {
    // The server asked for a new handshake (TLS 1.2): the caller runs it with
    // InitializeSecurityContextW, which sends the hello OpenSSL has prepared.
    ctx->Established = false;
    // The new handshake may again ask for a client certificate, and the caller gets one more
    // chance to supply it.
    ctx->CredentialsRequested = false;
    st = SEC_I_RENEGOTIATE;
  }
  if (plain.size() + kHeader > rec) return SEC_E_INTERNAL_ERROR;  // cannot happen for TLS records
  // Plaintext goes right behind the 5 header bytes. A 129-byte record with 100 bytes of plaintext
  // leaves 129 - 5 - 100 = 24 bytes as the trailer, and anything past byte 129 becomes the extra
  // buffer.
  if (!plain.empty()) std::memcpy(p + kHeader, plain.data(), plain.size());
  bufs[0] = {kHeader, SECBUFFER_STREAM_HEADER, p};
  bufs[1] = {static_cast<ULONG>(plain.size()), SECBUFFER_DATA, p + kHeader};
  bufs[2] = {static_cast<ULONG>(rec - kHeader - plain.size()), SECBUFFER_STREAM_TRAILER, p + kHeader + plain.size()};
  if (n > rec)
    bufs[3] = {static_cast<ULONG>(n - rec), SECBUFFER_EXTRA, p + rec};
  else
    bufs[3] = {0, SECBUFFER_EMPTY, nullptr};
  return st;
}

}  // namespace qvn::sspi
