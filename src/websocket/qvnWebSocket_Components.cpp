/*
 * Delivers WebSocket events to handlers, either straight on the signalling thread (neNoSync) or
 * through per-kind lists drained on the main thread. A connection's traffic enters through the
 * Signal methods, which route it by protocol name to matching plug-ins, else to an attached API,
 * else to the component's own events; the Do methods then call the handlers or hold messages for
 * replay. Delivering a disconnect normally also releases the connection, and a plug-in passes that
 * release to its host, where a server may park the connection and a client may delay it. Timers
 * for heartbeat, watchdog and parked connections share one start and stop scheme. Destructors stop
 * reporting first, then timers, then plug-in links, because ticks and queued events refer to the
 * component.
 */
#include "websocket/qvnWebSocket_Components.h"

#include <algorithm>
#include <climits>

#include "platform/net/NetExceptions.h"
#include "platform/rtl/Thread.h"

namespace qvn {

namespace {

// Seconds of an option record as a timer interval, kept within range and never a busy loop.
int SecondsToMs(int64_t aSeconds) {
  // The product is taken in 64 bits so that large settings do not overflow before the clamp: 300
  // gives 300000, 0 gives the floor of 100, and 3000000 gives 3000000000, which is cut to INT_MAX.
  int64_t ms = aSeconds * 1000;
  return static_cast<int>(std::clamp<int64_t>(ms, 100, INT_MAX));
}

// Splits at commas, trims each piece and drops the blank ones, so "a, b,," yields "a" and "b", and
// a blank string yields an empty list.
std::vector<std::string> ProtocolNames(const std::string& aProtocol) {
  std::vector<std::string> names;
  for (const std::string& n : SplitString(aProtocol, ",")) {
    std::string t = Trim(n);
    if (!t.empty()) names.push_back(t);
  }
  return names;
}

// The stream as a memory stream positioned at its start; copies only when it is another kind.
template <typename Fn>
void WithMemoryStream(TStream& aData, Fn&& fn) {
  // A memory stream goes to the callback itself, without a copy. The callback may move the
  // position, so the old one is put back on both the normal and the throwing path; a caller that
  // passes one stream to several receivers relies on that.
  if (auto* m = dynamic_cast<TMemoryStream*>(&aData)) {
    int64_t pos = m->Position();
    m->SetPosition(0);
    try {
      fn(*m);
    } catch (...) {
      m->SetPosition(pos);
      throw;
    }
    m->SetPosition(pos);
    return;
  }
  // Any other stream is copied whole. Its position is restored before the callback runs, so a
  // throwing callback needs no cleanup here.
  TMemoryStream copy;
  int64_t pos = aData.Position();
  aData.SetPosition(0);
  copy.CopyFrom(aData, 0);
  aData.SetPosition(pos);
  copy.SetPosition(0);
  fn(copy);
}

// Copies from the first byte whatever the current position is, then restores that position. The
// protocol loops hand the same stream to several plug-ins in turn, and each must find it
// unchanged. An empty source leaves an empty destination.
void CopyWhole(TStream& aSource, TMemoryStream& aDest) {
  int64_t pos = aSource.Position();
  aSource.SetPosition(0);
  aDest.Clear();
  if (aSource.Size() > 0) aDest.CopyFrom(aSource, 0);
  aSource.SetPosition(pos);
  aDest.SetPosition(0);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Notification records

TMemoryStream& TqvnWSNotifyObject::Stream() {
  // The stream is made on first use, so records that carry just text or a number do not allocate
  // one.
  if (!FStream) FStream = std::make_unique<TMemoryStream>();
  return *FStream;
}

TqvnWSObjectList::TqvnWSObjectList() { SetDuplicates(dupAccept); }

// Destroys the records but leaves their connections alone; an owner that must release connections
// calls DeleteAll with true beforehand.
TqvnWSObjectList::~TqvnWSObjectList() { DeleteAll(false); }

// The list takes ownership as a raw pointer. Once the list is unlocked, a drain on another thread
// may take and delete the record, so a caller that wants to change the returned record must hold
// the list lock from before this call.
TqvnWSNotifyObject* TqvnWSObjectList::Append(std::unique_ptr<TqvnWSNotifyObject> aItem) {
  TqvnWSNotifyObject* raw = aItem.release();
  Add(raw);
  return raw;
}

TqvnWSNotifyObject* TqvnWSObjectList::AddNotifyObject(TqvnWSConnection* aConnection) {
  auto o = std::make_unique<TqvnWSNotifyObject>();
  o->Connection = aConnection;
  return Append(std::move(o));
}

TqvnWSNotifyObject* TqvnWSObjectList::AddNotifyObject(TqvnWSConnection* aConnection, const std::string& aText) {
  auto o = std::make_unique<TqvnWSNotifyObject>();
  o->Connection = aConnection;
  o->Text = aText;
  return Append(std::move(o));
}

TqvnWSNotifyObject* TqvnWSObjectList::AddNotifyObject(TqvnWSConnection* aConnection, const std::string& aText,
                                                      const std::string& aText1) {
  auto o = std::make_unique<TqvnWSNotifyObject>();
  o->Connection = aConnection;
  o->Text = aText;
  o->Text1 = aText1;
  return Append(std::move(o));
}

TqvnWSNotifyObject* TqvnWSObjectList::AddNotifyObject(TqvnWSConnection* aConnection, int aInt) {
  auto o = std::make_unique<TqvnWSNotifyObject>();
  o->Connection = aConnection;
  o->Int = aInt;
  return Append(std::move(o));
}

// Stores a copy of the stream, because the caller may reuse or free its own before the record is
// drained.
TqvnWSNotifyObject* TqvnWSObjectList::AddNotifyObject(TqvnWSConnection* aConnection, TStream& aStream) {
  auto o = std::make_unique<TqvnWSNotifyObject>();
  o->Connection = aConnection;
  CopyWhole(aStream, o->Stream());
  return Append(std::move(o));
}

// The record has no fields of its own for these two values: the opcode travels in Int and the
// continuation flag in Text1 as "1" or "0". RaiseNotification and ReplayQueues decode them the
// same way, so all three must change together.
TqvnWSNotifyObject* TqvnWSObjectList::AddNotifyObject(TqvnWSConnection* aConnection, TStream& aStream,
                                                      TOpcode aOpCode, bool aContinuation) {
  auto o = std::make_unique<TqvnWSNotifyObject>();
  o->Connection = aConnection;
  CopyWhole(aStream, o->Stream());
  o->Int = static_cast<int>(aOpCode);
  o->Text1 = aContinuation ? "1" : "0";
  return Append(std::move(o));
}

// The exception is copied because the caller's object may end with its catch block, before the
// record is drained. Without an exception RawException stays empty, and DoException builds one
// from the text.
TqvnWSNotifyObject* TqvnWSObjectList::AddNotifyObject(TqvnWSConnection* aConnection, const std::string& aText,
                                                      const std::exception* aException) {
  auto o = std::make_unique<TqvnWSNotifyObject>();
  o->Connection = aConnection;
  o->Text = aText;
  if (aException) o->RawException = CopyException(*aException);
  return Append(std::move(o));
}

// Removes the oldest record and gives it to the caller to own; an empty list gives null, which
// ends the drain and replay loops. Callers may already hold the list lock, so the lock must allow
// the same thread to enter again.
std::unique_ptr<TqvnWSNotifyObject> TqvnWSObjectList::TakeFirst() {
  TqvnThreadListLock l(*this);
  if (l.Items().empty()) return nullptr;
  auto* first = static_cast<TqvnWSNotifyObject*>(l.Items().front());
  Delete(0);
  return std::unique_ptr<TqvnWSNotifyObject>(first);
}

int TqvnWSObjectList::Count() {
  TqvnThreadListLock l(*this);
  return static_cast<int>(l.Items().size());
}

// Empties the list under its lock but frees the records after leaving it, so release callbacks run
// without holding up threads that append.
void TqvnWSObjectList::DeleteAll(bool aFreeConnection, const std::function<void(TqvnWSConnection*)>& aRelease) {
  std::vector<TqvnWSNotifyObject*> items;
  {
    TqvnThreadListLock l(*this);
    for (void* p : l.Items()) items.push_back(static_cast<TqvnWSNotifyObject*>(p));
    TqvnThreadList::Clear();
  }
  for (TqvnWSNotifyObject* o : items) {
    // The flag is set before the release so that a failing release is not tried again. Errors are
    // swallowed so that one connection cannot keep the remaining records from being freed; the
    // component's destructor relies on this too.
    if (aFreeConnection && o->Connection && !o->ConnectionReleased) {
      o->ConnectionReleased = true;
      try {
        if (aRelease) aRelease(o->Connection);
        else o->Connection->Free();
      } catch (...) {
      }
    }
    delete o;
  }
}

// Keeps the concrete class for silent, socket-handle and WebSocket exceptions; other kinds become
// a plain Exception with the same message. A handler can therefore tell just those three apart by
// type: a std::runtime_error("x") arrives as an Exception saying "x".
std::unique_ptr<Exception> CopyException(const std::exception& E) {
  if (const auto* q = dynamic_cast<const Exception*>(&E)) {
    if (dynamic_cast<const net::ESilentException*>(q) || dynamic_cast<const net::ESocketHandleError*>(q) ||
        dynamic_cast<const TqvnWSException*>(q))
      return std::unique_ptr<Exception>(q->Clone());
    return std::make_unique<Exception>(q->Message());
  }
  return std::make_unique<Exception>(E.what());
}

// ---------------------------------------------------------------------------------------------
// TqvnWSComponent_Base

TqvnWSComponent_Base::TqvnWSComponent_Base(TComponent* AOwner)
    : TqvnTCPComponent_Base(AOwner),
      FQueueMessage(std::make_unique<TqvnWSObjectList>()),
      FQueueBinary(std::make_unique<TqvnWSObjectList>()),
      FQueueFragmented(std::make_unique<TqvnWSObjectList>()) {}

// Undelivered disconnect records still owe their connections a release, so these are released
// here, while records of the other kinds are just dropped. The lambda does not use the virtual
// FreeConnection, as the derived parts no longer exist at this point.
TqvnWSComponent_Base::~TqvnWSComponent_Base() {
  StopReporting();
  auto release = [this](TqvnWSConnection* c) {
    if (TqvnSocketComponent_Base* t = FReleaseTarget.load()) t->FreeConnection(c);
    else c->Free();
  };
  if (FNotifyLists[nkDisconnect]) FNotifyLists[nkDisconnect]->DeleteAll(true, release);
  for (auto& l : FNotifyLists) l.reset();
}

// The shared flag falls first, so a drain that is already queued sees it even after the object has
// gone; then the events queued under this object are removed. Each destructor in the chain that
// calls it does so before its own members go, so it must bear being repeated.
void TqvnWSComponent_Base::StopReporting() {
  FAlive->store(false);
  Destroying();
  TThread::RemoveQueuedEvents(this);
}

bool TqvnWSComponent_Base::Reporting() const { return FAlive->load() && !IsDestroying(); }

// Lists are created on first use under FListsLock. They stay in place until the destructor, so the
// returned reference may be used after the lock is left.
TqvnWSObjectList& TqvnWSComponent_Base::NotifyList(TqvnWSNotifyKind aKind) {
  std::lock_guard<std::mutex> g(FListsLock);
  auto& l = FNotifyLists[aKind];
  if (!l) l = std::make_unique<TqvnWSObjectList>();
  return *l;
}

// Synchronous mode waits for the drain to finish, otherwise the drain is queued under this object
// so StopReporting can remove it. The liveness flag is captured by shared pointer and tested
// before the object is touched. One drain may raise several records, and the later ones then find
// the list empty.
void TqvnWSComponent_Base::DispatchNotify(TqvnWSNotifyKind aKind) {
  auto alive = FAlive;
  auto drain = [this, alive, aKind] {
    if (alive->load()) DrainNotifications(aKind);
  };
  if (NotifyEvents() == neSynchronous) TThread::Synchronize(drain);
  else TThread::Queue(drain, this);
}

// Raises the listed records of one kind in order. The drain flag, read and set under the list
// lock, turns away a second drain, for example one started while a handler processes main-thread
// events; the outer loop raises the new records afterwards, so order is kept.
void TqvnWSComponent_Base::DrainNotifications(TqvnWSNotifyKind aKind) {
  if (!Reporting()) return;
  TqvnWSObjectList& list = NotifyList(aKind);
  {
    TqvnThreadListLock l(list);
    if (FDraining[aKind]) return;
    FDraining[aKind] = true;
  }
  for (;;) {
    std::unique_ptr<TqvnWSNotifyObject> item;
    {
      // Finding the list empty and clearing the flag happen under one lock. Otherwise a record
      // could be added between the two, its drain turned away by the flag, and the record left
      // without anyone to raise it.
      TqvnThreadListLock l(list);
      item = list.TakeFirst();
      if (!item) {
        FDraining[aKind] = false;
        return;
      }
    }
    try {
      RaiseNotification(aKind, *item);
    } catch (...) {
      // The handler's error goes to the dispatcher; what is still listed is drained later.
      {
        TqvnThreadListLock l(list);
        FDraining[aKind] = false;
      }
      // The drains meant for the remaining records may already have run and been turned away, so a
      // fresh one is queued before the error is passed on.
      if (Reporting() && list.Count() > 0) {
        auto alive = FAlive;
        TThread::Queue([this, alive, aKind] { if (alive->load()) DrainNotifications(aKind); }, this);
      }
      throw;
    }
    if (!Reporting()) return;
  }
}

// Unpacks a record into the matching Do call. It runs inside a drain, and the record stays alive
// until that call returns, so handlers may use its stream and exception just for the length of the
// event.
void TqvnWSComponent_Base::RaiseNotification(TqvnWSNotifyKind aKind, TqvnWSNotifyObject& aItem) {
  TqvnWSConnection* c = aItem.Connection;
  switch (aKind) {
    case nkConnect:
      DoConnect(c);
      break;
    case nkDisconnect: {
      // Releases at most once: records from SignalDisconnectNoRelease arrive already marked. The
      // mark is set before the call, and a failure in the release itself is swallowed so it cannot
      // replace an error from the handler.
      auto release = [&] {
        if (aItem.ConnectionReleased || !c) return;
        aItem.ConnectionReleased = true;
        try {
          FreeConnection(c);
        } catch (...) {
        }
      };
      // The handler sees the connection before it is released, and a throwing handler does not
      // stop the release.
      try {
        DoDisconnect(c, aItem.Int);
      } catch (...) {
        release();
        throw;
      }
      release();
      break;
    }
    case nkMessage:
      DoMessage(c, aItem.Text);
      break;
    case nkBinary:
      // Rewound so that the handler reads from the first byte.
      aItem.Stream().SetPosition(0);
      DoBinary(c, aItem.Stream());
      break;
    case nkFragmented:
      aItem.Stream().SetPosition(0);
      DoFragmented(c, aItem.Stream(), static_cast<TOpcode>(aItem.Int), aItem.Text1 == "1");
      break;
    case nkError:
      DoError(c, aItem.Text);
      break;
    case nkException:
      DoException(c, aItem.Text, aItem.RawException.get());
      break;
  }
}

// Internal connections and those with NotifyConnection off raise no event. Without synchronisation
// the handler runs right here, on the thread that signals.
void TqvnWSComponent_Base::SignalConnect(TqvnWSConnection* aConnection) {
  if (!Reporting() || !aConnection || aConnection->IsInternal() || !aConnection->NotifyConnection) return;
  if (NotifyEvents() == neNoSync) {
    DoConnect(aConnection);
    return;
  }
  NotifyList(nkConnect).AddNotifyObject(aConnection);
  DispatchNotify(nkConnect);
}

void TqvnWSComponent_Base::SignalDisconnect(TqvnWSConnection* aConnection) {
  if (!Reporting() || !aConnection) return;
  // No event is wanted, but the connection must still be released, because the release normally
  // comes with the event.
  if (aConnection->IsInternal() || !aConnection->NotifyDisconnection) {
    FreeConnection(aConnection);
    return;
  }
  DeliverDisconnect(aConnection, true);
}

// For the case where two receivers report the same disconnect: this one raises just the event, and
// the other also releases the connection.
void TqvnWSComponent_Base::SignalDisconnectNoRelease(TqvnWSConnection* aConnection) {
  if (!Reporting() || !aConnection || aConnection->IsInternal() || !aConnection->NotifyDisconnection) return;
  DeliverDisconnect(aConnection, false);
}

// Raises the disconnect and, when asked, releases the connection afterwards, even if the handler
// throws. In the queued modes the close code is read now and the release is left to
// RaiseNotification.
void TqvnWSComponent_Base::DeliverDisconnect(TqvnWSConnection* aConnection, bool aRelease) {
  if (NotifyEvents() == neNoSync) {
    try {
      DoDisconnect(aConnection, aConnection->CloseCode());
    } catch (...) {
      if (aRelease) FreeConnection(aConnection);
      throw;
    }
    if (aRelease) FreeConnection(aConnection);
    return;
  }
  {
    // The list lock is held across the append and the marking. If a drain took the record in
    // between, it would find it unmarked and release a connection that another receiver is still
    // to report.
    TqvnWSObjectList& list = NotifyList(nkDisconnect);
    TqvnThreadListLock l(list);
    list.AddNotifyObject(aConnection, aConnection->CloseCode())->ConnectionReleased = !aRelease;
  }
  DispatchNotify(nkDisconnect);
}

void TqvnWSComponent_Base::SignalMessage(TqvnWSConnection* aConnection) {
  if (aConnection) SignalMessage(aConnection, aConnection->MsgReceived());
}

// The text is copied into the record in the queued modes, so a later message on the same
// connection cannot change what an earlier event shows.
void TqvnWSComponent_Base::SignalMessage(TqvnWSConnection* aConnection, const std::string& aText) {
  if (!Reporting() || !aConnection || aConnection->IsInternal()) return;
  if (NotifyEvents() == neNoSync) {
    DoMessage(aConnection, aText);
    return;
  }
  NotifyList(nkMessage).AddNotifyObject(aConnection, aText);
  DispatchNotify(nkMessage);
}

void TqvnWSComponent_Base::SignalBinary(TqvnWSConnection* aConnection) {
  if (aConnection) SignalBinary(aConnection, aConnection->MsgBinaryReceived());
}

// Without synchronisation a memory stream reaches the handler uncopied; in the queued modes the
// data is copied, since this call may return before the handler runs.
void TqvnWSComponent_Base::SignalBinary(TqvnWSConnection* aConnection, TStream& aData) {
  if (!Reporting() || !aConnection || aConnection->IsInternal()) return;
  if (NotifyEvents() == neNoSync) {
    WithMemoryStream(aData, [&](TMemoryStream& m) { DoBinary(aConnection, m); });
    return;
  }
  NotifyList(nkBinary).AddNotifyObject(aConnection, aData);
  DispatchNotify(nkBinary);
}

void TqvnWSComponent_Base::SignalFragmented(TqvnWSConnection* aConnection, TStream& aData, TOpcode aOpCode,
                                            bool aContinuation) {
  if (!Reporting() || !aConnection || aConnection->IsInternal()) return;
  if (NotifyEvents() == neNoSync) {
    WithMemoryStream(aData, [&](TMemoryStream& m) { DoFragmented(aConnection, m, aOpCode, aContinuation); });
    return;
  }
  NotifyList(nkFragmented).AddNotifyObject(aConnection, aData, aOpCode, aContinuation);
  DispatchNotify(nkFragmented);
}

void TqvnWSComponent_Base::SignalError(TqvnWSConnection* aConnection) {
  if (!Reporting() || !aConnection || aConnection->IsInternal()) return;
  if (NotifyEvents() == neNoSync) {
    DoError(aConnection, aConnection->MsgError());
    return;
  }
  NotifyList(nkError).AddNotifyObject(aConnection, aConnection->MsgError());
  DispatchNotify(nkError);
}

void TqvnWSComponent_Base::SignalException(TqvnWSConnection* aConnection) {
  if (!Reporting() || !aConnection || aConnection->IsInternal()) return;
  // The shared pointer keeps the stored exception alive while it is copied, even if the connection
  // gets a new one meanwhile. The handler receives a copy because DoException may fill in its
  // message.
  std::shared_ptr<const Exception> raw = aConnection->RawException();
  if (NotifyEvents() == neNoSync) {
    std::unique_ptr<Exception> copy = raw ? CopyException(*raw) : nullptr;
    DoException(aConnection, aConnection->MsgException(), copy.get());
    return;
  }
  NotifyList(nkException).AddNotifyObject(aConnection, aConnection->MsgException(), raw.get());
  DispatchNotify(nkException);
}

// Drops the connection whether or not an error handler exists. With a handler, the text is stored
// and signalled before the drop. An error without a connection is raised directly on the calling
// thread in all notify modes. Exceptions end here and do not reach the caller.
void TqvnWSComponent_Base::ReportError(TqvnWSConnection* aConnection, const std::string& aText) {
  if (!Reporting()) return;
  try {
    if (OnError) {
      if (aConnection) {
        aConnection->SetMsgError(aText);
        SignalError(aConnection);
        aConnection->DropConnection();
      } else {
        DoError(nullptr, aText);
      }
    } else if (aConnection) {
      aConnection->DropConnection();
    }
  } catch (...) {
  }
}

// Works like ReportError, but a report without a connection follows the notify mode: raised at
// once under neNoSync, otherwise listed and dispatched. Timer ticks reach it this way.
void TqvnWSComponent_Base::ReportException(TqvnWSConnection* aConnection, const std::string& aText,
                                           const std::exception* E) {
  if (!Reporting()) return;
  try {
    if (OnException) {
      if (aConnection) {
        aConnection->SetMsgException(aText);
        // A copy is stored because E may last just as long as the caller's catch block.
        if (E) aConnection->SetRawException(std::shared_ptr<const Exception>(CopyException(*E)));
        SignalException(aConnection);
        aConnection->DropConnection();
      } else if (NotifyEvents() == neNoSync) {
        std::unique_ptr<Exception> copy = E ? CopyException(*E) : nullptr;
        DoException(nullptr, aText, copy.get());
      } else {
        NotifyList(nkException).AddNotifyObject(nullptr, aText, E);
        DispatchNotify(nkException);
      }
    } else if (aConnection) {
      aConnection->DropConnection();
    }
  } catch (...) {
  }
}

// Turning the hold off replays what was held, on the calling thread. A call made while a replay
// runs is ignored, so a handler invoked by the replay cannot start a new hold. The flag changes
// under the same lock that the Do methods test it under.
void TqvnWSComponent_Base::SetQueueMessages(bool v) {
  if (FQueueProcessing.load()) return;
  {
    TqvnThreadListLock l(*FQueueMessage);
    FQueueMessages = v;
  }
  if (!v) ReplayQueues();
}

// The exchange lets one thread replay at a time. Order is kept within each kind but not between
// kinds: text A, binary B, text C come back as A, C, B. The records pass through the virtual Do
// methods, so derived handling applies to them as well.
void TqvnWSComponent_Base::ReplayQueues() {
  if (FQueueProcessing.exchange(true)) return;
  try {
    while (auto item = FQueueMessage->TakeFirst()) DoMessage(item->Connection, item->Text);
    while (auto item = FQueueBinary->TakeFirst()) {
      item->Stream().SetPosition(0);
      DoBinary(item->Connection, item->Stream());
    }
    while (auto item = FQueueFragmented->TakeFirst()) {
      item->Stream().SetPosition(0);
      DoFragmented(item->Connection, item->Stream(), static_cast<TOpcode>(item->Int), item->Text1 == "1");
    }
  } catch (...) {
    // The flag must fall on an error too, or later hold changes and replays would be refused. The
    // record whose handler threw is gone; those behind it stay held.
    FQueueProcessing = false;
    throw;
  }
  FQueueProcessing = false;
}

// Discards held messages without raising them and leaves their connections alone.
void TqvnWSComponent_Base::QueueClear() {
  FQueueMessage->DeleteAll(false);
  FQueueBinary->DeleteAll(false);
  FQueueFragmented->DeleteAll(false);
}

void TqvnWSComponent_Base::DoConnect(TqvnWSConnection* aConnection) {
  if (OnConnect) OnConnect(aConnection);
}

void TqvnWSComponent_Base::DoDisconnect(TqvnWSConnection* aConnection, int aCode) {
  if (OnDisconnect) OnDisconnect(aConnection, aCode);
}

// The held-message test and the append happen under the hold list's lock, so that a message
// reported while the hold ends is either held (and replayed) or raised, never stranded.
void TqvnWSComponent_Base::DoMessage(TqvnWSConnection* aConnection, const std::string& aText) {
  // Without a handler the message is dropped, not held, so assigning OnMessage later does not
  // bring it back.
  if (!OnMessage) return;
  {
    TqvnThreadListLock l(*FQueueMessage);
    if (FQueueMessages.load()) {
      FQueueMessage->AddNotifyObject(aConnection, aText);
      return;
    }
  }
  // Called after the lock is left, so a slow handler does not block other threads that report
  // messages.
  OnMessage(aConnection, aText);
}

void TqvnWSComponent_Base::DoBinary(TqvnWSConnection* aConnection, TMemoryStream& aData) {
  if (!OnBinary) return;
  {
    // The lock of FQueueMessage guards the hold flag for all three kinds, so it is taken here
    // although the record goes to FQueueBinary. Locking the binary list instead would let the hold
    // end between the test and the append.
    TqvnThreadListLock l(*FQueueMessage);
    if (FQueueMessages.load()) {
      FQueueBinary->AddNotifyObject(aConnection, aData);
      return;
    }
  }
  OnBinary(aConnection, aData);
}

void TqvnWSComponent_Base::DoFragmented(TqvnWSConnection* aConnection, TMemoryStream& aData, TOpcode aOpCode,
                                        bool aContinuation) {
  if (!OnFragmented) return;
  {
    // The same single lock as for text and binary. A fragment is held with its opcode and
    // continuation flag, so the replay can pass on the same arguments.
    TqvnThreadListLock l(*FQueueMessage);
    if (FQueueMessages.load()) {
      FQueueFragmented->AddNotifyObject(aConnection, aData, aOpCode, aContinuation);
      return;
    }
  }
  OnFragmented(aConnection, aData, aOpCode, aContinuation);
}

void TqvnWSComponent_Base::DoError(TqvnWSConnection* aConnection, const std::string& aError) {
  if (OnError) OnError(aConnection, aError);
}

// The handler gets an exception object in every case: a given one has an empty message filled in
// from aText, and a missing one is replaced by a plain exception that lives just for this call.
void TqvnWSComponent_Base::DoException(TqvnWSConnection* aConnection, const std::string& aText, Exception* E) {
  if (!OnException) return;
  if (E) {
    if (E->Message().empty()) E->SetMessage(aText);
    OnException(aConnection, *E);
    return;
  }
  Exception plain(aText);
  OnException(aConnection, plain);
}

// A plug-in with a release target passes the connection to its host, so the host's own policy,
// such as parking or delaying, applies. Without a target the connection goes to the base release.
void TqvnWSComponent_Base::FreeConnection(TqvnSocketConnection_Base* aConnection) {
  if (TqvnSocketComponent_Base* t = FReleaseTarget.load()) t->FreeConnection(aConnection);
  else TqvnTCPComponent_Base::FreeConnection(aConnection);
}

// ---------------------------------------------------------------------------------------------
// Plug-ins

TqvnWSAPI::~TqvnWSAPI() {
  StopReporting();
  // The call names TqvnWSComponent to bypass a client's override. That override casts to
  // TqvnWSAPI_client and throws if the cast fails, and here the derived part has already been
  // destroyed, so the cast would fail.
  if (TqvnWSComponent* h = FHost.load()) h->TqvnWSComponent::UnRegisterAPI(this);
}

void TqvnWSAPI::DoRawMessage(TqvnWSConnection*, const std::string&) {}

bool TqvnWSAPI::DoHTTPRequest(const TqvnHTTPRequest&, TqvnHTTPResponse&) { return false; }

void TqvnWSAPI::Notification(TComponent* AComponent, TOperation Operation) {
  // The host is going away. The release target points at the same object, so both are cleared;
  // otherwise a later release would go through a dead pointer.
  if (Operation == opRemove && AComponent == FHost.load()) {
    FHost = nullptr;
    SetReleaseTarget(nullptr);
  }
  TqvnWSComponent_Base::Notification(AComponent, Operation);
}

TqvnWSAPI_client::~TqvnWSAPI_client() {
  StopReporting();
  // Unregistering happens in this destructor, while the object still is a TqvnWSAPI_client and
  // passes the cast in the client's UnRegisterAPI. Errors are swallowed because a destructor must
  // not throw.
  if (FClient) {
    try {
      FClient->UnRegisterAPI(this);
    } catch (...) {
    }
    FClient = nullptr;
  }
}

void TqvnWSAPI_client::SetClient(TqvnWSComponent_WSClient* v) {
  if (v == FClient) return;
  // While loading, just the pointer is noted; Loaded registers the API once the properties have
  // been read.
  if (IsLoading()) {
    FClient = v;
    return;
  }
  // Leaves the old client before joining the new one. FClient is cleared in between, so
  // RegisterAPI does not see a foreign client to unregister from; it then sets FClient itself.
  if (TqvnWSComponent_WSClient* old = FClient) old->UnRegisterAPI(this);
  FClient = nullptr;
  if (v) v->RegisterAPI(this);
}

void TqvnWSAPI_client::Loaded() {
  TqvnWSAPI::Loaded();
  // Completes the assignment made while loading, and is skipped if the client already holds this
  // API.
  if (FClient && FClient->API() != this) FClient->RegisterAPI(this);
}

void TqvnWSAPI_client::SignalConnect(TqvnWSConnection* aConnection) {
  // Without raw messages the host hands the connect over and does not run its own DoConnect, so
  // the watchdog is stopped and its count reset here. With raw messages the host signals too and
  // does both itself.
  if (!RawMessages() && FClient && Reporting()) {
    FClient->FreeWatchDog();
    FClient->ResetWatchDogAttempts();
  }
  TqvnWSAPI::SignalConnect(aConnection);
}

void TqvnWSAPI_client::SignalDisconnect(TqvnWSConnection* aConnection) {
  // A lost connection ends the heartbeat and starts the watchdog, unless the attempts are used up.
  // With a limit of 3 it starts at counts 0 to 2 but not at 3; a limit below 1 means no limit.
  if (FClient && Reporting()) {
    FClient->StopHeartBeatTimeout();
    FClient->StopHeartBeat();
    TqvnWSWatchDog_Options* wd = FClient->WatchDog();
    if (wd->Attempts() < 1 || FClient->WatchDogAttempts() < wd->Attempts()) FClient->StartWatchDog();
  }
  TqvnWSAPI::SignalDisconnect(aConnection);
}

void TqvnWSAPI_client::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == opRemove && AComponent == FClient) FClient = nullptr;
  TqvnWSAPI::Notification(AComponent, Operation);
}

TqvnWSProtocol::TqvnWSProtocol(TComponent* AOwner, const std::string& aProtocol)
    : TqvnWSComponent_Base(AOwner), FProtocol(aProtocol) {}

TqvnWSProtocol::~TqvnWSProtocol() {
  StopReporting();
  SetComponent(nullptr);
}

// Returns a copy made under the lock, so a concurrent SetGuid cannot change it in the reader's
// hands. Protocol works the same way.
std::string TqvnWSProtocol::Guid() const {
  std::lock_guard<std::mutex> g(FNameLock);
  return FGuid;
}

void TqvnWSProtocol::SetGuid(const std::string& v) {
  std::lock_guard<std::mutex> g(FNameLock);
  FGuid = v;
}

std::string TqvnWSProtocol::Protocol() const {
  std::lock_guard<std::mutex> g(FNameLock);
  return FProtocol;
}

void TqvnWSProtocol::SetProtocol(const std::string& v) {
  std::lock_guard<std::mutex> g(FNameLock);
  FProtocol = v;
}

// Compares without regard to case. With guid "g" and protocol "a,b" it accepts the whole string,
// "a" and "b", each with or without the "g." prefix. An empty name or protocol matches nothing.
bool TqvnWSProtocol::MatchesProtocol(const std::string& aName) const {
  std::string guid = Guid(), protocol = Protocol();
  if (aName.empty() || protocol.empty()) return false;
  if (SameText(aName, protocol) || SameText(aName, guid + "." + protocol)) return true;
  for (const std::string& n : ProtocolNames(protocol))
    if (SameText(aName, n) || SameText(aName, guid + "." + n)) return true;
  return false;
}

// With a guid each name is prefixed: "g" and "a,b" give "g.a" and "g.b". Without one the names
// stay bare.
std::vector<std::string> TqvnWSProtocol::OfferedNames() const {
  std::string guid = Guid();
  std::vector<std::string> names = ProtocolNames(Protocol());
  if (!guid.empty())
    for (std::string& n : names) n = guid + "." + n;
  return names;
}

// Does not write FComponent itself: RemoveProtocol and AddProtocol do, together with the release
// target and the free notification. The old host is left before the new one is joined.
void TqvnWSProtocol::SetComponent(TqvnWSComponent* v) {
  TqvnWSComponent* old = FComponent.load();
  if (old == v) return;
  if (old) old->RemoveProtocol(this);
  if (v) v->AddProtocol(this);
}

void TqvnWSProtocol::DoMessage(TqvnWSConnection* aConnection, const std::string& aText) {
  // The raw handler comes first and may set handled to true, which keeps the text from both
  // OnMessage and the hold list.
  if (OnRawMessage) {
    bool handled = false;
    OnRawMessage(aConnection, aText, handled);
    if (handled) return;
  }
  TqvnWSComponent_Base::DoMessage(aConnection, aText);
}

void TqvnWSProtocol::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == opRemove && AComponent == FComponent.load()) {
    FComponent = nullptr;
    SetReleaseTarget(nullptr);
  }
  TqvnWSComponent_Base::Notification(AComponent, Operation);
}

