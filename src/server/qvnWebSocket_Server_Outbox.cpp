/*
 * Queues output frames as a list of chunks and hands them out as plain bytes. Both Append
 * overloads go through Admit, which counts a frame in before it is queued; Take and Clear count
 * bytes out again, so FSize and the shared budget follow what waits here.
 */
#include "server/qvnWebSocket_Server_Outbox.h"

#include <algorithm>

namespace qvn {

bool TqvnWSOutboxBudget::Take(int64_t n, bool aAlways) {
  const int64_t limit = FLimit.load();
  int64_t used = FUsed.load();
  for (;;) {
    if (!aAlways && limit > 0 && used + n > limit) return false;
    // A failed exchange reloads used, so the next round tests the limit against the total another
    // thread just stored.
    if (FUsed.compare_exchange_weak(used, used + n)) return true;
  }
}

TqvnWSOutbox::~TqvnWSOutbox() { Clear(); }

// Called with the lock held.
bool TqvnWSOutbox::Admit(int64_t n) {
  const bool empty = FChunks.empty();
  if (!empty && FLimit > 0 && FSize.load() + n > FLimit) return false;
  // The budget comes last: a refusal by either bound leaves nothing to give back.
  if (FBudget && !FBudget->Take(n, empty)) return false;
  FSize += n;
  return true;
}

bool TqvnWSOutbox::Append(std::string&& aFrame) {
  if (aFrame.empty()) return true;
  const int64_t n = static_cast<int64_t>(aFrame.size());
  std::lock_guard<std::mutex> g(FLock);
  if (!Admit(n)) return false;
  // A small frame joins an owned chunk at the back (not the front, which may be half taken)
  // instead of costing a block of its own.
  if (FChunks.size() > 1 && FChunks.back().Owned && aFrame.size() < 4096 && FChunks.back().Owned->size() < 65536) {
    FChunks.back().Owned->append(aFrame);
    return true;
  }
  FChunks.push_back({std::make_shared<std::string>(std::move(aFrame)), nullptr});
  return true;
}

bool TqvnWSOutbox::Append(TqvnWSFrameBytes aFrame) {
  if (!aFrame || aFrame->empty()) return true;
  std::lock_guard<std::mutex> g(FLock);
  if (!Admit(static_cast<int64_t>(aFrame->size()))) return false;
  FChunks.push_back({nullptr, std::move(aFrame)});
  return true;
}

size_t TqvnWSOutbox::Take(std::string& aOut, size_t aMax) {
  aOut.clear();
  std::lock_guard<std::mutex> g(FLock);
  while (!FChunks.empty() && aOut.size() < aMax) {
    TChunk& front = FChunks.front();
    const std::string& bytes = front.Bytes();
    // With two owned chunks of 10 bytes and aMax 15, the first is moved whole and the second gives
    // 5; FFrontDone stays 5 for the next call.
    const size_t n = std::min(bytes.size() - FFrontDone, aMax - aOut.size());
    if (aOut.empty() && FFrontDone == 0 && n == bytes.size() && front.Owned) {
      aOut = std::move(*front.Owned);  // ours alone and whole: moved, not copied
    } else {
      aOut.append(bytes, FFrontDone, n);
      FFrontDone += n;
      if (FFrontDone < bytes.size()) break;
    }
    FChunks.pop_front();
    FFrontDone = 0;
  }
  const int64_t taken = static_cast<int64_t>(aOut.size());
  FSize -= taken;
  if (FBudget && taken) FBudget->Give(taken);
  return aOut.size();
}

void TqvnWSOutbox::Clear() {
  std::lock_guard<std::mutex> g(FLock);
  FChunks.clear();
  FFrontDone = 0;
  // The exchanged value is exactly what this outbox still held of the budget.
  const int64_t n = FSize.exchange(0);
  if (FBudget && n) FBudget->Give(n);
}

}  // namespace qvn
