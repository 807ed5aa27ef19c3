/*
 * Maps file extensions to MIME types through one map, filled at construction and open to later
 * additions. Its keys are lower-case, and both the lookup and AddMimeType lower-case what they are
 * given, so ".PNG" and ".png" meet in one entry.
 */
#include "platform/net/HttpMime.h"

#include <fstream>
#include <sstream>

#include "platform/rtl/SysUtils.h"

namespace qvn::net {

namespace {
// Extensions go into the map as written here, so they must be lower-case and start with a dot to
// be found.
const char* const kBuiltIn[][2] = {
    {".html", "text/html"},        {".htm", "text/html"},          {".css", "text/css"},
    {".js", "text/javascript"},    {".mjs", "text/javascript"},    {".json", "application/json"},
    {".txt", "text/plain"},        {".xml", "application/xml"},    {".csv", "text/csv"},
    {".png", "image/png"},         {".jpg", "image/jpeg"},         {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},         {".svg", "image/svg+xml"},      {".ico", "image/x-icon"},
    {".webp", "image/webp"},       {".wasm", "application/wasm"},  {".pdf", "application/pdf"},
    {".zip", "application/zip"},   {".gz", "application/gzip"},    {".mp4", "video/mp4"},
    {".mp3", "audio/mpeg"},        {".woff", "font/woff"},         {".woff2", "font/woff2"},
    {".swf", "application/x-shockwave-flash"},                     {".bin", "application/octet-stream"},
};
}  // namespace

TMimeTable::TMimeTable(bool loadSystemTypes) {
  if (loadSystemTypes) {
    std::ifstream f("/etc/mime.types");
    std::string line;
    while (std::getline(f, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream s(line);
      std::string type, ext;
      // The first word is the type and the rest are its extensions: "text/html html htm" fills
      // .html and .htm. A type listed without extensions adds nothing.
      s >> type;
      while (s >> ext) FTypes["." + LowerCase(ext)] = type;
    }
  }
  // Runs last so that these entries overwrite system ones for the same extension.
  for (const auto& e : kBuiltIn) FTypes[e[0]] = e[1];
}

std::string TMimeTable::GetFileMIMEType(std::string_view fileName) const {
  std::string ext = LowerCase(ExtractFileExt(fileName));
  auto it = FTypes.find(ext);
  return it == FTypes.end() ? "application/octet-stream" : it->second;
}

void TMimeTable::AddMimeType(std::string_view ext, std::string_view mimeType) {
  std::string e = LowerCase(ext);
  if (e.empty() || e[0] != '.') e.insert(0, ".");
  FTypes[e] = std::string(mimeType);
}

}  // namespace qvn::net
