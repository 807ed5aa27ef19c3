// The lenient JSON reader on arbitrary text: it must never crash, leak or overrun, what it writes
// back must read back to the same text, and a document written from its nodes must give the text
// it gave when it was written straight from what was read; so must one whose child documents were
// visited through handles, given back and made again.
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
// Every node through handles, as callers walk a document; the child documents are let go behind.
size_t Visit(const IqvnJSON& doc) {
  size_t sum = 0;
  for (int i = 0; i < doc->Count(); ++i) {
    IqvnObjectJSON node = doc->GetItem(i);
    sum += node->Name().size();
    if (node->JSONType() == qvnJSONObject || node->JSONType() == qvnJSONList) sum += Visit(node->JSONObject());
    else sum += node->Value().AsString().size();
  }
  return sum;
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

  // Visited twice through handles (children given back and made again), then changed deep down.
  TInterfacedPtr<TqvnJSON> fourth(new TqvnJSON());
  fourth->Read(text);
  IqvnJSON handle(fourth.get());
  const size_t seen = Visit(handle);
  if (Visit(handle) != seen || fourth->Text() != written) abort();
  TouchAll(*fourth);
  if (fourth->Text() != written) abort();
  handle.Reset();

  // A node handle outlives its document.
  doc.reset();
  if (keep) (void)keep->Value().AsString();
  return 0;
}