// ---------------------------------------------------------------------------------------------
// TqvnWSComponent

TqvnWSComponent::TqvnWSComponent(TComponent* AOwner)
    : TqvnWSComponent_Base(AOwner),
      FHeartBeat(std::make_unique<TqvnWSHeartBeat_Options>()),
      FTCPKeepAlive(std::make_unique<TqvnTCPKeepAlive>()) {
  // The heartbeat is off by default. Its interval is in seconds, so 300 becomes a 300000 ms timer,
  // and a timeout of 0 means StartHeartBeatTimeout does nothing.
  FHeartBeat->SetEnabled(false);
  FHeartBeat->SetInterval(300);
  FHeartBeat->SetTimeout(0);
  FTCPKeepAlive->SetEnabled(false);
  FTCPKeepAlive->SetTime(7200000);
  FTCPKeepAlive->SetInterval(1000);
}

TqvnWSComponent::~TqvnWSComponent() {
  StopReporting();
  // Timers go before the plug-ins, since a tick may still use them and this object.
  FreeTimers();
  DetachPlugins();
}

// The list is swapped out first and each link is cut before a plug-in is deleted. Its destructor
// calls SetComponent(nullptr), which then finds no host and does not come back here. Protocols
// owned by this component are deleted; others, and the API, are just detached.
void TqvnWSComponent::DetachPlugins() {
  std::vector<TqvnWSProtocol*> protocols;
  {
    std::lock_guard<std::mutex> g(FPluginsLock);
    protocols.swap(FProtocols);
  }
  for (TqvnWSProtocol* p : protocols) {
    p->FComponent = nullptr;
    p->SetReleaseTarget(nullptr);
    RemoveFreeNotification(p);
    if (p->Owner() == this) delete p;
  }
  if (TqvnWSAPI* api = FAPI.exchange(nullptr)) {
    api->FHost = nullptr;
    api->SetReleaseTarget(nullptr);
    RemoveFreeNotification(api);
  }
}

