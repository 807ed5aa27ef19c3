/*
 * Runs the client side of a TLS session over an already connected socket, using the Windows
 * SChannel provider. SChannelStart fills a session record and has Connect acquire a credential,
 * exchange handshake tokens, check the server certificate if asked to, and size the buffers; a
 * session that fails on the way is freed and null returned. SChannelRead and SChannelWrite then
 * turn records into plaintext and back, and SChannelClose ends the session. The record is the
 * shared state: RecvBuffer holds undecrypted bytes, DataBuffer holds decrypted bytes not yet
 * handed out, and the Init flags say which handles must be released. Failures leave a code and
 * text in the last-error record.
 */
#include "tls/qvnSSL_SChannel.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "platform/rtl/CodePages.h"
#include "platform/sspi/Winsock.h"
#include "tls/qvnSSL_WinSSPI.h"

namespace qvn {

using namespace sspi;  // the Windows types and constants; the functions are called qualified

namespace {

constexpr int kHandshakeBuffer = 65536;
constexpr size_t kMaxRecvBuffer = 4 * 1024 * 1024;  // a handshake larger than this is refused
// Because output is allocated by the provider, each token it returns has to go back through
// FreeContextBuffer, which SendToken does.
constexpr ULONG kContextRequest = 0xC11C;            // replay/sequence detect, confidentiality,
                                                     // allocated output, extended error, stream
constexpr DWORD kCredFlags = 0x18;                   // no default credentials, manual validation
constexpr size_t kALPNBlock = 128;
// The fixed head is 4 bytes of total size, 4 of extension kind and 2 of list size, which leaves
// 118 of the 128 bytes for names.
constexpr size_t kALPNHead = 10;

// A status in an error text: its digits and, for a known one, what it means.
std::string Hex(uint32_t v) { return SSPIStatusText(v); }


// Each mask contains the one bit that SetProtocol later recognizes for the same version (0x800
// lies in 0xC00, for example). The default is the four masks combined, so any of these versions
// may be negotiated.
DWORD ProtocolMask(TwsTLSVersions v) {
  switch (v) {
    case tls1_0: return 0xF0;
    case tls1_1: return 0x300;
    case tls1_2: return 0xC00;
    case tls1_3: return 0x3000;
    default: return 0x3FF0;
  }
}

// --- socket ----------------------------------------------------------------------------------

int SocketSend(PSSLInfo s, const uint8_t* data, int count) {
  // Loops because send may take only part of the data. Returns the full count once everything is
  // out.
  int done = 0;
  while (count > 0) {
    int n = sspi::send(s->Socket, reinterpret_cast<const char*>(data + done), count, 0);
    // A failure gives send's own result even if earlier rounds sent something, so a caller cannot
    // mistake a partly sent record for a sent one.
    if (n <= 0) {
      int err = WSAGetLastError();
      s->Error = static_cast<uint32_t>(err);
      SetLastSSPIError(0, "send returns " + IntToStr(err));
      return n;
    }
    done += n;
    count -= n;
  }
  return done;
}

int SocketReceive(PSSLInfo s) {
  // A message longer than the buffer grows it (up to a limit) instead of stalling the handshake.
  if (s->RecvCount >= static_cast<int>(s->RecvBuffer.size())) {
    // Doubling from 65536 reaches exactly 4 MiB, which is still allowed; a message that fills that
    // buffer too is refused.
    if (s->RecvBuffer.size() * 2 > kMaxRecvBuffer) {
      s->Error = static_cast<uint32_t>(SEC_E_BUFFER_TOO_SMALL);
      SetLastSSPIError(static_cast<uint32_t>(SEC_E_BUFFER_TOO_SMALL), "recv returns " + Hex(SEC_E_BUFFER_TOO_SMALL));
      return -1;
    }
    s->RecvBuffer.resize(std::max<size_t>(s->RecvBuffer.size() * 2, kHandshakeBuffer));
  }
  // Received bytes are appended after the RecvCount bytes already held, so a record split over
  // several reads comes together in one piece.
  int n = sspi::recv(s->Socket, reinterpret_cast<char*>(s->RecvBuffer.data() + s->RecvCount),
                     static_cast<int>(s->RecvBuffer.size()) - s->RecvCount, 0);
  if (n > 0) {
    s->RecvCount += n;
    return n;
  }
  // Zero means the peer closed the connection and is recorded as error 0, since WSAGetLastError
  // has nothing to say about it.
  int err = n < 0 ? WSAGetLastError() : 0;
  s->Error = static_cast<uint32_t>(err);
  SetLastSSPIError(0, "recv returns " + IntToHex(static_cast<uint32_t>(err), 8));
  return err == WSAEINTR ? -WSAEINTR : n;
}

// Sends an output token and gives the buffer back; an empty token counts as sent.
bool SendToken(PSSLInfo s, SecBuffer& token) {
  // Returning here also keeps an empty token away from SocketSend, whose result of 0 would read as
  // a failure below.
  if (token.cbBuffer == 0 || !token.pvBuffer) return true;
  int n = SocketSend(s, static_cast<const uint8_t*>(token.pvBuffer), static_cast<int>(token.cbBuffer));
  // Freed whether or not the send succeeded; clearing the pointer keeps the caller's descriptor
  // from referring to released memory.
  s->Functions->FreeContextBuffer(token.pvBuffer);
  token.pvBuffer = nullptr;
  return n > 0;
}

// Works on a copy of the session's SCHANNEL_CRED, so the template stays free of certificates and
// can be used again. paCred points at the local parameter, which is enough because it is only
// needed during the call. A null cert asks for a credential without a client certificate.
SECURITY_STATUS AcquireWith(PSSLInfo s, PCCERT_CONTEXT cert, CredHandle& out) {
  SCHANNEL_CRED cred = s->SChannel;
  if (cert) {
    cred.cCreds = 1;
    cred.paCred = &cert;
  }
  TimeStamp ts{};
  // The API takes a non-const pointer, so the package name is copied into a writable string.
  std::u16string pkg = UNISP_NAME_W;
  return s->Functions->AcquireCredentialsHandleW(nullptr, pkg.data(), SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr,
                                           nullptr, &out, &ts);
}

// A credential holding this certificate replaces the session's.
bool UseCertificate(PSSLInfo s, PCCERT_CONTEXT cert) {
  // The new credential is acquired before the old one is freed, so on failure the session still
  // has a usable handle and Init still describes it.
  CredHandle fresh{};
  SECURITY_STATUS st = AcquireWith(s, cert, fresh);
  if (st != SEC_E_OK) {
    SetLastSSPIError(static_cast<uint32_t>(st), "AcquireCredentialsHandle returns " + Hex(st));
    return false;
  }
  if (s->Init & iCredentials) s->Functions->FreeCredentialsHandle(&s->Credentials);
  s->Credentials = fresh;
  s->Init |= iCredentials;
  return true;
}

const char16_t* StoreNameOf(TqvnSChannelCertStoreName n) {
  switch (n) {
    case scsnRoot: return u"Root";
    case scsnTrust: return u"Trust";
    case scsnCA: return u"CA";
    default: return u"MY";
  }
}

// Looks up the client certificate by its SHA-1 hash, given as 40 hex digits, in the configured
// system store. Every path after a successful open falls through to the one CertCloseStore at the
// end.
bool CertificateByHash(PSSLInfo s) {
  const char16_t* name = StoreNameOf(s->CertStoreName);
  DWORD location = s->CertStorePath == scspStoreLocalMachine ? CERT_SYSTEM_STORE_LOCAL_MACHINE
                                                              : CERT_SYSTEM_STORE_CURRENT_USER;
  // The open-existing flag makes a missing store an error instead of creating an empty one.
  HCERTSTORE store = qvn::CertOpenStore(StoreProvider(CERT_STORE_PROV_SYSTEM), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                        0, CERT_STORE_OPEN_EXISTING_FLAG | location, name);
  if (!store) {
    SetLastSSPIError(GetLastSSPIError(), "Cannot Open Certificate Store.");
    return false;
  }
  bool ok = false;
  // Two hex digits make one byte, so 40 digits fill the 20-byte digest exactly.
  if (s->CertHash.size() != 40) {
    SetLastSSPIError(GetLastSSPIError(), Format("Invalid Certificate Hash Length, must be %d.", 40));
  } else {
    std::u16string hash = UTF8ToUTF16(s->CertHash);
    BYTE digest[20];
    DWORD len = sizeof digest;
    if (!qvn::CryptStringToBinaryW(hash.c_str(), 40, CRYPT_STRING_HEX, digest, &len, nullptr, nullptr)) {
      SetLastSSPIError(GetLastSSPIError(), "Error calling method CryptStringToBinary.");
    } else {
      CRYPT_HASH_BLOB blob{len, digest};
      PCCERT_CONTEXT cert = qvn::CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                            CERT_FIND_HASH, &blob, nullptr);
      if (!cert) {
        SetLastSSPIError(GetLastSSPIError(), Format("Certificate not found in Store %s with Hash %s",
                                                    UTF16ToUTF8(name), s->CertHash));
      } else {
        ok = UseCertificate(s, cert);
        // The search returned a reference of its own, which is released whether or not the
        // credential could be made.
        qvn::CertFreeCertificateContext(cert);
      }
    }
  }
  qvn::CertCloseStore(store, 0);
  return ok;
}

// Imports a PFX file into a temporary store and uses the first certificate found there. An
// exception from loading the file ends in the same result as a failed import.
bool CertificateFromFile(PSSLInfo s) {
  bool ok = false;
  try {
    TqvnSChannelStream file;
    file.LoadFromFile(s->CertFile);
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(file.DataSize()), const_cast<BYTE*>(file.Data())};
    std::u16string password = UTF8ToUTF16(s->CertFilePassword);
    HCERTSTORE store = qvn::PFXImportCertStore(&blob, password.c_str(), 0);
    // PFX treats an empty password and no password as different things, so a file without one may
    // open only with null.
    if (!store && s->CertFilePassword.empty()) store = qvn::PFXImportCertStore(&blob, nullptr, 0);
    if (store) {
      PCCERT_CONTEXT cert = qvn::CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                            CERT_FIND_ANY, nullptr, nullptr);
      if (cert) {
        ok = UseCertificate(s, cert);
        qvn::CertFreeCertificateContext(cert);
      }
      qvn::CertCloseStore(store, 0);
    }
  } catch (const Exception&) {
    ok = false;
  }
  if (!ok) SetLastSSPIError(GetLastSSPIError(), "Cannot import the certificate.");
  return ok;
}

