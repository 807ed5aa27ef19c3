/*
 * Provides the Windows certificate store, chain and PKCS #12 functions on top of OpenSSL, with
 * system stores kept as folders of certificate files. Handles and contexts are small heap objects
 * that share reference-counted store contents and certificate entries, so closing one leaves the
 * others usable. A search takes a snapshot of a store and wraps a found entry in a new context.
 * BuildChain runs OpenSSL's verification, gathers the problems of each certificate and lays the
 * result out as a Windows chain, which CertVerifyCertificateChainPolicy then turns into one
 * verdict. Failures are reported through SetLastError, and OpenSSL's own error queue is emptied
 * along the way.
 */
#include "platform/sspi/CertStore.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/rtl/CodePages.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "platform/sspi/CertInternal.h"
#include "platform/sspi/Modules.h"

namespace fs = std::filesystem;

namespace qvn::sspi {

namespace {

constexpr uint32_t kStoreMagic = 0x53544F52;    // handle tags guard against foreign pointers
constexpr uint32_t kContextMagic = 0x43455254;
constexpr uint32_t kChainMagic = 0x4348414E;
constexpr uint32_t kEngineMagic = 0x454E474E;

// One certificate with its DER form, the CERT_INFO fields and the private key, if any.
struct CertEntry {
  // Both are references owned by the entry: taken in the constructor, given back in the
  // destructor. The caller keeps and frees its own.
  X509* X = nullptr;
  EVP_PKEY* Key = nullptr;
  TBytes Der, Serial, Issuer, Subject;
  // Its blobs point into Serial, Issuer and Subject above, so those vectors must not change once
  // the constructor is done, and the entry cannot be copied.
  CERT_INFO Info{};

  CertEntry(X509* x, EVP_PKEY* key) : X(x), Key(key) {
    X509_up_ref(X);
    if (Key) EVP_PKEY_up_ref(Key);
    Der = Encode(i2d_X509, X);
    Issuer = Encode(i2d_X509_NAME, X509_get_issuer_name(X));
    Subject = Encode(i2d_X509_NAME, X509_get_subject_name(X));
    const ASN1_INTEGER* serial = X509_get0_serialNumber(X);
    Serial.assign(serial->data, serial->data + serial->length);
    // A serial of 01 02 03 is stored as 03 02 01.
    std::reverse(Serial.begin(), Serial.end());  // CRYPT_INTEGER_BLOB is little-endian
    // Both sides count versions from zero, so an X.509 v3 certificate gives 2 and needs no
    // conversion.
    Info.dwVersion = static_cast<DWORD>(X509_get_version(X));
    Info.SerialNumber = {static_cast<DWORD>(Serial.size()), Serial.data()};
    Info.Issuer = {static_cast<DWORD>(Issuer.size()), Issuer.data()};
    Info.Subject = {static_cast<DWORD>(Subject.size()), Subject.data()};
  }
  ~CertEntry() {
    X509_free(X);
    EVP_PKEY_free(Key);
  }
  CertEntry(const CertEntry&) = delete;
  CertEntry& operator=(const CertEntry&) = delete;

  // The i2d functions are called twice: with null for the length, then to write. The second call
  // moves the pointer it is given, so it gets the copy p and not the vector's own. A failed length
  // call gives an empty result.
  template <typename F, typename T>
  static TBytes Encode(F f, T* v) {
    int n = f(v, nullptr);
    TBytes out(n > 0 ? static_cast<size_t>(n) : 0);
    unsigned char* p = out.data();
    if (n > 0) f(v, &p);
    return out;
  }
};
using CertEntryPtr = std::shared_ptr<CertEntry>;

// The contents of a store, shared by its handle, by copies of that handle and by the contexts
// found in it. Lock guards Certs as soon as a second owner can reach them; a store still being
// filled by its creator is used without it.
struct StoreData {
  std::mutex Lock;
  std::vector<CertEntryPtr> Certs;
};
using StoreDataPtr = std::shared_ptr<StoreData>;

// What a caller holds as HCERTSTORE. Copying one shares Data and does not duplicate the
// certificates; the chain engine relies on this.
struct StoreHandle {
  uint32_t Magic = kStoreMagic;
  StoreDataPtr Data;
  bool System = false;  // a system store: each new search reads its folder again
  DWORD Location = 0;
  std::u16string Name;
  bool Embedded = false;  // the store handle inside a certificate context: closed with the context
};

// Deriving from the public struct lets a PCCERT_CONTEXT be cast back to the full object.
// hCertStore points at the OwnStore member, so a context must stay where it was allocated and not
// be copied.
struct CertContextImpl : CERT_CONTEXT {
  uint32_t Magic = kContextMagic;
  CertEntryPtr Entry;
  StoreHandle OwnStore;  // keeps the store the certificate came from alive, as Windows does
  CertContextImpl() { OwnStore.Embedded = true; }
};

// The public part points into the object itself: rgpChain to SimplePtr, that to Simple, whose
// rgpElement leads through ElementPtrs to Elements. Copying the object or resizing the vectors
// after BuildChain has wired them would leave those pointers dangling.
struct ChainImpl : CERT_CHAIN_CONTEXT {
  uint32_t Magic = kChainMagic;
  std::vector<CERT_CHAIN_ELEMENT> Elements;
  std::vector<PCERT_CHAIN_ELEMENT> ElementPtrs;
  CERT_SIMPLE_CHAIN Simple{};
  PCERT_SIMPLE_CHAIN SimplePtr = nullptr;
  size_t FindIndex = 0;  // CertFindChainInStore continues after this certificate
  // The chain owns the context of each element; a caller that wants to keep one duplicates it
  // first.
  ~ChainImpl() {
    for (auto& e : Elements) CertFreeCertificateContext(e.pCertContext);
  }
};

// A chain engine: its own trust anchors (when HasExclusiveRoot) and further intermediates.
struct EngineImpl {
  uint32_t Magic = kEngineMagic;
  bool HasExclusiveRoot = false;
  StoreHandle ExclusiveRoot;
  std::vector<StoreHandle> Additional;
};

// Handle values up to HCCE_LOCAL_MACHINE are predefined numbers, not addresses, so the range test
// must come before Magic is read. Null here means the default engine, and BuildChain then uses the
// system roots.
const EngineImpl* AsEngine(HCERTCHAINENGINE h) {
  auto* e = static_cast<const EngineImpl*>(h);
  return reinterpret_cast<ULONG_PTR>(h) > HCCE_LOCAL_MACHINE && e->Magic == kEngineMagic ? e : nullptr;
}

StoreHandle* AsStore(HCERTSTORE h) {
  auto* s = static_cast<StoreHandle*>(h);
  return s && s->Magic == kStoreMagic ? s : nullptr;
}
const CertContextImpl* AsContext(PCCERT_CONTEXT c) {
  auto* i = static_cast<const CertContextImpl*>(c);
  return i && i->Magic == kContextMagic ? i : nullptr;
}

// Makes a separate context for an entry. The encoded bytes and CERT_INFO are not copied: they
// belong to the entry, which the context's shared pointer keeps alive. OwnStore is left with
// System false, so a search through hCertStore looks at the shared contents and does not read a
// folder again.
PCCERT_CONTEXT NewContext(const CertEntryPtr& entry, const StoreDataPtr& store) {
  auto* c = new CertContextImpl();
  c->Entry = entry;
  c->OwnStore.Data = store;
  c->dwCertEncodingType = X509_ASN_ENCODING;
  c->pbCertEncoded = entry->Der.data();
  c->cbCertEncoded = static_cast<DWORD>(entry->Der.size());
  c->pCertInfo = &entry->Info;
  c->hCertStore = &c->OwnStore;
  return c;
}

// Guards gRoot. While gRoot is empty, CertStoreRoot works out the default at each call.
std::mutex gRootLock;
std::string gRoot;

// An empty environment variable counts as unset. With XDG_DATA_HOME unset and HOME=/home/app the
// base is /home/app/.local/share; without HOME it is relative to the working directory.
std::string DefaultRoot() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base;
  if (xdg && *xdg) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home && *home ? home : ".") + "/.local/share";
  }
  return base + "/qvnWebSockets/certstores";
}

