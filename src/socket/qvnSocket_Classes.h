// Option records shared by every socket component (TLS, OpenSSL, SChannel, proxy, traffic log,
// throttle, keep-alive) and the roots of every connection and every socket component.
//
// Option records are plain persistent objects: a component owns one of each and its property
// setter copies a given record in with Assign. They are not locked; the owner reads them when it
// next connects. Assign from a record of another class (or from nothing) raises the runtime's
// EConvertError "Cannot assign a <source> to a <target>.".
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/qvnBase_Classes.h"
#include "base/qvnBase_Types.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/StringList.h"

namespace qvn {

enum TwsOpenSSLAPI { oslAPI_1_0, oslAPI_1_1, oslAPI_3_0 };
enum TwsOpenSSLLibPath { oslpNone, oslpDefaultFolder, oslpCustomPath };
enum TwsOpenSSLSymLinks { oslsSymLinksDefault, oslsSymLinksLoadFirst, oslsSymLinksLoad, oslsSymLinksDontLoad };
enum TqvnSChannelCertStoreName { scsnMY, scsnRoot, scsnTrust, scsnCA };
enum TqvnSChannelCertStorePath { scspStoreCurrentUser, scspStoreLocalMachine };
enum TwsIPVersion { ipV4, ipV6 };
enum TtcpEOFScanBuffer { eofScanNone, eofScanLatestBytes, eofScanAllBytes };

// TCP keep-alive probes: idle Time before the first probe and Interval between probes (ms).
class TqvnSocketKeepAlive : public TPersistent {
 public:
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v) { FEnabled = v; }
  int32_t Interval() const { return FInterval; }
  void SetInterval(int32_t v) { FInterval = v; }
  int32_t Time() const { return FTime; }
  void SetTime(int32_t v) { FTime = v; }

 protected:
  bool FEnabled = false;
  int32_t FInterval = 0;
  int32_t FTime = 0;
};

// The traffic log file of a component.
class TqvnSocketLogFile : public TPersistent {
 public:
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v) { FEnabled = v; }
  const std::string& FileName() const { return FFileName; }
  void SetFileName(const std::string& v) { FFileName = v; }

 protected:
  bool FEnabled = false;
  std::string FFileName;
};

// A bandwidth limit for a connection.
class TqvnSocketThrottle : public TPersistent {
 public:
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;

  int32_t BitsPerSec() const { return FBitsPerSec; }
  void SetBitsPerSec(int32_t v) { FBitsPerSec = v; }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v) { FEnabled = v; }

 protected:
  int32_t FBitsPerSec = 0;
  bool FEnabled = false;
};

// Where the OpenSSL libraries come from. With OpenSSL linked in, the folder settings are
// recorded and have nothing to load. Assign leaves UnixSymLinks alone.
class TqvnSocketOpenSSL_Options : public TPersistent {
 public:
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;

  TwsOpenSSLAPI APIVersion() const { return FAPIVersion; }
  void SetAPIVersion(TwsOpenSSLAPI v) { FAPIVersion = v; }
  const std::string& LibPathCustom() const { return FLibPathCustom; }
  void SetLibPathCustom(const std::string& v) { FLibPathCustom = v; }
  TwsOpenSSLLibPath LibPath() const { return FLibPath; }
  void SetLibPath(TwsOpenSSLLibPath v) { FLibPath = v; }
  TwsOpenSSLSymLinks UnixSymLinks() const { return FUnixSymLinks; }
  void SetUnixSymLinks(TwsOpenSSLSymLinks v) { FUnixSymLinks = v; }

 protected:
  TwsOpenSSLAPI FAPIVersion = oslAPI_1_0;
  std::string FLibPathCustom;
  TwsOpenSSLLibPath FLibPath = oslpNone;
  TwsOpenSSLSymLinks FUnixSymLinks = oslsSymLinksDefault;
};

// The certificate an SChannel session presents: found by hash in a store.
class TqvnSocketSChannel_Options : public TPersistent {
 public:
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;

