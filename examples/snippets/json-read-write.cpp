// Reading a JSON text into a document, reading values, adding members and writing it back.
#include <iostream>

#include "json/qvnJSON.h"

int main() {
  qvn::IqvnJSON doc = qvn::NewJSONDocument();
  doc->Read(R"({"name":"qvn","tags":["ws","http"],"port":8080})");

  std::cout << doc->GetNode("name")->Value().AsString() << '\n';  // qvn
  std::cout << doc->GetNode("tags")->Value().AsString() << '\n';  // ["ws","http"]
  std::cout << doc->GetNode("tags")->GetItem(1)->Value().AsString() << '\n';  // http
  if (!doc->GetNode("missing")) std::cout << "no member \"missing\"\n";

  doc->AddPair("secure", true);
  doc->AddObject("limits", R"({"body":65536})");
  std::cout << doc->Text() << '\n';
  // {"name":"qvn","tags":["ws","http"],"port":8080,"secure":true,"limits":{"body":65536}}

  qvn::ReleaseJSONDocument(doc);
}
