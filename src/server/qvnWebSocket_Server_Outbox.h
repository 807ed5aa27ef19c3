// The output of one server connection that waits for the connection's owner to send it.
//
// Any thread appends finished frames (whole frames only, so frames never interleave); only the
// connection's owner (its event-loop fiber or its thread) takes bytes out and writes them to the
// socket. Two bounds hold: the outbox's own (MaxPendingWrite) and one shared by every outbox of
// a server (TqvnWSOutboxBudget, Options.MaxPendingWriteTotal). An empty outbox always takes one
// frame of any size, so a connection that keeps up is never refused because others do not;
// beyond either bound an append is refused and the caller drops that connection (its peer does
// not read, and it alone pays for it).
//
// A frame may be shared (TqvnWSFrameBytes): a broadcast builds each distinct frame once and hands
// the same bytes to every outbox. Each outbox counts the frame's whole size against the bounds.
//
// Threading: every member is safe from any thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace qvn {

// Finished frame bytes that several outboxes may hold at once.
using TqvnWSFrameBytes = std::shared_ptr<const std::string>;

// The bytes all outboxes of one server may hold together.
class TqvnWSOutboxBudget {
 public:
  explicit TqvnWSOutboxBudget(int64_t aLimit) : FLimit(aLimit) {}
  int64_t Limit() const { return FLimit.load(); }
  // 0 or less: no shared bound.
  void SetLimit(int64_t v) { FLimit = v; }
  int64_t Used() const { return FUsed.load(); }
  // Counts n bytes in; refused when they pass the limit, unless aAlways.
  bool Take(int64_t n, bool aAlways);
  void Give(int64_t n) { FUsed.fetch_sub(n); }

 private:
  std::atomic<int64_t> FLimit;
  std::atomic<int64_t> FUsed{0};
};

class TqvnWSOutbox {
 public:
  TqvnWSOutbox() = default;
  ~TqvnWSOutbox();
  TqvnWSOutbox(const TqvnWSOutbox&) = delete;
  TqvnWSOutbox& operator=(const TqvnWSOutbox&) = delete;

  // The shared budget (none: only the outbox's own bound) and the outbox's own bound (0 or less:
  // none). Set before the first append.
  void SetBudget(std::shared_ptr<TqvnWSOutboxBudget> aBudget) { FBudget = std::move(aBudget); }
  void SetLimit(int64_t v) { FLimit = v; }

  // False when the frame would pass a bound (nothing is appended).
  bool Append(std::string&& aFrame);
  bool Append(TqvnWSFrameBytes aFrame);
  // Moves up to aMax bytes from the front into aOut (replacing its content); gives how many.
  // A frame may be split between two takes: the bytes still leave in order.
  size_t Take(std::string& aOut, size_t aMax);
  // Bytes waiting.
  int64_t Size() const { return FSize.load(); }
  bool Empty() const { return Size() == 0; }
  // Drops everything waiting.
  void Clear();

 private:
  bool Admit(int64_t n);
  mutable std::mutex FLock;
  struct TChunk {
    std::shared_ptr<std::string> Owned;  // bytes only this outbox holds, or
    TqvnWSFrameBytes Shared;             // bytes other outboxes may hold too
    const std::string& Bytes() const { return Owned ? *Owned : *Shared; }
  };
  std::deque<TChunk> FChunks;  // in order
  size_t FFrontDone = 0;       // bytes of the front chunk already taken
  std::atomic<int64_t> FSize{0};
  int64_t FLimit = 0;
  std::shared_ptr<TqvnWSOutboxBudget> FBudget;
};

}  // namespace qvn