  TqvnSChannelCertStoreName CertStoreName() const { return FCertStoreName; }
  void SetCertStoreName(TqvnSChannelCertStoreName v) { FCertStoreName = v; }
  TqvnSChannelCertStorePath CertStorePath() const { return FCertStorePath; }
  void SetCertStorePath(TqvnSChannelCertStorePath v) { FCertStorePath = v; }
  const std::string& CertHash() const { return FCertHash; }
  void SetCertHash(const std::string& v) { FCertHash = v; }
  const std::string& CipherList() const { return FCipherList; }
  void SetCipherList(const std::string& v) { FCipherList = v; }

 protected:
  TqvnSChannelCertStoreName FCertStoreName = scsnMY;
  TqvnSChannelCertStorePath FCertStorePath = scspStoreCurrentUser;
  std::string FCertHash;
  std::string FCipherList;
};

// The client certificate settings of the OpenSSL engine.
class TqvnOpenSSLClient_Options : public TqvnSocketOpenSSL_Options {};
// The client certificate and algorithm settings of the SChannel engine.
class TqvnSChannelClient_Options : public TqvnSocketSChannel_Options {};

// Certificates, key, verification and version of a TLS session.
class TqvnSocketTLS_Options_Base : public TPersistent {
 public:
  // From any TqvnSocketTLS_Options_Base (subclasses included): the seven members below.
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;

  const std::string& CertFile() const { return FCertFile; }
  void SetCertFile(const std::string& v) { FCertFile = v; }
  const std::string& KeyFile() const { return FKeyFile; }
  void SetKeyFile(const std::string& v) { FKeyFile = v; }
  // The private key's password. Kept in memory only; never logged.
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& v) { FPassword = v; }
  const std::string& RootCertFile() const { return FRootCertFile; }
  void SetRootCertFile(const std::string& v) { FRootCertFile = v; }
  bool VerifyCertificate() const { return FVerifyCertificate; }
  void SetVerifyCertificate(bool v) { FVerifyCertificate = v; }
  int32_t VerifyDepth() const { return FVerifyDepth; }
  void SetVerifyDepth(int32_t v) { FVerifyDepth = v; }
  TwsTLSVersions Version() const { return FVersion; }
  void SetVersion(TwsTLSVersions v) { FVersion = v; }

 protected:
  // Copies the seven members above; subclasses with their own rule start from it.
  void AssignBase(const TqvnSocketTLS_Options_Base& Source);

  std::string FCertFile;
  std::string FKeyFile;
  std::string FPassword;
  std::string FRootCertFile;
  bool FVerifyCertificate = false;
  int32_t FVerifyDepth = 0;
  TwsTLSVersions FVersion = tlsUndefined;
};

// The full TLS record: owns the ALPN list and the engine-specific sub-records; their setters
// copy into the owned objects.
class TqvnSocketTLS_Options : public TqvnSocketTLS_Options_Base {
 public:
  TqvnSocketTLS_Options();
  ~TqvnSocketTLS_Options() override;

  // From a TqvnSocketTLS_Options: the base members, IOHandler, then the ALPN list and both
  // sub-records; from a plain TqvnSocketTLS_Options_Base: the base members only.
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;

  TStringList& ALPNProtocols() { return *FALPNProtocols; }
  const TStringList& ALPNProtocols() const { return *FALPNProtocols; }
  void SetALPNProtocols(const TStringList& v) { FALPNProtocols->Assign(v); }
  TwsTLSIOHandler IOHandler() const { return FIOHandler; }
  void SetIOHandler(TwsTLSIOHandler v) { FIOHandler = v; }
  TqvnOpenSSLClient_Options& OpenSSL_Options() { return *FOpenSSL_Options; }
  const TqvnOpenSSLClient_Options& OpenSSL_Options() const { return *FOpenSSL_Options; }
  void SetOpenSSL_Options(const TqvnSocketOpenSSL_Options& v) { FOpenSSL_Options->Assign(v); }
  TqvnSChannelClient_Options& SChannel_Options() { return *FSChannel_Options; }
  const TqvnSChannelClient_Options& SChannel_Options() const { return *FSChannel_Options; }
  void SetSChannel_Options(const TqvnSocketSChannel_Options& v) { FSChannel_Options->Assign(v); }

 protected:
  // Copies IOHandler, the ALPN list and both sub-records (the part after the base members).
  void AssignTLS(const TqvnSocketTLS_Options& Source);