// Searches the personal store for a client certificate whose chain leads to one of the issuers the
// server named. The callback runs before the issuer list is asked for.
bool CertificateByIssuer(PSSLInfo s) {
  if (s->CredentialsCallBack) s->CredentialsCallBack(s->UserData);
  SecPkgContext_IssuerListInfoEx issuers{};
  SECURITY_STATUS st = s->Functions->QueryContextAttributesW(&s->Context, SECPKG_ATTR_ISSUER_LIST_EX, &issuers);
  if (st != SEC_E_OK) {
    s->Error = static_cast<uint32_t>(st);
    SetLastSSPIError(s->Error, "QueryContextAttributes(SECPKG_ATTR_ISSUER_LIST_EX) returns " + Hex(st));
    return false;
  }
  CERT_CHAIN_FIND_BY_ISSUER_PARA para{};
  para.cbSize = sizeof para;
  para.pszUsageIdentifier = szOID_PKIX_KP_CLIENT_AUTH;
  para.cIssuer = issuers.cIssuers;
  para.rgIssuer = issuers.aIssuers;
  bool ok = false;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  for (;;) {
    // Passing the previous chain continues the search after it, and the call frees that chain. The
    // loop must therefore not free a rejected chain itself; only the one it stops at is freed by
    // hand.
    chain = qvn::CertFindChainInStore(PersonalStore(), X509_ASN_ENCODING, 0, CERT_CHAIN_FIND_BY_ISSUER, &para, chain);
    if (!chain) break;
    // The first element of the first simple chain is the end certificate; its issuers follow it.
    PCCERT_CONTEXT cert = chain->rgpChain[0]->rgpElement[0]->pCertContext;
    if (UseCertificate(s, cert)) {
      ok = true;
      qvn::CertFreeCertificateChain(chain);
      break;
    }
  }
  // The provider allocated the issuer list, so it is freed here, after the last search that reads
  // it through para.
  if (issuers.aIssuers) s->Functions->FreeContextBuffer(issuers.aIssuers);
  if (!ok) SetLastSSPIError(0, "CertFindChainInStore returns nil");
  return ok;
}

