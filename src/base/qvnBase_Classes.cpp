#include "base/qvnBase_Classes.h"

#include <system_error>

#include "platform/rtl/SyncObjs.h"

namespace qvn {

bool TqvnComponent_Base::IsDesigning() const { return (ComponentState() & csDesigning) != 0; }
bool TqvnComponent_Base::IsDestroying() const { return (ComponentState() & csDestroying) != 0; }
bool TqvnComponent_Base::IsLoading() const { return (ComponentState() & csLoading) != 0; }

void TqvnCriticalSection::Acquire() {
  try {
    FMutex.lock();
    NoteLockTaken();
  } catch (const std::system_error&) {
    // A lock the system cannot take (resource exhaustion) is not reported to the caller.
  }
}

void TqvnCriticalSection::Release() {
  NoteLockReleased();
  FMutex.unlock();
}

bool TqvnCriticalSection::TryAcquire() {
  if (!FMutex.try_lock()) return false;
  NoteLockTaken();
  return true;
}

}  // namespace qvn
