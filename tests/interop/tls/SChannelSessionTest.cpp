// SChannel sessions (start, read, write, close, ALPN, info, client certificates, verification)
// against nginx and openssl s_server over loopback sockets.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <filesystem>
#include <map>
#include <thread>

#include "platform/rtl/Streams.h"
#include "platform/sspi/CertStore.h"
#include "support/ListeningPeer.h"
#include "support/TlsPeers.h"
#include "tls/qvnSSL_SChannel.h"
#include "tls/qvnSSL_WinSSPI.h"

using namespace qvn;
using test::LoopbackSocket;
using test::NginxServer;
using test::SServer;

namespace {

// Exercises the SChannel session functions on plain loopback sockets against nginx, openssl
// s_server and small Python peers. SChannelPeers holds the directory, the PKI and the certificate
// settings and starts the sessions; the parameterised suites derive from it. Each test declares
// its socket before its Session, so the session is closed while the socket is still open. A failed
// start gives nullptr, and its reason is then read from the last-error functions in the same
// thread. Version names are written like TLS1_2, and a name that VersionOf does not list counts as
// TLS 1.3.
TwsTLSVersions VersionOf(const std::string& name) {
  if (name == "TLS1_0") return tls1_0;
  if (name == "TLS1_1") return tls1_1;
  if (name == "TLS1_2") return tls1_2;
  return tls1_3;
}

// The session, closed at the end of the test.
struct Session {
  PSSLInfo S = nullptr;
  // Also runs after a failed start, with S still nullptr. A Session must not be copied, since both
  // copies would close the same session.
  ~Session() { SChannelClose(S); }
  PSSLInfo operator->() const { return S; }
};

class SChannelPeers : public ::testing::Test {
 protected:
  test::TempDir Dir;
  test::TestPKI PKI{Dir.Path()};
  // Start hands its address to SChannelStart, so a test fills it in before calling Start. Left as
  // it is, the server's certificate is not checked: most tests connect without trusting the CA.
  TqvnSChannelCertificate Cert;

  void SetUp() override { sspi::SetCertStoreRoot(Dir.File("stores")); }
  void TearDown() override { ReleaseSecurityProvider(); }

  std::string Store(const char16_t* name) { return sspi::SystemStorePath(sspi::CERT_SYSTEM_STORE_CURRENT_USER, name); }
  void TrustCA() { test::CopyInto(PKI.CACert, Store(u"Root")); }
  void ClientInMY() {
    test::CopyInto(PKI.ClientCert, Store(u"MY"), "client.crt");
    test::CopyInto(PKI.ClientKey, Store(u"MY"), "client.key");
  }

  // With tlsUndefined all versions are offered. The name is what the server's certificate is
  // compared with when verification is on.
  PSSLInfo Start(int fd, TwsTLSVersions v = tlsUndefined, const std::string& ciphers = {},
                 const TStringList* alpn = nullptr, const std::string& name = "localhost") {
    return SChannelStart(fd, &Cert, name, ciphers, alpn, v);
  }