// The handshake after the first token: 0 on success, negative on failure.
int HandshakeLoop(PSSLInfo s, bool doRead) {
  // Each round feeds the buffered bytes to InitializeSecurityContext, sends what it produces and
  // lets the status decide whether to read again. With doRead false the first round works on what
  // is already buffered, possibly nothing, as a renegotiation needs.
  for (;;) {
    if (doRead) {
      int r = SocketReceive(s);
      if (r <= 0) return r;
    }
    // The empty second buffer is where SChannel reports bytes it did not consume; without it they
    // would go unnoticed.
    SecBuffer in[2] = {{static_cast<ULONG>(s->RecvCount), SECBUFFER_TOKEN, s->RecvBuffer.data()},
                       {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
    SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, out};
    ULONG attrs = 0;
    TimeStamp ts{};
    SECURITY_STATUS st = s->Functions->InitializeSecurityContextW(&s->Credentials, &s->Context, nullptr, kContextRequest, 0,
                                                            SECURITY_NATIVE_DREP, &inDesc, 0, nullptr, &outDesc,
                                                            &attrs, &ts);
    s->Error = static_cast<uint32_t>(st);
    // The token goes out before the status is judged, because a failing step can also produce one:
    // the alert that tells the server why.
    if (!SendToken(s, out[0])) return -1;
    // Unconsumed bytes lie at the end of the input and belong to the next step or to the first
    // data records. With 3000 bytes received and 200 extra, bytes 2800 to 2999 move to the front
    // and RecvCount becomes 200.
    if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
      int extra = static_cast<int>(in[1].cbBuffer);
      std::memmove(s->RecvBuffer.data(), s->RecvBuffer.data() + (s->RecvCount - extra), extra);
      s->RecvCount = extra;
    } else if (st != SEC_E_INCOMPLETE_MESSAGE) {
      s->RecvCount = 0;
    }
    if (st == SEC_E_INCOMPLETE_MESSAGE || st == SEC_I_CONTINUE_NEEDED) {
      doRead = true;
      continue;
    }
    // The server asks for a client certificate. A configured hash takes precedence over a file,
    // and failing to load either ends the handshake. With neither set, the issuer search is tried,
    // and the handshake goes on even when it finds nothing.
    if (st == SEC_I_INCOMPLETE_CREDENTIALS) {
      if (!s->CertHash.empty()) {
        if (!CertificateByHash(s)) return -1;
      } else if (!s->CertFile.empty()) {
        if (!CertificateFromFile(s)) return -1;
      } else {
        CertificateByIssuer(s);
      }
      // The step is repeated with the current credential without reading, because it is the
      // client's turn to answer.
      doRead = false;
      continue;
    }
    // Error statuses are negative. SEC_E_INCOMPLETE_MESSAGE is negative too, which is why it has
    // to be handled before this test.
    if (st < 0) {
      SetLastSSPIError(s->Error, "InitializeSecurityContext returns " + Hex(st));
      return -1;
    }
    if (st == SEC_E_OK) return 0;
    doRead = false;
  }
}

