// Raw-data resources compiled into the library from the resources/ folder.
#pragma once
#include <cstddef>
#include <string>

namespace qvn {

// One file of resources/ compiled into the library.
struct EmbeddedResource {
  const char* Name;  // the file name without extension
  const unsigned char* Data;
  size_t Size;
};

// The resource of that name (compared without regard to case), or nullptr.
const EmbeddedResource* FindEmbeddedResource(std::string_view name);
// The resource's bytes; raises EResNotFound "Resource <name> not found".
std::string LoadEmbeddedResource(std::string_view name);

namespace detail {
extern const EmbeddedResource kEmbeddedResources[];
}

}  // namespace qvn
