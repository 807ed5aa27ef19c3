// Certificate stores kept as folders, lookups by hash and by issuer, PKCS #12 import, chain
// building with the SSL policy, hexadecimal text and the module table, with a PKI made per test.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/rtl/Streams.h"
#include "platform/sspi/CertStore.h"
#include "platform/sspi/Modules.h"
#include "platform/sspi/Sspi.h"
#include "support/TlsPeers.h"

using namespace qvn::sspi;
using qvn::test::TempDir;
using qvn::test::TestPKI;

namespace {

// Declared ahead because ChainByIssuerNeedsAKeyAndTheNamedAuthority uses it before its definition.
std::vector<uint8_t> DerOf(const std::string& pemFile);

// Where Ok is false both calls have to fail and Bytes is not looked at. Blanks may stand between
// pairs of digits but not inside one.
struct HexCase {
  const char* Name;
  std::u16string Text;
  bool Ok;
  std::vector<uint8_t> Bytes;
};

TEST(CryptStringToBinary, HexText) {
  const HexCase cases[] = {
      {"Plain", u"00ff10", true, {0x00, 0xff, 0x10}},
      {"UpperWithBlanks", u"00 FF\t10\r\n", true, {0x00, 0xff, 0x10}},
      {"Empty", u"", true, {}},
      {"OddDigits", u"0ff", false, {}},
      {"NotHex", u"zz", false, {}},
      {"SplitPair", u"0 f", false, {}},
  };
  for (const auto& c : cases) {
    DWORD size = 0;
    // A null output buffer asks for the size alone. The text is already checked in this call, so
    // bad input fails here as well as in the real conversion.
    BOOL sized = CryptStringToBinaryW(c.Text.c_str(), DWORD(c.Text.size()), CRYPT_STRING_HEX, nullptr, &size,
                                      nullptr, nullptr);
    EXPECT_EQ(sized != 0, c.Ok) << c.Name;
    std::vector<uint8_t> out(32);
    // Goes in as the room in the buffer and comes back as the number of bytes written, which then
    // trims out for the comparison.
    DWORD len = DWORD(out.size());
    BOOL ok = CryptStringToBinaryW(c.Text.c_str(), DWORD(c.Text.size()), CRYPT_STRING_HEX, out.data(), &len, nullptr,
                                   nullptr);
    ASSERT_EQ(ok != 0, c.Ok) << c.Name;
    if (!ok) continue;
    EXPECT_EQ(size, c.Bytes.size()) << c.Name;
    out.resize(len);
    EXPECT_EQ(out, c.Bytes) << c.Name;
  }
  BYTE small[1];
  DWORD len = 1;
  // Four digits make two bytes, one more than the buffer holds.
  EXPECT_FALSE(CryptStringToBinaryW(u"0001", 4, CRYPT_STRING_HEX, small, &len, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
}

TEST(Modules, LibrariesAndEntryPointsByName) {
  // Written in capitals here and in small letters for secur32.dll below: library names match in
  // any case.
  HMODULE crypt = LoadLibraryW(u"CRYPT32.DLL");
  ASSERT_NE(crypt, nullptr);
  // By old Win32 convention, callers take a module handle of 32 or less for an error code.
  EXPECT_GT(reinterpret_cast<uintptr_t>(crypt), 32u);
  EXPECT_NE(GetProcAddress(crypt, "CertOpenStore"), nullptr);
  // This function belongs to the other library. Each module must answer just for its own entry
  // points, or a caller's probing would find it in the wrong place.
  EXPECT_EQ(GetProcAddress(crypt, "InitSecurityInterfaceW"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  HMODULE secur = LoadLibraryW(u"secur32.dll");
  // The address found by name is called and must give the same function table as the direct call.
  EXPECT_EQ(reinterpret_cast<INIT_SECURITY_INTERFACE_W>(GetProcAddress(secur, "InitSecurityInterfaceW"))(),
            InitSecurityInterfaceW());
  EXPECT_EQ(LoadLibraryW(u"kernel32.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  char16_t text[256];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_MOD_NOT_FOUND, 0, text, 256, nullptr);
  // Built from the returned length, so the test also fails if that count includes the terminating
  // zero.
  EXPECT_EQ(std::u16string(text, n), u"The specified module could not be found.\r\n");
  EXPECT_TRUE(FreeLibrary(crypt));
  EXPECT_TRUE(FreeLibrary(secur));
}

// Gives each test its own folder, freshly made certificates and an empty place for stores. Dir has
// to be declared before PKI, whose initialiser uses its path. The store root is set for the whole
// process, so SetUp points it to the new folder before each test.
class Stores : public ::testing::Test {
 protected:
  TempDir Dir;
  TestPKI PKI{Dir.Path()};
  void SetUp() override { SetCertStoreRoot(Dir.File("stores")); }
  std::string Store(const char16_t* name, DWORD loc = CERT_SYSTEM_STORE_CURRENT_USER) {
    return SystemStorePath(loc, name);
  }
  // Puts the certificate and its private key side by side under the same base name. Without the
  // key the certificate could not serve as a client credential.
  void PutClientInMY() {
    std::filesystem::create_directories(Store(u"MY"));
    qvn::test::CopyInto(PKI.ClientCert, Store(u"MY"), "client.crt");
    qvn::test::CopyInto(PKI.ClientKey, Store(u"MY"), "client.key");
  }
  // Opens only a store whose folder is already there, so a test has to fill the folder first or
  // expect a null handle.
  HCERTSTORE Open(const char16_t* name, DWORD loc = CERT_SYSTEM_STORE_CURRENT_USER) {
    return CertOpenStore(StoreProvider(CERT_STORE_PROV_SYSTEM_W), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                         CERT_STORE_OPEN_EXISTING_FLAG | loc, name);
  }
};

TEST_F(Stores, FolderLayoutAndDefaultRoot) {
  // Well-known names get their usual spelling whatever the caller writes, so "my" and "MY" lead to
  // one folder even on a case-sensitive file system.
  EXPECT_EQ(Store(u"my"), Dir.File("stores") + "/CurrentUser/MY");
  EXPECT_EQ(Store(u"root", CERT_SYSTEM_STORE_LOCAL_MACHINE), Dir.File("stores") + "/LocalMachine/Root");
  // A store name becomes a folder name, so one that would climb out of the root gets no path.
  EXPECT_EQ(Store(u"../escape"), "");
  SetCertStoreRoot("");
  EXPECT_NE(CertStoreRoot().find("qvnWebSockets/certstores"), std::string::npos);
}

TEST_F(Stores, OpenExistingFailsForAMissingFolderAndTheSystemStoreOpensEmpty) {
  EXPECT_EQ(Open(u"CA"), nullptr);
  // Unlike Open above, this call accepts a store without a folder and treats it as empty, so a
  // search finds nothing and does not fail on a null handle.
  HCERTSTORE my = CertOpenSystemStoreW(0, u"MY");
  ASSERT_NE(my, nullptr);
  EXPECT_EQ(CertFindCertificateInStore(my, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, nullptr), nullptr);
  EXPECT_TRUE(CertCloseStore(my, 0));
}

TEST_F(Stores, FindBySha1HashAndContinueAfterAPreviousMatch) {
  PutClientInMY();
  // A second certificate that the search by hash has to pass over, and that makes the count at the
  // end 2.
  qvn::test::CopyInto(PKI.CACert, Store(u"MY"), "zz-ca.crt");
  HCERTSTORE my = Open(u"MY");
  ASSERT_NE(my, nullptr);
  std::string hex = qvn::test::Sha1Hex(PKI.ClientCert);
  BYTE digest[20];
  DWORD len = 20;
  // Hexadecimal digits are plain ASCII, so widening them one by one is correct. The 40 digits
  // decode to the 20 bytes of a SHA-1 digest.
  std::u16string hex16(hex.begin(), hex.end());
  ASSERT_TRUE(CryptStringToBinaryW(hex16.c_str(), 40, CRYPT_STRING_HEX, digest, &len, nullptr, nullptr));
  CRYPT_HASH_BLOB blob{len, digest};
  PCCERT_CONTEXT c = CertFindCertificateInStore(my, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_GT(c->cbCertEncoded, 100u);
  // The search resumes after c and finds no other match. The call also frees the context given as
  // the previous one, even when it returns null, so c must not be used or freed afterwards.
  EXPECT_EQ(CertFindCertificateInStore(my, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, c), nullptr);
  EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
  // One changed bit must be enough to miss, which shows that the digest itself is compared.
  digest[0] ^= 1;
  EXPECT_EQ(CertFindCertificateInStore(my, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr), nullptr);
  int all = 0;
  // Each round hands the last context back to the call, which frees it. When the loop ends on null
  // there is nothing left to release.
  for (PCCERT_CONTEXT p = nullptr; (p = CertFindCertificateInStore(my, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, p));)
    ++all;
  EXPECT_EQ(all, 2);
  CertCloseStore(my, 0);
}

TEST_F(Stores, ChainByIssuerNeedsAKeyAndTheNamedAuthority) {
  PutClientInMY();
  HCERTSTORE my = Open(u"MY");
  ASSERT_NE(my, nullptr);
  // Returns the subject name in DER, the form in which an issuer is named in the search. The first
  // i2d call with a null pointer gives the length and the second writes. It advances the pointer
  // it is given, so a separate p is used and the vector's own start is left alone.
  auto nameOf = [](const std::string& certFile) {
    FILE* f = std::fopen(certFile.c_str(), "r");
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    std::vector<uint8_t> der(i2d_X509_NAME(X509_get_subject_name(x), nullptr));
    unsigned char* p = der.data();
    i2d_X509_NAME(X509_get_subject_name(x), &p);
    X509_free(x);
    return der;
  };
  auto ca = nameOf(PKI.CACert), other = nameOf(PKI.OtherCACert);
  const struct {
    const char* Name;
    std::vector<uint8_t>* Issuer;
    bool Found;
  } cases[] = {{"ItsAuthority", &ca, true}, {"AnotherAuthority", &other, false}, {"AnyAuthority", nullptr, true}};
  for (const auto& c : cases) {
    // A null Issuer gives an empty blob, and cIssuer is then 0, which means that an authority of
    // any name will do.
    CERT_NAME_BLOB blob{c.Issuer ? DWORD(c.Issuer->size()) : 0u, c.Issuer ? c.Issuer->data() : nullptr};
    CERT_CHAIN_FIND_BY_ISSUER_PARA para{};
    para.cbSize = sizeof para;
    para.pszUsageIdentifier = szOID_PKIX_KP_CLIENT_AUTH;
    para.cIssuer = c.Issuer ? 1 : 0;
    para.rgIssuer = &blob;
    PCCERT_CHAIN_CONTEXT chain = CertFindChainInStore(my, X509_ASN_ENCODING, 0, CERT_CHAIN_FIND_BY_ISSUER, &para, nullptr);
    EXPECT_EQ(chain != nullptr, c.Found) << c.Name;
    if (!chain) continue;
    // The first element of the first chain is the end certificate, with its issuers after it.
    PCCERT_CONTEXT end = chain->rgpChain[0]->rgpElement[0]->pCertContext;
    EXPECT_EQ(std::vector<uint8_t>(end->pbCertEncoded, end->pbCertEncoded + end->cbCertEncoded), DerOf(PKI.ClientCert))
        << c.Name;
    // Passing the chain as the previous result releases it, so it is not freed here again. The
    // null result shows that the store offers just one match.
    EXPECT_EQ(CertFindChainInStore(my, X509_ASN_ENCODING, 0, CERT_CHAIN_FIND_BY_ISSUER, &para, chain), nullptr);
  }
  CertCloseStore(my, 0);
}

// Gives the whole certificate in DER, with the same two passes as nameOf: one for the length, one
// to write through a pointer that moves.
std::vector<uint8_t> DerOf(const std::string& pemFile) {
  FILE* f = std::fopen(pemFile.c_str(), "r");
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  std::vector<uint8_t> der(i2d_X509(x, nullptr));
  unsigned char* p = der.data();
  i2d_X509(x, &p);
  X509_free(x);
  return der;
}

// The SSL policy's verdict on a built chain for a server of that name (0xFFFFFFFF when the call
// itself fails).
DWORD SslVerdict(PCCERT_CHAIN_CONTEXT chain, std::u16string host) {
  // The structure wants a pointer to writable text, so host is taken by value. It lives until the
  // function returns, which covers the policy call.
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra{sizeof(SSL_EXTRA_CERT_CHAIN_POLICY_PARA), AUTHTYPE_SERVER, 0, host.data()};
  CERT_CHAIN_POLICY_PARA policy{sizeof(CERT_CHAIN_POLICY_PARA), 0, &extra};
  CERT_CHAIN_POLICY_STATUS status{};
  if (!CertVerifyCertificateChainPolicy(StoreProvider(CERT_CHAIN_POLICY_SSL), chain, &policy, &status))
    return 0xFFFFFFFFu;
  // Success of the call says only that the policy was applied. The result is in dwError, where 0
  // means the certificate was accepted.
  return status.dwError;
}

// One server situation and the verdict expected for it. TrustCA and SendCA are kept apart because
// a CA that the server sends can complete the chain but does not make it trusted.
struct PolicyCase {
  const char* Name;
  const char* Leaf;  // "server", "wrong-host" or "client"
  bool TrustCA;
  bool SendCA;  // the CA comes with the server's certificates
  std::u16string Host;
  DWORD Verdict;
};

class Policies : public Stores, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(Policies, SslPolicyOverTheBuiltChain) {
  const PolicyCase& p = GetParam();
  // Trust comes from a file in the Root folder, so it has to be there before the chain is built.
  if (p.TrustCA) qvn::test::CopyInto(PKI.CACert, Store(u"Root"));
  std::string leafFile = std::string(p.Leaf) == "server" ? PKI.ServerCert
                         : std::string(p.Leaf) == "client" ? PKI.ClientCert
                                                           : PKI.WrongHostCert;
  // The server's certificates arrive in a store of their own, as a context query gives them.
  HCERTSTORE peer = CertOpenStore(StoreProvider(CERT_STORE_PROV_MEMORY), 0, 0, 0, nullptr);
  ASSERT_NE(peer, nullptr);
  PCCERT_CONTEXT leaf = nullptr;
  auto der = DerOf(leafFile);
  ASSERT_TRUE(CertAddEncodedCertificateToStore(peer, X509_ASN_ENCODING, der.data(), DWORD(der.size()),
                                               CERT_STORE_ADD_ALWAYS, &leaf));
  // The sent CA goes only into the peer store. In the row UntrustedRootSent the chain then reaches
  // a root that is not trusted, CERT_E_UNTRUSTEDROOT. In UnknownIssuer the issuer cannot be found
  // at all, CERT_E_CHAINING.
  if (p.SendCA) {
    auto ca = DerOf(PKI.CACert);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(peer, X509_ASN_ENCODING, ca.data(), DWORD(ca.size()),
                                                 CERT_STORE_ADD_ALWAYS, nullptr));
  }

  LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH), const_cast<LPSTR>(szOID_SERVER_GATED_CRYPTO),
                    const_cast<LPSTR>(szOID_SGC_NETSCAPE)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  // With OR one of the three usages is enough. The client certificate is under a trusted root and
  // matches its host, so the wrong usage is the one thing left to refuse it for.
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  para.RequestedUsage.Usage = {3, usages};
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // The leaf's own store is passed as the extra place to look for issuers. The call succeeds for
  // untrusted and incomplete chains too, so the verdict must come from the policy check that
  // follows.
  ASSERT_TRUE(CertGetCertificateChain(nullptr, leaf, nullptr, leaf->hCertStore, &para, 0, nullptr, &chain));
  DWORD verdict = SslVerdict(chain, p.Host);
  EXPECT_EQ(verdict, p.Verdict) << std::hex << verdict;
  CertFreeCertificateChain(chain);
  CertFreeCertificateContext(leaf);
  CertCloseStore(peer, 0);
}

// The lambda makes Name part of the test's name, so the names have to be unique and made of
// letters, digits or underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(
    Cases, Policies,
    ::testing::Values(PolicyCase{"TrustedRoot", "server", true, false, u"localhost", 0},
                      PolicyCase{"TrustedRootByAddress", "server", true, false, u"127.0.0.1", 0},
                      PolicyCase{"UntrustedRootSent", "server", false, true, u"localhost", CERT_E_UNTRUSTEDROOT},
                      PolicyCase{"UnknownIssuer", "server", false, false, u"localhost", CERT_E_CHAINING},
                      PolicyCase{"WrongHost", "wrong-host", true, false, u"localhost", CERT_E_CN_NO_MATCH},
                      PolicyCase{"ClientCertificateAsServer", "client", true, false, u"client.localhost",
                                 CERT_E_WRONG_USAGE}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(Stores, Pkcs12ImportWithItsPasswordOnly) {
  std::string p12 = Dir.File("client.p12");
  qvn::test::MakePkcs12(PKI.ClientCert, PKI.ClientKey, PKI.CACert, p12, "s3cret");
  std::string bytes = qvn::ReadFileToString(p12);
  // The blob only points at the data, so bytes has to outlive the imports that use it.
  CRYPT_DATA_BLOB blob{DWORD(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
  EXPECT_EQ(PFXImportCertStore(&blob, u"wrong", 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PASSWORD);
  // Leaving the password out counts as a wrong one, since this file was made with one.
  EXPECT_EQ(PFXImportCertStore(&blob, nullptr, 0), nullptr);
  HCERTSTORE store = PFXImportCertStore(&blob, u"s3cret", 0);
  ASSERT_NE(store, nullptr);
  PCCERT_CONTEXT first = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, nullptr);
  ASSERT_NE(first, nullptr);
  // The first certificate is the one with the key: it can become a credential.
  SCHANNEL_CRED sc{};
  sc.dwVersion = SCHANNEL_CRED_VERSION;
  sc.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION;
  sc.cCreds = 1;
  sc.paCred = &first;
  CredHandle cred{};
  // The package name is passed through a non-const pointer, so a local copy is used and not the
  // constant.
  std::u16string pkg = UNISP_NAME_W;
  EXPECT_EQ(AcquireCredentialsHandleW(nullptr, pkg.data(), SECPKG_CRED_OUTBOUND, nullptr, &sc, nullptr, nullptr, &cred,
                                      nullptr),
            SEC_E_OK);
  FreeCredentialsHandle(&cred);
  // The search frees its previous context, but first is still needed until the end. A duplicate is
  // handed over in its place, and first is freed separately below.
  PCCERT_CONTEXT second = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr,
                                                     CertDuplicateCertificateContext(first));
  ASSERT_NE(second, nullptr);
  sc.paCred = &second;
  EXPECT_EQ(AcquireCredentialsHandleW(nullptr, pkg.data(), SECPKG_CRED_OUTBOUND, nullptr, &sc, nullptr, nullptr, &cred,
                                      nullptr),
            SEC_E_NO_CREDENTIALS);  // the CA certificate has no key here
  CertFreeCertificateContext(first);
  CertFreeCertificateContext(second);
  CertCloseStore(store, 0);
}

}  // namespace

namespace {

// Combines what the Root store holds with the roots given to the engine, so that a row can set one
// against the other.
struct EngineCase {
  const char* Name;
  bool RootStoreTrustsCA;
  const char* ExclusiveRoot;  // "ca", "other" or nullptr for the default engine
  DWORD Verdict;
};

class ChainEngines : public Stores, public ::testing::WithParamInterface<EngineCase> {};

// A chain engine's exclusive roots take the place of the "Root" stores, whatever those hold.
TEST_P(ChainEngines, ExclusiveRootsAreTheWholeTrust) {
  const EngineCase& c = GetParam();
  if (c.RootStoreTrustsCA) qvn::test::CopyInto(PKI.CACert, Store(u"Root"));
  // Stays null in the rows without an exclusive root, and a null engine selects the default one.
  HCERTCHAINENGINE engine = nullptr;
  if (c.ExclusiveRoot) {
    HCERTSTORE roots = CertOpenStore(StoreProvider(CERT_STORE_PROV_MEMORY), 0, 0, 0, nullptr);
    auto der = DerOf(std::string(c.ExclusiveRoot) == "ca" ? PKI.CACert : PKI.OtherCACert);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(roots, X509_ASN_ENCODING, der.data(), DWORD(der.size()),
                                                 CERT_STORE_ADD_ALWAYS, nullptr));
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof config;
    config.hExclusiveRoot = roots;
    ASSERT_TRUE(CertCreateCertificateChainEngine(&config, &engine));
    CertCloseStore(roots, 0);  // the engine keeps its roots
  }
  HCERTSTORE peer = CertOpenStore(StoreProvider(CERT_STORE_PROV_MEMORY), 0, 0, 0, nullptr);
  PCCERT_CONTEXT leaf = nullptr;
  auto der = DerOf(PKI.ServerCert);
  ASSERT_TRUE(CertAddEncodedCertificateToStore(peer, X509_ASN_ENCODING, der.data(), DWORD(der.size()),
                                               CERT_STORE_ADD_ALWAYS, &leaf));
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // No usage is requested and the server sends no CA, so the outcome turns on where the engine
  // looks for its roots.
  ASSERT_TRUE(CertGetCertificateChain(engine, leaf, nullptr, leaf->hCertStore, nullptr, 0, nullptr, &chain));
  DWORD verdict = SslVerdict(chain, u"localhost");
  EXPECT_EQ(verdict, c.Verdict) << std::hex << verdict;
  CertFreeCertificateChain(chain);
  CertFreeCertificateContext(leaf);
  CertCloseStore(peer, 0);
  CertFreeCertificateChainEngine(engine);
}

// The third row is the decisive one: the Root store holds the right CA, yet the engine knows only
// the other one, so the issuer is not found and the verdict is CERT_E_CHAINING. The second row
// shows the reverse, success with nothing in the Root store.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChainEngines,
    ::testing::Values(EngineCase{"DefaultEngineTrustsTheRootStore", true, nullptr, 0},
                      EngineCase{"ExclusiveRootWithAnEmptyRootStore", false, "ca", 0},
                      EngineCase{"OtherExclusiveRootDespiteTheRootStore", true, "other", CERT_E_CHAINING},
                      EngineCase{"DefaultEngineWithAnEmptyRootStore", false, nullptr, CERT_E_CHAINING}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(ChainEngineConfig, BadArgumentsAreRefused) {
  HCERTCHAINENGINE engine = nullptr;
  EXPECT_FALSE(CertCreateCertificateChainEngine(nullptr, &engine));
  CERT_CHAIN_ENGINE_CONFIG config{};
  config.cbSize = sizeof config;
  // The address of an ordinary int stands in for a store handle. It has to be recognised as no
  // store and refused with ERROR_INVALID_HANDLE, not used as one.
  int notAStore = 0;
  config.hExclusiveRoot = &notAStore;
  EXPECT_FALSE(CertCreateCertificateChainEngine(&config, &engine));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CertFreeCertificateChainEngine(nullptr);  // the default engines are not freed
  // A predefined engine is named by a fixed value and not by an allocated object, so freeing it
  // has to do nothing.
  CertFreeCertificateChainEngine(ChainEngine(HCCE_LOCAL_MACHINE));
}

}  // namespace