// Store names ignore case on Windows but folder names here may not, so "my" and "My" must both
// lead to the folder "MY". Other names keep the case they were given.
std::string CanonicalStoreName(std::string_view name) {
  for (const char* known : {"MY", "Root", "Trust", "CA"})
    if (SameText(name, known)) return known;
  return std::string(name);
}

// A name that stays inside the store root: no separators, no dot names.
bool SafeStoreName(const std::string& name) {
  // The name becomes one path component. A separator or dot name would lead to another folder, and
  // an embedded zero would cut the path short in the system calls.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

const char* LocationFolder(DWORD location) {
  // Callers pass their whole open flags, so the mask strips bits such as
  // CERT_STORE_OPEN_EXISTING_FLAG before the comparison.
  switch (location & CERT_SYSTEM_STORE_LOCATION_MASK) {
    case CERT_SYSTEM_STORE_CURRENT_USER: return "CurrentUser";
    case CERT_SYSTEM_STORE_LOCAL_MACHINE: return "LocalMachine";
    default: return nullptr;
  }
}

// A key that does not belong to the certificate is dropped while the certificate is still added.
// The store's lock is not taken, so the store must not be shared yet.
void AddEntry(StoreData& store, X509* x, EVP_PKEY* key) {
  if (key && X509_check_private_key(x, key) != 1) key = nullptr;
  store.Certs.push_back(std::make_shared<CertEntry>(x, key));
}

// Adds a PKCS #12 bundle: the certificate with the key first, then the others.
bool AddPkcs12(StoreData& store, const std::string& bytes, const char* password) {
  // d2i functions advance the pointer they are given, hence a local copy of the data's address.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size()));
  if (!p12) return false;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  bool ok = PKCS12_parse(p12, password, &key, &cert, &ca) == 1;
  PKCS12_free(p12);
  if (ok) {
    // Added first so that the certificate with the key gets the lowest index and searches meet it
    // before its issuers.
    if (cert) AddEntry(store, cert, key);
    for (int i = 0; ca && i < sk_X509_num(ca); ++i) AddEntry(store, sk_X509_value(ca, i), nullptr);
  }
  // The entries took their own references, so the ones returned by the parser are released whether
  // or not it succeeded; these functions accept null.
  X509_free(cert);
  EVP_PKEY_free(key);
  sk_X509_pop_free(ca, X509_free);
  // The error queue belongs to the thread. An entry left here could be taken for the failure of a
  // later, unrelated OpenSSL call such as a TLS read.
  ERR_clear_error();
  return ok;
}

EVP_PKEY* ReadPemKey(const std::string& bytes) {
  BIO* b = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  // With a non-null password argument OpenSSL uses that text for an encrypted key; with null it
  // would prompt on the terminal and block the program.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, const_cast<char*>(""));
  BIO_free(b);
  ERR_clear_error();
  return key;
}

void AddCertificateFile(StoreData& store, const fs::path& file) {
  std::string bytes;
  // An unreadable file is passed over, so it does not keep the rest of the folder from loading.
  try {
    bytes = ReadFileToString(file.string());
  } catch (const Exception&) {
    return;
  }
  std::string ext = LowerCase(file.extension().string());
  if (ext == ".p12" || ext == ".pfx") {
    if (!AddPkcs12(store, bytes, "")) AddPkcs12(store, bytes, nullptr);
    return;
  }
  if (ext == ".key") return;  // read with the certificate it belongs to
  // A PEM file may hold several certificates; they keep their order in the file. The read loop
  // ends on an OpenSSL error even after a normal end of file, which is why the queue is cleared
  // after it.
  std::vector<X509*> certs;
  BIO* b = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) certs.push_back(x);
  BIO_free(b);
  ERR_clear_error();
  // No PEM block was found, so the bytes are tried as one DER certificate.
  if (certs.empty()) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()))) certs.push_back(x);
    ERR_clear_error();
  }
  if (certs.empty()) return;
  // The key is looked for in the certificate's own file first and then beside it: for server.pem
  // that is server.key.
  EVP_PKEY* key = ReadPemKey(bytes);
  if (!key) {
    fs::path keyFile = file;
    keyFile.replace_extension(".key");
    std::error_code ec;
    if (fs::is_regular_file(keyFile, ec)) {
      try {
        key = ReadPemKey(ReadFileToString(keyFile.string()));
      } catch (const Exception&) {
      }
    }
  }
  for (size_t i = 0; i < certs.size(); ++i) {
    // The key is offered to the first certificate alone; those after it are taken as its chain and
    // get none.
    AddEntry(store, certs[i], i == 0 ? key : nullptr);
    X509_free(certs[i]);
  }
  EVP_PKEY_free(key);
}

