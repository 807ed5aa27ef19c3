// File-name extensions to MIME types, for serving files.
#pragma once
#include <map>
#include <string>
#include <string_view>

namespace qvn::net {

// File extensions and their MIME types, both ways.
class TMimeTable {
 public:
  // Starts with the built-in table (common web types), then adds /etc/mime.types when present
  // and loadSystemTypes is set; the built-in entries win.
  explicit TMimeTable(bool loadSystemTypes = true);
  // The type of a file name by its extension (case-insensitive), "application/octet-stream"
  // when unknown.
  std::string GetFileMIMEType(std::string_view fileName) const;
  // Adds or replaces ".ext" (with or without the dot) -> type.
  void AddMimeType(std::string_view ext, std::string_view mimeType);

 private:
  std::map<std::string, std::string> FTypes;  // lower-case extension with dot
};

}  // namespace qvn::net
