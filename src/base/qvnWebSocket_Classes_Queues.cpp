/*
 * Stores item pointers in lock-guarded vectors and finds them by linear search on ID, index or
 * name. Removal goes through one helper that frees the item when the collection owns it. On top of
 * the plain queue sit a bounded one, a sortable one and two kinds of list whose elements are
 * themselves queues, picked by channel name or by ID prefix and created on demand. Operations nest
 * freely, so a method holding a lock calls others that take it again, which needs a re-entrant
 * lock. Returned item pointers stay owned by the collection and last only until the item is
 * removed.
 */
#include "base/qvnWebSocket_Classes_Queues.h"

#include <algorithm>

#include "base/qvnBase_Helpers.h"
#include "platform/rtl/CodePages.h"
#include "platform/rtl/StringList.h"

namespace qvn {

using Guard = std::lock_guard<TqvnCriticalSection>;

// ---------------------------------------------------------------------------------------------
// TqvnQueueCommon

TqvnQueueCommon::~TqvnQueueCommon() { TqvnQueueCommon::Clear(); }

int TqvnQueueCommon::Count() {
  TqvnThreadListLock l(*this);
  return static_cast<int>(l.Items().size());
}

// The slot is erased before the object is freed, so the list never holds a pointer to a destroyed
// item, even while its destructor runs.
void TqvnQueueCommon::RemoveAt(TqvnPointerList& items, size_t Index) {
  TObject* item = ObjectOf(items[Index]);
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(Index));
  if (OwnObjects()) qvnFreeSafe(item);
}

// Taking the last item each time means no erase has to shift the others.
void TqvnQueueCommon::Clear() {
  TqvnThreadListLock l(*this);
  auto& items = l.Items();
  while (!items.empty()) RemoveAt(items, items.size() - 1);
}

// ---------------------------------------------------------------------------------------------
// TqvnQueueBase

TqvnQueueItemBase* TqvnQueueBase::GetItemByIndex(int Index) {
  TqvnThreadListLock l(*this);
  auto& items = l.Items();
  if (Index < 0 || static_cast<size_t>(Index) >= items.size()) return nullptr;
  return ItemOf(items[static_cast<size_t>(Index)]);
}

void TqvnQueueBase::AddItem(TqvnQueueItemBase* aItem) {
  // Through Add, so the same object is never held twice (an owning queue would free it twice).
  AddObject(aItem);
}

// Returns right after the removal, so the shifted indices are never used. With IDs A, B, A,
// deleting A leaves B, A.
bool TqvnQueueBase::DeleteItem(const std::string& aID) {
  TqvnThreadListLock l(*this);
  auto& items = l.Items();
  for (size_t i = 0; i < items.size(); ++i)
    if (ItemOf(items[i])->ID() == aID) {
      RemoveAt(items, i);
      return true;
    }
  return false;
}

bool TqvnQueueBase::DeleteItem(int Index) {
  TqvnThreadListLock l(*this);
  auto& items = l.Items();
  if (Index < 0 || static_cast<size_t>(Index) >= items.size()) return false;
  RemoveAt(items, static_cast<size_t>(Index));
  return true;
}

