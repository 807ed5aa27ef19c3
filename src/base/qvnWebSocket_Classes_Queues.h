// Locked, ordered collections of identified items: outgoing message queues, pending requests,
// the server's connection registry (grouped by identifier prefix with a small lookup cache per
// group) and channel subscriptions (one named queue per channel).
//
// Every collection is a TqvnThreadList with its own lock, held for the whole of each operation.
// Lists of queues take the outer list's lock, then the inner queue's (never the other way).
// Code that walks a queue's items calls LockList/UnlockList itself.
//
// Items are TObject-derived; a collection with OwnObjects deletes the items it removes or clears.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/qvnWebSocket_Classes_SyncObjs.h"
#include "platform/rtl/Classes.h"

namespace qvn {

// An item with an identifier and a sort key.
class TqvnQueueItemBase : public TObject {
 public:
  TqvnQueueItemBase() = default;
  virtual int64_t Order() const { return FOrder; }
  void SetOrder(int64_t v) { FOrder = v; }
  virtual std::string ID() const { return FID; }
  void SetID(const std::string& v) { FID = v; }

 protected:
  std::string FID;
  int64_t FOrder = 0;
};

// An item that also names the queue it belongs in (a channel subscription, for instance).
class TqvnQueueNameItemBase : public TqvnQueueItemBase {
 public:
  const std::string& Queue() const { return FQueue; }
  void SetQueue(const std::string& v) { FQueue = v; }

 protected:
  std::string FQueue;
};

// A locked list of TObject items, optionally owning them.
class TqvnQueueCommon : public TqvnThreadList {
 public:
  TqvnQueueCommon() = default;
  // Clears first (freeing the items when OwnObjects).
  ~TqvnQueueCommon() override;

  // Items are deleted when removed or cleared. Initially false.
  bool OwnObjects() const { return FOwnObjects.load(); }
  void SetOwnObjects(bool v) { FOwnObjects = v; }
  // Number of items (lists of queues: the sum over their queues).
  virtual int Count();
  // Removes every item from the last to the first, deleting each when OwnObjects (a failing
  // destructor is ignored).
  void Clear() override;

 protected:
  // Adds an object to the inner list (void* of the TObject base) / reads one back.
  void AddObject(TObject* Item) { Add(Item); }
  static TObject* ObjectOf(void* p) { return static_cast<TObject*>(p); }
  // Removes the item at Index (caller holds the lock and checked the range), freeing it when owning.
  void RemoveAt(TqvnPointerList& items, size_t Index);

 private:
  std::atomic<bool> FOwnObjects{false};
};

// A queue of TqvnQueueItemBase items looked up by ID or index. IDs may repeat; lookups find the
// first from the start, compared exactly (case-sensitive). Indices outside 0..Count-1 find nothing.
class TqvnQueueBase : public TqvnQueueCommon {
 public:
  virtual TqvnQueueItemBase* GetItemByIndex(int Index);
  // Appends; the queue takes ownership when OwnObjects. IDs may repeat; the same object is
  // added once under the Duplicates rule (initially dupIgnore).
  virtual void AddItem(TqvnQueueItemBase* aItem);
  // Removes (freeing when OwnObjects) the first item with that ID; true when one was removed.
  bool DeleteItem(const std::string& aID);
  // Removes (freeing when OwnObjects) the item at Index; false when there is none.
  bool DeleteItem(int Index);
  TqvnQueueItemBase* GetItem(const std::string& aID);
  TqvnQueueItemBase* GetItem(int Index) { return GetItemByIndex(Index); }

 protected:
  static TqvnQueueItemBase* ItemOf(void* p) { return static_cast<TqvnQueueItemBase*>(ObjectOf(p)); }
};

// A queue bounded to MaxItems (0 = unlimited): adding to a full queue first removes the oldest.
class TqvnFIFOQueue : public TqvnQueueBase {
 public:
  int32_t MaxItems() const { return FMaxItems.load(); }
  void SetMaxItems(int32_t v) { FMaxItems = v; }
  void AddItem(TqvnQueueItemBase* aItem) override;

 private:
  std::atomic<int32_t> FMaxItems{0};
};

// A queue that can be sorted by the items' Order.
class TqvnQueue : public TqvnQueueBase {
 public:
  // Sorts by Order (signed); equal orders keep no guaranteed relative position.
  void SortByOrder(bool aAscending);
};

// A queue with a name (one channel of TqvnQueueNameListBase).
class TqvnQueueNameBase : public TqvnQueueBase {
 public:
  std::string QueueName();
  void SetQueueName(const std::string& v);

 private:
  std::string FQueueName;  // guarded by the queue's own lock
};

// One TqvnQueueNameBase per queue name, owned by the list (OwnObjects true), each owning its items.
class TqvnQueueNameListBase : public TqvnQueueCommon {
 public:
  TqvnQueueNameListBase();

