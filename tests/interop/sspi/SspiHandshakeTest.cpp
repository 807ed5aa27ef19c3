// The SSPI shim driven token by token, as an SChannel client would, against openssl s_server over
// a loopback socket: partial records, extra bytes, record sizes, ALPN, algorithm restrictions,
// client-certificate requests and the peer's close.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/rtl/Streams.h"
#include "platform/sspi/CertStore.h"
#include "platform/sspi/Sspi.h"
#include "support/TlsPeers.h"

using namespace qvn::sspi;
using qvn::test::LoopbackSocket;
using qvn::test::SServer;
using qvn::test::TempDir;
using qvn::test::TestPKI;
using Bytes = std::vector<uint8_t>;

namespace {

// Drives a TLS client through the SSPI function table by hand, with real servers at the other end
// of a loopback socket. A test fills Cred with Acquire(), then calls Start(), which sends the
// first token and hands over to Continue() for the rest of the handshake. After SEC_E_OK, Write()
// and Read() encrypt and decrypt records on the same context. Bytes received but not yet used stay
// in Pending throughout, so leftovers of the handshake become the first input of Read(). The
// parametrised suites repeat this over versions, algorithm lists and validation flags.
DWORD MaskFor(const std::string& version) {
  if (version == "TLS1_0") return SP_PROT_TLS1_0_CLIENT;
  if (version == "TLS1_1") return SP_PROT_TLS1_1_CLIENT;
  if (version == "TLS1_2") return SP_PROT_TLS1_2_CLIENT;
  // Any other name counts as TLS 1.3.
  return SP_PROT_TLS1_3_CLIENT;
}

// The default flags leave checking the server's certificate to the caller, so most tests need no
// trusted root. The validation tests pass flags of their own.
SECURITY_STATUS Acquire(DWORD mask, CredHandle& cred, std::vector<ALG_ID> algs = {}, PCCERT_CONTEXT cert = nullptr,
                        DWORD flags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION) {
  SCHANNEL_CRED sc{};
  sc.dwVersion = SCHANNEL_CRED_VERSION;
  sc.grbitEnabledProtocols = mask;
  sc.dwFlags = flags;
  // An empty list gives count 0 and a null pointer, which means no restriction on the algorithms.
  sc.cSupportedAlgs = static_cast<DWORD>(algs.size());
  sc.palgSupportedAlgs = algs.empty() ? nullptr : algs.data();
  if (cert) {
    sc.cCreds = 1;
    // paCred points to an array of certificates; the address of the one parameter serves as an
    // array of one.
    sc.paCred = &cert;
  }
  // The call takes a pointer to non-const text, so the name is copied into a string that can give
  // one.
  std::u16string pkg = UNISP_NAME_W;
  return AcquireCredentialsHandleW(nullptr, pkg.data(), SECPKG_CRED_OUTBOUND, nullptr, &sc, nullptr, nullptr, &cred,
                                   nullptr);
}

// One client connection run through the function table by hand; reads go in chunks of Chunk bytes
// so that records arrive split over several receives.
struct ShimClient {
  PSecurityFunctionTableW T = InitSecurityInterfaceW();
  LoopbackSocket Sock;
  CredHandle Cred{};
  CtxtHandle Ctx{};
  // Set once the first call has produced a context; the destructor deletes Ctx only then.
  bool HaveContext = false;
  // Received and not yet consumed. The handshake and Read() both take from the front and leave
  // what belongs to the next record.
  Bytes Pending;
  // The most one Receive() takes. It may be changed between calls, but must not exceed the 65536
  // bytes of the buffer there.
  size_t Chunk;
  std::u16string Target = u"localhost";
  // Counts how often the shim asked for more bytes, which shows that records really arrived in
  // pieces.
  int IncompleteSeen = 0;
  SECURITY_STATUS Last = SEC_E_OK;

  ShimClient(int port, size_t chunk) : Sock(port), Chunk(chunk) {}
  ~ShimClient() {
    // The context goes before the credential it was made with.
    if (HaveContext) T->DeleteSecurityContext(&Ctx);
    T->FreeCredentialsHandle(&Cred);
  }