constexpr std::uintmax_t kMaxCAFile = 4 * 1024 * 1024;

// Adds the certificates of a CA file (PEM blocks, or one DER certificate) to the store; gives how
// many it added.
int AddCAFile(HCERTSTORE store, const std::string& aFileName) {
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(aFileName, ec);
  // The size is checked before loading so that a huge file is never read into memory; a missing or
  // unreadable file also ends here through ec.
  if (ec || size > kMaxCAFile) return 0;
  TqvnSChannelStream file;
  try {
    file.LoadFromFile(aFileName);
  } catch (const std::exception&) {
    return 0;
  }
  std::string text(reinterpret_cast<const char*>(file.Data()), file.DataSize());
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  int added = 0;
  // Counts only what the store accepts, so a block that decodes but is no certificate does not add
  // to the result.
  auto add = [&](const BYTE* der, size_t n) {
    if (qvn::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, static_cast<DWORD>(n),
                                              CERT_STORE_ADD_ALWAYS, nullptr))
      ++added;
  };
  bool pem = false;
  for (size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at)) {
    // Set at the first marker, so a damaged PEM file is not tried as DER afterwards.
    pem = true;
    size_t from = at + begin.size();
    size_t to = text.find(end, from);
    // A block without its end marker stops the scan, but the certificates added before it stay.
    if (to == std::string::npos) break;
    std::u16string body = UTF8ToUTF16(text.substr(from, to - from));
    DWORD n = 0;
    // The first call, without an output buffer, only gives the decoded size; the second decodes. A
    // block that fails either call is skipped and the scan goes on behind it.
    if (qvn::CryptStringToBinaryW(body.c_str(), static_cast<DWORD>(body.size()), CRYPT_STRING_BASE64, nullptr, &n,
                                  nullptr, nullptr)) {
      TBytes der(n);
      if (qvn::CryptStringToBinaryW(body.c_str(), static_cast<DWORD>(body.size()), CRYPT_STRING_BASE64, der.data(),
                                    &n, nullptr, nullptr))
        add(der.data(), n);
    }
    at = to + end.size();
  }
  if (!pem) add(file.Data(), file.DataSize());
  return added;
}

// A chain engine whose only trust anchors are the session's CA file, or null with the reason in
// the last-error record.
HCERTCHAINENGINE CAFileEngine(PSSLInfo s) {
  // The store exists only in memory, so the CA certificates never enter a system store.
  HCERTSTORE store = qvn::CertOpenStore(StoreProvider(CERT_STORE_PROV_MEMORY), 0, 0, 0, nullptr);
  if (!store) {
    SetLastSSPIError(0, "Cannot open a memory certificate store.");
    return nullptr;
  }
  HCERTCHAINENGINE engine = nullptr;
  // An empty store counts as failure, so a bad CA file name shows up as an error about that file
  // and not as an untrusted server.
  if (AddCAFile(store, s->RootCertFile) == 0) {
    SetLastSSPIError(0, Format("Cannot read a certificate from the CA file %s.", s->RootCertFile));
  } else {
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof config;
    // An exclusive root store replaces the system roots for this engine instead of adding to them.
    config.hExclusiveRoot = store;
    if (!qvn::CertCreateCertificateChainEngine(&config, &engine)) {
      SetLastSSPIError(0, "CertCreateCertificateChainEngine returns false");
      engine = nullptr;
    }
  }
  qvn::CertCloseStore(store, 0);  // the engine keeps what it needs
  return engine;
}