  // True only if the whole text was taken; a short count and an error both give false.
  static bool WriteAll(PSSLInfo s, const std::string& data) {
    return SChannelWrite(s, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
  }
  // Reads until the peer ends the session; gives what arrived.
  static std::string ReadToEnd(PSSLInfo s, int chunk = 4096) {
    std::string all;
    std::vector<char> buf(chunk);
    for (;;) {
      int n = SChannelRead(s, buf.data(), chunk);
      // A closed session and an error end the loop alike, so a caller that must tell them apart
      // looks at GetLastSSPIErrorText afterwards.
      if (n <= 0) return all;
      all.append(buf.data(), n);
    }
  }
};

// The body of an HTTP answer, de-chunked when it came chunked.
std::string BodyOf(const std::string& reply) {
  size_t head = reply.find("\r\n\r\n");
  // Without the blank line that ends the head there is no body to give, so a broken answer shows
  // up as an empty text in the comparison.
  if (head == std::string::npos) return {};
  std::string body = reply.substr(head + 4);
  // Only the head is searched, so the same words inside a body cannot switch on de-chunking.
  if (reply.substr(0, head).find("Transfer-Encoding: chunked") == std::string::npos) return body;
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t eol = body.find("\r\n", pos);
    // A body cut off in the middle ends here too: substr shortens the last piece, and find from a
    // position past the end finds nothing.
    if (eol == std::string::npos) return out;
    // The size line is hexadecimal. For a body of 5, CRLF, hello, CRLF, 0, CRLF, CRLF the first
    // eol is 1 and n is 5.
    size_t n = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
    if (n == 0) return out;
    out += body.substr(eol + 2, n);
    // Steps over the size line's CRLF, the data and the CRLF behind the data. In the example 1 + 2
    // + 5 + 2 gives 10, the position of the closing 0.
    pos = eol + 2 + n + 2;
  }
}

class SChannelVersions : public SChannelPeers, public ::testing::WithParamInterface<test::TlsVersionCase> {};

TEST_P(SChannelVersions, GetFromNginxUntilItClosesTheSession) {
  NginxServer nginx(Dir, PKI);
  LoopbackSocket sock(nginx.Port());
  Session s{Start(sock.Fd(), VersionOf(GetParam().Name))};
  ASSERT_NE(s.S, nullptr) << GetLastSSPIErrorText();
  // The credential asks for the version's protocol bits (TLS 1.0 comes with SSL 3.0).
  const std::map<std::string, uint32_t> masks{{"TLS1_0", 0xF0}, {"TLS1_1", 0x300}, {"TLS1_2", 0xC00}, {"TLS1_3", 0x3000}};
  EXPECT_EQ(s->SChannel.grbitEnabledProtocols, masks.at(GetParam().Name));
  EXPECT_EQ(s->SChannel.dwFlags, 0x18u);
  TqvnSChannelConnectionInfo* info = SChannelGetInfo(s.S);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Protocol(), VersionOf(GetParam().Name));
  // The same pointer must come back, so the object belongs to the session and callers do not free
  // it.
  EXPECT_EQ(SChannelGetInfo(s.S), info);  // made once
  EXPECT_NE(info->Cipher(), "");
  EXPECT_GT(info->CiperStrength(), 0u);
  EXPECT_GT(info->ExchangeStrength(), 0u);
  // The Connection: close header makes nginx end the session after the answer; without it
  // ReadToEnd would go on waiting for more.
  ASSERT_TRUE(WriteAll(s.S, "GET /hello HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  std::string reply = ReadToEnd(s.S);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0), 0u) << reply;
  EXPECT_NE(reply.find("hello from nginx"), std::string::npos);
  // nginx ends with close_notify: the read after the answer reports the expired context.
  EXPECT_EQ(GetLastSSPIErrorText(), "DecryptMessage returns SEC_I_CONTEXT_EXPIRED");
  // The record is that of the last read, so it has to be checked before another session call
  // replaces it.
  EXPECT_EQ(GetLastSSPIError(), 0x00090317u);
}

INSTANTIATE_TEST_SUITE_P(Versions, SChannelVersions, ::testing::ValuesIn(test::TlsVersionCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(SChannelPeers, SessionOutlivesAProviderRelease) {
  NginxServer nginx(Dir, PKI);
  LoopbackSocket sock(nginx.Port());
  Session s{Start(sock.Fd(), tls1_3)};
  ASSERT_NE(s.S, nullptr) << GetLastSSPIErrorText();
  // The write, the reads and the close that follow must work without the shared provider, so a
  // session cannot depend on its staying loaded.
  ReleaseSecurityProvider();  // as another session's failure would
  ASSERT_TRUE(WriteAll(s.S, "GET /hello HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(BodyOf(ReadToEnd(s.S)), "hello from nginx");
}

TEST_F(SChannelPeers, UndefinedVersionTakesTheNewestTheServerSpeaks) {
  NginxServer nginx(Dir, PKI);
  LoopbackSocket sock(nginx.Port());
  Session s{Start(sock.Fd(), tlsUndefined)};
  ASSERT_NE(s.S, nullptr) << GetLastSSPIErrorText();
  // The union of the four masks of the version test: 0xF0, 0x300, 0xC00 and 0x3000 together make
  // 0x3FF0.
  EXPECT_EQ(s->SChannel.grbitEnabledProtocols, 0x3FF0u);
  EXPECT_EQ(SChannelGetInfo(s.S)->Protocol(), tls1_3);
}

TEST_F(SChannelPeers, LargePostGoesOutAsSeveralRecordsAndSmallReadsDrainOneRecord) {
  NginxServer nginx(Dir, PKI);
  LoopbackSocket sock(nginx.Port());
  Session s{Start(sock.Fd(), tls1_2)};
  ASSERT_NE(s.S, nullptr) << GetLastSSPIErrorText();
  std::string body;
  for (int i = 0; body.size() < 100000; ++i) body += std::to_string(i) + ",";
  std::string req = "POST /echo HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  // The result counts plain bytes, not the longer encrypted output. With at most 16384 plain bytes
  // to a record, the 100000 bytes need at least seven records.
  EXPECT_EQ(SChannelWrite(s.S, req.data(), int(req.size())), int(req.size()));
  // A read shorter than the record leaves the rest for the next reads, without the socket.
  char three[3];
  ASSERT_EQ(SChannelRead(s.S, three, 3), 3);
  EXPECT_EQ(std::string(three, 3), "HTT");
  // What is left of the decrypted record after the three bytes were taken: DataStart has moved
  // forward while DataCount still marks the end.
  int waiting = s->DataCount - s->DataStart;
  ASSERT_GT(waiting, 0);
  std::string rest(static_cast<size_t>(waiting), '\0');
  ::shutdown(sock.Fd(), SHUT_RD);  // from here on the socket gives nothing
  // With the receiving side shut down, a full count can only have come from the session's own
  // buffer.
  EXPECT_EQ(SChannelRead(s.S, rest.data(), waiting), waiting);
  EXPECT_EQ(("HTT" + rest).rfind("HTTP/1.1 200 OK", 0), 0u);
}

TEST_F(SChannelPeers, EchoOfAHundredKilobytesComesBackWhole) {
  NginxServer nginx(Dir, PKI);
  LoopbackSocket sock(nginx.Port());
  Session s{Start(sock.Fd(), tls1_3)};
  ASSERT_NE(s.S, nullptr) << GetLastSSPIErrorText();
  std::string body;
  // The running numbers make the text differ along its length, so a lost, repeated or swapped
  // record would show in the comparison.
  for (int i = 0; body.size() < 100000; ++i) body += std::to_string(i) + ";";
  ASSERT_TRUE(WriteAll(s.S, "POST /echo HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body));
  // Reads of 1000 bytes are smaller than a full record, so the remainder of a record has to be
  // carried from one read to the next.
  std::string reply = ReadToEnd(s.S, 1000);
  std::string echoed = BodyOf(reply);
  EXPECT_EQ(echoed.size(), body.size());
  EXPECT_TRUE(echoed == body);
}

// List holds algorithm names separated by colons, and Algs is what must remain of it in the
// credential, in the same order. Unknown names are dropped, so CALG_AES_128:CALG_NOT_AN_ALGORITHM
// leaves just 0x660e; if no name is known, the list is empty and restricts nothing.
struct CipherCase {
  const char* Name;
  const char* List;
  TwsTLSVersions Version;
  uint32_t Cipher;  // 0: anything
  std::vector<uint32_t> Algs;  // the supported-algorithm list of the credential
};

class SChannelCiphers : public SChannelPeers, public ::testing::WithParamInterface<CipherCase> {};

TEST_P(SChannelCiphers, CipherListRestrictsTheCredentials) {
  NginxServer nginx(Dir, PKI);
  LoopbackSocket sock(nginx.Port());
  Session s{Start(sock.Fd(), GetParam().Version, GetParam().List)};
  ASSERT_NE(s.S, nullptr) << GetLastSSPIErrorText();
  // Pointer and count are turned into a vector for the comparison; a count of 0 gives an empty
  // one, as the last row expects.
  EXPECT_EQ(std::vector<uint32_t>(s->SChannel.palgSupportedAlgs, s->SChannel.palgSupportedAlgs + s->SChannel.cSupportedAlgs),
            GetParam().Algs);
  if (GetParam().Cipher) {
    EXPECT_EQ(SChannelGetInfo(s.S)->CipherId(), GetParam().Cipher);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, SChannelCiphers,
    ::testing::Values(CipherCase{"OneKnownOneUnknown", "CALG_AES_128:CALG_NOT_AN_ALGORITHM", tls1_2, 0x660e, {0x660e}},
                      CipherCase{"Aes256Only", "CALG_AES_256", tls1_2, 0x6610, {0x6610}},
                      CipherCase{"Aes128OnTls13", "CALG_AES_128", tls1_3, 0x660e, {0x660e}},
                      CipherCase{"CipherAndHash", "CALG_AES_256:CALG_SHA_384", tls1_2, 0x6610, {0x6610, 0x800d}},
                      CipherCase{"NothingKnownRestrictsNothing", "NOPE:ALSO_NOPE", tls1_2, 0, {}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(SChannelPeers, AlpnNegotiatedAndReadBack) {
  SServer server(PKI, {"-tls1_3", "-alpn", "h2,http/1.1"});
  LoopbackSocket sock(server.Port());
  TStringList alpn;
  alpn.Add("http/1.1");
  // ALPN does not allow an empty name, so this entry must be passed over without spoiling the
  // names around it.
  alpn.Add("");
  alpn.Add("h2");
  Session s{Start(sock.Fd(), tls1_3, {}, &alpn)};
  ASSERT_NE(s.S, nullptr) << GetLastSSPIErrorText();
  EXPECT_EQ(SChannelGetALPN(s.S), "h2");  // the server's preference among the offered
}

TEST_F(SChannelPeers, AlpnNamesThatDoNotFitTheBlockAreLeftOut) {
  SServer server(PKI, {"-tls1_2", "-alpn", "http/1.1"});
  LoopbackSocket sock(server.Port());
  TStringList alpn;
  // proto-10x has 9 characters and takes 10 bytes with its length. Eleven such names fill 110 of
  // the 118 bytes and the twelfth would need 120. The 9 bytes of http/1.1 would make 119, so that
  // name does not fit behind the eleven either.
  for (int i = 10; i < 22; ++i) alpn.Add("proto-" + std::to_string(i) + "x");  // 10 bytes each with the length
  alpn.Add("http/1.1");  // past the 118 bytes the block has room for
  Session s{Start(sock.Fd(), tls1_2, {}, &alpn)};
  // s_server refuses a list without its protocol: only the names that fit were offered.
  EXPECT_EQ(s.S, nullptr);
  EXPECT_EQ(GetLastSSPIErrorText(), "InitializeSecurityContext returns 80090367 (SEC_E_APPLICATION_PROTOCOL_MISMATCH: no common "
            "application protocol exists between the client and the server)");
}

TEST_F(SChannelPeers, SessionsStartedFromSeveralThreadsAtOnce) {
  NginxServer nginx(Dir, PKI);
  // Sized before the threads start: each thread writes its own element, so the vector never moves
  // and needs no lock.
  std::vector<std::string> replies(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < replies.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    // Odd ones use TLS 1.2 and even ones TLS 1.3, so both versions start side by side.
    threads.emplace_back([&, i] {
      LoopbackSocket sock(nginx.Port());
      Session s{Start(sock.Fd(), i % 2 ? tls1_2 : tls1_3)};
      if (!s.S) {
        // The error text is fetched in the thread whose start failed and travels in the reply, so
        // the comparison after the join shows the reason.
        replies[i] = "start failed: " + GetLastSSPIErrorText();
        return;
      }
      WriteAll(s.S, "GET /hello HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
      replies[i] = BodyOf(ReadToEnd(s.S));
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : replies) EXPECT_EQ(r, "hello from nginx");
}

TEST_F(SChannelPeers, WithoutAlpnNothingIsNegotiated) {
  // The server supports ALPN but the client offers no list. That is no mismatch: the handshake
  // succeeds and the protocol name stays empty.
  SServer server(PKI, {"-tls1_2", "-alpn", "h2"});
  LoopbackSocket sock(server.Port());
  Session s{Start(sock.Fd(), tls1_2)};
  ASSERT_NE(s.S, nullptr) << GetLastSSPIErrorText();
  EXPECT_EQ(SChannelGetALPN(s.S), "");
}

// TrustCA and WrongHostCert set the scene. Status is both the certificate status and, for a
// failing row, the last error; a successful start must leave the certificate status at 0.
struct VerifyCase {
  const char* Name;
  bool TrustCA;
  bool WrongHostCert;
  std::string Text;  // "" = the start succeeds
  uint32_t Status;
};

class SChannelVerify : public SChannelPeers, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(SChannelVerify, ServerCertificateCheck) {
  const VerifyCase& p = GetParam();
  if (p.TrustCA) TrustCA();
  std::vector<std::string> args{"-tls1_2"};
  // This certificate is used with the CA trusted, so the host name is the only thing left to fail.
  if (p.WrongHostCert) args.insert(args.end(), {"-cert", PKI.WrongHostCert, "-key", PKI.WrongHostKey});
  // Sending the CA along lets the chain reach its root even when that root is not trusted, which
  // gives 800B0109 for the untrusted row.
  SServer server(PKI, args, /*sendChain=*/true);
  LoopbackSocket sock(server.Port());
  // Must precede Start, as the check is part of the handshake; without it the failing rows would
  // connect.
  Cert.SetVerifyCertificate(true);
  Session s{Start(sock.Fd(), tls1_2)};
  EXPECT_EQ(GetLastSSPICertStatus(), p.Status);
  if (p.Text.empty()) {
    ASSERT_NE(s.S, nullptr) << GetLastSSPIErrorText();
    ASSERT_TRUE(WriteAll(s.S, "verified\n"));
    EXPECT_TRUE(server.WaitForOutput("verified"));
  } else {
    EXPECT_EQ(s.S, nullptr);
    EXPECT_EQ(GetLastSSPIErrorText(), p.Text);
    EXPECT_EQ(GetLastSSPIError(), p.Status);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SChannelVerify,
    ::testing::Values(VerifyCase{"TrustedRoot", true, false, "", 0},
                      VerifyCase{"UntrustedRoot", false, false, "CertVerifyCertificateChainPolicy.vStatus = 800B0109 (CERT_E_UNTRUSTEDROOT: a certificate chain "
                                 "processed, but terminated in a root certificate which is not trusted)",
                                 0x800B0109},
                      VerifyCase{"WrongHostName", true, true, "CertVerifyCertificateChainPolicy.vStatus = 800B010F (CERT_E_CN_NO_MATCH: the certificate's name "
                                 "does not match the server name)",
                                 0x800B010F}),
    [](const auto& info) { return std::string(info.param.Name); });

// Version is the s_server option without its dash. The value issuer for How selects no branch in
// the test, so Cert stays unset and the certificate has to be found in the MY store by the issuers
// the server names.
struct ClientCertCase {
  const char* Name;
  const char* Version;
  std::string How;  // "hash", "pfx", "issuer"
};

class SChannelClientCerts : public SChannelPeers, public ::testing::WithParamInterface<ClientCertCase> {};

TEST_P(SChannelClientCerts, ServerRequiringAClientCertificateIsAnswered) {
  const ClientCertCase& p = GetParam();
  ClientInMY();
  if (p.How == "hash") {
    Cert.SetCertHash(test::Sha1Hex(PKI.ClientCert));
  } else if (p.How == "pfx") {
    test::MakePkcs12(PKI.ClientCert, PKI.ClientKey, PKI.CACert, Dir.File("client.p12"), "pfx-pass");
    Cert.SetCertFile(Dir.File("client.p12"));
    Cert.SetCertFilePassword("pfx-pass");
    // Empties the store that ClientInMY filled, so the certificate can only come from the PKCS#12
    // file.
    std::filesystem::remove_all(Store(u"MY"));
  }
  // The capital -Verify makes s_server insist on a client certificate, where -verify would merely
  // ask for one.
  SServer server(PKI, {std::string("-") + p.Version, "-Verify", "1", "-CAfile", PKI.CACert});
  LoopbackSocket sock(server.Port());
  // Skips the three letters of tls: from tls1_2 remains 1_2, which becomes TLS1_2 for VersionOf.
  Session s{Start(sock.Fd(), VersionOf(std::string("TLS") + (p.Version + 3)))};
  ASSERT_NE(s.S, nullptr) << GetLastSSPIErrorText();
  // In TLS 1.3 the client finishes its handshake before the server has judged the client
  // certificate, so only text that arrives at the server proves the certificate was accepted.
  ASSERT_TRUE(WriteAll(s.S, "with client certificate\n"));
  EXPECT_TRUE(server.WaitForOutput("with client certificate"));
  EXPECT_TRUE(server.WaitForOutput("CN = qvn-test-client"));
}

INSTANTIATE_TEST_SUITE_P(Ways, SChannelClientCerts,
                         ::testing::Values(ClientCertCase{"ByHashTls12", "tls1_2", "hash"},
                                           ClientCertCase{"ByHashTls13", "tls1_3", "hash"},
                                           ClientCertCase{"FromPkcs12Tls12", "tls1_2", "pfx"},
                                           ClientCertCase{"FromPkcs12Tls13", "tls1_3", "pfx"},
                                           ClientCertCase{"ByIssuerListTls12", "tls1_2", "issuer"}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Hash and File select the way the certificate is looked for, and StoreExists decides whether MY
// is filled first. Text must match the last error exactly, which pins down the step that failed.
struct ClientCertFailure {
  const char* Name;
  std::string Hash, File, Password;
  bool StoreExists;
  std::string Text;
};

class SChannelClientCertFailures : public SChannelPeers, public ::testing::WithParamInterface<ClientCertFailure> {};

TEST_P(SChannelClientCertFailures, ClientCertificateStepFailsWithItsText) {
  const ClientCertFailure& p = GetParam();
  if (p.StoreExists) ClientInMY();
  Cert.SetCertHash(p.Hash);
  if (!p.File.empty()) {
    // The file made is client.p12 with the password right, whatever the row says. One row
    // therefore fails on its password, and the other because missing.p12 was not created.
    test::MakePkcs12(PKI.ClientCert, PKI.ClientKey, PKI.CACert, Dir.File("client.p12"), "right");
    Cert.SetCertFile(Dir.File(p.File));
    Cert.SetCertFilePassword(p.Password);
  }
  SServer server(PKI, {"-tls1_2", "-Verify", "1", "-CAfile", PKI.CACert});
  LoopbackSocket sock(server.Port());
  Session s{Start(sock.Fd(), tls1_2)};
  EXPECT_EQ(s.S, nullptr);
  EXPECT_EQ(GetLastSSPIErrorText(), p.Text);
}

// Well formed, with 40 hexadecimal digits, but belonging to no certificate of the test. Dropping
// the first digit gives the 39 characters of the length row.
const std::string kUnknownHash = "0123456789ABCDEF0123456789ABCDEF01234567";

// The hash rows stop at successive steps: 39 characters fail on length, 40 letters G pass that and
// fail in decoding, and a valid hash fails in the lookup. StoreMissing uses that same valid hash,
// so the absent store alone makes the difference.
INSTANTIATE_TEST_SUITE_P(
    Cases, SChannelClientCertFailures,
    ::testing::Values(
        ClientCertFailure{"HashOf39Characters", kUnknownHash.substr(1), "", "", true,
                          "Invalid Certificate Hash Length, must be 40."},
        ClientCertFailure{"HashNotInStore", kUnknownHash, "", "", true,
                          "Certificate not found in Store MY with Hash " + kUnknownHash},
        ClientCertFailure{"HashNotHex", std::string(40, 'G'), "", "", true, "Error calling method CryptStringToBinary."},
        ClientCertFailure{"StoreMissing", kUnknownHash, "", "", false, "Cannot Open Certificate Store."},
        ClientCertFailure{"WrongPassword", "", "client.p12", "wrong", false, "Cannot import the certificate."},
        ClientCertFailure{"MissingFile", "", "missing.p12", "right", false, "Cannot import the certificate."}),
    [](const auto& info) { return std::string(info.param.Name); });

// A relay that hands the server's bytes on a few at a time, so records reach the session split
// over many receives (handshake and data alike).
TEST_F(SChannelPeers, RecordsSplitOverManyReceivesAreReassembled) {
  NginxServer nginx(Dir, PKI);
  // The server's bytes go on in pieces of 7, so the first piece of a record holds its 5-byte
  // header and just 2 bytes more; the client's bytes pass unsplit. TCP_NODELAY keeps the system
  // from holding small pieces back to join them. The script prints the port it was given behind
  // PORT, flushed because Python buffers output that does not go to a terminal.
  test::ListeningPeer relay({"/usr/bin/python3", "-c",
                       "import socket, threading\n"
                       "s=socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(4)\n"
                       "print('PORT', s.getsockname()[1], flush=True)\n"
                       "def pump(a, b, step):\n"
                       "  try:\n"
                       "    while True:\n"
                       "      d = a.recv(65536)\n"
                       "      if not d: break\n"
                       "      for i in range(0, len(d), step): b.sendall(d[i:i+step])\n"
                       "  except OSError: pass\n"
                       "  for x in (a, b):\n"
                       "    try: x.shutdown(socket.SHUT_RDWR)\n"
                       "    except OSError: pass\n"
                       "while True:\n"
                       "  c,_=s.accept(); u=socket.create_connection(('127.0.0.1', " + std::to_string(nginx.Port()) + "))\n"
                       "  for x in (c, u): x.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)\n"
                       "  threading.Thread(target=pump, args=(c, u, 65536), daemon=True).start()\n"
                       "  threading.Thread(target=pump, args=(u, c, 7), daemon=True).start()\n"},
                            "PORT ");
  const int port = relay.Port();
  LoopbackSocket sock(port);
  Session s{Start(sock.Fd(), tls1_3)};
  ASSERT_NE(s.S, nullptr) << GetLastSSPIErrorText();
  // More than the 16384 bytes one record can carry, so the echo takes at least two records and, in
  // pieces of 7, at least 2858 sends.
  std::string body(20000, 'z');
  ASSERT_TRUE(WriteAll(s.S, "POST /echo HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body));
  std::string echoed = BodyOf(ReadToEnd(s.S));
  EXPECT_EQ(echoed.size(), body.size());
  EXPECT_TRUE(echoed == body);
}

TEST_F(SChannelPeers, PeerThatIsNotTlsFailsTheHandshakeWithItsStatus) {
  // The peer answers the client's first message with plain HTTP, whose first byte, the letter H,
  // is no TLS record type. The doubled backslashes leave the escapes for Python to resolve; real
  // line breaks would cut its quoted string apart.
  test::ListeningPeer plain({"/usr/bin/python3", "-c",
                       "import socket\n"
                       "s=socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(4)\n"
                       "print('PORT', s.getsockname()[1], flush=True)\n"
                       "while True:\n"
                       "  c,_=s.accept()\n"
                       "  try:\n"
                       "    c.recv(4096); c.sendall(b'HTTP/1.1 400 Bad Request\\r\\nContent-Length: 0\\r\\n\\r\\n')\n"
                       "  except OSError: pass\n"
                       "  c.close()\n"},
                            "PORT ");
  const int port = plain.Port();
  LoopbackSocket sock(port);
  Session s{Start(sock.Fd(), tls1_2)};
  EXPECT_EQ(s.S, nullptr);
  EXPECT_EQ(GetLastSSPIErrorText(), "InitializeSecurityContext returns 80090326 (SEC_E_ILLEGAL_MESSAGE: the message received was "
            "unexpected or badly formatted)");
  // That status re-initialises the provider on the next start.
  EXPECT_EQ(SecurityFunctions(), nullptr);
}

}  // namespace