  // The first queue named exactly aQueueName; created (empty) and appended when missing.
  TqvnQueueNameBase* GetQueueByName(const std::string& aQueueName);
  // Into the queue named by aItem->Queue() (created when missing), unless that queue already
  // holds an item with the same ID. True when added (the list then owns aItem); false leaves the
  // caller owning the rejected item.
  bool AddItem(TqvnQueueNameItemBase* aItem);
  // Every queue, from the last to the first, removes (and frees) its first item with that ID.
  void DeleteItem(const std::string& aID);
  // The last queue named exactly aQueueName removes its first item with that ID. True when such
  // a queue exists (whether or not it held the item).
  bool DeleteItem(const std::string& aQueueName, const std::string& aID);
  // The queue names from the last to the first, comma-separated with the runtime's delimited-text
  // quoting (names with blanks, control characters, commas or quotes are double-quoted).
  std::string GetQueuesDelimitedText();
  // The sum of the queues' counts.
  int Count() override;

 private:
  static TqvnQueueNameBase* QueueOf(void* p) { return static_cast<TqvnQueueNameBase*>(ObjectOf(p)); }
  TqvnQueueNameBase* FindOrCreate(TqvnPointerList& items, const std::string& aQueueName);
};

// One queue with a small lookup cache of recently found items. The cache (a TqvnFIFOQueue of
// CacheSize entries, never owning) is searched first by GetItem; misses found in the queue enter
// the cache, evicting the oldest entry. CacheSize 0 or less disables the cache.
//
// No lock of its own: each of its queues has one. A cache-filling lookup takes the cache's and the
// queue's locks one after the other. TqvnCacheQueueListBase serialises whole operations on a group.
class TqvnCacheQueue : public TComponent {
 public:
  explicit TqvnCacheQueue(TComponent* AOwner = nullptr);
  ~TqvnCacheQueue() override;

  virtual TqvnQueueItemBase* GetItemByIndex(int Index);
  // Appends to the queue only.
  virtual void AddItem(TqvnQueueItemBase* aItem);
  TqvnQueueItemBase* GetItem(const std::string& aID);
  // Drops the cache entry (without freeing), then the queue's DeleteItem gives the result.
  bool DeleteItem(const std::string& aID);
  void Clear();

  std::string QueueName();
  void SetQueueName(const std::string& v);
  int32_t CacheSize() const { return FCache->MaxItems(); }
  void SetCacheSize(int32_t v) { FCache->SetMaxItems(v); }
  int Count() { return Queue().Count(); }
  bool OwnObjects() { return Queue().OwnObjects(); }
  void SetOwnObjects(bool v) { Queue().SetOwnObjects(v); }

  // The items (created on first use); walk them with LockList/UnlockList.
  TqvnQueue& Queue();

 private:
  std::unique_ptr<TqvnFIFOQueue> FCache;
  std::unique_ptr<TqvnQueue> FQueue;
  std::once_flag FQueueOnce;
  std::mutex FNameMutex;
  std::string FQueueName;
};

// Items grouped by the first GroupLevel characters of their ID (the whole ID when shorter; one
// group named "" when GroupLevel is 0 or less). Each group is a TqvnCacheQueue owned by the list
// and owning its items; groups are created on first use by any operation, with the list's
// CacheSize. Every operation holds the list's lock throughout.
class TqvnCacheQueueListBase : public TqvnQueueCommon {
 public:
  TqvnCacheQueueListBase();

  int32_t CacheSize() const { return FCacheSize.load(); }
  // Applies to groups created afterwards.
  void SetCacheSize(int32_t v) { FCacheSize = v; }
  int32_t GroupLevel() const { return FGroupLevel.load(); }
  void SetGroupLevel(int32_t v) { FGroupLevel = v; }

  // The group key of an identifier.
  std::string GroupKey(const std::string& aID) const;
  // The group of that key, created when missing.
  TqvnCacheQueue* GetGroup(const std::string& aKey);

  void AddItem(TqvnQueueItemBase* aItem);
  bool DeleteItem(const std::string& aID);
  TqvnQueueItemBase* GetItem(const std::string& aID);
  // The sum of the groups' counts.
  int Count() override;

 private:
  static TqvnCacheQueue* GroupOf(void* p) { return static_cast<TqvnCacheQueue*>(ObjectOf(p)); }
  TqvnCacheQueue* FindOrCreate(TqvnPointerList& items, const std::string& aKey);
  std::atomic<int32_t> FCacheSize{0};
  std::atomic<int32_t> FGroupLevel{1};
};

// A component wrapping one TqvnCacheQueueListBase (the server's connection registry).
class TqvnCacheQueueList : public TComponent {
 public:
  explicit TqvnCacheQueueList(TComponent* AOwner = nullptr);
  ~TqvnCacheQueueList() override;

  virtual int Count();
  virtual void AddItem(TqvnQueueItemBase* aItem);
  virtual bool DeleteItem(const std::string& aID);
  TqvnQueueItemBase* GetItem(const std::string& aID);
  void Clear();

  int32_t CacheSize() const { return FList->CacheSize(); }
  void SetCacheSize(int32_t v) { FList->SetCacheSize(v); }
  int32_t GroupLevel() const { return FList->GroupLevel(); }
  void SetGroupLevel(int32_t v) { FList->SetGroupLevel(v); }
  // The groups; walk them with LockList/UnlockList.
  TqvnCacheQueueListBase& List() { return *FList; }

 private:
  std::unique_ptr<TqvnCacheQueueListBase> FList;
};

}  // namespace qvn