bool VerifyServerCertificate(PSSLInfo s) {
  // A CA file named for this connection is the whole of its trust, as with the OpenSSL engine.
  HCERTCHAINENGINE engine = nullptr;
  // Made before the certificate is fetched, so this early return has nothing to free. Without a CA
  // file the engine stays null, which selects the default engine and the system's trust.
  if (!s->RootCertFile.empty() && !(engine = CAFileEngine(s))) return false;
  PCCERT_CONTEXT cert = nullptr;
  SECURITY_STATUS st = s->Functions->QueryContextAttributesW(&s->Context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert);
  if (st != SEC_E_OK) {
    s->Error = static_cast<uint32_t>(st);
    SetLastSSPIError(s->Error, "QueryCredentialsAttributes returns " + Hex(st));
    qvn::CertFreeCertificateChainEngine(engine);
    return false;
  }
  LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH), const_cast<LPSTR>(szOID_SERVER_GATED_CRYPTO),
                    const_cast<LPSTR>(szOID_SGC_NETSCAPE)};
  CERT_CHAIN_PARA chainPara{};
  chainPara.cbSize = sizeof chainPara;
  // OR means that any one of the three server usages is enough.
  chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  chainPara.RequestedUsage.Usage = {3, usages};
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  bool ok = false;
  // The certificate's own store holds the other certificates the server sent, which lets the chain
  // be built through intermediates not installed locally.
  if (qvn::CertGetCertificateChain(engine, cert, nullptr, cert->hCertStore, &chainPara, 0, nullptr, &chain)) {
    std::u16string server = UTF8ToUTF16(s->Servername);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra{};
    extra.cbSize = sizeof extra;
    extra.dwAuthType = AUTHTYPE_SERVER;
    // Zero means no kind of certificate error is ignored.
    extra.fdwChecks = 0;
    extra.pwszServerName = server.data();
    CERT_CHAIN_POLICY_PARA policy{sizeof(CERT_CHAIN_POLICY_PARA), 0, &extra};
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    // A true result only says that the policy check could be carried out; the verdict on the
    // certificate and server name is in status.dwError.
    if (qvn::CertVerifyCertificateChainPolicy(StoreProvider(CERT_CHAIN_POLICY_SSL), chain, &policy, &status)) {
      SetLastSSPICertStatus(status.dwError);
      ok = status.dwError == 0;
      if (!ok) SetLastSSPIError(status.dwError, "CertVerifyCertificateChainPolicy.vStatus = " + Hex(status.dwError));
    }
    qvn::CertFreeCertificateChain(chain);
  }
  qvn::CertFreeCertificateContext(cert);
  qvn::CertFreeCertificateChainEngine(engine);
  return ok;
}

// The ALPN block: total size, extension kind, list size, then length-prefixed names. Names that
// would not fit into the block are left out (the earlier, preferred ones are kept).
size_t BuildALPN(const TStringList& names, uint8_t (&block)[kALPNBlock]) {
  std::memset(block, 0, sizeof block);
  size_t list = 0;
  for (const auto& item : names) {
    std::string name = ToAnsi(item.Text);
    if (name.empty()) continue;
    // The 1 is the length byte before each name. The first name that does not fit ends the list,
    // even if a shorter one follows.
    if (name.size() > 255 || kALPNHead + list + 1 + name.size() > kALPNBlock) break;
    block[kALPNHead + list] = static_cast<uint8_t>(name.size());
    std::memcpy(block + kALPNHead + list + 1, name.data(), name.size());
    list += 1 + name.size();
  }
  // The total covers what follows it: 4 bytes of kind, 2 of list size and the list. For "h2" and
  // "http/1.1" the list is 3 + 9 = 12 bytes, the total 18, and the caller passes 10 + 12 = 22
  // bytes.
  uint32_t total = static_cast<uint32_t>(list + 6);
  uint32_t kind = SecApplicationProtocolNegotiationExt_ALPN;
  uint16_t size = static_cast<uint16_t>(list);
  std::memcpy(block, &total, 4);
  std::memcpy(block + 4, &kind, 4);
  std::memcpy(block + 8, &size, 2);
  return list;
}

