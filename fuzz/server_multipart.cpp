// The multipart decoder on arbitrary bodies. The first line of the input is the boundary, the
// rest the body. Every file the decoder writes must land in the save directory and hold bytes
// of the body; every field and every file together can never hold more than the body did.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/rtl/Streams.h"
#include "server/qvnHTTP_MultipartFormData.h"

using namespace qvn;

namespace {

const std::string& SaveDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/qvn_fuzz_multipart_XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (!made) std::abort();
    return std::string(made);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t nl = input.find('\n');
  std::string boundary = nl == std::string::npos ? "b" : input.substr(0, std::min<size_t>(nl, 70));
  std::string body = nl == std::string::npos ? input : input.substr(nl + 1);
  const std::string& dir = SaveDir();

  size_t produced = 0;
  TqvnHTTPMultipartFormDataDecoder decoder;
  decoder.SetReadBlockSize(1 + static_cast<int>(size % 97));
  decoder.OnReadInput = [&](TObject*, const std::string&, const std::string& value) {
    // Ill-formed UTF-8 becomes U+FFFD: up to three bytes for one.
    produced += value.size() / 3;
  };
  decoder.OnAfterSaveFile = [&](TObject*, const std::string& name, const std::string& path) {
    if (path != dir + "/" || name.find('/') != std::string::npos || name == "." || name == "..") std::abort();
    struct stat st {};
    if (::lstat((path + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) std::abort();
    produced += static_cast<size_t>(st.st_size);
    ::unlink((path + name).c_str());
  };
  TStringStream stream(body);
  try {
    decoder.ExtractFiles(stream, boundary, dir);
  } catch (const EFCreateError&) {
    // A name the file system refuses (too long, say) is reported, not fatal.
  }
  if (produced > body.size()) std::abort();
  for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(e.path());
  return 0;
}