  std::unique_ptr<TStringList> FALPNProtocols;
  TwsTLSIOHandler FIOHandler = iohOpenSSL;
  std::unique_ptr<TqvnOpenSSLClient_Options> FOpenSSL_Options;
  std::unique_ptr<TqvnSChannelClient_Options> FSChannel_Options;
};

// An HTTP CONNECT or SOCKS proxy in front of the connect.
class TqvnSocketProxy_Options : public TPersistent {
 public:
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v) { FEnabled = v; }
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& v) { FHost = v; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& v) { FPassword = v; }
  int32_t Port() const { return FPort; }
  void SetPort(int32_t v) { FPort = v; }
  TwsProxy ProxyType() const { return FProxyType; }
  void SetProxyType(TwsProxy v) { FProxyType = v; }
  const std::string& Username() const { return FUsername; }
  void SetUsername(const std::string& v) { FUsername = v; }

 protected:
  bool FEnabled = false;
  std::string FHost;
  std::string FPassword;
  int32_t FPort = 0;
  TwsProxy FProxyType = pxyHTTP;
  std::string FUsername;
};

// The root of every network connection object.
//
// Locks: the connection lock (DoEnterCS/DoLeaveCS without index) serialises whole writes;
// six indexed locks 0..5 are for subclasses (index 0 guards channel subscriptions). All are
// re-entrant. Counters and flags that other threads read are atomic.
class TqvnSocketConnection_Base : public TObject {
 public:
  static constexpr int CSArrayCount = 6;

  TqvnSocketConnection_Base();
  ~TqvnSocketConnection_Base() override;
  TqvnSocketConnection_Base(const TqvnSocketConnection_Base&) = delete;
  TqvnSocketConnection_Base& operator=(const TqvnSocketConnection_Base&) = delete;

  virtual void DoEnterCS();
  // Index 0..5; another index raises EArgumentOutOfRangeException.
  virtual void DoEnterCS(int aIndex);
  virtual void DoLeaveCS();
  virtual void DoLeaveCS(int aIndex);

  virtual bool Active() = 0;
  // 32 upper-case hexadecimal digits, made on first read and never changed afterwards.
  virtual std::string Guid();
  // The Guid of c, or empty when there is no connection.
  static std::string GuidOf(TqvnSocketConnection_Base* c) { return c ? c->Guid() : std::string(); }
  virtual std::string IP() = 0;
  virtual std::string LocalIP() = 0;
  virtual int LocalPort() = 0;
  virtual int Port() = 0;
  virtual TwsIPVersion IPVersion() = 0;
  TwsTransport Transport() const { return FTransport.load(); }
  virtual void SetTransport(TwsTransport v) { FTransport = v; }

  bool IsInternal() const { return FIsInternal; }
  void SetIsInternal(bool v) { FIsInternal = v; }
  int64_t RecBytes() const { return FRecBytes.load(); }
  int64_t SendBytes() const { return FSendBytes.load(); }
  bool Disconnected() const { return FDisconnected.load(); }
  virtual void SetDisconnected(bool v) { FDisconnected = v; }
  // The last raw error of this connection (a copy, kept until replaced).
  std::shared_ptr<const Exception> RawException() const;
  void SetRawException(std::shared_ptr<const Exception> e);
  // Any object the user attaches; never owned.
  TObject* Data() const { return FData.load(); }
  void SetData(TObject* v) { FData = v; }
  bool Freed() const { return FFreed.load(); }

  // Ownership. The owner (its component) holds one reference from construction on; handles
  // (TqvnConnectionRef) hold one each. Free() marks the object as freed and drops the owner's
  // reference; the last reference destroys it. A handle is only taken where the object is
  // known to be alive (under the lock that guards the list it was found in, or from another
  // handle). The object must have been made with new.
  void Free();
  void AddRef() { FRefs.fetch_add(1, std::memory_order_relaxed); }
  void Release();
  int RefCount() const { return FRefs.load(std::memory_order_acquire); }

