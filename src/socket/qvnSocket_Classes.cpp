/*
 * Copies socket option objects and manages the locks, identity and lifetime of connections and
 * components. Each Assign copies the fields when the source has a matching type and otherwise
 * passes the source to its base class. A connection counts its references and deletes itself when
 * the last one goes, so holders end with Release and the owner with Free. Connections make their
 * numbered locks on first use, whereas components make theirs in the constructor.
 */
#include "socket/qvnSocket_Classes.h"

#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Thread.h"

namespace qvn {

// A null or unrelated source fails the cast and goes to TPersistent::Assign. The fields are listed
// by hand here and in the other Assign methods, so a new field is not copied until it is added.
void TqvnSocketKeepAlive::Assign(const TPersistent* Source) {
  if (auto s = dynamic_cast<const TqvnSocketKeepAlive*>(Source)) {
    FEnabled = s->FEnabled;
    FInterval = s->FInterval;
    FTime = s->FTime;
    return;
  }
  TPersistent::Assign(Source);
}

void TqvnSocketLogFile::Assign(const TPersistent* Source) {
  if (auto s = dynamic_cast<const TqvnSocketLogFile*>(Source)) {
    FEnabled = s->FEnabled;
    FFileName = s->FFileName;
    return;
  }
  TPersistent::Assign(Source);
}

void TqvnSocketThrottle::Assign(const TPersistent* Source) {
  if (auto s = dynamic_cast<const TqvnSocketThrottle*>(Source)) {
    FBitsPerSec = s->FBitsPerSec;
    FEnabled = s->FEnabled;
    return;
  }
  TPersistent::Assign(Source);
}

void TqvnSocketOpenSSL_Options::Assign(const TPersistent* Source) {
  if (auto s = dynamic_cast<const TqvnSocketOpenSSL_Options*>(Source)) {
    FAPIVersion = s->FAPIVersion;
    FLibPath = s->FLibPath;
    FLibPathCustom = s->FLibPathCustom;
    return;
  }
  TPersistent::Assign(Source);
}

void TqvnSocketSChannel_Options::Assign(const TPersistent* Source) {
  if (auto s = dynamic_cast<const TqvnSocketSChannel_Options*>(Source)) {
    FCertStoreName = s->FCertStoreName;
    FCertStorePath = s->FCertStorePath;
    FCertHash = s->FCertHash;
    FCipherList = s->FCipherList;
    return;
  }
  TPersistent::Assign(Source);
}

void TqvnSocketTLS_Options_Base::AssignBase(const TqvnSocketTLS_Options_Base& s) {
  FCertFile = s.FCertFile;
  FKeyFile = s.FKeyFile;
  FPassword = s.FPassword;
  FRootCertFile = s.FRootCertFile;
  FVerifyCertificate = s.FVerifyCertificate;
  FVerifyDepth = s.FVerifyDepth;
  FVersion = s.FVersion;
}

// Accepts any source derived from the base options but copies just the settings they share.
void TqvnSocketTLS_Options_Base::Assign(const TPersistent* Source) {
  if (auto s = dynamic_cast<const TqvnSocketTLS_Options_Base*>(Source)) {
    AssignBase(*s);
    return;
  }
  TPersistent::Assign(Source);
}

TqvnSocketTLS_Options::TqvnSocketTLS_Options()
    : FALPNProtocols(std::make_unique<TStringList>()),
      FOpenSSL_Options(std::make_unique<TqvnOpenSSLClient_Options>()),
      FSChannel_Options(std::make_unique<TqvnSChannelClient_Options>()) {}

TqvnSocketTLS_Options::~TqvnSocketTLS_Options() {
  FSChannel_Options.reset();
  FOpenSSL_Options.reset();
  FALPNProtocols.reset();
}

// The contents are assigned into the existing list and option objects instead of replacing the
// pointers. Two option sets therefore never share them, and references to this object's own stay
// valid.
void TqvnSocketTLS_Options::AssignTLS(const TqvnSocketTLS_Options& s) {
  FIOHandler = s.FIOHandler;
  FALPNProtocols->Assign(*s.FALPNProtocols);
  FOpenSSL_Options->Assign(*s.FOpenSSL_Options);
  FSChannel_Options->Assign(*s.FSChannel_Options);
}

void TqvnSocketTLS_Options::Assign(const TPersistent* Source) {
  // Stops self-assignment before the owned list and option objects are assigned from themselves.
  if (Source == this) return;
  if (auto s = dynamic_cast<const TqvnSocketTLS_Options*>(Source)) {
    AssignBase(*s);
    AssignTLS(*s);
    return;
  }
  // A source that has only the base settings still works: those are copied, and the ALPN list, the
  // handler and the library options here keep their values.
  TqvnSocketTLS_Options_Base::Assign(Source);
}

void TqvnSocketProxy_Options::Assign(const TPersistent* Source) {
  if (auto s = dynamic_cast<const TqvnSocketProxy_Options*>(Source)) {
    FEnabled = s->FEnabled;
    FHost = s->FHost;
    FPassword = s->FPassword;
    FPort = s->FPort;
    FProxyType = s->FProxyType;
    FUsername = s->FUsername;
    return;
  }
  TPersistent::Assign(Source);
}

// ---------------------------------------------------------------------------------------------

namespace {
void CheckLockIndex(int aIndex, size_t aCount) {
  // The sign is tested as well as the upper end; with a count of 4, indexes 0 to 3 pass and -1 or
  // 4 raises.
  if (aIndex < 0 || aIndex >= static_cast<int>(aCount))
    throw EArgumentOutOfRangeException(Format("Lock index %d out of range", aIndex));
}

template <typename Array>
TqvnCriticalSection& LockAt(const Array& locks, int aIndex) {
  CheckLockIndex(aIndex, locks.size());
  return *locks[aIndex];
}
}  // namespace

TqvnSocketConnection_Base::TqvnSocketConnection_Base() : FCS(std::make_unique<TqvnCriticalSection>()) {}

TqvnSocketConnection_Base::~TqvnSocketConnection_Base() {
  // Slots whose lock was never used hold null, which delete ignores. No thread may hold or wait
  // for one of these locks by now.
  for (auto& cs : FCSArray) delete cs.load(std::memory_order_acquire);
}

TqvnCriticalSection& TqvnSocketConnection_Base::IndexedCS(int aIndex) const {
  CheckLockIndex(aIndex, FCSArray.size());
  std::atomic<TqvnCriticalSection*>& slot = FCSArray[static_cast<size_t>(aIndex)];
  // The acquire load pairs with the release in the exchange below, so a thread that sees the
  // pointer also sees a fully built lock.
  TqvnCriticalSection* cs = slot.load(std::memory_order_acquire);
  if (cs) return *cs;
  // Two threads may make it at once: the first one stored wins, the other is dropped.
  auto made = std::make_unique<TqvnCriticalSection>();
  // Ownership passes to the slot only on success. On failure the exchange puts the winner's
  // pointer into cs, so both threads return the same lock.
  if (slot.compare_exchange_strong(cs, made.get(), std::memory_order_acq_rel)) return *made.release();
  return *cs;
}

void TqvnSocketConnection_Base::DoEnterCS() { FCS->Acquire(); }
// Enter and leave must use the same index: the numbered locks are separate from each other and
// from the plain one.
void TqvnSocketConnection_Base::DoEnterCS(int aIndex) { IndexedCS(aIndex).Acquire(); }
void TqvnSocketConnection_Base::DoLeaveCS() { FCS->Release(); }
void TqvnSocketConnection_Base::DoLeaveCS(int aIndex) { IndexedCS(aIndex).Release(); }

std::string TqvnSocketConnection_Base::Guid() {
  std::lock_guard<std::mutex> lock(FStateMutex);
  // Made on the first call and kept. The mutex covers test and creation, so threads asking at once
  // get the same value: 32 hex digits once braces and dashes are dropped.
  if (FGuid.empty()) {
    std::string g = GUIDToString(CreateGUID());
    for (char c : g)
      if (c != '{' && c != '}' && c != '-') FGuid += c;
  }
  return FGuid;
}

std::shared_ptr<const Exception> TqvnSocketConnection_Base::RawException() const {
  std::lock_guard<std::mutex> lock(FStateMutex);
  // The caller gets its own reference, so the exception stays alive even if another thread
  // replaces it meanwhile.
  return FRawException;
}

void TqvnSocketConnection_Base::SetRawException(std::shared_ptr<const Exception> e) {
  std::lock_guard<std::mutex> lock(FStateMutex);
  FRawException = std::move(e);
}

void TqvnSocketConnection_Base::Free() {
  // Only the owner's reference goes, and only once.
  if (!FFreed.exchange(true)) Release();
}

void TqvnSocketConnection_Base::Release() {
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
  // object must come from new, and the caller must not touch it afterwards.
  if (FRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// ---------------------------------------------------------------------------------------------

TqvnSocketComponent_Base::TqvnSocketComponent_Base(TComponent* AOwner)
    : TqvnComponent_Base(AOwner),
      FCS(std::make_unique<TqvnCriticalSection>()),
      FNotifyEvents(IsMainThreadInstalled() ? neAsynchronous : neNoSync) {
  // Filling every slot here lets LockAt dereference without a null test.
  for (auto& cs : FCSArray) cs = std::make_unique<TqvnCriticalSection>();
}

TqvnSocketComponent_Base::~TqvnSocketComponent_Base() = default;

void TqvnSocketComponent_Base::DoEnterCS() { FCS->Acquire(); }
void TqvnSocketComponent_Base::DoEnterCS(int aIndex) { LockAt(FCSArray, aIndex).Acquire(); }
void TqvnSocketComponent_Base::DoLeaveCS() { FCS->Release(); }
void TqvnSocketComponent_Base::DoLeaveCS(int aIndex) { LockAt(FCSArray, aIndex).Release(); }

bool TqvnSocketComponent_Base::HasCS() const { return FCS != nullptr; }
bool TqvnSocketComponent_Base::HasCS(int aIndex) const {
  // The range is tested before the array is read, so a bad index gives false here, where DoEnterCS
  // raises.
  return aIndex >= 0 && aIndex < CSArrayCount && FCSArray[aIndex] != nullptr;
}

void TqvnSocketComponent_Base::FreeConnection(TqvnSocketConnection_Base* aConnection) {
  // Gives up just the owner's reference, so the connection may outlive this call while others
  // still hold it.
  if (aConnection) aConnection->Free();
}

}  // namespace qvn
