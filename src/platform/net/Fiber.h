// Fibers: user-mode stacks for the event-loop scheduler.
//
// A TFiber runs one function on its own mmap'd stack (a guard page below it; only the pages the
// code touches become resident). Resume() switches from the calling thread's stack into the fiber
// until it calls TFiber::Yield() or its function returns; a suspended fiber may be resumed later
// by another thread. The switch saves only the callee-saved registers (no signal mask, no system
// call), so a park and a resume cost tens of nanoseconds.
//
// Trim() gives back the stack pages below the fiber's saved stack pointer, so a connection parked
// for a long time keeps resident only the frames it is parked in.
//
// Threading: a fiber runs on one thread at a time; Resume and Trim are the caller's to serialise.
#pragma once
#include <cstddef>
#include <functional>

namespace qvn::net {

// One function on a user-mode stack of its own, resumed by a loop and parked by Yield.
// One function on its own small stack, suspended and resumed by the event loop.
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
  // Releases the untouched part of a suspended fiber's stack (not of a running one).
  void Trim();

 private:
  static void Entry();
  void* FStackBase = nullptr;  // the mapping, guard page first
  size_t FMapSize = 0;
  void* FSp = nullptr;         // saved stack pointer while suspended
  void* FReturnSp = nullptr;   // the resuming thread's stack pointer while running
  void* FTsanFiber = nullptr;
  void* FTsanReturn = nullptr;
  void* FUContext = nullptr;   // where the switch is ucontext's
  std::function<void()> FBody;
  bool FFinished = true;
};

}  // namespace qvn::net
