// A stream seen as bytes: the memory stream behind it when it is one, or a copy of what it holds.
#pragma once
#include <typeinfo>

#include "base/qvnBase_Types.h"
#include "platform/rtl/Streams.h"

namespace qvn {

// The stream as a memory stream when it is one. dynamic_cast compares type names on its way
// through the class tree, which costs as much as framing a small message; the answer for the
// last type seen is kept instead.
inline TMemoryStream* AsMemoryStream(TStream& aStream) {
  thread_local const std::type_info* memoryType = nullptr;
  thread_local const std::type_info* otherType = nullptr;
  const std::type_info* t = &typeid(aStream);
  if (t == memoryType) return static_cast<TMemoryStream*>(&aStream);
  if (t == otherType) return nullptr;
  auto* m = dynamic_cast<TMemoryStream*>(&aStream);
  (m ? memoryType : otherType) = t;
  return m;
}

inline TBytes StreamBytes(TStream& aStream) {
  aStream.SetPosition(0);
  if (auto* m = AsMemoryStream(aStream)) {
    return TBytes(m->Memory(), m->Memory() + m->Size());
  }
  return aStream.ReadRemaining();
}

}  // namespace qvn