  // Does one blocking recv and appends the result to Pending. The end of the connection and an
  // error both give false.
  bool Receive() {
    uint8_t buf[65536];
    ssize_t n = ::recv(Sock.Fd(), buf, Chunk, 0);
    if (n <= 0) return false;
    Pending.insert(Pending.end(), buf, buf + n);
    return true;
  }
  // Sends the token, if there is one, and releases its buffer. The shim allocated that buffer, so
  // it goes back through FreeContextBuffer.
  void SendToken(SecBuffer& token) {
    if (token.cbBuffer) {
      ASSERT_EQ(::send(Sock.Fd(), token.pvBuffer, token.cbBuffer, 0), ssize_t(token.cbBuffer));
    }
    if (token.pvBuffer) T->FreeContextBuffer(token.pvBuffer);
  }

  // Gives the final status: SEC_E_OK, SEC_I_INCOMPLETE_CREDENTIALS (left for the caller) or an error.
  SECURITY_STATUS Start(PSecBufferDesc alpn = nullptr) {
    // Left null and empty: the call supplies the token buffer, and SendToken() frees it.
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
    ULONG attrs = 0;
    // The first call has no context to continue and stores the new one in Ctx. A protocol list
    // must be given here, because it travels in the first message to the server.
    SECURITY_STATUS st = T->InitializeSecurityContextW(&Cred, nullptr, Target.data(), 0xC11C, 0, SECURITY_NATIVE_DREP,
                                                       alpn, 0, &Ctx, &outDesc, &attrs, nullptr);
    // With any other status there is no handshake to go on with, and HaveContext stays false.
    if (st != SEC_I_CONTINUE_NEEDED) return st;
    HaveContext = true;
    // A TLS record header alone takes 5 bytes.
    EXPECT_GT(out.cbBuffer, 5u);
    EXPECT_EQ(static_cast<uint8_t*>(out.pvBuffer)[0], 0x16);  // a handshake record
    SendToken(out);
    return Continue(true);
  }