// Created on first access under FOptionsLock, so two threads get the same object, and the pointer
// stays the same afterwards. LogFile and Extensions follow the same scheme.
TqvnWSSpecifications* TqvnWSComponent::Specifications() {
  std::lock_guard<std::mutex> g(FOptionsLock);
  if (!FSpecifications) FSpecifications = std::make_unique<TqvnWSSpecifications>();
  return FSpecifications.get();
}

TqvnWSLogFile* TqvnWSComponent::LogFile() {
  std::lock_guard<std::mutex> g(FOptionsLock);
  if (!FLogFile) FLogFile = std::make_unique<TqvnWSLogFile>();
  return FLogFile.get();
}

TqvnWSExtensions* TqvnWSComponent::Extensions() {
  std::lock_guard<std::mutex> g(FOptionsLock);
  if (!FExtensions) FExtensions = std::make_unique<TqvnWSExtensions>();
  return FExtensions.get();
}

// Passes the mode on to existing timers, protocol plug-ins and the API, so that all of them report
// in the same way. Plug-ins are updated outside the timer lock and from a copy of the list.
void TqvnWSComponent::SetNotifyEvents(TwsNotifyEvent v) {
  TqvnWSComponent_Base::SetNotifyEvents(v);
  {
    std::lock_guard<std::mutex> g(FTimersLock);
    for (TimerSlot* s : {&FHeartBeatTimer, &FHeartBeatTimeoutTimer, &FWatchDogTimer})
      if (s->Timer) s->Timer->SetNotifyEvents(v);
  }
  for (TqvnWSProtocol* p : Protocols()) p->SetNotifyEvents(v);
  if (TqvnWSAPI* api = API()) api->SetNotifyEvents(v);
}

