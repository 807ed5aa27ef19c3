// The component root of the library and its re-entrant lock.
#pragma once
#include <mutex>
#include <string>

#include "platform/rtl/Classes.h"
#include "platform/rtl/SyncObjs.h"

namespace qvn {

// The version every component reports.
inline constexpr const char* qvnVersion = "2022.4.0";

// Root of every component: an rtl TComponent (owner, ownership, free notifications, designer
// and loading states) that reports the library version.
class TqvnComponent_Base : public TComponent {
 public:
  explicit TqvnComponent_Base(TComponent* AOwner = nullptr) : TComponent(AOwner) {}

  // Always "2022.4.0".
  std::string Version() const { return qvnVersion; }

  // The component is being edited in a designer (csDesigning).
  virtual bool IsDesigning() const;
  // Destruction has begun (csDestroying): owners stop raising events and starting work.
  virtual bool IsDestroying() const;
  // Its properties are being read from a stored form (csLoading).
  virtual bool IsLoading() const;
};

// A re-entrant lock: the thread holding it may acquire it again and must release it as often
// as it acquired it. Safe for any number of threads. Acquire and Release never throw (an error
// of the underlying lock is swallowed); TryAcquire enters only when nobody else holds it.
// Also BasicLockable/Lockable, so std::lock_guard / std::unique_lock / std::scoped_lock work.
class TqvnCriticalSection : public TSynchroObject {
 public:
  TqvnCriticalSection() = default;
  TqvnCriticalSection(const TqvnCriticalSection&) = delete;
  TqvnCriticalSection& operator=(const TqvnCriticalSection&) = delete;

  void Acquire() override;
  void Release() override;
  bool TryAcquire();

  void lock() { Acquire(); }
  void unlock() { Release(); }
  bool try_lock() { return TryAcquire(); }

 private:
  std::recursive_mutex FMutex;
};

}  // namespace qvn
