// The outbox of a server connection: its own bound, the bound all outboxes share, shared frames,
// and the order bytes leave in.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/qvnWebSocket_Server_Outbox.h"

namespace qvn {
namespace {

// Drains the outbox until Take returns 0. Each call has to replace the contents of part, since
// appending to it would double bytes in the result.
std::string TakeAll(TqvnWSOutbox& o, size_t piece) {
  std::string all, part;
  while (o.Take(part, piece) > 0) all += part;
  return all;
}

// A bound of 0 means none. With 250, two frames of 100 fit and the third is refused because 300
// would pass it. With 500 and 220, the shared bound stops the third frame in the same way.
TEST(Outbox, BoundsRefuseWhatWouldPassThem) {
  struct Case {
    const char* Name;
    int64_t Own, Shared;
    std::vector<size_t> Frames;
    std::vector<bool> Taken;
  } cases[] = {
      {"no bounds", 0, 0, {100, 100, 100}, {true, true, true}},
      {"own bound", 250, 0, {100, 100, 100}, {true, true, false}},
      {"shared bound", 0, 150, {100, 100}, {true, false}},
      {"an empty outbox takes one frame of any size", 10, 10, {1000, 1}, {true, false}},
      {"both bounds, the tighter decides", 500, 220, {100, 100, 100}, {true, true, false}},
  };
  for (const Case& c : cases) {
    auto budget = std::make_shared<TqvnWSOutboxBudget>(c.Shared);
    TqvnWSOutbox o;
    o.SetBudget(budget);
    o.SetLimit(c.Own);
    int64_t expected = 0;
    for (size_t i = 0; i < c.Frames.size(); ++i) {
      EXPECT_EQ(o.Append(std::string(c.Frames[i], 'x')), c.Taken[i]) << c.Name << " frame " << i;
      // A refused frame must leave both counts as they were, so just the accepted sizes are added
      // up.
      if (c.Taken[i]) expected += static_cast<int64_t>(c.Frames[i]);
    }
    EXPECT_EQ(o.Size(), expected) << c.Name;
    EXPECT_EQ(budget->Used(), expected) << c.Name;
    o.Clear();
    EXPECT_EQ(budget->Used(), 0) << c.Name;
  }
}

TEST(Outbox, TheSharedBoundCountsEveryOutbox) {
  auto budget = std::make_shared<TqvnWSOutboxBudget>(300);
  TqvnWSOutbox a, b;
  a.SetBudget(budget);
  b.SetBudget(budget);
  EXPECT_TRUE(a.Append(std::string(200, 'a')));
  EXPECT_TRUE(b.Append(std::string(200, 'b')));  // empty: taken although the bound is passed
  // Both together now hold 400 of 300 bytes and neither is empty, so even a single byte is
  // refused.
  EXPECT_FALSE(b.Append(std::string(1, 'b')));
  EXPECT_FALSE(a.Append(std::string(1, 'a')));
  std::string out;
  EXPECT_EQ(a.Take(out, 1000), 200u);
  EXPECT_EQ(budget->Used(), 200);
  // Draining a gave its 200 bytes back to the budget. The 200 of b plus these 100 reach 300
  // exactly, which is still allowed.
  EXPECT_TRUE(a.Append(std::string(100, 'a')));
}

TEST(Outbox, BytesLeaveInOrderAcrossOwnedAndSharedFrames) {
  // Both outboxes queue the same string object between frames they own, so a position reached in
  // one must not affect the other.
  auto shared = std::make_shared<const std::string>("SHARED-FRAME");
  TqvnWSOutbox a, b;
  for (TqvnWSOutbox* o : {&a, &b}) {
    ASSERT_TRUE(o->Append(std::string("one,")));
    ASSERT_TRUE(o->Append(shared));
    ASSERT_TRUE(o->Append(std::string(",two,")));
    ASSERT_TRUE(o->Append(std::string("three")));
  }
  // Pieces smaller than a frame split it; the shared bytes stay intact for the other outbox.
  EXPECT_EQ(TakeAll(a, 3), "one,SHARED-FRAME,two,three");
  EXPECT_EQ(TakeAll(b, 1 << 20), "one,SHARED-FRAME,two,three");
  EXPECT_EQ(*shared, "SHARED-FRAME");
  EXPECT_TRUE(a.Empty());
  EXPECT_EQ(b.Size(), 0);
}

}  // namespace
}  // namespace qvn