// -- plug-ins --

void TqvnWSComponent::AddProtocol(TqvnWSProtocol* aObject) {
  {
    std::lock_guard<std::mutex> g(FPluginsLock);
    // Adding the same plug-in twice lists it once; a double entry would raise its events twice.
    if (std::find(FProtocols.begin(), FProtocols.end(), aObject) == FProtocols.end()) FProtocols.push_back(aObject);
  }
  aObject->FComponent = this;
  aObject->SetReleaseTarget(this);
  // The plug-in takes over the host's event mode in place of its own. The free notification on the
  // next line makes its destruction reach Notification here, which takes it off the list.
  aObject->SetNotifyEvents(NotifyEvents());
  FreeNotification(aObject);
}

void TqvnWSComponent::RemoveProtocol(TqvnWSProtocol* aObject) {
  {
    std::lock_guard<std::mutex> g(FPluginsLock);
    FProtocols.erase(std::remove(FProtocols.begin(), FProtocols.end(), aObject), FProtocols.end());
  }
  // The link is cleared just when it still points here, so a plug-in that has already joined
  // another host keeps that one.
  if (aObject->FComponent.load() == this) {
    aObject->FComponent = nullptr;
    aObject->SetReleaseTarget(nullptr);
  }
  RemoveFreeNotification(aObject);
}

