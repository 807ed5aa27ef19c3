// An option record written the way the components write theirs: a TPersistent whose owner's
// setter copies values into the record it owns, through an Assign that knows its sources.
#include <iostream>
#include <memory>

#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"

class TRetry_Options : public qvn::TPersistent {
 public:
  int Count() const { return FCount; }
  void SetCount(int v) { FCount = v; }
  void Assign(const qvn::TPersistent* Source) override {
    if (auto* s = dynamic_cast<const TRetry_Options*>(Source)) {
      FCount = s->FCount;
      return;
    }
    qvn::TPersistent::Assign(Source);  // EConvertError "Cannot assign a ... to a ..."
  }
  using qvn::TPersistent::Assign;

 private:
  int FCount = 3;
};

class TMyClient : public qvn::TComponent {
 public:
  TRetry_Options* Retry() const { return FRetry.get(); }
  void SetRetry(const TRetry_Options* v) { FRetry->Assign(v); }  // the owned record is never replaced

 private:
  std::unique_ptr<TRetry_Options> FRetry = std::make_unique<TRetry_Options>();
};

int main() {
  TMyClient client;
  TRetry_Options mine;
  mine.SetCount(5);
  client.SetRetry(&mine);
  std::cout << client.Retry()->Count() << '\n';  // 5
  try {
    client.Retry()->Assign(&client);
  } catch (const qvn::EConvertError& e) {
    std::cout << e.Message() << '\n';  // Cannot assign a TMyClient to a TRetry_Options.
  }
}
