/*
 * Joins the content of the response classes named in a comma-separated list into one text. Classes
 * come from a process-wide registry that starts with the built-ins and grows through
 * RegisterFileName. Its mutex covers only the list, so content is produced outside the lock.
 */
#include "server/qvnWebSocket_HTTPResponse.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/qvnBase_Helpers.h"

namespace qvn {

namespace {

class TRegistry {
 public:
  TRegistry() {
    FClasses = {qvnHTTPResponseClass<TqvnWSProtocol_JS_Base>(), qvnHTTPResponseClass<TqvnWSProtocol_JS_Flash>(),
                qvnHTTPResponseClass<TqvnWSProtocol_JS_EventSource>(), qvnHTTPResponseClass<TqvnWSProtocol_HTML_Base>()};
  }

  void Add(TqvnWSHTTPResponseClass c) {
    std::lock_guard<std::mutex> lock(FLock);
    if (std::find(FClasses.begin(), FClasses.end(), c) == FClasses.end()) FClasses.push_back(c);
  }

  TqvnWSHTTPResponseClass Find(std::string_view name) {
    std::lock_guard<std::mutex> lock(FLock);
    // The first match in registration order wins, so a later class reusing a built-in's file name
    // is not reached.
    for (TqvnWSHTTPResponseClass c : FClasses)
      if (SameText(c->GetFileName(), name)) return c;
    return nullptr;
  }

 private:
  std::mutex FLock;
  std::vector<TqvnWSHTTPResponseClass> FClasses;
};

TRegistry& Registry() {
  // Built on first use, so registration from another file's static initialiser also works.
  static TRegistry registry;
  return registry;
}

// The built-ins are in place when the program starts, as the server expects of its runtime.
const bool kBuiltInsRegistered = (Registry(), true);

}  // namespace

std::string TqvnWSHTTPResponse_Base::GetContent() {
  std::string name = ResourceName();
  if (name.empty()) return "";
  return qvnResourceToString(name);
}

void TqvnWSHTTPResponse::RegisterFileName(TqvnWSHTTPResponseClass aClass) {
  if (aClass) Registry().Add(aClass);
}

std::string TqvnWSHTTPResponse::GetResponseMessage(std::string_view aFileName) {
  (void)kBuiltInsRegistered;
  std::string result;
  for (const std::string& name : SplitString(aFileName, ",")) {
    TqvnWSHTTPResponseClass c = Registry().Find(Trim(name));
    // An unknown name adds nothing, not even a line end, while a class with empty content still
    // adds its CR LF.
    if (!c) continue;
    result += c->Create()->GetContent();
    result += "\r\n";
  }
  return result;
}

}  // namespace qvn