// Holds one API at a time, so the previous one is unregistered first. The host and release target
// are set before FAPI is published: a thread that routes to the new API then finds its release
// path in place.
void TqvnWSComponent::RegisterAPI(TqvnWSAPI* aObject) {
  if (!aObject) return;
  TqvnWSAPI* old = FAPI.load();
  if (old == aObject) return;
  if (old) TqvnWSComponent::UnRegisterAPI(old);
  aObject->SetNotifyEvents(NotifyEvents());
  aObject->FHost = this;
  aObject->SetReleaseTarget(this);
  FAPI = aObject;
  FreeNotification(aObject);
}

void TqvnWSComponent::UnRegisterAPI(TqvnWSAPI* aObject) {
  // An API that is not the current one is ignored, so a late call from a replaced API cannot
  // remove its successor.
  if (!aObject || FAPI.load() != aObject) return;
  FAPI = nullptr;
  if (aObject->FHost.load() == this) {
    aObject->FHost = nullptr;
    aObject->SetReleaseTarget(nullptr);
  }
  RemoveFreeNotification(aObject);
}

void TqvnWSComponent::RegisterProtocol(TqvnWSProtocol* aObject) {
  if (aObject) aObject->SetComponent(this);
}

// Creates a plug-in owned by this component that forwards to the component's own events. Each
// forwarder looks up the handler when the event occurs, so handlers assigned later are used too.
// The pointer stays valid until the protocol is unregistered by name or the component is
// destroyed.
TqvnWSProtocol* TqvnWSComponent::RegisterProtocol(const std::string& aProtocol) {
  auto* p = new TqvnWSProtocol(this, aProtocol);
  p->OnConnect = [this](TqvnWSConnection* c) { if (OnConnect) OnConnect(c); };
  p->OnDisconnect = [this](TqvnWSConnection* c, int code) { if (OnDisconnect) OnDisconnect(c, code); };
  p->OnMessage = [this](TqvnWSConnection* c, const std::string& t) { if (OnMessage) OnMessage(c, t); };
  p->OnBinary = [this](TqvnWSConnection* c, TMemoryStream& d) { if (OnBinary) OnBinary(c, d); };
  p->OnFragmented = [this](TqvnWSConnection* c, TMemoryStream& d, TOpcode op, bool cont) {
    if (OnFragmented) OnFragmented(c, d, op, cont);
  };
  p->OnError = [this](TqvnWSConnection* c, const std::string& e) { if (OnError) OnError(c, e); };
  p->OnException = [this](TqvnWSConnection* c, Exception& e) { if (OnException) OnException(c, e); };
  RegisterProtocol(p);
  return p;
}

void TqvnWSComponent::UnRegisterProtocol(TqvnWSProtocol* aObject) {
  if (aObject && aObject->Component() == this) aObject->SetComponent(nullptr);
}

void TqvnWSComponent::UnRegisterProtocol(const std::string& aProtocol) {
  // Walks a copy, since SetComponent(nullptr) edits the real list. The name is compared with the
  // plug-in's whole protocol string, ignoring case, so "a" does not remove one registered as
  // "a,b".
  for (TqvnWSProtocol* p : Protocols()) {
    if (!SameText(p->Protocol(), aProtocol)) continue;
    p->SetComponent(nullptr);
    // Only what this component owns is freed; a plug-in owned elsewhere is only unlisted.
    if (p->Owner() == this) delete p;
  }
}

// Returns a copy so that callers can raise events without holding the lock, and handlers may add
// or remove plug-ins meanwhile.
std::vector<TqvnWSProtocol*> TqvnWSComponent::Protocols() const {
  std::lock_guard<std::mutex> g(FPluginsLock);
  return FProtocols;
}

// Builds the comma-separated list of names to offer. The broker name goes first, without a guid
// and once, however many plug-ins carry it; the others follow in registration order with their
// guid prefixes.
std::string TqvnWSComponent::Protocol() const {
  std::vector<std::string> names;
  bool broker = false;
  for (TqvnWSProtocol* p : Protocols()) {
    if (p->Protocol() == qvnWSDefaultBrokerProtocol) {
      broker = true;
      continue;
    }
    for (std::string& n : p->OfferedNames()) names.push_back(std::move(n));
  }
  if (broker) names.insert(names.begin(), qvnWSDefaultBrokerProtocol);
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ",";
    out += n;
  }
  return out;
}

std::vector<TqvnWSProtocol*> TqvnWSComponent::MatchingProtocols(const std::string& aName) const {
  std::vector<TqvnWSProtocol*> out;
  for (TqvnWSProtocol* p : Protocols())
    if (p->MatchesProtocol(aName)) out.push_back(p);
  return out;
}

// Takes a destroyed plug-in off the list. The API pointer is cleared by compare-and-exchange, so
// an API registered by another thread in the meantime is not lost.
void TqvnWSComponent::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == opRemove && AComponent) {
    {
      std::lock_guard<std::mutex> g(FPluginsLock);
      FProtocols.erase(std::remove(FProtocols.begin(), FProtocols.end(), AComponent), FProtocols.end());
    }
    TqvnWSAPI* api = FAPI.load();
    if (api && static_cast<TComponent*>(api) == AComponent) FAPI.compare_exchange_strong(api, nullptr);
  }
  TqvnWSComponent_Base::Notification(AComponent, Operation);
}