// Brings the session from plain socket to ready for data. On failure it returns at once and frees
// nothing; each Init flag is set as soon as its handle exists, so that ReleaseSession can clean up
// from any point.
bool Connect(PSSLInfo s) {
  s->SChannel = {};
  s->SChannel.dwVersion = SCHANNEL_CRED_VERSION;
  s->SChannel.grbitEnabledProtocols = ProtocolMask(s->Version);
  s->SChannel.dwFlags = kCredFlags;
  if (!s->CipherList.empty()) {
    for (const auto& part : SplitString(s->CipherList, ":"))
      if (uint32_t id = AlgorithmIdByName(part)) s->SupportedAlgs.push_back(id);
    // Unknown cipher names are dropped. If none is known the list stays unset and SChannel uses
    // its defaults.
    if (!s->SupportedAlgs.empty()) {
      s->SChannel.cSupportedAlgs = static_cast<DWORD>(s->SupportedAlgs.size());
      // This points into the session's own vector, which must not change afterwards: a credential
      // acquired later for a client certificate reads the same list.
      s->SChannel.palgSupportedAlgs = s->SupportedAlgs.data();
    }
  }
  SECURITY_STATUS st = AcquireWith(s, nullptr, s->Credentials);
  if (st != SEC_E_OK) {
    SetLastSSPIError(static_cast<uint32_t>(st), "AcquireCredentialsHandle returns " + Hex(st));
    return false;
  }
  s->Init |= iCredentials;

  uint8_t alpn[kALPNBlock];
  SecBuffer alpnBuffer{0, SECBUFFER_APPLICATION_PROTOCOLS, alpn};
  SecBufferDesc alpnDesc{SECBUFFER_VERSION, 1, &alpnBuffer};
  PSecBufferDesc input = nullptr;
  if (s->ALPNProtocols && s->ALPNProtocols->Count() > 0) {
    alpnBuffer.cbBuffer = static_cast<ULONG>(kALPNHead + BuildALPN(*s->ALPNProtocols, alpn));
    input = &alpnDesc;
  }
  std::u16string target = UTF8ToUTF16(s->Servername);
  SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
  SecBufferDesc outDesc{SECBUFFER_VERSION, 1, out};
  ULONG attrs = 0;
  TimeStamp ts{};
  st = s->Functions->InitializeSecurityContextW(&s->Credentials, nullptr, target.data(), kContextRequest, 0,
                                          SECURITY_NATIVE_DREP, input, 0, &s->Context, &outDesc, &attrs, &ts);
  // No server data has been seen yet, so the only good outcome of the first call is a request to
  // continue.
  if (st != SEC_I_CONTINUE_NEEDED) {
    SetLastSSPIError(static_cast<uint32_t>(st), "First call to InitializeSecurityContext returns " + Hex(st));
    return false;
  }
  // Set before the token is sent, so that a failed send still gets the context deleted.
  s->Init |= iContext;
  if (!SendToken(s, out[0])) return false;

  s->RecvBuffer.assign(kHandshakeBuffer, 0);
  s->RecvCount = 0;
  if (HandshakeLoop(s, true) < 0) return false;
  if (s->CertVerify && !VerifyServerCertificate(s)) return false;

  st = s->Functions->QueryContextAttributesW(&s->Context, SECPKG_ATTR_STREAM_SIZES, &s->BuffSizes);
  if (st != SEC_E_OK) {
    SetLastSSPIError(static_cast<uint32_t>(st), "QueryContextAttributes(SECPKG_ATTR_STREAM_SIZES) returns " + Hex(st));
    return false;
  }
  // Room for one record of the largest size: with a header of 5, a message of 16384 and a trailer
  // of 36 that is 16425 bytes.
  size_t size = s->BuffSizes.cbHeader + s->BuffSizes.cbMaximumMessage + s->BuffSizes.cbTrailer;
  // Application data may have arrived together with the end of the handshake, so the buffer is
  // never cut below the RecvCount bytes still waiting to be decrypted.
  s->RecvBuffer.resize(std::max(size, static_cast<size_t>(s->RecvCount)));
  s->SendBuffer.assign(size, 0);
  s->DataCount = 0;
  s->DataStart = 0;
  return true;
}

// Frees only what the Init flags record, then clears them, so a second call frees no handle twice.
// The socket is left open for its owner.
void ReleaseSession(PSSLInfo s) {
  if (s->Init & iCredentials) s->Functions->FreeCredentialsHandle(&s->Credentials);
  // The context is always deleted: keeping it would leak the engine's state of the session.
  if (s->Init & iContext) s->Functions->DeleteSecurityContext(&s->Context);
  s->Init = 0;
  s->ConnectionInfo.reset();
}

}  // namespace

// ---- option and helper objects --------------------------------------------------------------

void TqvnSChannelCertificate::Assign(const TPersistent* Source) {
  // Copies every option from another certificate object; a source of any other type goes to the
  // base class.
  if (auto* s = dynamic_cast<const TqvnSChannelCertificate*>(Source)) {
    FCertFilePassword = s->FCertFilePassword;
    FCertHash = s->FCertHash;
    FCertFile = s->FCertFile;
    FCertStoreName = s->FCertStoreName;
    FCertStorePath = s->FCertStorePath;
    FVerifyCertificate = s->FVerifyCertificate;
    FRootCertFile = s->FRootCertFile;
    return;
  }
  TPersistent::Assign(Source);
}

void TqvnSChannelStream::LoadFromStream(TStream& aSource) { FData = aSource.ReadRemaining(); }

void TqvnSChannelStream::LoadFromFile(const std::string& aFileName) {
  TFileStream f(aFileName, fmOpenRead);
  LoadFromStream(f);
}

void TqvnSChannelConnectionInfo::SetProtocol(uint32_t protocolBits) {
  // Expects exactly one protocol bit, as a finished connection reports it; a combination or an
  // unknown bit gives tlsUndefined.
  switch (protocolBits) {
    case 0x80: FProtocol = tls1_0; break;
    case 0x200: FProtocol = tls1_1; break;
    case 0x800: FProtocol = tls1_2; break;
    case 0x2000: FProtocol = tls1_3; break;
    default: FProtocol = tlsUndefined; break;
  }
}
// This and the next two setters keep the numeric id beside the name looked up from it, so both
// always describe the same algorithm.
void TqvnSChannelConnectionInfo::SetCipher(uint32_t id) {
  FCipherId = id;
  FCipher = AlgorithmNameById(id);
}
void TqvnSChannelConnectionInfo::SetHash(uint32_t id) {
  FHashId = id;
  FHash = AlgorithmNameById(id);
}
void TqvnSChannelConnectionInfo::SetExchange(uint32_t id) {
  FExchangeId = id;
  FExchange = AlgorithmNameById(id);
}

// ---- the session ----------------------------------------------------------------------------

