#include "platform/net/Fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/rtl/SyncObjs.h"

#if defined(__SANITIZE_THREAD__)
#define QVN_TSAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QVN_TSAN_FIBERS 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define QVN_ASAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QVN_ASAN_FIBERS 1
#endif
#endif

#ifdef QVN_ASAN_FIBERS
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

#ifdef QVN_TSAN_FIBERS
extern "C" {
void* __tsan_get_current_fiber();
void* __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void* fiber);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
}
#endif

#if defined(__x86_64__) && !defined(QVN_FIBER_UCONTEXT)
// qvn_fiber_switch(void** save, void* next): pushes the callee-saved registers, stores the stack
// pointer in *save, loads next and pops the registers saved there. A new fiber's stack is laid out
// so that the first switch "returns" into TFiber::Entry.
extern "C" void qvn_fiber_switch(void** save, void* next);
asm(R"(
  .text
  .globl qvn_fiber_switch
  .type qvn_fiber_switch,@function
qvn_fiber_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size qvn_fiber_switch,.-qvn_fiber_switch
  .section .note.GNU-stack,"",@progbits
  .text
)");
#else
// Elsewhere: ucontext (slower: each switch also saves the signal mask).
#include <ucontext.h>
#define QVN_UCONTEXT_FIBERS 1
#endif

namespace qvn::net {

namespace {
thread_local TFiber* tCurrent = nullptr;
#ifdef QVN_UCONTEXT_FIBERS
struct TUContexts {
  ucontext_t Fiber, Return;
};
TUContexts& U(void* p) { return *static_cast<TUContexts*>(p); }
#endif
size_t PageSize() {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}
}  // namespace

// AddressSanitizer keeps its own idea of the stack a thread runs on: it must hear of every switch,
// or an exception unwinding on a fiber stack makes it unpoison (or report) the wrong range. Each
// switch is announced just before it (the stack we go to) and confirmed just after it (the stack
// we came from, which is how a fiber learns the bounds of whichever thread resumed it).
#ifdef QVN_ASAN_FIBERS
void TFiber::AnnounceSwitch(void** fakeStackSave, const void* bottom, size_t size) {
  __sanitizer_start_switch_fiber(fakeStackSave, bottom, size);
}
void TFiber::ConfirmSwitch(void* fakeStack, const void** bottomOld, size_t* sizeOld) {
  __sanitizer_finish_switch_fiber(fakeStack, bottomOld, sizeOld);
}
#else
void TFiber::AnnounceSwitch(void**, const void*, size_t) {}
void TFiber::ConfirmSwitch(void*, const void**, size_t*) {}
#endif

TFiber::TFiber(size_t stackSize) {
  size_t page = PageSize();
  size_t size = (stackSize + page - 1) / page * page;
  FMapSize = size + page;
  FStackBase = ::mmap(nullptr, FMapSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                      -1, 0);
  if (FStackBase == MAP_FAILED) throw std::bad_alloc();
  ::mprotect(FStackBase, page, PROT_NONE);  // overflow faults instead of overwriting the heap
#ifdef QVN_TSAN_FIBERS
  FTsanFiber = __tsan_create_fiber(0);
#endif
#ifdef QVN_UCONTEXT_FIBERS
  FUContext = new TUContexts();
#endif
}

TFiber::~TFiber() {
#ifdef QVN_TSAN_FIBERS
  if (FTsanFiber) __tsan_destroy_fiber(FTsanFiber);
#endif
#ifdef QVN_ASAN_FIBERS
  // Frames left poisoned in the shadow would haunt whatever is mapped here next.
  ASAN_UNPOISON_MEMORY_REGION(FStackBase, FMapSize);
#endif
  ::munmap(FStackBase, FMapSize);
#ifdef QVN_UCONTEXT_FIBERS
  delete static_cast<TUContexts*>(FUContext);
#endif
}

void TFiber::Start(std::function<void()> body) {
  FBody = std::move(body);
  FFinished = false;
  FHeldLocks = 0;
  FStash.reset();
  FStashSize = 0;
#ifdef QVN_ASAN_FIBERS
  ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(FStackBase) + PageSize(), FMapSize - PageSize());
#endif
#ifdef QVN_UCONTEXT_FIBERS
  ucontext_t& f = U(FUContext).Fiber;
  ::getcontext(&f);
  f.uc_stack.ss_sp = static_cast<char*>(FStackBase) + PageSize();
  f.uc_stack.ss_size = FMapSize - PageSize();
  f.uc_link = nullptr;
  ::makecontext(&f, &TFiber::Entry, 0);
  FSp = nullptr;
  return;
#endif
  auto top = reinterpret_cast<uintptr_t>(FStackBase) + FMapSize;
  top &= ~uintptr_t(15);
  auto* sp = reinterpret_cast<uint64_t*>(top);
  *--sp = 0;                                            // Entry's (never used) return address
  *--sp = reinterpret_cast<uint64_t>(&TFiber::Entry);   // where the first switch returns to
  for (int i = 0; i < 6; ++i) *--sp = 0;                // rbp rbx r12 r13 r14 r15
  --sp;                                                 // mxcsr and x87 control word
  uint32_t mxcsr = 0;
  uint16_t fpucw = 0;
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
  asm volatile("fnstcw %0" : "=m"(fpucw));
  reinterpret_cast<uint32_t*>(sp)[0] = mxcsr;
  reinterpret_cast<uint16_t*>(sp)[2] = fpucw;
  FSp = sp;
}