// -- routing --

void TqvnWSComponent::SignalConnect(TqvnWSConnection* aConnection) {
  if (!Reporting() || !aConnection) return;
  const std::string& protocol = aConnection->Protocol();
  // A connection with a negotiated protocol belongs to the plug-ins that match it: each of them
  // gets the event, and with no match no event is raised. The API and the component's own events
  // apply just to connections without a protocol.
  if (!protocol.empty()) {
    for (TqvnWSProtocol* p : MatchingProtocols(protocol)) p->SignalConnect(aConnection);
    return;
  }
  if (TqvnWSAPI* api = API()) {
    api->SignalConnect(aConnection);
    if (api->RawMessages()) TqvnWSComponent_Base::SignalConnect(aConnection);
    return;
  }
  TqvnWSComponent_Base::SignalConnect(aConnection);
}

// Returns true when a plug-in or the API has taken over both the event and the release. False
// leaves both to the caller, so a connection nobody claims still gets released.
bool TqvnWSComponent::RouteDisconnect(TqvnWSConnection* aConnection) {
  const std::string& protocol = aConnection->Protocol();
  if (!protocol.empty()) {
    std::vector<TqvnWSProtocol*> matches = MatchingProtocols(protocol);
    if (!matches.empty()) {
      // Just the first match gets the disconnect, unlike the other signals, because its delivery
      // also releases the connection and a second delivery would release it again.
      matches.front()->SignalDisconnect(aConnection);
      return true;
    }
    // With no direct match, a protocol string that contains the broker name goes to the broker
    // plug-in.
    if (PosText(qvnWSDefaultBrokerProtocol, protocol) != std::string::npos) {
      for (TqvnWSProtocol* p : Protocols()) {
        if (p->Protocol() == qvnWSDefaultBrokerProtocol) {
          p->SignalDisconnect(aConnection);
          return true;
        }
      }
    }
    return false;
  }
  if (TqvnWSAPI* api = API()) {
    if (!api->RawMessages()) {
      api->SignalDisconnect(aConnection);
      return true;
    }
    // Both report it; this component releases the connection after its own event.
    api->SignalDisconnectNoRelease(aConnection);
  }
  return false;
}

void TqvnWSComponent::SignalDisconnect(TqvnWSConnection* aConnection) {
  if (!Reporting() || !aConnection) return;
  // Handled before routing, so a connection that wants no event is released here once and no
  // plug-in sees it.
  if (aConnection->IsInternal() || !aConnection->NotifyDisconnection) {
    FreeConnection(aConnection);
    return;
  }
  if (RouteDisconnect(aConnection)) return;
  TqvnWSComponent_Base::SignalDisconnect(aConnection);
}

void TqvnWSComponent::SignalMessage(TqvnWSConnection* aConnection, const std::string& aText) {
  if (!Reporting() || !aConnection) return;
  const std::string& protocol = aConnection->Protocol();
  if (!protocol.empty()) {
    for (TqvnWSProtocol* p : MatchingProtocols(protocol)) p->SignalMessage(aConnection, aText);
    return;
  }
  if (TqvnWSAPI* api = API()) {
    if (!api->RawMessages()) {
      api->SignalMessage(aConnection, aText);
      return;
    }
    // In raw mode the API sees the text first, directly on the signalling thread, and the
    // component's own event follows in the configured mode.
    api->DoRawMessage(aConnection, aText);
  }
  TqvnWSComponent_Base::SignalMessage(aConnection, aText);
}

void TqvnWSComponent::SignalBinary(TqvnWSConnection* aConnection, TStream& aData) {
  if (!Reporting() || !aConnection) return;
  const std::string& protocol = aConnection->Protocol();
  if (!protocol.empty()) {
    for (TqvnWSProtocol* p : MatchingProtocols(protocol)) p->SignalBinary(aConnection, aData);
    return;
  }
  // Raw mode concerns text: binary data is not offered to a raw API and goes to the component's
  // own event. Fragments, errors and exceptions follow the same rule.
  if (TqvnWSAPI* api = API(); api && !api->RawMessages()) {
    api->SignalBinary(aConnection, aData);
    return;
  }
  TqvnWSComponent_Base::SignalBinary(aConnection, aData);
}

void TqvnWSComponent::SignalFragmented(TqvnWSConnection* aConnection, TStream& aData, TOpcode aOpCode,
                                       bool aContinuation) {
  if (!Reporting() || !aConnection) return;
  const std::string& protocol = aConnection->Protocol();
  if (!protocol.empty()) {
    for (TqvnWSProtocol* p : MatchingProtocols(protocol)) p->SignalFragmented(aConnection, aData, aOpCode, aContinuation);
    return;
  }
  if (TqvnWSAPI* api = API(); api && !api->RawMessages()) {
    api->SignalFragmented(aConnection, aData, aOpCode, aContinuation);
    return;
  }
  TqvnWSComponent_Base::SignalFragmented(aConnection, aData, aOpCode, aContinuation);
}

void TqvnWSComponent::SignalError(TqvnWSConnection* aConnection) {
  if (!Reporting() || !aConnection) return;
  const std::string& protocol = aConnection->Protocol();
  if (!protocol.empty()) {
    for (TqvnWSProtocol* p : MatchingProtocols(protocol)) p->SignalError(aConnection);
    return;
  }
  if (TqvnWSAPI* api = API(); api && !api->RawMessages()) {
    api->SignalError(aConnection);
    return;
  }
  TqvnWSComponent_Base::SignalError(aConnection);
}

void TqvnWSComponent::SignalException(TqvnWSConnection* aConnection) {
  if (!Reporting() || !aConnection) return;
  const std::string& protocol = aConnection->Protocol();
  if (!protocol.empty()) {
    for (TqvnWSProtocol* p : MatchingProtocols(protocol)) p->SignalException(aConnection);
    return;
  }
  if (TqvnWSAPI* api = API(); api && !api->RawMessages()) {
    api->SignalException(aConnection);
    return;
  }
  TqvnWSComponent_Base::SignalException(aConnection);
}

// -- handshake --

void TqvnWSComponent::SignalHandshake(TqvnWSConnection* aConnection) {
  if (!Reporting() || !aConnection) return;
  if (NotifyEvents() == neNoSync) {
    DoHandshake(aConnection, aConnection->HeadersResponse());
    return;
  }
  // The calling thread waits in both synchronising modes, so the handler has finished with the
  // headers before the handshake goes on. The main thread may serve several waiting connections in
  // one drain; the drains of the other threads then find nothing left.
  FHandshakeWaiting.Add(aConnection);
  auto alive = AliveToken();
  TThread::Synchronize([this, alive] {
    if (alive->load()) HandshakeDrain();
  });
}

void TqvnWSComponent::SignalHandshake(TqvnWSConnection* aConnection, TStringList& aHeaders) {
  // When the list is the connection's own response headers, the waiting-list path above is used,
  // which passes on that same list.
  if (aConnection && &aHeaders == &aConnection->HeadersResponse()) {
    SignalHandshake(aConnection);
    return;
  }
  if (!Reporting() || !aConnection) return;
  if (NotifyEvents() == neNoSync) {
    DoHandshake(aConnection, aHeaders);
    return;
  }
  auto alive = AliveToken();
  // The arguments are captured by reference, which holds because Synchronize does not return until
  // the call has run. The liveness flag is captured by value so it outlasts the component.
  TThread::Synchronize([&, alive] {
    if (alive->load()) DoHandshake(aConnection, aHeaders);
  });
}

void TqvnWSComponent::HandshakeDrain() {
  for (;;) {
    TqvnWSConnection* c = nullptr;
    {
      // The connection is taken off the list under the lock, but the handler runs after it is
      // released, so other threads can add theirs meanwhile.
      TqvnThreadListLock l(FHandshakeWaiting);
      if (l.Items().empty()) return;
      c = static_cast<TqvnWSConnection*>(l.Items().front());
      FHandshakeWaiting.Delete(0);
    }
    DoHandshake(c, c->HeadersResponse());
    if (!Reporting()) return;
  }
}

void TqvnWSComponent::DoHandshake(TqvnWSConnection* aConnection, TStringList& aHeaders) {
  if (OnHandshake) OnHandshake(aConnection, aHeaders);
}

// Joins a connection's events to the routing methods. The text is stored in the connection before
// it is signalled, so MsgReceived agrees with the event being raised. The handlers hold a plain
// pointer to this component.
void TqvnWSComponent::BindConnectionEvents(TqvnWSConnection* aConnection) {
  if (!aConnection) return;
  aConnection->OnMessage = [this](TqvnWSConnection* c, const std::string& t) {
    c->SetMsgReceived(t);
    SignalMessage(c, t);
  };
  aConnection->OnBinary = [this](TqvnWSConnection* c, TMemoryStream& d) { SignalBinary(c, d); };
  aConnection->OnFragmented = [this](TqvnWSConnection* c, TMemoryStream& d, TOpcode op, bool cont) {
    SignalFragmented(c, d, op, cont);
  };
  aConnection->OnHandshake = [this](TqvnWSConnection* c, TStringList& h) { SignalHandshake(c, h); };
}

