// The component root, the re-entrant lock and the locked list.
#include <gtest/gtest.h>

#include <thread>

#include "base/qvnBase_Classes.h"
#include "base/qvnWebSocket_Classes_SyncObjs.h"

using namespace qvn;

namespace {
// Runs fn on a thread of its own and gives its result (joined before returning).
bool OnOtherThread(const std::function<bool()>& fn) {
  // The thread writes this local by reference, so the join must come before the return: it keeps
  // the variable alive while fn runs and makes the write visible to the caller.
  bool result = false;
  std::thread t([&] { result = fn(); });
  t.join();
  return result;
}

// Lets a test learn what IsDestroying gave at the moment the object was destroyed, when the object
// itself can no longer be asked. The flag behind DestroyingSeen must outlive the probe; null means
// nothing is recorded.
class Probe : public TqvnComponent_Base {
 public:
  using TqvnComponent_Base::TqvnComponent_Base;
  ~Probe() override {
    // This body runs before the base destructor, so the state flags can still be read here.
    if (DestroyingSeen) *DestroyingSeen = IsDestroying();
  }
  bool* DestroyingSeen = nullptr;
};
}  // namespace

TEST(ComponentBase, VersionAndStates) {
  Probe owner;
  auto* child = new Probe(&owner);
  // Declared after owner, so it goes out of scope first. The child is deleted by hand below while
  // this flag still exists.
  bool childSawDestroying = false;
  child->DestroyingSeen = &childSawDestroying;
  EXPECT_EQ(owner.Version(), "2022.4.0");
  EXPECT_EQ(child->Version(), "2022.4.0");

  EXPECT_FALSE(owner.IsDesigning());
  EXPECT_FALSE(owner.IsLoading());
  EXPECT_FALSE(owner.IsDestroying());
  owner.SetDesigning(true);
  owner.SetLoading(true);
  EXPECT_TRUE(owner.IsDesigning());
  EXPECT_TRUE(owner.IsLoading());
  // Loaded ends the loading state by itself, without a call to SetLoading(false).
  owner.Loaded();
  EXPECT_FALSE(owner.IsLoading());

  // The owner marks what it owns as being destroyed before destroying it.
  owner.Destroying();
  // Destroying only marks: owner and child are still live objects here, and the mark has already
  // reached the child.
  EXPECT_TRUE(owner.IsDestroying());
  EXPECT_TRUE(child->IsDestroying());
  delete child;
  EXPECT_TRUE(childSawDestroying);
}

TEST(CriticalSection, ReentryAndTryAcquireFromAnotherThread) {
  TqvnCriticalSection cs;
  EXPECT_TRUE(OnOtherThread([&] {
    bool got = cs.TryAcquire();
    if (got) cs.Release();
    return got;
  })) << "created entered by nobody";

  cs.Acquire();
  cs.Acquire();  // re-entry does not block
  // This third entry is released straight away, which leaves the lock held twice for the checks
  // below.
  EXPECT_TRUE(cs.TryAcquire()) << "the owner may enter again";
  cs.Release();

  // The attempt has to come from another thread, because on this one TryAcquire would simply
  // re-enter. A successful attempt is released at once so that the lock's state is unchanged for
  // the next check.
  auto otherGets = [&] {
    return OnOtherThread([&] {
      bool got = cs.TryAcquire();
      if (got) cs.Release();
      return got;
    });
  };
  EXPECT_FALSE(otherGets()) << "held twice";
  // The count goes from 2 to 1 here and to 0 with the next Release; only at 0 can another thread
  // get in.
  cs.Release();
  EXPECT_FALSE(otherGets()) << "still held once";
  cs.Release();
  EXPECT_TRUE(otherGets()) << "free after as many releases as acquisitions";
}

TEST(CriticalSection, SerialisesWriters) {
  TqvnCriticalSection cs;
  // A plain long, neither atomic nor volatile: the total of 4 * 20000 = 80000 is reliable only if
  // the lock serialises the increments.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::lock_guard<TqvnCriticalSection> g(cs);
        // The second guard re-enters on the same thread. Both guards release at the end of each
        // pass, so a lock that did not count entries would hang here or let another writer in too
        // early.
        std::lock_guard<TqvnCriticalSection> again(cs);
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
}