  // Feeds Pending to the shim until the status is neither "incomplete" nor "continue". Pass true
  // to receive first; false resumes with what is there, as after SEC_I_INCOMPLETE_CREDENTIALS,
  // when it is the client's turn to send.
  SECURITY_STATUS Continue(bool read) {
    for (;;) {
      if (read && !Receive()) return SEC_E_INTERNAL_ERROR;
      // The empty second buffer is room for the shim to report in: it comes back as MISSING when
      // bytes are lacking, or as EXTRA when some were left over.
      SecBuffer in[2] = {{ULONG(Pending.size()), SECBUFFER_TOKEN, Pending.data()}, {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
      SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
      SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
      ULONG attrs = 0;
      SECURITY_STATUS st = T->InitializeSecurityContextW(&Cred, &Ctx, nullptr, 0xC11C, 0, SECURITY_NATIVE_DREP,
                                                         &inDesc, 0, nullptr, &outDesc, &attrs, nullptr);
      // Sent before the status is looked at, since a token can come with the final status too.
      SendToken(out);
      // Nothing was consumed, so Pending is kept whole; the next bytes are appended and all of it
      // is offered again.
      if (st == SEC_E_INCOMPLETE_MESSAGE) {
        EXPECT_EQ(in[1].BufferType, SECBUFFER_MISSING);
        ++IncompleteSeen;
        read = true;
        continue;
      }
      // The extra bytes are the last cbBuffer of the input. With 100 bytes pending and 30 extra,
      // the first 70 are erased and 30 stay for the next call.
      if (in[1].BufferType == SECBUFFER_EXTRA)
        Pending.erase(Pending.begin(), Pending.end() - in[1].cbBuffer);
      else
        Pending.clear();
      if (st == SEC_I_CONTINUE_NEEDED) {
        read = true;
        continue;
      }
      return st;
    }
  }

  SecPkgContext_StreamSizes Sizes() {
    SecPkgContext_StreamSizes s{};
    EXPECT_EQ(T->QueryContextAttributesW(&Ctx, SECPKG_ATTR_STREAM_SIZES, &s), SEC_E_OK);
    return s;
  }

  // Encrypts the text as one record and sends it. Text over the maximum message size comes back as
  // an error with nothing sent.
  SECURITY_STATUS Write(const std::string& text) {
    SecPkgContext_StreamSizes s = Sizes();
    // Header, text and trailer lie side by side, so the record is encrypted in place and goes out
    // in one send. For 20 bytes of text the data starts at cbHeader and the trailer at cbHeader +
    // 20.
    Bytes buf(s.cbHeader + text.size() + s.cbTrailer);
    std::memcpy(buf.data() + s.cbHeader, text.data(), text.size());
    SecBuffer b[4] = {{s.cbHeader, SECBUFFER_STREAM_HEADER, buf.data()},
                      {ULONG(text.size()), SECBUFFER_DATA, buf.data() + s.cbHeader},
                      {s.cbTrailer, SECBUFFER_STREAM_TRAILER, buf.data() + s.cbHeader + text.size()},
                      {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc d{SECBUFFER_VERSION, 4, b};
    SECURITY_STATUS st = T->EncryptMessage(&Ctx, 0, &d, 0);
    if (st != SEC_E_OK) return st;
    // cbTrailer is an upper limit. The sizes after the call say how long the record is, and that
    // can be less than buf.
    size_t total = b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer;
    EXPECT_EQ(::send(Sock.Fd(), buf.data(), total, 0), ssize_t(total));
    return st;
  }

  // Decrypts until data arrives; Last tells how it ended.
  std::string Read() {
    // Leftover bytes are tried first: they may hold a whole record, and waiting on the socket
    // could then block for good.
    bool need = Pending.empty();
    for (;;) {
      if (need && !Receive()) {
        Last = SEC_E_INTERNAL_ERROR;
        return {};
      }
      // One buffer of input and three empty ones, which the shim relabels as header, data, trailer
      // or extra.
      SecBuffer b[4] = {{ULONG(Pending.size()), SECBUFFER_DATA, Pending.data()},
                        {0, SECBUFFER_EMPTY, nullptr},
                        {0, SECBUFFER_EMPTY, nullptr},
                        {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc d{SECBUFFER_VERSION, 4, b};
      Last = T->DecryptMessage(&Ctx, &d, 0, nullptr);
      if (Last == SEC_E_INCOMPLETE_MESSAGE) {
        ++IncompleteSeen;
        need = true;
        continue;
      }
      // Any other status is an error: Last keeps it and the result is empty.
      if (Last != SEC_E_OK && Last != SEC_I_CONTEXT_EXPIRED) return {};
      std::string data;
      Bytes extra;
      // Buffers are found by type, not by position. Their pointers lead into Pending, so data and
      // extra are copied out before Pending is replaced.
      for (auto& x : b) {
        if (x.BufferType == SECBUFFER_DATA) data.assign(static_cast<char*>(x.pvBuffer), x.cbBuffer);
        if (x.BufferType == SECBUFFER_EXTRA)
          extra.assign(static_cast<uint8_t*>(x.pvBuffer), static_cast<uint8_t*>(x.pvBuffer) + x.cbBuffer);
      }
      Pending = extra;
      // A record can decrypt without giving application data; the loop then goes on to the next
      // one instead of returning an empty string.
      if (Last == SEC_I_CONTEXT_EXPIRED || !data.empty()) return data;
      need = Pending.empty();
    }
  }

  // Collects the parts and searches the whole, as the text may be spread over several records. It
  // also ends when Last is no longer SEC_E_OK, so the caller has to check whether the text is
  // there.
  std::string ReadUntil(const std::string& text) {
    std::string all;
    while (all.find(text) == std::string::npos) {
      std::string part = Read();
      all += part;
      if (Last != SEC_E_OK) break;
    }
    return all;
  }
};

class ShimPeers : public ::testing::Test {
 protected:
  TempDir Dir;
  // Uses Dir in its initialiser, so it has to be declared after it.
  TestPKI PKI{Dir.Path()};
};

class ShimVersions : public ShimPeers, public ::testing::WithParamInterface<qvn::test::TlsVersionCase> {};

TEST_P(ShimVersions, HandshakeTokenByTokenThenRecordsBothWays) {
  SServer server(PKI, {GetParam().SServerFlag});
  ShimClient c(server.Port(), 61);  // small receives: every record arrives in pieces
  ASSERT_EQ(Acquire(MaskFor(GetParam().Name), c.Cred), SEC_E_OK);
  ASSERT_EQ(c.Start(), SEC_E_OK);
  EXPECT_GT(c.IncompleteSeen, 0);

  SecPkgContext_ConnectionInfo info{};
  ASSERT_EQ(c.T->QueryContextAttributesW(&c.Ctx, SECPKG_ATTR_CONNECTION_INFO, &info), SEC_E_OK);
  // The mask allowed one version, and that one must have been negotiated.
  EXPECT_EQ(info.dwProtocol, MaskFor(GetParam().Name));
  SecPkgContext_StreamSizes sizes = c.Sizes();
  // 16384 is the most plaintext a TLS record may carry. The four buffers are those Write() passes.
  EXPECT_EQ(sizes.cbMaximumMessage, 16384u);
  EXPECT_EQ(sizes.cBuffers, 4u);

  ASSERT_EQ(c.Write("hello from the shim\n"), SEC_E_OK);
  EXPECT_TRUE(server.WaitForOutput("hello from the shim"));
  // The 19 bytes typed below and the 5-byte record header make at least 24, so 7 at a time takes
  // four receives or more.
  c.Chunk = 7;
  server.Type("ping from s_server\n");
  int before = c.IncompleteSeen;
  EXPECT_NE(c.ReadUntil("ping from s_server").find("ping from s_server"), std::string::npos);
  EXPECT_GT(c.IncompleteSeen, before);  // the record was split over several receives
}

INSTANTIATE_TEST_SUITE_P(Versions, ShimVersions, ::testing::ValuesIn(qvn::test::TlsVersionCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(ShimPeers, WritesLargerThanOneRecordAreRefusedAndGoOutRecordByRecord) {
  SServer server(PKI, {"-tls1_2"});
  ShimClient c(server.Port(), 4096);
  ASSERT_EQ(Acquire(SP_PROT_TLS1_2_CLIENT, c.Cred), SEC_E_OK);
  ASSERT_EQ(c.Start(), SEC_E_OK);
  // One byte over the limit. Since nothing was sent, the connection is still good for the writes
  // below.
  EXPECT_EQ(c.Write(std::string(16385, 'x')), SEC_E_INVALID_PARAMETER);
  std::string big;
  for (int i = 0; big.size() < 50000; ++i) big += "line " + std::to_string(i) + ";";
  // Slightly more than 50000 bytes in steps of 16384 make four records, the last one short.
  for (size_t pos = 0; pos < big.size(); pos += 16384) ASSERT_EQ(c.Write(big.substr(pos, 16384)), SEC_E_OK);
  // The end of the text is waited for first; once it is there, the whole can be looked for in one
  // piece.
  EXPECT_TRUE(server.WaitForOutput(big.substr(big.size() - 40)));
  EXPECT_NE(server.Output().find(big), std::string::npos);
}

TEST_F(ShimPeers, PeerCloseNotifyIsContextExpired) {
  qvn::test::NginxServer nginx(Dir, PKI);
  ShimClient c(nginx.Port(), 4096);
  ASSERT_EQ(Acquire(SP_PROT_TLS1_3_CLIENT, c.Cred), SEC_E_OK);
  ASSERT_EQ(c.Start(), SEC_E_OK);
  ASSERT_EQ(c.Write("GET /hello HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"), SEC_E_OK);
  // This text does not come, so the read goes on until the server closes.
  std::string all = c.ReadUntil("never sent");
  EXPECT_NE(all.find("hello from nginx"), std::string::npos);
  EXPECT_EQ(c.Last, SEC_I_CONTEXT_EXPIRED);  // nginx ends with close_notify
  EXPECT_EQ(c.Write("after close"), SEC_E_CONTEXT_EXPIRED);
}

TEST_F(ShimPeers, AlpnOfferedAndReadBack) {
  // The server also knows h2, but the client offers http/1.1 alone, so that must be the choice.
  SServer server(PKI, {"-tls1_2", "-alpn", "h2,http/1.1"});
  ShimClient c(server.Port(), 4096);
  ASSERT_EQ(Acquire(SP_PROT_TLS1_2_CLIENT, c.Cred), SEC_E_OK);
  uint8_t block[128] = {};
  const char list[] = "\x08http/1.1";
  // Layout of the block: 4 bytes total, 4 bytes extension, 2 bytes list size, then the list, where
  // each name follows its length. The list has 9 bytes without the closing zero. The total leaves
  // out its own field, so it is 4 + 2 + 9 = 15, while the buffer is 10 + 9 = 19 bytes long.
  uint32_t total = sizeof(list) - 1 + 6, ext = SecApplicationProtocolNegotiationExt_ALPN;
  uint16_t size = sizeof(list) - 1;
  std::memcpy(block, &total, 4);
  std::memcpy(block + 4, &ext, 4);
  std::memcpy(block + 8, &size, 2);
  std::memcpy(block + 10, list, size);
  SecBuffer b{ULONG(10 + size), SECBUFFER_APPLICATION_PROTOCOLS, block};
  SecBufferDesc d{SECBUFFER_VERSION, 1, &b};
  ASSERT_EQ(c.Start(&d), SEC_E_OK);
  SecPkgContext_ApplicationProtocol a{};
  ASSERT_EQ(c.T->QueryContextAttributesW(&c.Ctx, SECPKG_ATTR_APPLICATION_PROTOCOL, &a), SEC_E_OK);
  EXPECT_EQ(a.ProtoNegoStatus, SecApplicationProtocolNegotiationStatus_Success);
  EXPECT_EQ(a.ProtoNegoExt, SecApplicationProtocolNegotiationExt_ALPN);
  // The name is given by its size, not by a closing zero.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(a.ProtocolId), a.ProtocolIdSize), "http/1.1");
}

TEST_F(ShimPeers, ProtocolMaskTheServerDoesNotSpeakFailsTheHandshake) {
  SServer server(PKI, {"-tls1_2"});
  ShimClient c(server.Port(), 4096);
  ASSERT_EQ(Acquire(SP_PROT_TLS1_3_CLIENT, c.Cred), SEC_E_OK);
  SECURITY_STATUS st = c.Start();
  // Error codes are negative as a SECURITY_STATUS, so any failure will do.
  EXPECT_LT(st, 0);
}

struct AlgCase {
  const char* Name;
  const char* Version;
  std::vector<ALG_ID> Algs;
  ALG_ID Cipher;
};

class ShimAlgorithms : public ShimPeers, public ::testing::WithParamInterface<AlgCase> {};

TEST_P(ShimAlgorithms, SupportedAlgorithmListDecidesTheCipher) {
  const AlgCase& p = GetParam();
  SServer server(PKI, {std::string("-") + (std::string(p.Version) == "TLS1_2" ? "tls1_2" : "tls1_3")});
  ShimClient c(server.Port(), 4096);
  ASSERT_EQ(Acquire(MaskFor(p.Version), c.Cred, p.Algs), SEC_E_OK);
  ASSERT_EQ(c.Start(), SEC_E_OK);
  SecPkgContext_ConnectionInfo info{};
  ASSERT_EQ(c.T->QueryContextAttributesW(&c.Ctx, SECPKG_ATTR_CONNECTION_INFO, &info), SEC_E_OK);
  // The servers are limited by version only; the choice of cipher has to come from the client's
  // list.
  EXPECT_EQ(info.aiCipher, p.Cipher);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ShimAlgorithms,
    ::testing::Values(AlgCase{"Aes128OnTls12", "TLS1_2", {CALG_AES_128}, CALG_AES_128},
                      AlgCase{"Aes256OnTls12", "TLS1_2", {CALG_AES_256}, CALG_AES_256},
                      AlgCase{"Aes128WithSha1MacOnTls12", "TLS1_2", {CALG_AES_128, CALG_SHA1}, CALG_AES_128},
                      AlgCase{"Aes128OnTls13", "TLS1_3", {CALG_AES_128}, CALG_AES_128},
                      AlgCase{"Aes256OnTls13", "TLS1_3", {CALG_AES_256}, CALG_AES_256}),
    [](const auto& info) { return std::string(info.param.Name); });

struct AutoCase {
  const char* Name;
  bool TrustCA;
  const char16_t* Target;
  // Replaces the default flags of Acquire(), and with them the manual validation.
  DWORD Flags;
  SECURITY_STATUS Status;
};

class ShimAutoValidation : public ShimPeers, public ::testing::WithParamInterface<AutoCase> {};

// Without manual validation the handshake itself checks the chain and the target name.
TEST_P(ShimAutoValidation, HandshakeChecksTheServer) {
  const AutoCase& p = GetParam();
  // Keeps the certificate stores inside the test's own directory. The CA has to be in the Root
  // store before the handshake, which looks for it there.
  SetCertStoreRoot(Dir.File("stores"));
  if (p.TrustCA) qvn::test::CopyInto(PKI.CACert, SystemStorePath(CERT_SYSTEM_STORE_CURRENT_USER, u"Root"));
  SServer server(PKI, {"-tls1_3"}, /*sendChain=*/true);
  ShimClient c(server.Port(), 4096);
  ASSERT_EQ(Acquire(SP_PROT_TLS1_3_CLIENT, c.Cred, {}, nullptr, p.Flags), SEC_E_OK);
  c.Target = p.Target;
  EXPECT_EQ(c.Start(), p.Status);
}

// The last two cases use the same wrong name; only the flag that drops the name check turns the
// refusal into success.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShimAutoValidation,
    ::testing::Values(AutoCase{"Trusted", true, u"localhost", 0, SEC_E_OK},
                      AutoCase{"Untrusted", false, u"localhost", 0, SEC_E_UNTRUSTED_ROOT},
                      AutoCase{"WrongName", true, u"other.example", 0, SEC_E_WRONG_PRINCIPAL},
                      AutoCase{"WrongNameNotChecked", true, u"other.example", SCH_CRED_NO_SERVERNAME_CHECK, SEC_E_OK}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(ShimCredentials, AlgorithmListThatLeavesNoSuiteIsRefused) {
  CredHandle cred{};
  // No TLS 1.2 suite uses AES-192, so this list leaves nothing to offer.
  EXPECT_EQ(Acquire(SP_PROT_TLS1_2_CLIENT, cred, {CALG_AES_192}), SEC_E_ALGORITHM_MISMATCH);
  EXPECT_EQ(Acquire(SP_PROT_SSL3_CLIENT, cred), SEC_E_ALGORITHM_MISMATCH);
  // Neither call produced a credential, so there is nothing to free.
  EXPECT_EQ(FreeCredentialsHandle(&cred), SEC_E_INVALID_HANDLE);
}

TEST_F(ShimPeers, CertificateRequestIsReportedAndAnsweredWithANewCredential) {
  // -Verify makes the server demand a client certificate. The first credential has none, so the
  // handshake stops halfway with the context still usable.
  SServer server(PKI, {"-tls1_2", "-Verify", "1", "-CAfile", PKI.CACert});
  ShimClient c(server.Port(), 4096);
  ASSERT_EQ(Acquire(SP_PROT_TLS1_2_CLIENT, c.Cred), SEC_E_OK);
  ASSERT_EQ(c.Start(), SEC_I_INCOMPLETE_CREDENTIALS);

  SecPkgContext_IssuerListInfoEx issuers{};
  ASSERT_EQ(c.T->QueryContextAttributesW(&c.Ctx, SECPKG_ATTR_ISSUER_LIST_EX, &issuers), SEC_E_OK);
  ASSERT_EQ(issuers.cIssuers, 1u);
  // d2i_X509_NAME moves the pointer it is given, so it gets a copy.
  const unsigned char* p = issuers.aIssuers[0].pbData;
  X509_NAME* name = d2i_X509_NAME(nullptr, &p, issuers.aIssuers[0].cbData);
  char text[256];
  X509_NAME_oneline(name, text, sizeof text);
  X509_NAME_free(name);
  EXPECT_STREQ(text, "/CN=ca");
  // The list was allocated by the shim and belongs to the caller.
  c.T->FreeContextBuffer(issuers.aIssuers);

  // The personal store answers by issuer; the chain's end certificate becomes the credential.
  SetCertStoreRoot(Dir.File("stores"));
  // Certificate and key go into one file of the store, so that the certificate is found together
  // with its key.
  std::string pem = qvn::ReadFileToString(PKI.ClientCert) + qvn::ReadFileToString(PKI.ClientKey);
  std::filesystem::create_directories(SystemStorePath(CERT_SYSTEM_STORE_CURRENT_USER, u"MY"));
  qvn::WriteStringToFile(SystemStorePath(CERT_SYSTEM_STORE_CURRENT_USER, u"MY") + "/client.pem", pem);
  HCERTSTORE my = CertOpenSystemStoreW(0, u"MY");
  ASSERT_NE(my, nullptr);
  CERT_CHAIN_FIND_BY_ISSUER_PARA para{};
  para.cbSize = sizeof para;
  para.pszUsageIdentifier = szOID_PKIX_KP_CLIENT_AUTH;
  PCCERT_CHAIN_CONTEXT chain = CertFindChainInStore(my, X509_ASN_ENCODING, 0, CERT_CHAIN_FIND_BY_ISSUER, &para, nullptr);
  ASSERT_NE(chain, nullptr);
  CredHandle withCert{};
  // The certificate belongs to the chain, so the credential is acquired before the chain is freed.
  ASSERT_EQ(Acquire(SP_PROT_TLS1_2_CLIENT, withCert, {}, chain->rgpChain[0]->rgpElement[0]->pCertContext), SEC_E_OK);
  CertFreeCertificateChain(chain);
  CertCloseStore(my, 0);
  // Only the credential is exchanged; Ctx goes on with the same handshake. The destructor later
  // frees the new one through c.Cred.
  c.T->FreeCredentialsHandle(&c.Cred);
  c.Cred = withCert;
  // The server is waiting for the client's answer, so receiving first would block.
  ASSERT_EQ(c.Continue(false), SEC_E_OK);
  ASSERT_EQ(c.Write("client authenticated\n"), SEC_E_OK);
  EXPECT_TRUE(server.WaitForOutput("client authenticated"));
}

}  // namespace