TqvnQueueItemBase* TqvnQueueBase::GetItem(const std::string& aID) {
  TqvnThreadListLock l(*this);
  for (void* p : l.Items())
    if (ItemOf(p)->ID() == aID) return ItemOf(p);
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// TqvnFIFOQueue

void TqvnFIFOQueue::AddItem(TqvnQueueItemBase* aItem) {
  TqvnThreadListLock l(*this);
  int32_t max = MaxItems();
  // The front item is the first match for its own ID, so deleting by ID removes exactly the oldest
  // even when IDs repeat. With MaxItems 2 and A, B held, adding C leaves B, C. One item goes per
  // call, so lowering MaxItems does not shrink a longer queue.
  if (max > 0 && l.Items().size() >= static_cast<size_t>(max)) DeleteItem(ItemOf(l.Items().front())->ID());
  TqvnQueueBase::AddItem(aItem);
}

// ---------------------------------------------------------------------------------------------
// TqvnQueue

void TqvnQueue::SortByOrder(bool aAscending) {
  // The lock is held for the whole sort, and each comparison calls the items' virtual Order(),
  // which must not change meanwhile.
  TqvnThreadListLock l(*this);
  auto& items = l.Items();
  if (aAscending)
    std::sort(items.begin(), items.end(), [](void* a, void* b) { return ItemOf(a)->Order() < ItemOf(b)->Order(); });
  else
    std::sort(items.begin(), items.end(), [](void* a, void* b) { return ItemOf(a)->Order() > ItemOf(b)->Order(); });
}

// ---------------------------------------------------------------------------------------------
// TqvnQueueNameBase

std::string TqvnQueueNameBase::QueueName() {
  Guard g(Lock());
  return FQueueName;
}

void TqvnQueueNameBase::SetQueueName(const std::string& v) {
  Guard g(Lock());
  FQueueName = v;
}

// ---------------------------------------------------------------------------------------------
// TqvnQueueNameListBase

TqvnQueueNameListBase::TqvnQueueNameListBase() { SetOwnObjects(true); }

// The caller holds the list's lock, so two threads cannot both miss and create the same name.
TqvnQueueNameBase* TqvnQueueNameListBase::FindOrCreate(TqvnPointerList& items, const std::string& aQueueName) {
  for (void* p : items)
    if (QueueOf(p)->QueueName() == aQueueName) return QueueOf(p);
  auto queue = std::make_unique<TqvnQueueNameBase>();
  queue->SetQueueName(aQueueName);
  queue->SetOwnObjects(true);
  // The pointer is stored as TObject* because ObjectOf casts the void* back to that type. The
  // unique_ptr lets go only after push_back has succeeded, so a failed append frees the new queue.
  items.push_back(static_cast<TObject*>(queue.get()));
  return queue.release();
}

TqvnQueueNameBase* TqvnQueueNameListBase::GetQueueByName(const std::string& aQueueName) {
  TqvnThreadListLock l(*this);
  return FindOrCreate(l.Items(), aQueueName);
}

bool TqvnQueueNameListBase::AddItem(TqvnQueueNameItemBase* aItem) {
  TqvnThreadListLock l(*this);
  TqvnQueueNameBase* queue = FindOrCreate(l.Items(), aItem->Queue());
  // Holding the inner lock across the ID check and the append keeps another thread that uses this
  // queue directly from adding the same ID in between.
  TqvnThreadListLock inner(*queue);
  if (queue->GetItem(aItem->ID())) return false;
  queue->AddItem(aItem);
  return true;
}

void TqvnQueueNameListBase::DeleteItem(const std::string& aID) {
  TqvnThreadListLock l(*this);
  auto& items = l.Items();
  // Testing before decrementing lets the unsigned index reach 0 and stop: three queues are visited
  // as 2, 1, 0, and an empty list skips the loop. Queues left empty stay in the list.
  for (size_t i = items.size(); i-- > 0;) QueueOf(items[i])->DeleteItem(aID);
}

bool TqvnQueueNameListBase::DeleteItem(const std::string& aQueueName, const std::string& aID) {
  TqvnThreadListLock l(*this);
  auto& items = l.Items();
  for (size_t i = items.size(); i-- > 0;)
    if (QueueOf(items[i])->QueueName() == aQueueName) {
      QueueOf(items[i])->DeleteItem(aID);
      return true;
    }
  return false;
}

std::string TqvnQueueNameListBase::GetQueuesDelimitedText() {
  TStringList names;
  names.Delimiter = ',';
  names.QuoteChar = '"';
  {
    // The lock covers only the copying of names; the text is built after its release. Queues
    // created as news, then chat give "chat,news".
    TqvnThreadListLock l(*this);
    auto& items = l.Items();
    for (size_t i = items.size(); i-- > 0;) names.Add(QueueOf(items[i])->QueueName());
  }
  return names.DelimitedText();
}

int TqvnQueueNameListBase::Count() {
  TqvnThreadListLock l(*this);
  int n = 0;
  for (void* p : l.Items()) n += QueueOf(p)->Count();
  return n;
}

// ---------------------------------------------------------------------------------------------
// TqvnCacheQueue

TqvnCacheQueue::TqvnCacheQueue(TComponent* AOwner) : TComponent(AOwner), FCache(std::make_unique<TqvnFIFOQueue>()) {
  // The cache holds the same pointers as the queue, so an owning cache would free items on
  // eviction that the queue still holds.
  FCache->SetOwnObjects(false);
}

TqvnCacheQueue::~TqvnCacheQueue() {
  Clear();
  FCache.reset();
  FQueue.reset();
}

TqvnQueue& TqvnCacheQueue::Queue() {
  // Threads racing on the first use get one shared queue, the later ones waiting until it is
  // built.
  std::call_once(FQueueOnce, [this] { FQueue = std::make_unique<TqvnQueue>(); });
  return *FQueue;
}

TqvnQueueItemBase* TqvnCacheQueue::GetItemByIndex(int Index) { return Queue().GetItemByIndex(Index); }

void TqvnCacheQueue::AddItem(TqvnQueueItemBase* aItem) { Queue().AddItem(aItem); }

TqvnQueueItemBase* TqvnCacheQueue::GetItem(const std::string& aID) {
  // A MaxItems of 0 means unlimited to the FIFO queue, so without this test a disabled cache would
  // grow with every item found.
  if (CacheSize() <= 0) return Queue().GetItem(aID);
  // A hit does not move the entry to the back. With CacheSize 2, looking up A, B, A, C evicts A,
  // though B was used less recently.
  if (TqvnQueueItemBase* hit = FCache->GetItem(aID)) return hit;
  TqvnQueueItemBase* found = Queue().GetItem(aID);
  if (found) FCache->AddItem(found);
  return found;
}

bool TqvnCacheQueue::DeleteItem(const std::string& aID) {
  // The cache entry goes first, because the queue may free the item and would leave the cache with
  // a dangling pointer. Clear keeps the same order.
  if (CacheSize() > 0) FCache->DeleteItem(aID);
  return Queue().DeleteItem(aID);
}

void TqvnCacheQueue::Clear() {
  FCache->Clear();
  Queue().Clear();
}

std::string TqvnCacheQueue::QueueName() {
  std::lock_guard<std::mutex> g(FNameMutex);
  return FQueueName;
}

void TqvnCacheQueue::SetQueueName(const std::string& v) {
  std::lock_guard<std::mutex> g(FNameMutex);
  FQueueName = v;
}

// ---------------------------------------------------------------------------------------------
// TqvnCacheQueueListBase

TqvnCacheQueueListBase::TqvnCacheQueueListBase() { SetOwnObjects(true); }

// Items are filed under the key computed when they are added, so GroupLevel should be settled
// before the first add: "abc" stored at level 1 sits in group "a", but at level 2 it is looked for
// in "ab".
std::string TqvnCacheQueueListBase::GroupKey(const std::string& aID) const {
  int32_t level = GroupLevel();
  if (level <= 0) return {};
  bool ascii = std::all_of(aID.begin(), aID.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // In ASCII text one byte is one UTF-16 unit, so the bytes can be cut directly: "a1b2" at level 2
  // gives "a1". With "éab" a two-byte cut would keep only "é", whereas the path below gives "éa".
  if (ascii) return aID.substr(0, std::min(aID.size(), static_cast<size_t>(level)));
  // Characters are counted as UTF-16 code units, as the identifiers' text form does.
  std::u16string wide = UTF8ToUTF16(aID);
  return UTF16ToUTF8(wide.substr(0, std::min(wide.size(), static_cast<size_t>(level))));
}

TqvnCacheQueue* TqvnCacheQueueListBase::FindOrCreate(TqvnPointerList& items, const std::string& aKey) {
  for (void* p : items)
    if (GroupOf(p)->QueueName() == aKey) return GroupOf(p);
  auto group = std::make_unique<TqvnCacheQueue>(nullptr);
  // CacheSize is copied here once, which is why a later change leaves existing groups as they are.
  group->SetCacheSize(CacheSize());
  group->SetQueueName(aKey);
  group->SetOwnObjects(true);
  items.push_back(static_cast<TObject*>(group.get()));
  return group.release();
}

TqvnCacheQueue* TqvnCacheQueueListBase::GetGroup(const std::string& aKey) {
  TqvnThreadListLock l(*this);
  return FindOrCreate(l.Items(), aKey);
}

void TqvnCacheQueueListBase::AddItem(TqvnQueueItemBase* aItem) {
  // The group has no lock spanning its cache and queue, so this outer lock is what keeps a lookup
  // from caching an item that another call through the list is deleting.
  TqvnThreadListLock l(*this);
  FindOrCreate(l.Items(), GroupKey(aItem->ID()))->AddItem(aItem);
}

bool TqvnCacheQueueListBase::DeleteItem(const std::string& aID) {
  TqvnThreadListLock l(*this);
  return FindOrCreate(l.Items(), GroupKey(aID))->DeleteItem(aID);
}

TqvnQueueItemBase* TqvnCacheQueueListBase::GetItem(const std::string& aID) {
  TqvnThreadListLock l(*this);
  // A lookup that finds nothing still leaves its group behind: at level 1, asking an empty list
  // for "x9" creates an empty group "x".
  return FindOrCreate(l.Items(), GroupKey(aID))->GetItem(aID);
}

int TqvnCacheQueueListBase::Count() {
  TqvnThreadListLock l(*this);
  int n = 0;
  for (void* p : l.Items()) n += GroupOf(p)->Count();
  return n;
}

// ---------------------------------------------------------------------------------------------
// TqvnCacheQueueList

TqvnCacheQueueList::TqvnCacheQueueList(TComponent* AOwner)
    : TComponent(AOwner), FList(std::make_unique<TqvnCacheQueueListBase>()) {}

TqvnCacheQueueList::~TqvnCacheQueueList() { FList.reset(); }

int TqvnCacheQueueList::Count() { return FList->Count(); }
void TqvnCacheQueueList::AddItem(TqvnQueueItemBase* aItem) { FList->AddItem(aItem); }
bool TqvnCacheQueueList::DeleteItem(const std::string& aID) { return FList->DeleteItem(aID); }
TqvnQueueItemBase* TqvnCacheQueueList::GetItem(const std::string& aID) { return FList->GetItem(aID); }
// Frees the groups along with their items, so pointers obtained from GetGroup are invalid
// afterwards.
void TqvnCacheQueueList::Clear() { FList->Clear(); }

}  // namespace qvn
