/*
 * Tracks a server's live connections in a list keyed by guid and in per-channel queues, and parks
 * closed connections until they can be freed. Connect, disconnect and subscription events update
 * the lists, each only while its optimization option is enabled, and lookups read them under the
 * lists' own locks. The lists store bare connection pointers, so a connection is taken out before
 * its disconnect is passed on. Freeing happens at once or through a waiting list that a timer, a
 * stop or the destructor empties.
 */
#include "websocket/qvnWebSocket_Components.h"

#include <algorithm>

namespace qvn {

// ---------------------------------------------------------------------------------------------
// Server bookkeeping

void TqvnCacheQueueListConnections::AddConnection(TqvnWSConnection* aConnection) {
  if (!aConnection) return;
  std::string guid = aConnection->Guid();
  TqvnQueueCommon& list = List();
  list.LockList();
  try {
    // The lock spans both the test and the insert, so two threads cannot add the same guid twice.
    // A guid already present keeps its first entry.
    if (!GetItem(guid)) {
      auto* item = new TqvnQueueItemConnection;
      item->SetID(guid);
      item->Connection = aConnection;
      AddItem(item);
    }
  } catch (...) {
    list.UnlockList();
    throw;
  }
  list.UnlockList();
}

bool TqvnCacheQueueListConnections::DeleteConnection(const std::string& aGuid) { return DeleteItem(aGuid); }

// Gives nullptr for an unknown guid. The lock covers only the lookup, not the caller's use of the
// result.
TqvnWSConnection* TqvnCacheQueueListConnections::GetConnection(const std::string& aGuid) {
  TqvnQueueCommon& list = List();
  list.LockList();
  TqvnWSConnection* c = nullptr;
  if (auto* item = dynamic_cast<TqvnQueueItemConnection*>(GetItem(aGuid))) c = item->Connection;
  list.UnlockList();
  return c;
}

bool TqvnQueueListChannels::Subscribe(const std::string& aChannel, TqvnWSConnection* aConnection) {
  if (!aConnection) return false;
  auto item = std::make_unique<TqvnQueueItemChannel>();
  item->SetID(aConnection->Guid());
  item->SetQueue(aChannel);
  item->Connection = aConnection;
  // The unique_ptr owns the item until the list accepts it. A refused item is destroyed on return,
  // and the caller gets false.
  if (!AddItem(item.get())) return false;
  item.release();
  return true;
}

bool TqvnQueueListChannels::UnSubscribe(const std::string& aChannel, const std::string& aGuid) {
  return DeleteItem(aChannel, aGuid);
}

// Locks the list first and then each matching queue. Code that needs both locks must keep this
// order, or two threads can block each other. An unknown channel leaves aList empty.
void TqvnQueueListChannels::GetConnections(const std::string& aChannel, std::vector<TqvnWSConnection*>& aList) {
  aList.clear();
  TqvnThreadListLock outer(*this);
  for (void* p : outer.Items()) {
    auto* queue = static_cast<TqvnQueueNameBase*>(static_cast<TObject*>(p));
    if (queue->QueueName() != aChannel) continue;
    TqvnThreadListLock inner(*queue);
    for (void* i : inner.Items())
      if (auto* item = dynamic_cast<TqvnQueueItemChannel*>(static_cast<TObject*>(i))) aList.push_back(item->Connection);
  }
}

// The reverse lookup has no index: each queue is asked for the guid, so the cost grows with the
// number of channels.
void TqvnQueueListChannels::GetChannels(const std::string& aGuid, std::vector<std::string>& aList) {
  aList.clear();
  TqvnThreadListLock outer(*this);
  for (void* p : outer.Items()) {
    auto* queue = static_cast<TqvnQueueNameBase*>(static_cast<TObject*>(p));
    if (queue->GetItem(aGuid)) aList.push_back(queue->QueueName());
  }
}

TqvnWSComponent_Server::TqvnWSComponent_Server(TComponent* AOwner)
    : TqvnWSComponent(AOwner),
      FOptimizations(std::make_unique<TqvnWSOptimization_Options>()),
      FWatchDog(std::make_unique<TqvnWSWatchDogServer_Options>()) {
  Extensions()->SetMode(appServer);
}

// Order matters: reporting stops first, so ticks that test Reporting() do no more work. The
// connection-freeing timer has to be removed here because FreeTimers handles only the base class
// slots.
TqvnWSComponent_Server::~TqvnWSComponent_Server() {
  StopReporting();
  FreeTimers();
  {
    // Declared outside the locked block, so the timer is destroyed after FTimersLock is released.
    std::unique_ptr<TqvnTimer> t;
    {
      std::lock_guard<std::mutex> g(FTimersLock);
      t = std::move(FConnectionsFreeTimer.Timer);
      FConnectionsFreeTimer.Retired.clear();
    }
  }
  // Comes last, when the timer that also empties this list is gone.
  FreeWaitingConnections();
}

// The base class does not know this class's own timer, so it is updated here, under the lock that
// StartTimer holds when it replaces it.
void TqvnWSComponent_Server::SetNotifyEvents(TwsNotifyEvent v) {
  TqvnWSComponent::SetNotifyEvents(v);
  std::lock_guard<std::mutex> g(FTimersLock);
  if (FConnectionsFreeTimer.Timer) FConnectionsFreeTimer.Timer->SetNotifyEvents(v);
}

// Built on first use, once even when threads race. Cache size and group level are read at that
// moment, so set the options before the first call.
TqvnCacheQueueListConnections& TqvnWSComponent_Server::Connections() {
  std::call_once(FConnectionsOnce, [this] {
    FConnections = std::make_unique<TqvnCacheQueueListConnections>();
    FConnections->SetCacheSize(Optimizations()->Connections()->CacheSize());
    FConnections->SetGroupLevel(Optimizations()->Connections()->GroupLevel());
  });
  return *FConnections;
}

TqvnQueueListChannels& TqvnWSComponent_Server::Channels() {
  std::call_once(FChannelsOnce, [this] { FChannels = std::make_unique<TqvnQueueListChannels>(); });
  return *FChannels;
}

TqvnWSConnection* TqvnWSComponent_Server::GetConnection(const std::string& aGuid) {
  return Connections().GetConnection(aGuid);
}

void TqvnWSComponent_Server::GetConnections(const std::string& aChannel, std::vector<TqvnWSConnection*>& aList) {
  Channels().GetConnections(aChannel, aList);
}

void TqvnWSComponent_Server::GetChannels(const std::string& aID, std::vector<std::string>& aList) {
  Channels().GetChannels(aID, aList);
}

void TqvnWSComponent_Server::DoSubscriptionAdded(TqvnWSConnection* aConnection, const std::string& aChannel) {
  if (aConnection && Optimizations()->Channels()->Enabled()) Channels().Subscribe(aChannel, aConnection);
}

void TqvnWSComponent_Server::DoSubscriptionRemoved(TqvnWSConnection* aConnection, const std::string& aChannel) {
  if (aConnection && Optimizations()->Channels()->Enabled()) Channels().UnSubscribe(aChannel, aConnection->Guid());
}

void TqvnWSComponent_Server::SignalConnect(TqvnWSConnection* aConnection) {
  // Added before the base signal, so whatever that signal runs can already find the connection.
  if (Reporting() && aConnection && Optimizations()->Connections()->Enabled()) Connections().AddConnection(aConnection);
  TqvnWSComponent::SignalConnect(aConnection);
}

void TqvnWSComponent_Server::SignalDisconnect(TqvnWSConnection* aConnection) {
  if (Reporting() && aConnection) {
    // Both removals come before the base signal and use this copy of the guid.
    std::string guid = aConnection->Guid();
    if (Optimizations()->Channels()->Enabled()) Channels().DeleteConnection(guid);
    if (Optimizations()->Connections()->Enabled()) Connections().DeleteConnection(guid);
  }
  TqvnWSComponent::SignalDisconnect(aConnection);
}

void TqvnWSComponent_Server::FreeConnection(TqvnSocketConnection_Base* aConnection) {
  if (!aConnection) return;
  if (Reporting() && Optimizations()->ConnectionsFree()->Enabled()) {
    std::lock_guard<std::mutex> g(FFreeLock);
    // A connection handed in twice must be queued once, or FreeWaitingConnections would free it
    // twice.
    if (std::find(FConnectionsFree.begin(), FConnectionsFree.end(), aConnection) == FConnectionsFree.end())
      FConnectionsFree.push_back(aConnection);
    return;
  }
  TqvnTCPComponent_Base::FreeConnection(aConnection);
}

int TqvnWSComponent_Server::ConnectionsFreeCount() {
  std::lock_guard<std::mutex> g(FFreeLock);
  return static_cast<int>(FConnectionsFree.size());
}

void TqvnWSComponent_Server::FreeWaitingConnections() {
  std::vector<TqvnSocketConnection_Base*> items;
  {
    std::lock_guard<std::mutex> g(FFreeLock);
    // The swap gives each waiting connection to exactly one caller and lets Free() run without the
    // lock, so other threads can go on queueing.
    items.swap(FConnectionsFree);
  }
  for (TqvnSocketConnection_Base* c : items) {
    // One failing Free() must not keep the rest of the batch from being freed.
    try {
      c->Free();
    } catch (...) {
    }
  }
}

bool TqvnWSComponent_Server::DoHTTPRequestAPI(const std::string& aMethod, const std::string& aDocument,
                                              const std::string& aQueryParams, const std::string& aContent,
                                              TqvnHTTPResponse& aResponse) {
  TqvnWSAPI* api = API();
  if (!api) return false;
  TqvnHTTPRequest request;
  request.Method = aMethod;
  request.Document = aDocument;
  request.QueryParams = aQueryParams;
  request.Content = aContent;
  return api->DoHTTPRequest(request, aResponse);
}

}  // namespace qvn
