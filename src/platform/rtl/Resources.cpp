/*
 * Looks up embedded resources by a linear, case-blind scan of a table that must end with an entry
 * whose Name is null, and copies their bytes out on request.
 */
#include "platform/rtl/Resources.h"

#include "platform/rtl/SysUtils.h"

namespace qvn {

const EmbeddedResource* FindEmbeddedResource(std::string_view name) {
  for (const EmbeddedResource* r = detail::kEmbeddedResources; r->Name; ++r)
    if (SameText(r->Name, name)) return r;
  return nullptr;
}

std::string LoadEmbeddedResource(std::string_view name) {
  const EmbeddedResource* r = FindEmbeddedResource(name);
  if (!r) throw EResNotFound(Format("Resource %s not found", name));
  return std::string(reinterpret_cast<const char*>(r->Data), r->Size);
}

}  // namespace qvn