 protected:
  std::unique_ptr<TqvnCriticalSection> FCS;
  // Each made when first taken and freed with the object: most connections never take most of
  // them, and a server holds one object per connection.
  mutable std::array<std::atomic<TqvnCriticalSection*>, CSArrayCount> FCSArray{};
  bool FIsInternal = false;
  std::string FGuid;
  std::atomic<int64_t> FRecBytes{0};
  std::atomic<int64_t> FSendBytes{0};
  std::string FIP;
  std::string FLocalIP;
  int FLocalPort = 0;
  int FPort = 0;
  TwsIPVersion FIPVersion = ipV4;
  std::atomic<TwsTransport> FTransport{trpUndefined};
  std::atomic<bool> FDisconnected{false};
  std::atomic<TObject*> FData{nullptr};
  std::atomic<bool> FFreed{false};
  std::atomic<int> FRefs{1};

 private:
  TqvnCriticalSection& IndexedCS(int aIndex) const;
  mutable std::mutex FStateMutex;  // guards FGuid creation and FRawException
  std::shared_ptr<const Exception> FRawException;
};

// A counted handle to a connection (see TqvnSocketConnection_Base): while it exists the object
// is not destroyed, even after its owner freed it (Freed() then tells). Copying adds a
// reference, destruction drops one. The raw pointer it gives is valid as long as the handle.
template <class T>
class TqvnConnectionRef {
 public:
  TqvnConnectionRef() = default;
  TqvnConnectionRef(std::nullptr_t) {}
  // Takes a new reference to p (nullptr gives an empty handle).
  explicit TqvnConnectionRef(T* p) : FPtr(p) {
    if (FPtr) FPtr->AddRef();
  }
  TqvnConnectionRef(const TqvnConnectionRef& o) : TqvnConnectionRef(o.FPtr) {}
  TqvnConnectionRef(TqvnConnectionRef&& o) noexcept : FPtr(o.FPtr) { o.FPtr = nullptr; }
  template <class U>
  TqvnConnectionRef(const TqvnConnectionRef<U>& o) : TqvnConnectionRef(static_cast<T*>(o.get())) {}
  TqvnConnectionRef& operator=(TqvnConnectionRef o) noexcept {
    std::swap(FPtr, o.FPtr);
    return *this;
  }
  ~TqvnConnectionRef() {
    if (FPtr) FPtr->Release();
  }
  T* get() const { return FPtr; }
  T* operator->() const { return FPtr; }
  T& operator*() const { return *FPtr; }
  explicit operator bool() const { return FPtr != nullptr; }
  // For calls that take the raw pointer; it stays valid while this handle lives.
  operator T*() const { return FPtr; }
  void reset() { TqvnConnectionRef().swap(*this); }
  void swap(TqvnConnectionRef& o) noexcept { std::swap(FPtr, o.FPtr); }

 private:
  T* FPtr = nullptr;
};

// The root of every connection object.
class TqvnSocketConnection : public TqvnSocketConnection_Base {};

// The root of the socket components: a component lock and six indexed locks, and how events
// reach the application (NotifyEvents: neAsynchronous in a program with a main-thread dispatcher,
// neNoSync when loaded as a library, i.e. no dispatcher installed at construction).
class TqvnSocketComponent_Base : public TqvnComponent_Base {
 public:
  static constexpr int CSArrayCount = 6;

  explicit TqvnSocketComponent_Base(TComponent* AOwner = nullptr);
  ~TqvnSocketComponent_Base() override;

  virtual void DoEnterCS();
  virtual void DoEnterCS(int aIndex);
  virtual void DoLeaveCS();
  virtual void DoLeaveCS(int aIndex);
  // Whether the lock exists, so code running during destruction can test before locking.
  virtual bool HasCS() const;
  virtual bool HasCS(int aIndex) const;

  TwsNotifyEvent NotifyEvents() const { return FNotifyEvents.load(); }
  virtual void SetNotifyEvents(TwsNotifyEvent v) { FNotifyEvents = v; }

  // Marks the connection as freed and destroys it; nothing for nullptr.
  virtual void FreeConnection(TqvnSocketConnection_Base* aConnection);

 protected:
  std::unique_ptr<TqvnCriticalSection> FCS;
  std::array<std::unique_ptr<TqvnCriticalSection>, CSArrayCount> FCSArray;
  std::atomic<TwsNotifyEvent> FNotifyEvents;
};

}  // namespace qvn
