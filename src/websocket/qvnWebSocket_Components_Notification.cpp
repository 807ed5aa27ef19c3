#include "websocket/qvnWebSocket_Components.h"

#include "platform/net/NetExceptions.h"

namespace qvn {

namespace {

// The stream as a memory stream positioned at its start; copies only when it is another kind.
template <typename Fn>
void WithMemoryStream(TStream& aData, Fn&& fn) {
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
  TMemoryStream copy;
  int64_t pos = aData.Position();
  aData.SetPosition(0);
  copy.CopyFrom(aData, 0);
  aData.SetPosition(pos);
  copy.SetPosition(0);
  fn(copy);
}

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
  if (!FStream) FStream = std::make_unique<TMemoryStream>();
  return *FStream;
}

TqvnWSObjectList::TqvnWSObjectList() { SetDuplicates(dupAccept); }

TqvnWSObjectList::~TqvnWSObjectList() { DeleteAll(false); }

TqvnWSNotifyObject* TqvnWSObjectList::Append(std::unique_ptr<TqvnWSNotifyObject> aItem) {
  aItem->HoldConnection();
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

TqvnWSNotifyObject* TqvnWSObjectList::AddNotifyObject(TqvnWSConnection* aConnection, TStream& aStream) {
  auto o = std::make_unique<TqvnWSNotifyObject>();
  o->Connection = aConnection;
  CopyWhole(aStream, o->Stream());
  return Append(std::move(o));
}

TqvnWSNotifyObject* TqvnWSObjectList::AddNotifyObject(TqvnWSConnection* aConnection, TStream& aStream,
                                                      TOpcode aOpCode, bool aContinuation) {
  auto o = std::make_unique<TqvnWSNotifyObject>();
  o->Connection = aConnection;
  CopyWhole(aStream, o->Stream());
  o->Int = static_cast<int>(aOpCode);
  o->Text1 = aContinuation ? "1" : "0";
  return Append(std::move(o));
}

TqvnWSNotifyObject* TqvnWSObjectList::AddNotifyObject(TqvnWSConnection* aConnection, const std::string& aText,
                                                      const std::exception* aException) {
  auto o = std::make_unique<TqvnWSNotifyObject>();
  o->Connection = aConnection;
  o->Text = aText;
  if (aException) o->RawException = CopyException(*aException);
  return Append(std::move(o));
}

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

void TqvnWSObjectList::DeleteAll(bool aFreeConnection, const std::function<void(TqvnWSConnection*)>& aRelease) {
  std::vector<TqvnWSNotifyObject*> items;
  {
    TqvnThreadListLock l(*this);
    for (void* p : l.Items()) items.push_back(static_cast<TqvnWSNotifyObject*>(p));
    TqvnThreadList::Clear();
  }
  for (TqvnWSNotifyObject* o : items) {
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

TqvnWSComponent_Base::~TqvnWSComponent_Base() {
  StopReporting();
  auto release = [this](TqvnWSConnection* c) {
    if (TqvnSocketComponent_Base* t = FReleaseTarget.load()) t->FreeConnection(c);
    else c->Free();
  };
  if (FNotifyLists[nkDisconnect]) FNotifyLists[nkDisconnect]->DeleteAll(true, release);
  for (auto& l : FNotifyLists) l.reset();
}

void TqvnWSComponent_Base::StopReporting() {
  FAlive->store(false);
  Destroying();
  TThread::RemoveQueuedEvents(this);
}

bool TqvnWSComponent_Base::Reporting() const { return FAlive->load() && !IsDestroying(); }

TqvnWSObjectList& TqvnWSComponent_Base::NotifyList(TqvnWSNotifyKind aKind) {
  std::lock_guard<std::mutex> g(FListsLock);
  auto& l = FNotifyLists[aKind];
  if (!l) l = std::make_unique<TqvnWSObjectList>();
  return *l;
}

void TqvnWSComponent_Base::DispatchNotify(TqvnWSNotifyKind aKind) {
  auto alive = FAlive;
  auto drain = [this, alive, aKind] {
    if (alive->load()) DrainNotifications(aKind);
  };
  if (NotifyEvents() == neSynchronous) TThread::Synchronize(drain);
  else TThread::Queue(drain, this);
}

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
      if (Reporting() && list.Count() > 0) {
        auto alive = FAlive;
        TThread::Queue([this, alive, aKind] { if (alive->load()) DrainNotifications(aKind); }, this);
      }
      throw;
    }
    if (!Reporting()) return;
  }
}

void TqvnWSComponent_Base::RaiseNotification(TqvnWSNotifyKind aKind, TqvnWSNotifyObject& aItem) {
  TqvnWSConnection* c = aItem.Connection;
  switch (aKind) {
    case nkConnect:
      DoConnect(c);
      break;
    case nkDisconnect: {
      auto release = [&] {
        if (aItem.ConnectionReleased || !c) return;
        aItem.ConnectionReleased = true;
        try {
          FreeConnection(c);
        } catch (...) {
        }
      };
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
  if (!aConnection) return;
  // The connection is handed over here whatever happens: nobody else frees it (a component
  // that no longer reports, while it goes, releases it without an event).
  if (!Reporting() || aConnection->IsInternal() || !aConnection->NotifyDisconnection) {
    FreeConnection(aConnection);
    return;
  }
  DeliverDisconnect(aConnection, true);
}

void TqvnWSComponent_Base::SignalDisconnectNoRelease(TqvnWSConnection* aConnection) {
  if (!Reporting() || !aConnection || aConnection->IsInternal() || !aConnection->NotifyDisconnection) return;
  DeliverDisconnect(aConnection, false);
}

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
    TqvnWSObjectList& list = NotifyList(nkDisconnect);
    TqvnThreadListLock l(list);
    list.AddNotifyObject(aConnection, aConnection->CloseCode())->ConnectionReleased = !aRelease;
  }
  DispatchNotify(nkDisconnect);
}

void TqvnWSComponent_Base::SignalMessage(TqvnWSConnection* aConnection) {
  if (aConnection) SignalMessage(aConnection, aConnection->MsgReceived());
}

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
  std::shared_ptr<const Exception> raw = aConnection->RawException();
  if (NotifyEvents() == neNoSync) {
    std::unique_ptr<Exception> copy = raw ? CopyException(*raw) : nullptr;
    DoException(aConnection, aConnection->MsgException(), copy.get());
    return;
  }
  NotifyList(nkException).AddNotifyObject(aConnection, aConnection->MsgException(), raw.get());
  DispatchNotify(nkException);
}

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