TEST(ThreadList, DuplicateRules) {
  int a = 0;
  struct Case {
    const char* name;
    TDuplicates rule;
    size_t count;
    bool raises;
  };
  for (const Case& c : {Case{"initial rule ignores", dupIgnore, 1, false}, Case{"accept keeps both", dupAccept, 2, false},
                        Case{"error raises", dupError, 1, true}}) {
    TqvnThreadList list;
    // The dupIgnore case skips the setter, so the check that follows proves it is the rule a new
    // list starts with.
    if (c.rule != dupIgnore) list.SetDuplicates(c.rule);
    EXPECT_EQ(list.Duplicates(), c.rule);
    list.Add(&a);
    if (c.raises) {
      // The 0 after the dollar sign is literal text and %X adds the address in upper case, so an
      // address of 0x7FFC10 would read $07FFC10.
      std::string expected = Format("List does not allow duplicates ($0%X)",
                                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&a)));
      try {
        list.Add(&a);
        ADD_FAILURE() << c.name << ": no error";
      } catch (const EListError& e) {
        EXPECT_EQ(e.Message(), expected) << c.name;
      }
    } else {
      list.Add(&a);
    }
    // Declared after list, so the lock is given back before the list is destroyed.
    TqvnThreadListLock l(list);
    EXPECT_EQ(l.Items().size(), c.count) << c.name;
  }
}

TEST(ThreadList, RemoveDeleteAndDirectAccess) {
  int a = 0, b = 0, c = 0;
  TqvnThreadList list;
  list.SetDuplicates(dupAccept);
  EXPECT_TRUE(list.IsEmpty());
  for (void* p : {static_cast<void*>(&a), static_cast<void*>(&b), static_cast<void*>(&a), static_cast<void*>(&c)})
    list.Add(p);

  // The list is a, b, a, c. Searching from the end finds index 2 and leaves a, b, c; the next
  // Remove searches from the front and finds index 0; after that no a is left and the result is
  // -1.
  EXPECT_EQ(list.RemoveItem(&a, FromEnd), 2);
  EXPECT_EQ(list.Remove(&a), 0);
  EXPECT_EQ(list.Remove(&a), -1);
  {
    TqvnThreadListLock l(list);
    EXPECT_EQ(l.Items(), (TqvnPointerList{&b, &c}));
  }
  list.AddKey(&a, "ignored key");
  // The list is b, c, a at this point, so deleting index 0 drops b. The key text has no influence
  // on which item goes.
  list.DeleteKey(0, "ignored key");
  {
    TqvnThreadListLock l(list);
    EXPECT_EQ(l.Items(), (TqvnPointerList{&c, &a}));
  }
  // Two items remain, so the valid indexes are 0 and 1, and 2 is the first one past the end.
  EXPECT_THROW(list.Delete(2), EListError);
  EXPECT_THROW(list.Delete(-1), EListError);

  list.Clear();
  EXPECT_TRUE(list.IsEmpty());
  // Changes made through LockList show in IsEmpty once unlocked.
  list.LockList().push_back(&b);
  list.UnlockList();
  EXPECT_FALSE(list.IsEmpty());

  // Asking for a dictionary does not change the list type, and GetValue answers null for any name
  // tried here.
  list.SetListType(tdlOnlyDictionary);
  EXPECT_EQ(list.ListType(), tdlOnlyThread);
  EXPECT_EQ(list.GetValue("any"), nullptr);
  EXPECT_EQ(list.GetValue(""), nullptr);
}

TEST(ThreadList, ConcurrentAddsAndReentrantLock) {
  TqvnThreadList list;
  list.SetDuplicates(dupAccept);
  // Each add gets an address of its own, &slots[t * 2000 + i]: thread 3 ends at slot 7999. The
  // vector must not be resized while the threads run, or those addresses would change.
  std::vector<int> slots(4 * 2000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        list.Add(&slots[t * 2000 + i]);
        (void)list.IsEmpty();
      }
    });
  for (auto& t : threads) t.join();
  // The reference is read only between LockList and UnlockList. It refers to the live list, so the
  // re-entrant Add shows in it: 8000 + 1 items.
  auto& items = list.LockList();
  list.Add(&slots[0]);  // same thread, lock held: re-enters
  EXPECT_EQ(items.size(), slots.size() + 1);
  list.UnlockList();
}
