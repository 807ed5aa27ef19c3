// Fibers: user-mode stacks for the event-loop scheduler.
//
// A TFiber runs one function on its own mmap'd stack (a guard page below it; only the pages the
// code touches become resident). Resume() switches from the calling thread's stack into the fiber
// until it calls TFiber::Yield() or its function returns; a suspended fiber may be resumed later
// by another thread. The switch saves only the callee-saved registers (no signal mask, no system
// call), so a park and a resume cost tens of nanoseconds.
//
// Trim() gives back a suspended fiber's stack: its live frames (a few hundred bytes for a
// connection parked in a read) are copied to the heap and every stack page is released; Resume
// copies them back to the same addresses. A parked connection then costs its frames' size, not a
// page. A finished fiber's stack is released whole.
//
// Sanitizers: every switch is announced to AddressSanitizer (__sanitizer_start_switch_fiber before,
// __sanitizer_finish_switch_fiber after) and to ThreadSanitizer (a TSan fiber per TFiber, switched
// to with synchronisation, so a fiber parked on one worker and resumed on another is ordered as
// the scheduler's lock orders it). The switch is our own rather than Boost.Context's: Debian's
// Boost (1.74) announces switches to ASan only in its ucontext back end, whose swapcontext makes
// a system call per switch, and to TSan not at all, so a sanitizer build on Boost would run a
// different, slower switch than the release build and still need these annotations by hand.
// Twenty lines of assembly for one ABI (x86-64; ucontext elsewhere) are less to keep than that.
//
// Threading: a fiber runs on one thread at a time; Resume and Trim are the caller's to serialise.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>

namespace qvn::net {

// One function on a user-mode stack of its own, resumed by a loop and parked by Yield.
class TFiber {
 public:
  static constexpr size_t DefaultStackSize = 256 * 1024;
  explicit TFiber(size_t stackSize = DefaultStackSize);
  ~TFiber();
  TFiber(const TFiber&) = delete;
  TFiber& operator=(const TFiber&) = delete;

  // Sets the function of the next run (only while not started or finished).
  void Start(std::function<void()> body);
  // Runs the fiber until it yields or finishes; gives true when it finished.
  bool Resume();
  // From inside a fiber: back to the thread that resumed it.
  static void Yield();
  // The fiber running on this thread, or nullptr.
  static TFiber* Current();
  bool Finished() const { return FFinished; }
  // Releases a suspended fiber's stack pages, keeping its live frames aside (not of a running one).
  void Trim();

 private:
  static void Entry();
  void Unstash();  // puts the frames Trim kept aside back in place
  // The sanitizer announcements of a switch (no-ops in other builds).
  static void AnnounceSwitch(void** fakeStackSave, const void* bottom, size_t size);
  static void ConfirmSwitch(void* fakeStack, const void** bottomOld, size_t* sizeOld);
  void* FStackBase = nullptr;  // the mapping, guard page first
  size_t FMapSize = 0;
  void* FSp = nullptr;         // saved stack pointer while suspended
  void* FReturnSp = nullptr;   // the resuming thread's stack pointer while running
  void* FTsanFiber = nullptr;
  void* FTsanReturn = nullptr;
  void* FUContext = nullptr;   // where the switch is ucontext's
  void* FFakeStack = nullptr;  // ASan's fake stack of the fiber while it is suspended
  const void* FReturnBottom = nullptr;  // the resuming stack, as ASan last reported it
  size_t FReturnSize = 0;
  int FHeldLocks = 0;
  std::unique_ptr<char[]> FStash;  // the live frames while the stack is released (Trim)
  size_t FStashSize = 0;          // re-entrant locks the fiber holds (rtl HeldLocks) while it is away
  std::function<void()> FBody;
  bool FFinished = true;
};

}  // namespace qvn::net
