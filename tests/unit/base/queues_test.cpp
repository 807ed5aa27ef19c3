// Queues, named queue lists and grouped cache queues.
#include <gtest/gtest.h>

#include <thread>

#include "base/qvnWebSocket_Classes_Queues.h"

using namespace qvn;

namespace {
// An item that records its destruction in a shared log.
class Item : public TqvnQueueNameItemBase {
 public:
  // The log is held by pointer and written to at destruction, so it must outlive the item. A null
  // log records nothing.
  Item(std::string id, std::vector<std::string>* log = nullptr, int64_t order = 0, std::string queue = {})
      : FLog(log) {
    SetID(id);
    SetOrder(order);
    SetQueue(queue);
  }
  ~Item() override {
    // FID belongs to the base class and is still alive here, because base parts are destroyed
    // after this body.
    if (FLog) FLog->push_back(FID);
  }

 private:
  std::vector<std::string>* FLog;
};

// Copies the IDs in list order while holding the queue's lock, so callers can compare them after
// the lock is released.
std::vector<std::string> Ids(TqvnQueueBase& q) {
  std::vector<std::string> ids;
  TqvnThreadListLock l(q);
  // Entries come back as void*, so the cast returns through TObject* before going down to the item
  // type. A direct cast would skip any address adjustment between the base classes.
  for (void* p : l.Items()) ids.push_back(static_cast<TqvnQueueItemBase*>(static_cast<TObject*>(p))->ID());
  return ids;
}
}  // namespace