PSSLInfo SChannelStart(int aSocket, const TqvnSChannelCertificate* aCertificate, const std::string& aServerName,
                       const std::string& aCipherList, const TStringList* aALPNProtocols, TwsTLSVersions aVersion) {
  ClearLastSSPIError();
  if (!InitSecurityProvider()) return nullptr;
  auto* s = new TSSLInfo();
  s->Functions = SecurityFunctions();
  s->Socket = aSocket;
  s->Servername = aServerName;
  s->Version = aVersion;
  // Only the pointer is kept, so the caller's list must stay alive while Connect reads it.
  s->ALPNProtocols = aALPNProtocols;
  if (aCertificate) {
    s->CertVerify = aCertificate->VerifyCertificate();
    s->CertHash = aCertificate->CertHash();
    s->CertFile = aCertificate->CertFile();
    s->CertFilePassword = aCertificate->CertFilePassword();
    s->CertStorePath = aCertificate->CertStorePath();
    s->CertStoreName = aCertificate->CertStoreName();
    s->RootCertFile = aCertificate->RootCertFile();
  }
  s->CipherList = aCipherList;
  if (Connect(s)) return s;
  // Handles are released through the provider's function table, so this has to come before the
  // provider itself may be let go below.
  ReleaseSession(s);
  delete s;
  uint32_t code = GetLastSSPIError();
  if (code == static_cast<uint32_t>(SEC_E_ILLEGAL_MESSAGE) || code == static_cast<uint32_t>(SEC_E_INTERNAL_ERROR))
    ReleaseSecurityProvider();
  return nullptr;
}

