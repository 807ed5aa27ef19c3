// The lenient JSON reader on arbitrary text: it must never crash, leak or overrun, what it writes
// back must read back to the same text, and a document written from its nodes must give the text
// it gave when it was written straight from what was read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "json/qvnJSON.h"

using namespace qvn;

namespace {
// Sets every node's name again, so that every document counts as changed and is written from its
// nodes rather than copied.
void TouchAll(TqvnJSON& doc) {
  for (int i = 0; i < doc.Count(); ++i) {
    TqvnObjectJSON* node = doc.Node(i);
    node->SetName(node->Name());
    if (auto* child = dynamic_cast<TqvnJSON*>(node->ChildDocument())) TouchAll(*child);
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  TInterfacedPtr<TqvnJSON> doc(new TqvnJSON());
  doc->Read(text);
  const std::string written = doc->Text();

  // Walk the top level through handles, as callers do; values of nested nodes render their child.
  IqvnObjectJSON keep;
  for (int i = 0; i < doc->Count(); ++i) {
    IqvnObjectJSON node = doc->GetItem(i);
    (void)node->Value().AsString();
    if (IqvnObjectJSON again = doc->GetNode(node->Name()); !again) abort();
    keep = node;
  }

  TInterfacedPtr<TqvnJSON> second(new TqvnJSON());
  second->Read(written);
  if (second->Text() != written) abort();

  // Copied from the source, written from the tape or written from the nodes: the same text.
  TInterfacedPtr<TqvnJSON> third(new TqvnJSON());
  third->Read(text);
  TouchAll(*third);
  if (third->Text() != written) abort();

  // A node handle outlives its document.
  doc.reset();
  if (keep) (void)keep->Value().AsString();
  return 0;
}