TEST(Queue, LookupAndDeleteByIdAndIndex) {
  // Declared before the queue so that it is destroyed after it. Items still held at the end of the
  // test write to it from their destructors.
  std::vector<std::string> freed;
  TqvnQueue q;
  q.SetOwnObjects(true);
  auto* a1 = new Item("a", &freed);
  q.AddItem(a1);
  q.AddItem(new Item("b", &freed));
  q.AddItem(new Item("a", &freed));  // identifiers may repeat
  // A second entry for the same pointer would make an owning queue delete it twice, so the count
  // must stay at 3, not 4.
  q.AddItem(a1);                     // the same object is held once
  EXPECT_EQ(q.Count(), 3);

  EXPECT_EQ(q.GetItem("a"), a1) << "first from the start";
  EXPECT_EQ(q.GetItem("A"), nullptr) << "case-sensitive";
  EXPECT_EQ(q.GetItem(1)->ID(), "b");

  struct Case {
    const char* name;
    int index;
    bool removed;
  };
  // With three items the valid indexes are 0 to 2, so 3 and -1 are the nearest misses at each end.
  // Both must leave the queue as it was.
  for (const Case& c : {Case{"index equal to Count", 3, false}, Case{"negative index", -1, false}}) {
    EXPECT_EQ(q.DeleteItem(c.index), c.removed) << c.name;
    EXPECT_EQ(q.GetItem(c.index), nullptr) << c.name;
    EXPECT_EQ(q.Count(), 3) << c.name;
  }
  // Only the first match goes: a, b, a becomes b, a, with one entry in the log. From here a1
  // points to a freed object and must not be used.
  EXPECT_TRUE(q.DeleteItem("a"));
  EXPECT_EQ(freed, (std::vector<std::string>{"a"}));
  EXPECT_EQ(Ids(q), (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(q.DeleteItem("zz"));
  // The integer argument selects deletion by position, so "b" goes although its ID is never named.
  EXPECT_TRUE(q.DeleteItem(0));
  EXPECT_EQ(Ids(q), (std::vector<std::string>{"a"}));
}

TEST(Queue, OwnershipOnClearAndDestruction) {
  std::vector<std::string> freed;
  {
    TqvnQueue q;
    q.SetOwnObjects(true);
    for (const char* id : {"1", "2", "3"}) q.AddItem(new Item(id, &freed));
    q.Clear();
    EXPECT_EQ(freed, (std::vector<std::string>{"3", "2", "1"})) << "from the last to the first";
    EXPECT_TRUE(q.IsEmpty());
    q.AddItem(new Item("4", &freed));
  }
  // The log now reads 3, 2, 1, 4. Nothing but the end of the scope could have freed "4".
  EXPECT_EQ(freed.back(), "4") << "the destructor clears";

  // A queue that does not own its items leaves them alone.
  Item kept("k", &freed);
  // Empties the log so that the last check sees only what happens to kept, which lives on the
  // stack and must never be deleted by a queue.
  freed.clear();
  {
    TqvnQueue q;
    // SetOwnObjects is not called here, so this also checks that a queue does not own its items by
    // default.
    q.AddItem(&kept);
    q.Clear();
    // Added again so that the destructor, like Clear before it, meets a queue that is not empty.
    q.AddItem(&kept);
  }
  EXPECT_TRUE(freed.empty());
}

TEST(Queue, SortByOrder) {
  struct Case {
    const char* name;
    bool ascending;
    std::vector<std::string> expected;
  };
  // The items go in as z, p, n, which matches neither expected order, so a sort that does nothing
  // fails both cases.
  for (const Case& c : {Case{"ascending", true, {"n", "z", "p"}}, Case{"descending", false, {"p", "z", "n"}}}) {
    TqvnQueue q;
    q.SetOwnObjects(true);
    q.AddItem(new Item("z", nullptr, 0));
    // This order needs more than 32 bits and its low 32 bits are zero. A comparison cut to 32 bits
    // would see a tie with "z".
    q.AddItem(new Item("p", nullptr, 1LL << 40));
    q.AddItem(new Item("n", nullptr, -5));
    q.SortByOrder(c.ascending);
    EXPECT_EQ(Ids(q), c.expected) << c.name;
  }
}

TEST(FIFOQueue, DropsTheOldestWhenFull) {
  struct Case {
    const char* name;
    int32_t max;
    std::vector<std::string> expected, freed;
  };
  // With max 2, adding C pushes out A. With max 1, B pushes out A and then C pushes out B, so the
  // log reads A, B. A maximum of 0 sets no limit.
  for (const Case& c : {Case{"max 2", 2, {"B", "C"}, {"A"}}, Case{"unlimited", 0, {"A", "B", "C"}, {}},
                        Case{"max 1", 1, {"C"}, {"A", "B"}}}) {
    std::vector<std::string> freed;
    TqvnFIFOQueue q;
    q.SetOwnObjects(true);
    q.SetMaxItems(c.max);
    for (const char* id : {"A", "B", "C"}) q.AddItem(new Item(id, &freed));
    EXPECT_EQ(Ids(q), c.expected) << c.name;
    // Checked while the queue is alive, because its destructor would add the remaining items to
    // the log.
    EXPECT_EQ(freed, c.freed) << c.name;
  }
}

TEST(CacheQueue, CacheNeverOutlivesTheItem) {
  // Two items are used, so size 1 cannot hold both at once, while size 2 can. The results must be
  // the same for each size.
  for (int32_t cacheSize : {0, 1, 2}) {
    std::vector<std::string> freed;
    TqvnCacheQueue q;
    q.SetCacheSize(cacheSize);
    q.SetOwnObjects(true);
    EXPECT_EQ(q.CacheSize(), cacheSize);
    auto* a = new Item("a", &freed);
    auto* b = new Item("b", &freed);
    q.AddItem(a);
    q.AddItem(b);
    EXPECT_EQ(q.Count(), 2);
    // Repeated lookups (hits and evictions) keep giving the right item.
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(q.GetItem("a"), a) << cacheSize;
      EXPECT_EQ(q.GetItem("b"), b) << cacheSize;
    }
    EXPECT_EQ(q.GetItem("c"), nullptr);
    EXPECT_EQ(q.GetItemByIndex(1), b);

    // The lookups above may have left "a" in the cache, so deletion has to remove it there as well
    // as from the queue. The pointer a is dangling afterwards.
    EXPECT_TRUE(q.DeleteItem("a"));
    EXPECT_EQ(freed, (std::vector<std::string>{"a"})) << "freed once, by the queue";
    EXPECT_EQ(q.GetItem("a"), nullptr) << "no stale cache entry";
    EXPECT_FALSE(q.DeleteItem("a"));
    q.Clear();
    EXPECT_EQ(q.Count(), 0);
    // Clear has the same duty as DeleteItem: an entry for "b" left in the cache would return a
    // freed object.
    EXPECT_EQ(q.GetItem("b"), nullptr);
  }
}

TEST(CacheQueueList, GroupsByIdentifierPrefix) {
  struct Case {
    const char* name;
    // The number of leading UTF-16 units of an ID that form its group name. Zero or less puts all
    // items in one group with an empty name.
    int32_t level;
    std::vector<std::string> ids;
    std::vector<std::pair<std::string, int>> groups;
  };
  // At level 5, "abc" is shorter than the level and is used whole, while "abcdefg" is cut to
  // "abcde". In the last case the first character takes two bytes but one UTF-16 unit, so level 1
  // must keep both bytes.
  const Case cases[] = {
      {"level 1", 1, {"abc", "axy", "bcd"}, {{"a", 2}, {"b", 1}}},
      {"level 0: one unnamed group", 0, {"abc", "axy", "bcd"}, {{"", 3}}},
      {"negative level", -1, {"abc", "bcd"}, {{"", 2}}},
      {"level past the identifier", 5, {"abc", "abcdefg"}, {{"abc", 1}, {"abcde", 1}}},
      {"counted in UTF-16 units", 1, {"\xC3\xA9x", "\xC3\xA9y"}, {{"\xC3\xA9", 2}}},
  };
  for (const auto& c : cases) {
    TqvnCacheQueueListBase list;
    list.SetGroupLevel(c.level);
    for (const auto& id : c.ids) list.AddItem(new Item(id));
    // Count adds up the items of all groups: the level 1 case has two groups but a count of 3.
    EXPECT_EQ(list.Count(), static_cast<int>(c.ids.size())) << c.name;
    std::vector<std::pair<std::string, int>> groups;
    {
      // The list's own entries are groups, not items. The block releases the lock before the
      // lookups below.
      TqvnThreadListLock l(list);
      for (void* p : l.Items()) {
        auto* g = static_cast<TqvnCacheQueue*>(static_cast<TObject*>(p));
        groups.emplace_back(g->QueueName(), g->Count());
      }
    }
    EXPECT_EQ(groups, c.groups) << c.name;
    for (const auto& id : c.ids) EXPECT_EQ(list.GetItem(id)->ID(), id) << c.name;
  }
}

TEST(CacheQueueList, LookupsCreateGroupsAndDeletesFree) {
  std::vector<std::string> freed;
  {
    TqvnCacheQueueList registry;
    registry.SetCacheSize(4);
    EXPECT_EQ(registry.GroupLevel(), 1);
    EXPECT_EQ(registry.CacheSize(), 4);
    EXPECT_EQ(registry.Count(), 0);

    EXPECT_EQ(registry.GetItem("q-missing"), nullptr);
    {
      TqvnThreadListLock l(registry.List());
      // An assertion that stops the test, since the next line reads element 0.
      ASSERT_EQ(l.Items().size(), 1u) << "the lookup created the empty group";
      auto* g = static_cast<TqvnCacheQueue*>(static_cast<TObject*>(l.Items()[0]));
      EXPECT_EQ(g->QueueName(), "q");
      EXPECT_EQ(g->Count(), 0);
      EXPECT_EQ(g->CacheSize(), 4) << "copied from the list";
    }
    registry.AddItem(new Item("x1", &freed));
    registry.AddItem(new Item("x2", &freed));
    registry.AddItem(new Item("y1", &freed));
    // The empty "q" group adds nothing: x1 and x2 share one group and y1 has another, giving 3.
    EXPECT_EQ(registry.Count(), 3);
    EXPECT_EQ(registry.GetItem("x2")->ID(), "x2");
    EXPECT_TRUE(registry.DeleteItem("x2"));
    EXPECT_EQ(freed, (std::vector<std::string>{"x2"}));
    EXPECT_EQ(registry.GetItem("x2"), nullptr);
    EXPECT_FALSE(registry.DeleteItem("x2"));
    EXPECT_EQ(registry.Count(), 2);
  }
  // One entry comes from deleting x2 and two from x1 and y1, freed as the registry left its scope.
  EXPECT_EQ(freed.size(), 3u) << "the list frees its groups and, through them, their items";

  // An owner destroys the component.
  TComponent owner;
  // There is no delete here: the owner frees the list when the test ends, before the log that "z"
  // writes to is destroyed.
  auto* owned = new TqvnCacheQueueList(&owner);
  owned->AddItem(new Item("z", &freed));
  EXPECT_EQ(owner.ComponentCount(), 1);
}

TEST(CacheQueueList, ConcurrentUse) {
  TqvnCacheQueueList registry;
  registry.SetCacheSize(2);
  std::vector<std::thread> threads;
  std::atomic<int> misses{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // The first character is the thread number, so at the default level of 1 each thread fills
        // its own group while all of them share the list of groups.
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        registry.AddItem(new Item(id));
        if (!registry.GetItem(id)) ++misses;
        // Even values of i are deleted again, 150 of 300, which leaves 150 items per thread and
        // 600 in total.
        if (i % 2 == 0 && !registry.DeleteItem(id)) ++misses;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(registry.Count(), 4 * 150);
}

TEST(QueueNameList, OneQueuePerName) {
  std::vector<std::string> freed;
  TqvnQueueNameListBase channels;
  EXPECT_EQ(channels.Count(), 0);
  EXPECT_TRUE(channels.OwnObjects());

  // A name asked for the first time creates its queue at the front of the list, hence the reversed
  // order in the text.
  for (const char* name : {"one", "two", "three"}) channels.GetQueueByName(name);
  EXPECT_EQ(channels.GetQueuesDelimitedText(), "three,two,one");
  EXPECT_EQ(channels.GetQueueByName("two")->QueueName(), "two") << "found, not created again";
  EXPECT_EQ(channels.GetQueuesDelimitedText(), "three,two,one");

  auto* s1 = new Item("c1", &freed, 0, "one");
  EXPECT_TRUE(channels.AddItem(s1));
  // This item is on the stack. AddItem returns false without taking it over; otherwise the owning
  // list would delete it.
  Item dup("c1", nullptr, 0, "one");
  EXPECT_FALSE(channels.AddItem(&dup)) << "same ID in the same queue";
  EXPECT_EQ(channels.GetQueueByName("one")->Count(), 1);
  EXPECT_TRUE(channels.AddItem(new Item("c1", &freed, 0, "two")));
  EXPECT_TRUE(channels.AddItem(new Item("c2", &freed, 0, "new")));
  // Counts items over all queues: c1 in "one", c1 in "two" and c2 in "new". The empty "three" adds
  // nothing.
  EXPECT_EQ(channels.Count(), 3);
  EXPECT_EQ(channels.GetQueuesDelimitedText(), "new,three,two,one");

  // The result tells whether the queue was found, not whether an item was removed.
  EXPECT_TRUE(channels.DeleteItem("new", "absent")) << "the queue exists";
  EXPECT_FALSE(channels.DeleteItem("missing", "c2")) << "no such queue";
  EXPECT_TRUE(channels.DeleteItem("new", "c2"));
  EXPECT_EQ(freed, (std::vector<std::string>{"c2"}));

  channels.DeleteItem("c1");  // from every queue
  EXPECT_EQ(channels.Count(), 0);
  // The c2 freed earlier plus the two items called c1.
  EXPECT_EQ(freed.size(), 3u);
}

TEST(QueueNameList, DelimitedTextQuotesNames) {
  TqvnQueueNameListBase channels;
  for (const char* name : {"plain", "with blank", "say \"hi\"", "a,b"}) channels.GetQueueByName(name);
  // Names with a blank, comma or quote are put in quotes, and inner quotes are doubled. The newest
  // name comes first.
  EXPECT_EQ(channels.GetQueuesDelimitedText(), "\"a,b\",\"say \"\"hi\"\"\",\"with blank\",plain");
}
