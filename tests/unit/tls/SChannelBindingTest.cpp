// The SSPI binding (algorithm names, provider initialisation and its failure texts, library
// loading), the SChannel option objects and the IO handler's behaviour without a TLS peer.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <unistd.h>

#include "platform/net/Socket.h"
#include "platform/rtl/Streams.h"
#include "platform/sspi/CertStore.h"
#include "platform/sspi/Modules.h"
#include "support/TestSupport.h"
#include "tls/qvnSSL_SChannel.h"
#include "tls/qvnSSL_SChannel_Indy.h"
#include "tls/qvnSSL_WinSSPI.h"

using namespace qvn;

namespace {

// Every test leaves the provider and the failure hooks as it found them.
class Binding : public ::testing::Test {
 protected:
  // Constructed with the fixture, so the directory exists before SetUp makes it the root of the
  // certificate stores, and it lasts until TearDown has run.
  test::TempDir Dir;
  void SetUp() override { sspi::SetCertStoreRoot(Dir.Path()); }
  void TearDown() override {
    // The hooks go first, so that no simulated failure is in force while the provider is being
    // released.
    sspi::testing::ClearFailureHooks();
    ReleaseSecurityProvider();
  }
};

// One name and identifier pair, read in both directions: the first table test looks up Name and
// expects Id, the second looks up Id and expects Name.
struct IdCase {
  const char* Name;
  uint32_t Id;
};

TEST(AlgorithmTable, NamesToIdentifiers) {
  // The lookup is exact: a lower-case name or a trailing space finds nothing, and 0 is the answer
  // for not found. CALG_SHA and CALG_SHA1 are two names for the same 0x8004.
  const IdCase cases[] = {
      {"CALG_AES_256", 0x6610},           {"calg_aes_256", 0},
      {"CALG_SHA", 0x8004},               {"CALG_SHA1", 0x8004},
      {"CALG_OID_INFO_CNG_ONLY", 0xFFFFFFFF}, {"CALG_OID_INFO_PARAMETERS", 0xFFFFFFFE},
      {"CALG_3DES", 0x6603},              {"CALG_TLS1PRF", 0x800a},
      {"CALG_ECDH_EPHEM", 0xae06},        {"", 0},
      {"CALG_AES_256 ", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(AlgorithmIdByName(c.Name), c.Id) << c.Name;
}

TEST(AlgorithmTable, IdentifiersToNames) {
  // Going back is not symmetrical: 0x8004 has two names but is answered with CALG_SHA. An
  // identifier without a name gives an empty string, not an error.
  const IdCase cases[] = {
      {"CALG_SHA", 0x8004}, {"CALG_AES_256", 0x6610}, {"CALG_RSA_KEYX", 0xa400}, {"", 0x1234}, {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(AlgorithmNameById(c.Id), c.Name) << std::hex << c.Id;
}

// Hooks is filled by position in the cases: the library that will not load, the entry point that
// will not be found, then the flags for a missing function table and for a personal store that
// fails to open.
struct InitFailureCase {
  const char* Name;
  sspi::testing::FailureHooks Hooks;
  const char* Text;
};

TEST_F(Binding, ProviderFailuresGiveTheirTextsAndTheNextCallTriesAgain) {
  // The personal store, once open, stays open: its case comes first.
  const InitFailureCase cases[] = {
      {"PersonalStoreFails", {{}, {}, false, true}, "CertOpenSystemStore(0, 'MY') returns 0"},
      {"EntryPointMissing", {{}, "InitSecurityInterfaceW", false, false}, "InitSecurityInterface() not found"},
      {"SecurityLibraryMissing", {u"secur32.dll", {}, false, false}, "InitSecurityInterface() not found"},
      {"NoFunctionTable", {{}, {}, true, false}, "InitSecurityInterface() returns nil"},
  };
  LoadSSPILibraries();  // the certificate binding is in place; only the provider fails below
  for (const auto& c : cases) {
    sspi::testing::SetFailureHooks(c.Hooks);
    EXPECT_FALSE(InitSecurityProvider()) << c.Name;
    EXPECT_EQ(GetLastSSPIErrorText(), c.Text) << c.Name;
    // The hooks are still set here, so a second failure with the same text shows that the first
    // one did not leave the provider half initialised and counted as ready.
    EXPECT_FALSE(InitSecurityProvider()) << c.Name << ": tried again";
    EXPECT_EQ(GetLastSSPIErrorText(), c.Text) << c.Name;
    sspi::testing::ClearFailureHooks();
    // With the hooks gone the same call must succeed, which it could not if an earlier failure
    // were remembered.
    EXPECT_TRUE(InitSecurityProvider()) << c.Name;
    EXPECT_NE(SecurityFunctions(), nullptr);
    EXPECT_NE(PersonalStore(), nullptr);
    // Needed between cases: an initialised provider answers true without loading anything, so the
    // next case's hooks would never be met.
    ReleaseSecurityProvider();
  }
}

TEST_F(Binding, ReleaseFreesTheProvidersLibraryAndStartsAfresh) {
  ASSERT_TRUE(InitSecurityProvider());
  // Used as a relative figure, because other loads in the process may count too. A repeated
  // initialisation must leave it unchanged and a release must lower it by exactly one.
  int loaded = sspi::ModuleLoadCount(u"secur32.dll");
  EXPECT_TRUE(InitSecurityProvider());  // already initialised: nothing loaded again
  EXPECT_EQ(sspi::ModuleLoadCount(u"secur32.dll"), loaded);
  ReleaseSecurityProvider();
  EXPECT_EQ(sspi::ModuleLoadCount(u"secur32.dll"), loaded - 1);
  EXPECT_EQ(SecurityFunctions(), nullptr);
  EXPECT_TRUE(InitSecurityProvider());
}

// The binding loads its libraries once per process, so the failure is shown in a fresh one.
TEST(BindingLoad, FailedLibraryLoadRaisesTheSystemMessageAndStopsThere) {
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  // The threadsafe style starts the test binary again for the child instead of continuing in a
  // fork, so libraries loaded by earlier tests are not inherited. The child can report through its
  // exit code alone: 0 needs both the expected message and an unchanged load count for
  // secur32.dll, which shows that loading stopped at crypt32.dll.
  EXPECT_EXIT(
      {
        sspi::testing::SetFailureHooks({u"crypt32.dll", {}, false, false});
        int securBefore = sspi::ModuleLoadCount(u"secur32.dll");
        bool ok = false;
        try {
          // If this returns without raising, ok stays false and the child exits with 1.
          LoadSSPILibraries();
        } catch (const Exception& e) {
          ok = e.Message() == "The specified module could not be found.";
        }
        ok = ok && sspi::ModuleLoadCount(u"secur32.dll") == securBefore;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Binding, CertificateWrapperWithoutItsEntryPointFails) {
  sspi::testing::SetFailureHooks({{}, "PFXImportCertStore", false, false});
  uint8_t junk[4] = {1, 2, 3, 4};
  sspi::CRYPT_DATA_BLOB blob{4, junk};
  EXPECT_EQ(qvn::PFXImportCertStore(&blob, u"", 0), nullptr);
  // The error code matters as much as the null result: four junk bytes would not import anyway,
  // and this code tells a missing entry point from rejected data.
  EXPECT_EQ(sspi::GetLastError(), sspi::ERROR_PROC_NOT_FOUND);
}

TEST_F(Binding, HandlerRaisesTheInitialisationTextWhenTheProviderFails) {
  sspi::testing::SetFailureHooks({{}, "InitSecurityInterfaceW", false, false});
  TqvnIdSSLIOHandlerSocketSChannel h;
  h.SetPassThrough(false);  // no socket yet: only stored
  try {
    h.StartSSL();
    ADD_FAILURE() << "no error raised";
  } catch (const SChannelError& e) {
    // The handler puts its own prefix before the text that the provider's initialisation left
    // behind.
    EXPECT_EQ(e.Message(), "SChannel initialization error: InitSecurityInterface() not found");
    // The failure comes before any certificate is looked at, so the exception carries no
    // certificate status.
    EXPECT_EQ(e.CertStatus, 0u);
  }
}

TEST(SChannelCertificate, AssignCopiesAllSevenAndRefusesOtherClasses) {
  TqvnSChannelCertificate a, b;
  a.SetRootCertFile("ca.pem");
  a.SetCertFilePassword("pw");
  a.SetCertHash("AB");
  a.SetCertFile("c.p12");
  a.SetCertStoreName(scsnCA);
  a.SetCertStorePath(scspStoreLocalMachine);
  a.SetVerifyCertificate(true);
  // Each property of a was set beforehand, so that a property left out of the copy shows up as a
  // mismatch below.
  b.Assign(a);
  EXPECT_EQ(b.CertFilePassword(), "pw");
  EXPECT_EQ(b.CertHash(), "AB");
  EXPECT_EQ(b.CertFile(), "c.p12");
  EXPECT_EQ(b.CertStoreName(), scsnCA);
  EXPECT_EQ(b.CertStorePath(), scspStoreLocalMachine);
  EXPECT_TRUE(b.VerifyCertificate());
  EXPECT_EQ(b.RootCertFile(), "ca.pem");
  // Assign accepts this argument at compile time; the refusal happens at run time and names both
  // classes, source first.
  TStringList other;
  try {
    b.Assign(other);
    ADD_FAILURE() << "no error raised";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Cannot assign a TStringList to a TqvnSChannelCertificate.");
  }
}

struct StatusCase {
  const char* Name;
  uint32_t Status;
  std::string Text;
};

TEST(SSPIStatus, KnownStatusesAreSaidInWords) {
  // The status is written as eight upper-case hexadecimal digits, padded with zeros, followed by
  // its meaning in brackets. A status without a known meaning, such as 0x80091234, is the digits
  // alone, and so is 0.
  const StatusCase cases[] = {
      {"Chaining", 0x800B010A,
       "800B010A (CERT_E_CHAINING: a certificate chain could not be built to a trusted root authority)"},
      {"UntrustedRoot", 0x800B0109,
       "800B0109 (CERT_E_UNTRUSTEDROOT: a certificate chain processed, but terminated in a root certificate which is "
       "not trusted)"},
      {"NameMismatch", 0x800B010F, "800B010F (CERT_E_CN_NO_MATCH: the certificate's name does not match the server name)"},
      {"Expired", 0x800B0101, "800B0101 (CERT_E_EXPIRED: a required certificate is not within its validity period)"},
      {"InternalError", 0x80090304, "80090304 (SEC_E_INTERNAL_ERROR: the Local Security Authority cannot be contacted)"},
      {"IllegalMessage", 0x80090326,
       "80090326 (SEC_E_ILLEGAL_MESSAGE: the message received was unexpected or badly formatted)"},
      {"AlgorithmMismatch", 0x80090331,
       "80090331 (SEC_E_ALGORITHM_MISMATCH: the client and server cannot communicate, because they do not possess a "
       "common algorithm)"},
      {"ContinueNeeded", 0x00090312,
       "00090312 (SEC_I_CONTINUE_NEEDED: the function completed successfully, but must be called again to complete "
       "the context)"},
      {"Unknown", 0x80091234, "80091234"},
      {"Zero", 0, "00000000"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(SSPIStatusText(c.Status), c.Text);
  }
  EXPECT_EQ(SSPIStatusMeaning(0x800B010A), "CERT_E_CHAINING: a certificate chain could not be built to a trusted root authority");
  EXPECT_EQ(SSPIStatusMeaning(0x80091234), "");
}

TEST(SChannelConnectionInfo, ProtocolBitsAndAlgorithmNames) {
  // Exactly one known bit must be set: 0x880 is 0x800 and 0x80 together, each valid alone, and
  // gives tlsUndefined. As one info object serves all cases, 0x40 after 0x2000 also shows that an
  // unknown value replaces the previous version instead of leaving tls1_3 standing.
  const struct {
    uint32_t Bits;
    TwsTLSVersions Version;
  } cases[] = {{0x80, tls1_0}, {0x200, tls1_1}, {0x800, tls1_2}, {0x2000, tls1_3},
               {0x40, tlsUndefined}, {0x880, tlsUndefined}, {0, tlsUndefined}};
  TqvnSChannelConnectionInfo info;
  for (const auto& c : cases) {
    info.SetProtocol(c.Bits);
    EXPECT_EQ(info.Protocol(), c.Version) << std::hex << c.Bits;
  }
  info.SetCipher(0x6610);
  info.SetHash(0x8004);
  // An identifier missing from the algorithm table has an empty name, but ExchangeId still returns
  // the number, so the information is not lost.
  info.SetExchange(0x4242);
  EXPECT_EQ(info.Cipher(), "CALG_AES_256");
  EXPECT_EQ(info.Hash(), "CALG_SHA");
  EXPECT_EQ(info.Exchange(), "");
  EXPECT_EQ(info.ExchangeId(), 0x4242u);
}

TEST(SChannelStream, LoadsTheRestOfAStreamAndWholeFiles) {
  TStringStream src("0123456789");
  // Loading starts at the source's current position: ten characters less the four skipped leave
  // six, "456789".
  src.SetPosition(4);
  TqvnSChannelStream s;
  s.LoadFromStream(src);
  ASSERT_EQ(s.DataSize(), 6u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.Data()), s.DataSize()), "456789");
  test::TempDir dir;
  // The length is passed explicitly because the text begins with a zero byte; without it the
  // string would be empty.
  WriteStringToFile(dir.File("f.bin"), std::string("\0\1\2", 3));
  s.LoadFromFile(dir.File("f.bin"));
  // A second load replaces the first: three bytes, not the nine that appending would give.
  EXPECT_EQ(s.DataSize(), 3u);
  EXPECT_THROW(s.LoadFromFile(dir.File("missing")), EFOpenError);
}

TEST(SChannelSession, NullSessionIsAccepted) {
  EXPECT_EQ(SChannelGetALPN(nullptr), "");
  EXPECT_EQ(SChannelGetInfo(nullptr), nullptr);
  SChannelClose(nullptr);
  SChannelSetCallback(nullptr, nullptr, nullptr);
  char b[4];
  // The result must be negative, since 0 could be taken for an orderly end of data.
  EXPECT_LT(SChannelRead(nullptr, b, 4), 0);
  EXPECT_LT(SChannelWrite(nullptr, b, 4), 0);
}

TEST(SChannelHandler, CloneHasDefaultsAndNoOwner) {
  TComponent owner;
  auto* h = new TqvnIdSSLIOHandlerSocketSChannel(&owner);
  // Each setting is moved away from its default, so that anything carried over into the clone is
  // noticed.
  h->SetTLSVersion(tls1_3);
  h->Certificate().SetCertHash("00");
  h->SetCipherList("CALG_AES_256");
  h->ALPNProtocols().Add("h2");
  auto c = h->Clone();
  // Clone returns a more general type, so the cast both checks the class and gives access to the
  // SChannel properties.
  auto* s = dynamic_cast<TqvnIdSSLIOHandlerSocketSChannel*>(c.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Owner(), nullptr);
  EXPECT_EQ(s->TLSVersion(), tls1_0);
  EXPECT_EQ(s->Certificate().CertHash(), "");
  EXPECT_FALSE(s->Certificate().VerifyCertificate());
  EXPECT_EQ(s->CipherList(), "");
  EXPECT_EQ(s->ALPNProtocols().Count(), 0);
  EXPECT_EQ(s->GetALPNProtocol(), "");
  EXPECT_EQ(s->GetInfo(), nullptr);
}

TEST(SChannelHandler, PassThroughMovesBytesUnencrypted) {
  net::TSocket listener;
  // Port 0 lets the system choose a free port, which LocalPort then reports for the connection
  // below.
  listener.Bind("127.0.0.1", 0);
  listener.Listen();
  int peer = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(listener.LocalPort()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // One thread is enough: the kernel completes the connection into the listener's queue before
  // Accept is called.
  ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  TqvnIdSSLIOHandlerSocketSChannel h;
  h.AttachSocket(listener.Accept(5000));
  ASSERT_TRUE(h.PassThrough());
  EXPECT_TRUE(h.Connected());
  h.Write(std::string("plain text\r\n"));
  char buf[64] = {};
  // Ten characters and the line end make 12 bytes, exactly what was written, with no TLS record
  // around them. The zeroed buffer ends the text for the comparison.
  ASSERT_EQ(::recv(peer, buf, sizeof buf, 0), 12);
  EXPECT_STREQ(buf, "plain text\r\n");
  ASSERT_EQ(::send(peer, "reply\r\n", 7, 0), 7);
  // The terminator is "\n", yet the carriage return before it is removed as well.
  EXPECT_EQ(h.ReadLn("\n", 5000), "reply");
  h.Close();
  ::close(peer);
}

}  // namespace