bool TFiber::Resume() {
  TFiber* previous = tCurrent;
  tCurrent = this;
  // The locks held are the task's, not the thread's: a fiber parked with a lock taken keeps it
  // counted wherever it resumes, and the thread's own count waits here meanwhile.
  int threadLocks = HeldLocks();
  SetHeldLocks(FHeldLocks);
#ifdef QVN_TSAN_FIBERS
  FTsanReturn = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(FTsanFiber, 0);
#endif
  Unstash();
  void* threadFakeStack = nullptr;
  AnnounceSwitch(&threadFakeStack, static_cast<char*>(FStackBase) + PageSize(), FMapSize - PageSize());
#ifdef QVN_UCONTEXT_FIBERS
  ::swapcontext(&U(FUContext).Return, &U(FUContext).Fiber);
#else
  qvn_fiber_switch(&FReturnSp, FSp);
#endif
  ConfirmSwitch(threadFakeStack, nullptr, nullptr);
  FHeldLocks = HeldLocks();
  SetHeldLocks(threadLocks);
  tCurrent = previous;
  return FFinished;
}

void TFiber::Yield() {
  TFiber* self = tCurrent;
#ifdef QVN_TSAN_FIBERS
  __tsan_switch_to_fiber(self->FTsanReturn, 0);
#endif
  AnnounceSwitch(&self->FFakeStack, self->FReturnBottom, self->FReturnSize);
#ifdef QVN_UCONTEXT_FIBERS
  ::swapcontext(&U(self->FUContext).Fiber, &U(self->FUContext).Return);
#else
  qvn_fiber_switch(&self->FSp, self->FReturnSp);
#endif
  // Possibly resumed by another thread: its stack is the one to go back to next time.
  ConfirmSwitch(self->FFakeStack, &self->FReturnBottom, &self->FReturnSize);
}

TFiber* TFiber::Current() { return tCurrent; }

void TFiber::Entry() {
  TFiber* self = tCurrent;
  ConfirmSwitch(nullptr, &self->FReturnBottom, &self->FReturnSize);
  try {
    self->FBody();
  } catch (...) {
    // The body is the scheduler's wrapper, which catches everything itself.
  }
  self->FBody = nullptr;
  self->FFinished = true;
#ifdef QVN_TSAN_FIBERS
  __tsan_switch_to_fiber(self->FTsanReturn, 0);
#endif
  // Never coming back to this run: no fake stack to keep (a null save tells ASan to drop it).
  AnnounceSwitch(nullptr, self->FReturnBottom, self->FReturnSize);
#ifdef QVN_UCONTEXT_FIBERS
  ::setcontext(&U(self->FUContext).Return);
#else
  qvn_fiber_switch(&self->FSp, self->FReturnSp);
#endif
  std::abort();  // a finished fiber is never resumed
}

void TFiber::Trim() {
  size_t page = PageSize();
  auto low = reinterpret_cast<uintptr_t>(FStackBase) + page;
  auto top = reinterpret_cast<uintptr_t>(FStackBase) + FMapSize;
  // (Without our own switch the saved stack pointer is not known: only a finished stack is given back.)
  if (!FFinished && !FSp) return;
  if (FFinished) {
    ::madvise(reinterpret_cast<void*>(low), top - low, MADV_DONTNEED);
    return;
  }
  auto sp = reinterpret_cast<uintptr_t>(FSp);
#ifndef QVN_ASAN_FIBERS
  // A parked fiber's live frames are a few hundred bytes, yet they keep a whole page resident:
  // copied aside they cost their size, and the stack gives back every page until Resume.
  // (Not under AddressSanitizer: the copy would read the frames' poisoned red zones.)
  if (!FStash) {
    uintptr_t from = sp & ~uintptr_t(15);  // nothing below the saved frame is live
    size_t used = top - from;
    if (used <= 16 * 1024) {
      FStash.reset(new char[used]);
      std::memcpy(FStash.get(), reinterpret_cast<void*>(from), used);
      FStashSize = used;
      ::madvise(reinterpret_cast<void*>(low), top - low, MADV_DONTNEED);
      return;
    }
  }
#endif
  // Keep a margin below the saved frame for the red zone and the switch itself.
  uintptr_t end = (sp > 512 ? sp - 512 : 0) / page * page;
  if (end > low) ::madvise(reinterpret_cast<void*>(low), end - low, MADV_DONTNEED);
}

void TFiber::Unstash() {
  if (!FStash) return;
  auto top = reinterpret_cast<uintptr_t>(FStackBase) + FMapSize;
  std::memcpy(reinterpret_cast<void*>(top - FStashSize), FStash.get(), FStashSize);
  FStash.reset();
  FStashSize = 0;
}

}  // namespace qvn::net