void LoadFolder(StoreData& store, const std::string& dir) {
  // Errors go into ec instead of being thrown, so a folder that does not exist gives an empty
  // store.
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) files.push_back(it->path());
  // Directory order is unspecified. Sorting by path keeps the order of the certificates the same
  // from one load to the next, and CertFindChainInStore continues by index.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) AddCertificateFile(store, f);
}

// Opens the folder of a system store and loads it at once. The handle keeps location and name,
// from which Snapshot finds the folder again. An empty path from SystemStorePath means an unknown
// location or an unusable name. Unless mustExist is set, a missing folder is no error, and it is
// not created either.
HCERTSTORE OpenSystemStore(DWORD location, std::u16string_view name, bool mustExist) {
  std::string folder = SystemStorePath(location, name);
  if (folder.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::error_code ec;
  if (mustExist && !fs::is_directory(folder, ec)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  auto* h = new StoreHandle();
  h->Data = std::make_shared<StoreData>();
  h->System = true;
  h->Location = location;
  h->Name = std::u16string(name);
  LoadFolder(*h->Data, folder);
  return h;
}

// The store's certificates; a fresh search of a system store sees the folder as it is now.
std::vector<CertEntryPtr> Snapshot(StoreHandle* s, bool freshSearch = false) {
  // The files are read into a local store before the lock is taken, so slow disk access does not
  // hold up other users of the store. The reload makes new entries; contexts found earlier keep
  // the old ones alive.
  if (freshSearch && s->System) {
    StoreData now;
    LoadFolder(now, SystemStorePath(s->Location, s->Name));
    std::lock_guard<std::mutex> g(s->Data->Lock);
    s->Data->Certs = std::move(now.Certs);
  }
  std::lock_guard<std::mutex> g(s->Data->Lock);
  // Returned as a copy, so callers can walk it without the lock while others add certificates.
  return s->Data->Certs;
}

// Trusted roots and intermediate authorities of both locations, opened for one chain build.
struct ChainStores {
  std::vector<HCERTSTORE> Roots, Intermediates;
  ChainStores() {
    for (DWORD loc : {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE}) {
      Roots.push_back(OpenSystemStore(loc, u"Root", false));
      Intermediates.push_back(OpenSystemStore(loc, u"CA", false));
    }
  }
  ~ChainStores() {
    for (auto* h : Roots) CertCloseStore(h, 0);
    for (auto* h : Intermediates) CertCloseStore(h, 0);
  }
  ChainStores(const ChainStores&) = delete;
  ChainStores& operator=(const ChainStores&) = delete;
};

// Translates an OpenSSL verification error into a Windows trust bit. Codes without a case of their
// own become CERT_TRUST_INVALID_EXTENSION, so an unfamiliar problem still counts as an error and
// is not lost.
DWORD TrustErrorFor(int err) {
  switch (err) {
    case X509_V_OK: return 0;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD: return CERT_TRUST_IS_NOT_TIME_VALID;
    case X509_V_ERR_CERT_REVOKED: return CERT_TRUST_IS_REVOKED;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY: return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED: return CERT_TRUST_IS_UNTRUSTED_ROOT;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return CERT_TRUST_IS_PARTIAL_CHAIN;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED: return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
    case X509_V_ERR_INVALID_PURPOSE: return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    default: return CERT_TRUST_INVALID_EXTENSION;
  }
}

// Records every problem per depth and goes on, so the whole chain is built.
struct VerifyRecord {
  // Indexed by distance from the leaf, which is 0, and as long as the deepest problem requires.
  std::vector<DWORD> PerDepth;
};
// The slot under which a VerifyRecord is attached to a verification context; BuildChain reserves
// it once per process.
int gVerifyIndex = -1;
std::once_flag gVerifyIndexOnce;

int RecordingVerifyCallback(int ok, X509_STORE_CTX* ctx) {
  if (!ok) {
    auto* rec = static_cast<VerifyRecord*>(X509_STORE_CTX_get_ex_data(ctx, gVerifyIndex));
    int depth = X509_STORE_CTX_get_error_depth(ctx);
    if (rec && depth >= 0) {
      // A first problem at depth 2 makes the vector three long, with zeros for depths 0 and 1.
      // Further problems at the same depth are added to its bits.
      if (rec->PerDepth.size() <= static_cast<size_t>(depth)) rec->PerDepth.resize(depth + 1, 0);
      rec->PerDepth[depth] |= TrustErrorFor(X509_STORE_CTX_get_error(ctx));
    }
  }
  // Returning 1 tells OpenSSL to carry on. The result of X509_verify_cert therefore says nothing
  // about trust; the record does.
  return 1;
}

// Gives the usages as dotted numbers, the form in which Windows callers name them. present
// separates a certificate without the extension from one whose list is empty.
std::vector<std::string> ExtendedKeyUsages(X509* x, bool& present) {
  std::vector<std::string> out;
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
  present = eku != nullptr;
  for (int i = 0; eku && i < sk_ASN1_OBJECT_num(eku); ++i) {
    char buf[128];
    OBJ_obj2txt(buf, sizeof buf, sk_ASN1_OBJECT_value(eku, i), 1);
    out.emplace_back(buf);
  }
  EXTENDED_KEY_USAGE_free(eku);
  return out;
}

// With server and client authentication wanted and only the first in the certificate, the answer
// is false for all and true for any. An empty wish list accepts any certificate.
bool ValidForUsages(X509* x, const std::vector<std::string>& wanted, bool all) {
  if (wanted.empty()) return true;
  bool present = false;
  auto have = ExtendedKeyUsages(x, present);
  if (!present) return true;  // no restriction in the certificate
  auto has = [&](const std::string& oid) { return std::find(have.begin(), have.end(), oid) != have.end(); };
  return all ? std::all_of(wanted.begin(), wanted.end(), has) : std::any_of(wanted.begin(), wanted.end(), has);
}

// sk_X509_push takes no reference. The stack just borrows the certificates, so it is released with
// sk_X509_free and the store must stay open while it is used.
void AddAll(STACK_OF(X509)* sk, HCERTSTORE h) {
  for (X509* x : detail::StoreCertificates(h)) sk_X509_push(sk, x);
}

// Builds the chain of leaf; every element's problems go into its TrustStatus.
ChainImpl* BuildChain(X509* leaf, HCERTSTORE ownStore, HCERTSTORE additional, const std::vector<std::string>& usages,
                      bool allUsages, const EngineImpl* engine = nullptr) {
  std::call_once(gVerifyIndexOnce, [] { gVerifyIndex = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
  ChainStores stores;
  X509_STORE* trust = X509_STORE_new();
  std::vector<HCERTSTORE> anchors(stores.Roots.begin(), stores.Roots.end());
  // An exclusive root store replaces the system roots instead of adding to them.
  if (engine && engine->HasExclusiveRoot) anchors.assign(1, const_cast<StoreHandle*>(&engine->ExclusiveRoot));
  for (auto* h : anchors)
    for (X509* x : detail::StoreCertificates(h)) X509_STORE_add_cert(trust, x);
  ERR_clear_error();  // duplicates are fine
  // These certificates can link the leaf to a root but do not make a chain trusted; trust comes
  // from the anchors above.
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  if (ownStore) AddAll(untrusted, ownStore);
  if (additional) AddAll(untrusted, additional);
  if (engine)
    for (const StoreHandle& h : engine->Additional) AddAll(untrusted, const_cast<StoreHandle*>(&h));
  for (auto* h : stores.Intermediates) AddAll(untrusted, h);

  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  VerifyRecord rec;
  X509_STORE_CTX_init(ctx, trust, leaf, untrusted);
  // Must follow the init call, which resets the context's extra data. rec is a local, which works
  // because the context is freed before this function returns.
  X509_STORE_CTX_set_ex_data(ctx, gVerifyIndex, &rec);
  X509_STORE_CTX_set_verify_cb(ctx, RecordingVerifyCallback);
  X509_verify_cert(ctx);
  // get1 returns a chain with references of its own, so it survives the release of the context,
  // the stack and the trust store below.
  STACK_OF(X509)* chain = X509_STORE_CTX_get1_chain(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(trust);
  ERR_clear_error();

  auto* c = new ChainImpl();
  c->cbSize = sizeof(CERT_CHAIN_CONTEXT);
  int n = chain ? sk_X509_num(chain) : 0;
  // OpenSSL gave no chain at all, so the leaf stands alone and is marked as a partial chain. A
  // chain thus has at least one element, and other code reads Elements[0] without a test.
  if (n == 0) {
    if (chain) sk_X509_pop_free(chain, X509_free);
    chain = sk_X509_new_null();
    // The stack is later emptied with sk_X509_pop_free, which drops one reference per certificate;
    // this is the one it drops for the leaf.
    X509_up_ref(leaf);
    sk_X509_push(chain, leaf);
    n = 1;
    rec.PerDepth.assign(1, CERT_TRUST_IS_PARTIAL_CHAIN);
  }
  // Sized once before the loop, because the addresses of the elements are stored further down.
  c->Elements.resize(n);
  DWORD all = 0;
  for (int i = 0; i < n; ++i) {
    X509* x = sk_X509_value(chain, i);
    auto entry = std::make_shared<CertEntry>(x, nullptr);
    // Each element gets a store with just itself in it, so its context depends neither on the
    // caller's store nor on the other elements.
    auto store = std::make_shared<StoreData>();
    store->Certs.push_back(entry);
    CERT_CHAIN_ELEMENT& e = c->Elements[i];
    e = {};
    e.cbSize = sizeof(CERT_CHAIN_ELEMENT);
    e.pCertContext = NewContext(entry, store);
    DWORD err = i < static_cast<int>(rec.PerDepth.size()) ? rec.PerDepth[i] : 0;
    // The requested usages are checked on the leaf alone, since they describe what the end
    // certificate is to be used for.
    if (i == 0 && !ValidForUsages(x, usages, allUsages)) err |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    e.TrustStatus.dwErrorStatus = err;
    // X509_check_issued compares names and key details and does not verify the signature.
    if (X509_check_issued(x, x) == X509_V_OK) e.TrustStatus.dwInfoStatus |= CERT_TRUST_IS_SELF_SIGNED;
    all |= err;
  }
  // The last element names what the chain ends in: an untrusted self-signed root or a gap.
  CERT_CHAIN_ELEMENT& last = c->Elements.back();
  // One of the two bits is left in the summary, while the elements keep theirs. A self-signed leaf
  // from the fallback above arrives as a partial chain and leaves as an untrusted root, so the
  // policy check answers CERT_E_UNTRUSTEDROOT and not CERT_E_CHAINING.
  if (all & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) {
    if (last.TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED) {
      all = (all & ~CERT_TRUST_IS_PARTIAL_CHAIN) | CERT_TRUST_IS_UNTRUSTED_ROOT;
    } else {
      all = (all & ~CERT_TRUST_IS_UNTRUSTED_ROOT) | CERT_TRUST_IS_PARTIAL_CHAIN;
    }
  }
  sk_X509_pop_free(chain, X509_free);
  for (auto& e : c->Elements) c->ElementPtrs.push_back(&e);
  c->Simple.cbSize = sizeof(CERT_SIMPLE_CHAIN);
  c->Simple.TrustStatus.dwErrorStatus = all;
  c->Simple.cElement = static_cast<DWORD>(n);
  c->Simple.rgpElement = c->ElementPtrs.data();
  c->SimplePtr = &c->Simple;
  c->TrustStatus.dwErrorStatus = all;
  c->cChain = 1;
  c->rgpChain = &c->SimplePtr;
  return c;
}

// Both names are decoded and compared by OpenSSL in canonical form, so differences in letter case,
// spacing or string type do not matter as they would in a byte comparison. An empty or undecodable
// name matches nothing.
bool NameMatches(const CERT_NAME_BLOB& wanted, const TBytes& der) {
  if (wanted.cbData == 0 || !wanted.pbData) return false;
  const unsigned char* p = wanted.pbData;
  X509_NAME* a = d2i_X509_NAME(nullptr, &p, static_cast<long>(wanted.cbData));
  p = der.data();
  X509_NAME* b = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
  bool same = a && b && X509_NAME_cmp(a, b) == 0;
  X509_NAME_free(a);
  X509_NAME_free(b);
  ERR_clear_error();
  return same;
}

// The value of a hex digit, 11 for b or B, and -1 for any other character.
int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

}  // namespace

// ---- settings -------------------------------------------------------------------------------

std::string CertStoreRoot() {
  std::lock_guard<std::mutex> g(gRootLock);
  return gRoot.empty() ? DefaultRoot() : gRoot;
}

// An empty path brings the default back. System stores already open follow the change at their
// next fresh search, because their path is worked out anew each time.
void SetCertStoreRoot(const std::string& path) {
  std::lock_guard<std::mutex> g(gRootLock);
  gRoot = path;
}

// Current user and "my" give the root followed by /CurrentUser/MY. An unknown location or a
// refused name gives an empty string, which callers must test before using it as a path.
std::string SystemStorePath(DWORD location, std::u16string_view storeName) {
  const char* loc = LocationFolder(location);
  std::string name = CanonicalStoreName(UTF16ToUTF8(storeName));
  if (!loc || !SafeStoreName(name)) return {};
  return CertStoreRoot() + "/" + loc + "/" + name;
}

// ---- stores ---------------------------------------------------------------------------------

HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD, HCRYPTPROV_LEGACY, DWORD dwFlags, const void* pvPara) {
  // Predefined providers are small numbers passed in the pointer argument, so the value is
  // compared and never read as text.
  auto provider = reinterpret_cast<ULONG_PTR>(lpszStoreProvider);
  if (provider == CERT_STORE_PROV_MEMORY) {
    auto* h = new StoreHandle();
    h->Data = std::make_shared<StoreData>();
    return h;
  }
  if (provider == CERT_STORE_PROV_SYSTEM_W && pvPara) {
    return OpenSystemStore(dwFlags, static_cast<LPCWSTR>(pvPara), (dwFlags & CERT_STORE_OPEN_EXISTING_FLAG) != 0);
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

// Opens the current user's store of this name; a missing folder gives an empty store, not an
// error. The failure hook lets tests act out a system where the store cannot be opened.
HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY, LPCWSTR szSubsystemProtocol) {
  if (testing::CurrentFailureHooks().FailSystemStore || !szSubsystemProtocol) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return OpenSystemStore(CERT_SYSTEM_STORE_CURRENT_USER, szSubsystemProtocol, false);
}

// Closing releases the handle's share of the contents; contexts found through it stay valid. Null
// counts as closed, an unknown pointer gives FALSE, and a handle embedded in another object is
// left for its owner.
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD) {
  StoreHandle* s = AsStore(hCertStore);
  if (!s) return hCertStore == nullptr ? TRUE : FALSE;
  if (s->Embedded) return TRUE;
  s->Magic = 0;
  delete s;
  return TRUE;
}

// Continues after pPrevCertContext, or starts over when it is null. The previous context is freed
// on every path, errors included, so the caller must not touch it again; the returned one is the
// caller's to free or to pass back in.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD, DWORD, DWORD dwFindType,
                                          const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext) {
  StoreHandle* s = AsStore(hCertStore);
  const CertContextImpl* prev = AsContext(pPrevCertContext);
  if (!s) {
    CertFreeCertificateContext(pPrevCertContext);
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Only the first call of an enumeration reads a system store's folder again. A reload between
  // steps would replace the entries and the previous one could not be found.
  auto certs = Snapshot(s, prev == nullptr);
  size_t start = 0;
  if (prev) {
    // Found by identity of the entry, which must happen before the previous context is freed. If
    // the entry is no longer in the store, the enumeration ends instead of starting over.
    auto it = std::find(certs.begin(), certs.end(), prev->Entry);
    start = it == certs.end() ? certs.size() : static_cast<size_t>(it - certs.begin()) + 1;
  }
  CertFreeCertificateContext(pPrevCertContext);
  for (size_t i = start; i < certs.size(); ++i) {
    bool match = false;
    if (dwFindType == CERT_FIND_ANY) {
      match = true;
    } else if (dwFindType == CERT_FIND_SHA1_HASH) {
      const auto* blob = static_cast<const CRYPT_HASH_BLOB*>(pvFindPara);
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      // The length is compared before the bytes, so a shorter hash does not match as a prefix.
      match = blob && blob->pbData && X509_digest(certs[i]->X, EVP_sha1(), md, &len) == 1 && len == blob->cbData &&
              std::memcmp(md, blob->pbData, len) == 0;
    } else {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    if (match) return NewContext(certs[i], s->Data);
  }
  SetLastError(CRYPT_E_NOT_FOUND);
  return nullptr;
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD, const BYTE* pbCertEncoded, DWORD cbCertEncoded,
                                      DWORD, PCCERT_CONTEXT* ppCertContext) {
  StoreHandle* s = AsStore(hCertStore);
  const unsigned char* p = pbCertEncoded;
  X509* x = s && p ? d2i_X509(nullptr, &p, static_cast<long>(cbCertEncoded)) : nullptr;
  if (!x) {
    ERR_clear_error();
    // A valid handle means that the data was at fault; otherwise the handle itself was.
    SetLastError(s ? ERROR_INVALID_DATA : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto entry = std::make_shared<CertEntry>(x, nullptr);
  X509_free(x);
  {
    std::lock_guard<std::mutex> g(s->Data->Lock);
    // Appended without looking for an equal certificate, so adding the same one twice gives two
    // entries.
    s->Data->Certs.push_back(entry);
  }
  if (ppCertContext) *ppCertContext = NewContext(entry, s->Data);
  return TRUE;
}

// Makes a second context over the same entry instead of raising a count. The pointer differs from
// the original, and each of the two must be freed.
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
  const CertContextImpl* c = AsContext(pCertContext);
  return c ? NewContext(c->Entry, c->OwnStore.Data) : nullptr;
}

// Null and pointers without the tag are accepted and ignored, so callers may free without testing
// first.
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
  const CertContextImpl* c = AsContext(pCertContext);
  if (!c) return TRUE;
  auto* m = const_cast<CertContextImpl*>(c);
  m->Magic = 0;
  delete m;
  return TRUE;
}

// ---- chains ---------------------------------------------------------------------------------

BOOL CertCreateCertificateChainEngine(const CERT_CHAIN_ENGINE_CONFIG* pConfig, HCERTCHAINENGINE* phChainEngine) {
  if (!pConfig || !phChainEngine || pConfig->cbSize < sizeof(CERT_CHAIN_ENGINE_CONFIG)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Held by a unique_ptr so that the error returns below also free a half-built engine.
  auto engine = std::make_unique<EngineImpl>();
  // Copies of the handles share the stores' contents, which so outlive the caller's handles.
  auto keep = [](HCERTSTORE h, StoreHandle& into) {
    StoreHandle* s = AsStore(h);
    if (!s) return false;
    into = *s;
    // The copy is a member of the engine, and this mark keeps CertCloseStore from deleting it.
    into.Embedded = true;
    return true;
  };
  if (pConfig->hExclusiveRoot) {
    if (!keep(pConfig->hExclusiveRoot, engine->ExclusiveRoot)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    engine->HasExclusiveRoot = true;
  }
  for (DWORD i = 0; i < pConfig->cAdditionalStore && pConfig->rghAdditionalStore; ++i) {
    StoreHandle h;
    if (!keep(pConfig->rghAdditionalStore[i], h)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    engine->Additional.push_back(h);
  }
  *phChainEngine = engine.release();
  return TRUE;
}

void CertFreeCertificateChainEngine(HCERTCHAINENGINE hChainEngine) {
  if (const EngineImpl* e = AsEngine(hChainEngine)) {
    auto* m = const_cast<EngineImpl*>(e);
    m->Magic = 0;
    delete m;
  }
}

// TRUE means that a chain was built, not that it is trusted: the problems are in its TrustStatus,
// for CertVerifyCertificateChainPolicy to judge. The caller frees the chain with
// CertFreeCertificateChain.
BOOL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext, const FILETIME*,
                             HCERTSTORE hAdditionalStore, const CERT_CHAIN_PARA* pChainPara, DWORD, void*,
                             PCCERT_CHAIN_CONTEXT* ppChainContext) {
  const CertContextImpl* c = AsContext(pCertContext);
  if (!c || !ppChainContext) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::string> usages;
  bool all = true;
  if (pChainPara) {
    const CERT_USAGE_MATCH& u = pChainPara->RequestedUsage;
    // Without chain parameters no usage is requested and the value has no effect.
    all = u.dwType == USAGE_MATCH_TYPE_AND;
    for (DWORD i = 0; i < u.Usage.cUsageIdentifier; ++i)
      if (u.Usage.rgpszUsageIdentifier[i]) usages.emplace_back(u.Usage.rgpszUsageIdentifier[i]);
  }
  *ppChainContext = BuildChain(c->Entry->X, c->hCertStore, hAdditionalStore, usages, all, AsEngine(hChainEngine));
  return TRUE;
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext) {
  auto* c = static_cast<const ChainImpl*>(pChainContext);
  if (!c || c->Magic != kChainMagic) return;
  auto* m = const_cast<ChainImpl*>(c);
  m->Magic = 0;
  delete m;
}

// Finds certificates that can be presented to a peer: they have a private key, suit the usage and
// lead to one of the named issuers. As in the certificate search, the previous chain is freed on
// every path.
PCCERT_CHAIN_CONTEXT CertFindChainInStore(HCERTSTORE hCertStore, DWORD, DWORD, DWORD dwFindType,
                                          const void* pvFindPara, PCCERT_CHAIN_CONTEXT pPrevChainContext) {
  size_t start = 0;
  if (auto* prev = static_cast<const ChainImpl*>(pPrevChainContext); prev && prev->Magic == kChainMagic)
    start = prev->FindIndex + 1;
  CertFreeCertificateChain(pPrevChainContext);
  StoreHandle* s = AsStore(hCertStore);
  const auto* para = static_cast<const CERT_CHAIN_FIND_BY_ISSUER_PARA*>(pvFindPara);
  if (!s || dwFindType != CERT_CHAIN_FIND_BY_ISSUER) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<std::string> usages;
  if (para && para->pszUsageIdentifier) usages.emplace_back(para->pszUsageIdentifier);
  // A continued search starts at 1 or higher, so the folder is read again just for a new one and
  // the indexes stay comparable.
  auto certs = Snapshot(s, start == 0);
  for (size_t i = start; i < certs.size(); ++i) {
    if (!certs[i]->Key || !ValidForUsages(certs[i]->X, usages, true)) continue;
    ChainImpl* chain = BuildChain(certs[i]->X, hCertStore, nullptr, usages, true);
    // Without issuers to match, any suitable certificate will do. This also makes match true when
    // para is null, which keeps the loop below from reading it.
    bool match = !para || para->cIssuer == 0;
    for (DWORD k = 0; !match && k < para->cIssuer; ++k) {
      for (const auto& e : chain->Elements) {
        const CertContextImpl* ec = AsContext(e.pCertContext);
        // Both names of each element count, so an issuer is recognised even when its own
        // certificate is missing from the chain and just the name in the last element refers to
        // it.
        if (NameMatches(para->rgIssuer[k], ec->Entry->Issuer) || NameMatches(para->rgIssuer[k], ec->Entry->Subject)) {
          match = true;
          break;
        }
      }
    }
    // The callback comes last and can turn down a certificate that passed the other tests; the
    // search then goes on.
    if (match && para && para->pfnFindCallback && !para->pfnFindCallback(chain->Elements[0].pCertContext, para->pvFindArg))
      match = false;
    if (match) {
      // The end element is the store's own certificate context (with its key).
      CertFreeCertificateContext(chain->Elements[0].pCertContext);
      // BuildChain makes its elements without keys, so the leaf is exchanged for the entry that
      // has one.
      chain->Elements[0].pCertContext = NewContext(certs[i], s->Data);
      chain->FindIndex = i;
      return chain;
    }
    CertFreeCertificateChain(chain);
  }
  SetLastError(CRYPT_E_NOT_FOUND);
  return nullptr;
}

// TRUE means that the policy was evaluated; the outcome is in dwError, where 0 is acceptance. Only
// the SSL and base policies are known, and the flags that ignore a problem are read for SSL alone.
BOOL CertVerifyCertificateChainPolicy(LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                      const CERT_CHAIN_POLICY_PARA* pPolicyPara,
                                      CERT_CHAIN_POLICY_STATUS* pPolicyStatus) {
  auto policy = reinterpret_cast<ULONG_PTR>(pszPolicyOID);
  auto* chain = static_cast<const ChainImpl*>(pChainContext);
  if (!chain || chain->Magic != kChainMagic || !pPolicyStatus ||
      (policy != CERT_CHAIN_POLICY_SSL && policy != CERT_CHAIN_POLICY_BASE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const SSL_EXTRA_CERT_CHAIN_POLICY_PARA* extra = nullptr;
  if (policy == CERT_CHAIN_POLICY_SSL && pPolicyPara)
    extra = static_cast<const SSL_EXTRA_CERT_CHAIN_POLICY_PARA*>(pPolicyPara->pvExtraPolicyPara);
  DWORD checks = extra ? extra->fdwChecks : 0;
  DWORD errors = chain->TrustStatus.dwErrorStatus;
  auto ignored = [&](DWORD flag) { return (checks & flag) != 0; };

  DWORD verdict = 0;
  // The first problem in this order decides. An expired chain with an unknown root gives
  // CERT_E_UNTRUSTEDROOT; with SECURITY_FLAG_IGNORE_UNKNOWN_CA that step is passed over and the
  // answer is CERT_E_EXPIRED. Signature, basic constraint and extension problems have no flag that
  // skips them.
  if ((errors & CERT_TRUST_IS_REVOKED) && !ignored(SECURITY_FLAG_IGNORE_REVOCATION)) verdict = CRYPT_E_REVOKED;
  else if (errors & CERT_TRUST_IS_NOT_SIGNATURE_VALID) verdict = TRUST_E_CERT_SIGNATURE;
  else if ((errors & CERT_TRUST_IS_UNTRUSTED_ROOT) && !ignored(SECURITY_FLAG_IGNORE_UNKNOWN_CA)) verdict = CERT_E_UNTRUSTEDROOT;
  else if ((errors & CERT_TRUST_IS_PARTIAL_CHAIN) && !ignored(SECURITY_FLAG_IGNORE_UNKNOWN_CA)) verdict = CERT_E_CHAINING;
  else if ((errors & CERT_TRUST_IS_NOT_TIME_VALID) && !ignored(SECURITY_FLAG_IGNORE_CERT_DATE_INVALID)) verdict = CERT_E_EXPIRED;
  else if ((errors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) && !ignored(SECURITY_FLAG_IGNORE_WRONG_USAGE)) verdict = CERT_E_WRONG_USAGE;
  else if (errors & CERT_TRUST_INVALID_BASIC_CONSTRAINTS) verdict = TRUST_E_BASIC_CONSTRAINTS;
  else if (errors & CERT_TRUST_INVALID_EXTENSION) verdict = TRUST_E_CERT_SIGNATURE;

  // The name is compared when nothing else was found, so CERT_E_CN_NO_MATCH does not hide a trust
  // problem.
  if (verdict == 0 && extra && extra->dwAuthType == AUTHTYPE_SERVER && extra->pwszServerName &&
      *extra->pwszServerName && !ignored(SECURITY_FLAG_IGNORE_CERT_CN_INVALID)) {
    std::string host = UTF16ToUTF8(extra->pwszServerName);
    X509* leaf = AsContext(chain->Elements[0].pCertContext)->Entry->X;
    // Addresses and host names are separate kinds of entry in a certificate. Text that is not an
    // address fails the first test and goes on to the second, where *.example.com may match but
    // w*.example.com may not.
    bool ok = X509_check_ip_asc(leaf, host.c_str(), 0) == 1 ||
              X509_check_host(leaf, host.data(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
    ERR_clear_error();
    if (!ok) verdict = CERT_E_CN_NO_MATCH;
  }
  pPolicyStatus->dwError = verdict;
  // Windows uses -1 where no chain or element is concerned. A failure is given as chain 0, element
  // 0, whichever element caused it.
  pPolicyStatus->lChainIndex = verdict ? 0 : -1;
  pPolicyStatus->lElementIndex = verdict ? 0 : -1;
  return TRUE;
}

// ---- PKCS #12 and text ----------------------------------------------------------------------

HCERTSTORE PFXImportCertStore(const CRYPT_DATA_BLOB* pPFX, LPCWSTR szPassword, DWORD) {
  if (!pPFX || !pPFX->pbData) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto data = std::make_shared<StoreData>();
  std::string bytes(reinterpret_cast<const char*>(pPFX->pbData), pPFX->cbData);
  std::string password = szPassword ? UTF16ToUTF8(szPassword) : std::string();
  // AddPkcs12 tells just success or failure, so a damaged bundle is reported in the same way as a
  // wrong password.
  if (!AddPkcs12(*data, bytes, szPassword ? password.c_str() : nullptr)) {
    SetLastError(ERROR_INVALID_PASSWORD);
    return nullptr;
  }
  auto* h = new StoreHandle();
  h->Data = data;
  return h;
}

// Follows the usual two-call pattern: with a null buffer it gives the size needed, then it fills
// the buffer. The text is fully decoded both times, so invalid input already fails at the size
// query.
BOOL CryptStringToBinaryW(LPCWSTR pszString, DWORD cchString, DWORD dwFlags, BYTE* pbBinary, DWORD* pcbBinary,
                          DWORD* pdwSkip, DWORD* pdwFlags) {
  if (!pszString || !pcbBinary) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A count of zero means that the text ends at its terminator.
  std::u16string_view text = cchString ? std::u16string_view(pszString, cchString) : std::u16string_view(pszString);
  TBytes out;
  if (dwFlags == CRYPT_STRING_HEX || dwFlags == CRYPT_STRING_HEXRAW) {
    // The first digit of a pair waits here, -1 meaning none. "4A 6f" gives the bytes 4A and 6F,
    // while "4 A6" is refused at the blank.
    int high = -1;
    for (char16_t c : text) {
      if (c == 0) break;
      if (IsBlank(c)) {
        if (high >= 0) {  // a digit pair may not be split
          SetLastError(ERROR_INVALID_DATA);
          return FALSE;
        }
        continue;
      }
      int v = HexValue(c);
      if (v < 0) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
      }
      if (high < 0) {
        high = v;
      } else {
        out.push_back(static_cast<BYTE>(high * 16 + v));
        high = -1;
      }
    }
    // A digit is left over, so the text had an odd number of them.
    if (high >= 0) {
      SetLastError(ERROR_INVALID_DATA);
      return FALSE;
    }
  } else if (dwFlags == CRYPT_STRING_BASE64) {
    // Blanks and zeros are dropped. A character past ASCII becomes '?', which the decoder refuses;
    // cutting it to eight bits could turn it into a valid letter, as U+0141 would become A.
    std::string b64;
    for (char16_t c : text)
      if (c && !IsBlank(c)) b64.push_back(c < 128 ? static_cast<char>(c) : '?');
    if (b64.size() % 4 != 0) {
      SetLastError(ERROR_INVALID_DATA);
      return FALSE;
    }
    out.resize(b64.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    if (n < 0) {
      SetLastError(ERROR_INVALID_DATA);
      return FALSE;
    }
    // EVP_DecodeBlock counts padding as zero bytes. "QQ==" gives n = 3 with two '=' at the end,
    // which leaves the single byte 41 hex.
    size_t pad = b64.empty() ? 0 : (b64.back() == '=') + (b64.size() > 1 && b64[b64.size() - 2] == '=');
    out.resize(static_cast<size_t>(n) - pad);
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (pdwSkip) *pdwSkip = 0;
  if (pdwFlags) *pdwFlags = dwFlags;
  if (!pbBinary) {
    *pcbBinary = static_cast<DWORD>(out.size());
    return TRUE;
  }
  // The size needed is stored before failing, so the caller can enlarge the buffer and try again.
  if (*pcbBinary < out.size()) {
    *pcbBinary = static_cast<DWORD>(out.size());
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::copy(out.begin(), out.end(), pbBinary);
  *pcbBinary = static_cast<DWORD>(out.size());
  return TRUE;
}

// ---- for the SSPI side ----------------------------------------------------------------------

namespace detail {

X509* CertX509(PCCERT_CONTEXT ctx) {
  const CertContextImpl* c = AsContext(ctx);
  return c ? c->Entry->X : nullptr;
}

EVP_PKEY* CertPrivateKey(PCCERT_CONTEXT ctx) {
  const CertContextImpl* c = AsContext(ctx);
  return c ? c->Entry->Key : nullptr;
}

PCCERT_CONTEXT NewContextInMemoryStore(const std::vector<X509*>& certs) {
  if (certs.empty()) return nullptr;
  auto store = std::make_shared<StoreData>();
  // The entries have no private keys. They share one store, and BuildChain can use the others as
  // intermediates through the first one's hCertStore.
  for (X509* x : certs) store->Certs.push_back(std::make_shared<CertEntry>(x, nullptr));
  return NewContext(store->Certs.front(), store);
}

std::vector<X509*> StoreCertificates(HCERTSTORE store) {
  std::vector<X509*> out;
  if (StoreHandle* s = AsStore(store)) {
    // Not a fresh search: the snapshot is gone on return, so the raw pointers live through the
    // store's own list, which a reload would replace.
    for (const auto& e : Snapshot(s)) out.push_back(e->X);
  }
  return out;
}

}  // namespace detail

}  // namespace qvn::sspi
