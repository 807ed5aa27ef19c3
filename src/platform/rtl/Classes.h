// Objects, persistence and component ownership.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"

namespace qvn {

// The root of the class tree: a virtual destructor and the class name.
class TObject {
 public:
  virtual ~TObject() = default;
  // The class name without namespace, as the runtime's type information gives it.
  std::string ClassName() const { return ClassNameOf(typeid(*this)); }
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

// Duplicate rule of lists and string lists.
enum TDuplicates { dupIgnore, dupAccept, dupError };

// An object whose published state can be copied from another with Assign.
// Assign asks the source to copy itself (AssignTo); a pair that knows no copy rule raises
// EConvertError "Cannot assign a <source class> to a <target class>.".
class TPersistent : public TObject {
 public:
  virtual void Assign(const TPersistent* Source);
  void Assign(const TPersistent& Source) { Assign(&Source); }

 protected:
  virtual void AssignTo(TPersistent* Dest) const;
  [[noreturn]] void AssignError(const TPersistent* Source) const;
};

enum TComponentStateFlag { csLoading = 1, csDesigning = 2, csDestroying = 4, csReading = 8, csWriting = 16 };
using TComponentState = unsigned;
enum TOperation { opInsert, opRemove };

// A persistent object with an optional owner. The owner destroys the components it owns
// (last inserted first); a component that is destroyed leaves its owner's list.
// FreeNotification asks a component to tell another when it goes away, which is how
// non-owning references are cleared.
class TComponent : public TPersistent {
 public:
  explicit TComponent(TComponent* AOwner = nullptr);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return FOwner; }
  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TComponent* Components(int Index) const { return FComponents.at(Index); }
  const std::string& Name() const { return FName; }
  void SetName(const std::string& v) { FName = v; }
  TComponentState ComponentState() const { return FComponentState; }
  // Designer and stream-loading states, set by whoever hosts the component.
  void SetDesigning(bool v);
  void SetLoading(bool v);
  // Called when loading from a stored form ends: clears csLoading.
  virtual void Loaded();

  void InsertComponent(TComponent* AComponent);
  void RemoveComponent(TComponent* AComponent);
  void FreeNotification(TComponent* AComponent);
  void RemoveFreeNotification(TComponent* AComponent);
  // Marks the component and everything it owns as being destroyed.
  void Destroying();

 protected:
  virtual void Notification(TComponent* AComponent, TOperation Operation);

 private:
  TComponent* FOwner = nullptr;
  std::vector<TComponent*> FComponents;
  std::vector<TComponent*> FFreeNotifies;
  std::string FName;
  TComponentState FComponentState = 0;
};

}  // namespace qvn