int SChannelRead(PSSLInfo aSSL, void* aBuffer, int aLength) {
  if (!aSSL) return -1;
  PSSLInfo s = aSSL;
  // Plaintext left from an earlier record is handed out first, without touching the socket. If a
  // record gave 1000 bytes and the caller takes 600 at a time, the calls return 600, then 400, and
  // only the third decrypts again.
  if (s->DataCount <= s->DataStart) {
    s->DataCount = 0;
    s->DataStart = 0;
    // Bytes already buffered are tried before receiving; they may hold a whole record, and waiting
    // for more could block although data is at hand.
    bool needRead = s->RecvCount == 0;
    for (;;) {
      s->Error = 0;
      if (needRead) {
        int r = SocketReceive(s);
        if (r <= 0) return r;
      }
      // DecryptMessage works in place and relabels these four buffers, usually as header, data,
      // trailer and extra. The plaintext then points into RecvBuffer and must be copied out before
      // that buffer is reused.
      SecBuffer b[4] = {{static_cast<ULONG>(s->RecvCount), SECBUFFER_DATA, s->RecvBuffer.data()},
                        {0, SECBUFFER_EMPTY, nullptr},
                        {0, SECBUFFER_EMPTY, nullptr},
                        {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
      SECURITY_STATUS st = s->Functions->DecryptMessage(&s->Context, &desc, 0, nullptr);
      s->Error = static_cast<uint32_t>(st);
      // RecvCount is left alone, so the next receive appends the rest of the record.
      if (st == SEC_E_INCOMPLETE_MESSAGE) {
        needRead = true;
        continue;
      }
      if (st == SEC_I_CONTEXT_EXPIRED) {
        SetLastSSPIError(static_cast<uint32_t>(st), "DecryptMessage returns SEC_I_CONTEXT_EXPIRED");
        return -1;
      }
      if (st == SEC_E_DECRYPT_FAILURE) {
        SetLastSSPIError(static_cast<uint32_t>(st), "DecryptMessage returns SEC_E_DECRYPT_FAILURE");
        return -1;
      }
      // The record is used up; the second loop sets the count again if bytes of a following record
      // came with it.
      s->RecvCount = 0;
      // Data first: the extra bytes are moved over the front of the same buffer.
      for (int i = 1; i < 4; ++i) {
        if (b[i].BufferType != SECBUFFER_DATA || b[i].cbBuffer == 0) continue;
        size_t need = static_cast<size_t>(s->DataCount) + b[i].cbBuffer;
        if (s->DataBuffer.size() < need) s->DataBuffer.resize(need);
        std::memcpy(s->DataBuffer.data() + s->DataCount, b[i].pvBuffer, b[i].cbBuffer);
        s->DataCount += static_cast<int>(b[i].cbBuffer);
      }
      for (int i = 1; i < 4; ++i) {
        if (b[i].BufferType != SECBUFFER_EXTRA || b[i].cbBuffer == 0) continue;
        std::memmove(s->RecvBuffer.data(), b[i].pvBuffer, b[i].cbBuffer);
        s->RecvCount = static_cast<int>(b[i].cbBuffer);
      }
      if (st == SEC_I_RENEGOTIATE) {
        // The new handshake starts with what the context has prepared, then reads; once it is
        // done the session reads on (a failed one ends the read).
        if (HandshakeLoop(s, false) < 0) return -1;
        if (s->DataCount > 0) break;
        needRead = s->RecvCount == 0;
        continue;
      }
      if (st != SEC_E_OK) return -1;
      // A record may carry no plaintext. Returning 0 for it would look like a closed connection,
      // so the loop goes on to the next record.
      if (s->DataCount > 0) break;
      needRead = s->RecvCount == 0;
    }
  }
  int n = std::min(aLength, s->DataCount - s->DataStart);
  if (n > 0) std::memcpy(aBuffer, s->DataBuffer.data() + s->DataStart, static_cast<size_t>(n));
  s->DataStart += n;
  return n;
}

int SChannelWrite(PSSLInfo aSSL, const void* aData, int aLength) {
  if (!aSSL) return -1;
  PSSLInfo s = aSSL;
  const auto* p = static_cast<const uint8_t*>(aData);
  int total = 0;
  const ULONG header = s->BuffSizes.cbHeader, trailer = s->BuffSizes.cbTrailer;
  while (aLength > 0) {
    // Longer data is split into records: with a maximum of 16384, 40000 bytes go out as 16384,
    // 16384 and 7232.
    int piece = std::min<int>(aLength, static_cast<int>(s->BuffSizes.cbMaximumMessage));
    uint8_t* buf = s->SendBuffer.data();
    // Encryption happens in place, so the data is placed right behind the space for the header,
    // with the trailer directly after it.
    std::memcpy(buf + header, p, static_cast<size_t>(piece));
    SecBuffer b[4] = {{header, SECBUFFER_STREAM_HEADER, buf},
                      {static_cast<ULONG>(piece), SECBUFFER_DATA, buf + header},
                      {trailer, SECBUFFER_STREAM_TRAILER, buf + header + piece},
                      {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
    SECURITY_STATUS st = s->Functions->EncryptMessage(&s->Context, 0, &desc, 0);
    if (st != SEC_E_OK) {
      s->Error = static_cast<uint32_t>(st);
      SetLastSSPIError(static_cast<uint32_t>(st), "EncryptMessage returns " + Hex(st));
      return -1;
    }
    // The lengths are taken from the buffers after encryption, because the trailer can come out
    // shorter than the maximum reserved for it.
    int r = SocketSend(s, buf, static_cast<int>(b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer));
    // A failure in a later piece gives the error and not the bytes sent so far.
    if (r <= 0) return r;
    total += piece;
    p += piece;
    aLength -= piece;
  }
  return total;
}

void SChannelClose(PSSLInfo aSSL) {
  if (!aSSL) return;
  ReleaseSession(aSSL);
  delete aSSL;
}

void SChannelSetCallback(PSSLInfo aSSL, TSChannelCredentialsCallBack aCallBack, void* aUserData) {
  if (!aSSL) return;
  aSSL->CredentialsCallBack = aCallBack;
  // Removing the callback also drops the user pointer, so no stale one stays behind.
  aSSL->UserData = aCallBack ? aUserData : nullptr;
}

std::string SChannelGetALPN(PSSLInfo aSSL) {
  if (!aSSL) return {};
  SECURITY_STATUS st = aSSL->Functions->QueryContextAttributesW(&aSSL->Context, SECPKG_ATTR_APPLICATION_PROTOCOL,
                                                       &aSSL->alpn_result);
  if (st != SEC_E_OK) {
    aSSL->Error = static_cast<uint32_t>(st);
    SetLastSSPIError(static_cast<uint32_t>(st),
                     "QueryContextAttributes(SECPKG_ATTR_APPLICATION_PROTOCOL) returns " + Hex(st));
    return {};
  }
  const auto& r = aSSL->alpn_result;
  // A successful query does not mean that a protocol was chosen; without an agreed ALPN name the
  // result is empty.
  if (r.ProtoNegoStatus != SecApplicationProtocolNegotiationStatus_Success ||
      r.ProtoNegoExt != SecApplicationProtocolNegotiationExt_ALPN)
    return {};
  // The name is not null-terminated, so its length comes from ProtocolIdSize.
  std::string raw(reinterpret_cast<const char*>(r.ProtocolId), r.ProtocolIdSize);
  return UTF16ToUTF8(UTF8ToUTF16(raw));
}

TqvnSChannelConnectionInfo* SChannelGetInfo(PSSLInfo aSSL) {
  if (!aSSL) return nullptr;
  // Queried on first use and then kept. The session owns the object, so the pointer is valid only
  // until the session is closed; a failed query stores nothing and the next call asks again.
  if (!aSSL->ConnectionInfo) {
    SecPkgContext_ConnectionInfo ci{};
    if (aSSL->Functions->QueryContextAttributesW(&aSSL->Context, SECPKG_ATTR_CONNECTION_INFO, &ci) != SEC_E_OK) return nullptr;
    auto info = std::make_unique<TqvnSChannelConnectionInfo>();
    info->SetProtocol(ci.dwProtocol);
    info->SetCipher(ci.aiCipher);
    info->SetCiperStrength(ci.dwCipherStrength);
    info->SetHash(ci.aiHash);
    info->SetHashStrength(ci.dwHashStrength);
    info->SetExchange(ci.aiExch);
    info->SetExchangeStrength(ci.dwExchStrength);
    aSSL->ConnectionInfo = std::move(info);
  }
  return aSSL->ConnectionInfo.get();
}

}  // namespace qvn