// -- timers --

void TqvnWSComponent::StartTimer(TimerSlot& aSlot, const char* aName, int aIntervalMs, std::function<void()> aTick) {
  std::vector<std::unique_ptr<TqvnTimer>> done;
  {
    std::lock_guard<std::mutex> g(FTimersLock);
    // Retired timers are ones that were replaced during their own tick, when destroying them would
    // have meant waiting for themselves. Those no longer running are collected here; the rest wait
    // for a later start.
    for (auto it = aSlot.Retired.begin(); it != aSlot.Retired.end();) {
      if (!(*it)->IsCurrentThread() && !(*it)->IsExecuting()) {
        done.push_back(std::move(*it));
        it = aSlot.Retired.erase(it);
      } else {
        ++it;
      }
    }
    // A running timer just takes the new interval and mode and keeps its first callback; the aTick
    // passed in this time is dropped.
    if (aSlot.Timer && aSlot.Timer->Enabled()) {
      aSlot.Timer->SetInterval(aIntervalMs);
      aSlot.Timer->SetNotifyEvents(NotifyEvents());
    } else {
      if (aSlot.Timer) {
        // A stopped timer cannot run again: replace it (later, when this is its own tick).
        if (aSlot.Timer->IsCurrentThread() || aSlot.Timer->IsExecuting()) aSlot.Retired.push_back(std::move(aSlot.Timer));
        else done.push_back(std::move(aSlot.Timer));
      }
      auto t = std::make_unique<TqvnTimer>();
      t->SetDebugName(aName);
      t->SetInterval(aIntervalMs);
      t->SetNotifyEvents(NotifyEvents());
      t->OnTimer = [tick = std::move(aTick)](TObject*) { tick(); };
      // An error in a tick is reported without a connection, so it drops none. Enabling comes
      // last, once both handlers are set.
      t->OnException = [this](TObject*, const std::exception& e) { ReportException(nullptr, e); };
      t->SetEnabled(true);
      aSlot.Timer = std::move(t);
    }
  }
  done.clear();  // outside the lock: a finishing tick may need it
}

// Disables the timer but keeps the object, so a tick may stop its own timer. The next StartTimer
// replaces it.
void TqvnWSComponent::StopTimer(TimerSlot& aSlot) {
  std::lock_guard<std::mutex> g(FTimersLock);
  if (aSlot.Timer) aSlot.Timer->SetEnabled(false);
}

bool TqvnWSComponent::TimerActive(const TimerSlot& aSlot) const {
  std::lock_guard<std::mutex> g(FTimersLock);
  return aSlot.Timer && aSlot.Timer->Enabled();
}

int TqvnWSComponent::TimerInterval(const TimerSlot& aSlot) const {
  std::lock_guard<std::mutex> g(FTimersLock);
  return aSlot.Timer && aSlot.Timer->Enabled() ? aSlot.Timer->Interval() : 0;
}

void TqvnWSComponent::StartHeartBeat() {
  // Starts nothing when the heartbeat is disabled or has no positive interval. Calling it again
  // while it runs just updates the interval.
  if (!HeartBeat()->Enabled() || HeartBeat()->Interval() <= 0) return;
  StartTimer(FHeartBeatTimer, "HeartBeat", SecondsToMs(HeartBeat()->Interval()), [this] {
    if (Reporting()) DoHeartBeat();
  });
}

void TqvnWSComponent::StopHeartBeat() { StopTimer(FHeartBeatTimer); }

void TqvnWSComponent::StartHeartBeatTimeout() {
  if (HeartBeat()->Timeout() < 1) return;
  StartTimer(FHeartBeatTimeoutTimer, "HeartBeatTimeout", SecondsToMs(HeartBeat()->Timeout()), [this] {
    if (Reporting()) DoHeartBeatTimeout();
  });
}

void TqvnWSComponent::StopHeartBeatTimeout() { StopTimer(FHeartBeatTimeoutTimer); }

void TqvnWSComponent::StartWatchDog() {
  // The options may be null for a component without a watchdog, and then no timer starts.
  TqvnWSWatchDog_Options* wd = WatchDogOptions();
  if (!wd || !wd->Enabled()) return;
  StartTimer(FWatchDogTimer, "WatchDog", SecondsToMs(wd->Interval()), [this] {
    if (Reporting()) DoWatchDog();
  });
}

void TqvnWSComponent::FreeWatchDog() {
  // Declared outside the lock's block so that the timer is destroyed after the lock is released,
  // as a finishing tick may need it. When called from the watchdog's own tick the timer is retired
  // instead, since it cannot wait for itself.
  std::unique_ptr<TqvnTimer> done;
  {
    std::lock_guard<std::mutex> g(FTimersLock);
    if (!FWatchDogTimer.Timer) return;
    FWatchDogTimer.Timer->SetEnabled(false);
    if (FWatchDogTimer.Timer->IsCurrentThread() || FWatchDogTimer.Timer->IsExecuting())
      FWatchDogTimer.Retired.push_back(std::move(FWatchDogTimer.Timer));
    else
      done = std::move(FWatchDogTimer.Timer);
  }
}

// Counts an attempt and frees the timer when the limit is reached: with 3, the first two ticks
// leave it running and the third ends it. A limit below 1 counts nothing and keeps it running. A
// successful connect resets the count.
void TqvnWSComponent::WatchDogTick() {
  TqvnWSWatchDog_Options* wd = WatchDogOptions();
  if (!wd || wd->Attempts() < 1) return;
  if (++FWatchDogAttempts >= wd->Attempts()) FreeWatchDog();
}

bool TqvnWSComponent::HeartBeatActive() const { return TimerActive(FHeartBeatTimer); }
bool TqvnWSComponent::HeartBeatTimeoutActive() const { return TimerActive(FHeartBeatTimeoutTimer); }
bool TqvnWSComponent::WatchDogActive() const { return TimerActive(FWatchDogTimer); }
int TqvnWSComponent::HeartBeatInterval() const { return TimerInterval(FHeartBeatTimer); }
int TqvnWSComponent::HeartBeatTimeoutInterval() const { return TimerInterval(FHeartBeatTimeoutTimer); }
int TqvnWSComponent::WatchDogInterval() const { return TimerInterval(FWatchDogTimer); }

