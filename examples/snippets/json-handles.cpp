// A JSON document through its interface handle: made by the factory, ended through its holder.
#include <iostream>

#include "json/qvnJSON.h"

int main() {
  qvn::IqvnJSON d = qvn::NewJSONDocument();
  d->Read(R"({"a":[1,2]})");
  std::string a = d->GetNode("a")->Value().AsString();              // [1,2]
  std::string a1 = d->GetNode("a")->GetItem(1)->Value().AsString();  // 2
  std::cout << a << ' ' << a1 << '\n';
  qvn::ReleaseJSONDocument(d);
}