void TqvnWSComponent_Base::ReportException(TqvnWSConnection* aConnection, const std::string& aText,
                                           const std::exception* E) {
  if (!Reporting()) return;
  try {
    if (OnException) {
      if (aConnection) {
        aConnection->SetMsgException(aText);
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

void TqvnWSComponent_Base::SetQueueMessages(bool v) {
  if (FQueueProcessing.load()) return;
  {
    TqvnThreadListLock l(*FQueueMessage);
    FQueueMessages = v;
  }
  if (!v) ReplayQueues();
}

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
    FQueueProcessing = false;
    throw;
  }
  FQueueProcessing = false;
}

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
  if (!OnMessage) return;
  {
    TqvnThreadListLock l(*FQueueMessage);
    if (FQueueMessages.load()) {
      FQueueMessage->AddNotifyObject(aConnection, aText);
      return;
    }
  }
  OnMessage(aConnection, aText);
}

void TqvnWSComponent_Base::DoBinary(TqvnWSConnection* aConnection, TMemoryStream& aData) {
  if (!OnBinary) return;
  {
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

void TqvnWSComponent_Base::FreeConnection(TqvnSocketConnection_Base* aConnection) {
  if (TqvnSocketComponent_Base* t = FReleaseTarget.load()) t->FreeConnection(aConnection);
  else TqvnTCPComponent_Base::FreeConnection(aConnection);
}

}  // namespace qvn