void TqvnWSComponent::FreeTimers() {
  // Active and retired timers alike are moved here and destroyed when the method returns, after
  // the lock has been left. Slots end up empty, so the repeated calls from the destructor chain do
  // nothing more.
  std::vector<std::unique_ptr<TqvnTimer>> done;
  {
    std::lock_guard<std::mutex> g(FTimersLock);
    for (TimerSlot* s : {&FHeartBeatTimer, &FHeartBeatTimeoutTimer, &FWatchDogTimer}) {
      if (s->Timer) {
        s->Timer->SetEnabled(false);
        done.push_back(std::move(s->Timer));
      }
      for (auto& r : s->Retired) done.push_back(std::move(r));
      s->Retired.clear();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Server bookkeeping

void TqvnCacheQueueListConnections::AddConnection(TqvnWSConnection* aConnection) {
  if (!aConnection) return;
  std::string guid = aConnection->Guid();
  TqvnQueueCommon& list = List();
  list.LockList();
  try {
    // The lookup and the insert share one lock, so two threads cannot both add the same guid. A
    // guid that is already listed keeps its first connection.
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

// Gives null for an unknown guid. The lock covers just the lookup and does not keep the connection
// alive afterwards.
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
  // If the list refuses the item, the unique_ptr frees it and false is returned; ownership passes
  // to the list just on success. The item is keyed by the connection's guid within the channel's
  // queue.
  if (!AddItem(item.get())) return false;
  item.release();
  return true;
}

bool TqvnQueueListChannels::UnSubscribe(const std::string& aChannel, const std::string& aGuid) {
  return DeleteItem(aChannel, aGuid);
}

void TqvnQueueListChannels::GetConnections(const std::string& aChannel, std::vector<TqvnWSConnection*>& aList) {
  aList.clear();
  // Locks the outer list first and then the matching queue; code that needs both must keep this
  // order to avoid a deadlock. An unknown channel leaves aList empty.
  TqvnThreadListLock outer(*this);
  for (void* p : outer.Items()) {
    auto* queue = static_cast<TqvnQueueNameBase*>(static_cast<TObject*>(p));
    if (queue->QueueName() != aChannel) continue;
    TqvnThreadListLock inner(*queue);
    for (void* i : inner.Items())
      if (auto* item = dynamic_cast<TqvnQueueItemChannel*>(static_cast<TObject*>(i))) aList.push_back(item->Connection);
  }
}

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

TqvnWSComponent_Server::~TqvnWSComponent_Server() {
  StopReporting();
  // FreeTimers covers the three base timers and not this class's own slot, so that timer is taken
  // out separately and destroyed at the end of the block. The last sweep of parked connections
  // comes after it, when no tick can add to the work.
  FreeTimers();
  {
    std::unique_ptr<TqvnTimer> t;
    {
      std::lock_guard<std::mutex> g(FTimersLock);
      t = std::move(FConnectionsFreeTimer.Timer);
      FConnectionsFreeTimer.Retired.clear();
    }
  }
  FreeWaitingConnections();
}

void TqvnWSComponent_Server::SetNotifyEvents(TwsNotifyEvent v) {
  TqvnWSComponent::SetNotifyEvents(v);
  std::lock_guard<std::mutex> g(FTimersLock);
  if (FConnectionsFreeTimer.Timer) FConnectionsFreeTimer.Timer->SetNotifyEvents(v);
}

// The cache size and group level are read once, when the list is first used, so later changes to
// those options do not affect it.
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
  // Listed before the event is raised, so a connect handler can already find the connection by its
  // guid.
  if (Reporting() && aConnection && Optimizations()->Connections()->Enabled()) Connections().AddConnection(aConnection);
  TqvnWSComponent::SignalConnect(aConnection);
}

void TqvnWSComponent_Server::SignalDisconnect(TqvnWSConnection* aConnection) {
  if (Reporting() && aConnection) {
    // Both lists drop the connection before the event is routed, because routing may release it.
    // The guid is copied first and serves both removals.
    std::string guid = aConnection->Guid();
    if (Optimizations()->Channels()->Enabled()) Channels().DeleteConnection(guid);
    if (Optimizations()->Connections()->Enabled()) Connections().DeleteConnection(guid);
  }
  TqvnWSComponent::SignalDisconnect(aConnection);
}

void TqvnWSComponent_Server::FreeConnection(TqvnSocketConnection_Base* aConnection) {
  if (!aConnection) return;
  // With delayed freeing enabled the connection is parked for the timer's next sweep. Once the
  // component stops reporting, connections are released directly, as parking depends on a later
  // sweep.
  if (Reporting() && Optimizations()->ConnectionsFree()->Enabled()) {
    std::lock_guard<std::mutex> g(FFreeLock);
    // A connection released twice is parked once, so the sweep frees it once.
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
    // The list is swapped out under the lock and freed outside it, so threads can go on parking
    // connections. A failing Free does not stop the others.
    items.swap(FConnectionsFree);
  }
  for (TqvnSocketConnection_Base* c : items) {
    try {
      c->Free();
    } catch (...) {
    }
  }
}

void TqvnWSComponent_Server::StartConnectionsFree() {
  TqvnWSConnectionsFree_Options* cf = Optimizations()->ConnectionsFree();
  if (!cf->Enabled()) return;
  StartTimer(FConnectionsFreeTimer, "ConnectionsFree", SecondsToMs(cf->Interval()), [this] { FreeWaitingConnections(); });
}

// Sweeps once more after stopping, as no further tick would collect what is still parked.
void TqvnWSComponent_Server::StopConnectionsFree() {
  StopTimer(FConnectionsFreeTimer);
  FreeWaitingConnections();
}

bool TqvnWSComponent_Server::ConnectionsFreeActive() const { return TimerActive(FConnectionsFreeTimer); }

bool TqvnWSComponent_Server::DoHTTPRequestAPI(const std::string& aMethod, const std::string& aDocument,
                                              const std::string& aQueryParams, const std::string& aContent,
                                              TqvnHTTPResponse& aResponse) {
  TqvnWSAPI* api = API();
  // False means that no API is attached or that the API did not handle the request.
  if (!api) return false;
  TqvnHTTPRequest request;
  request.Method = aMethod;
  request.Document = aDocument;
  request.QueryParams = aQueryParams;
  request.Content = aContent;
  return api->DoHTTPRequest(request, aResponse);
}

// ---------------------------------------------------------------------------------------------
// Client side

TqvnWSComponent_Client::TqvnWSComponent_Client(TComponent* AOwner)
    : TqvnWSComponent(AOwner), FWatchDog(std::make_unique<TqvnWSWatchDogClient_Options>()) {
  FWatchDog->SetEnabled(false);
  // The interval is in seconds, so 10 gives a 10000 ms timer, and 0 attempts means retries without
  // a limit.
  FWatchDog->SetInterval(10);
  FWatchDog->SetAttempts(0);
  FFreeConnectionOnDestroy = NotifyEvents() == neNoSync;
  Extensions()->SetMode(appClient);
}

TqvnWSComponent_Client::~TqvnWSComponent_Client() {
  StopReporting();
  FreeTimers();
  // The API's typed client pointer is cleared here; the base destructor later clears just its host
  // link and its release target.
  if (auto* api = dynamic_cast<TqvnWSAPI_client*>(API()); api && api->FClient == this) api->FClient = nullptr;
  TqvnSocketConnection_Base* delayed = nullptr;
  {
    std::lock_guard<std::mutex> g(FDelayedLock);
    std::swap(delayed, FDelayedConnection);
  }
  if (delayed) delayed->Free();
}

void TqvnWSComponent_Client::SetNotifyEvents(TwsNotifyEvent v) {
  TqvnWSComponent::SetNotifyEvents(v);
  // The way connections are released follows the event mode, so both change together: under
  // neNoSync they are delayed, otherwise released at once.
  FFreeConnectionOnDestroy = v == neNoSync;
}

void TqvnWSComponent_Client::RegisterAPI(TqvnWSAPI* aObject) {
  if (!aObject) return;
  auto* api = dynamic_cast<TqvnWSAPI_client*>(aObject);
  // Just client APIs are accepted, and the check comes before any change, so a refused API leaves
  // the current registration as it was.
  if (!api) throw TqvnWSException(Format("Error API: %s not supported.", aObject->ClassName()));
  auto* self = dynamic_cast<TqvnWSComponent_WSClient*>(this);
  // An API serves one client at a time, so it is first taken away from the previous one. If the
  // API brings its own URL, that URL then replaces the one set on this client.
  if (api->FClient && api->FClient != self) api->FClient->UnRegisterAPI(api);
  TqvnWSComponent::RegisterAPI(api);
  api->FClient = self;
  std::string url = api->URL();
  if (!url.empty()) SetURL(url);
}

void TqvnWSComponent_Client::UnRegisterAPI(TqvnWSAPI* aObject) {
  if (!aObject) return;
  auto* api = dynamic_cast<TqvnWSAPI_client*>(aObject);
  if (!api) throw TqvnWSException(Format("Error API: %s not supported.", aObject->ClassName()));
  TqvnWSComponent::UnRegisterAPI(api);
  if (api->FClient == this) api->FClient = nullptr;
}

void TqvnWSComponent_Client::DoConnect(TqvnWSConnection* aConnection) {
  // The watchdog stops before the handler runs, so it cannot start another attempt during a slow
  // connect handler. An API without raw messages does the same in its own SignalConnect, because
  // this method is then not reached.
  FreeWatchDog();
  TqvnWSComponent::DoConnect(aConnection);
  ResetWatchDogAttempts();
}

void TqvnWSComponent_Client::FreeConnection(TqvnSocketConnection_Base* aConnection) {
  if (!aConnection) return;
  // In delayed mode the connection is kept until the next one is released or the component is
  // destroyed, so one that has just disconnected still exists after its event returns. At most one
  // is kept.
  if (!FFreeConnectionOnDestroy.load()) {
    TqvnWSComponent::FreeConnection(aConnection);
    return;
  }
  TqvnSocketConnection_Base* previous = nullptr;
  {
    std::lock_guard<std::mutex> g(FDelayedLock);
    // Releasing the same connection again must change nothing: without this test it would become
    // its own predecessor and be freed while still stored.
    if (FDelayedConnection == aConnection) return;
    previous = FDelayedConnection;
    FDelayedConnection = aConnection;
  }
  if (previous) previous->Free();
}

TqvnSocketConnection_Base* TqvnWSComponent_Client::DelayedConnection() {
  std::lock_guard<std::mutex> g(FDelayedLock);
  return FDelayedConnection;
}

TqvnWSComponent_WSClient::TqvnWSComponent_WSClient(TComponent* AOwner)
    : TqvnWSComponent_Client(AOwner), FTLSOptions(std::make_unique<TqvnWSTLS_Options>()) {}

// Reporting stops here, before the TLS options and host name are destroyed, so no queued event
// runs against a half-destroyed client.
TqvnWSComponent_WSClient::~TqvnWSComponent_WSClient() { StopReporting(); }

// A copy made under the lock, so another thread may set the host while the caller uses its own
// string.
std::string TqvnWSComponent_WSClient::Host() const {
  std::lock_guard<std::mutex> g(FHostLock);
  return FHost;
}

void TqvnWSComponent_WSClient::SetHost(const std::string& v) {
  std::lock_guard<std::mutex> g(FHostLock);
  FHost = v;
}

}  // namespace qvn
