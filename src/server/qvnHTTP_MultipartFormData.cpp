#include "server/qvnHTTP_MultipartFormData.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/qvnBase_Helpers.h"
#include "platform/net/HttpHeaders.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/SysUtils.h"

namespace qvn {

namespace {

constexpr int64_t kCopyChunk = 1048576;

// Reads a seekable stream through one block-sized window.
class TBlockReader {
 public:
  TBlockReader(TStream& s, int block) : FStream(s), FSize(s.Size()), FBlock(block) {}

  int64_t Size() const { return FSize; }

  // The first occurrence of what at or after from, or -1.
  int64_t Find(int64_t from, std::string_view what) {
    const int64_t n = static_cast<int64_t>(what.size());
    int64_t p = from;
    while (p + n <= FSize) {
      if (p < FStart || p + n > FStart + static_cast<int64_t>(FBuf.size())) Load(p);
      auto first = FBuf.begin() + (p - FStart);
      auto hit = std::search(first, FBuf.end(), what.begin(), what.end());
      if (hit != FBuf.end()) return FStart + (hit - FBuf.begin());
      int64_t end = FStart + static_cast<int64_t>(FBuf.size());
      if (end >= FSize) return -1;
      // A delimiter that starts near the end of this block is found in the next one.
      p = end - (n - 1);
      Load(p);
    }
    return -1;
  }

  bool Equals(int64_t at, std::string_view what) {
    if (at < 0 || at + static_cast<int64_t>(what.size()) > FSize) return false;
    return Range(at, at + static_cast<int64_t>(what.size())) == what;
  }

  // The bytes [a, b) read from the stream (the caller bounds their number).
  std::string Range(int64_t a, int64_t b) {
    std::string out;
    if (b <= a) return out;
    if (a >= FStart && b <= FStart + static_cast<int64_t>(FBuf.size()))
      return std::string(FBuf.begin() + (a - FStart), FBuf.begin() + (b - FStart));
    out.resize(static_cast<size_t>(b - a));
    FStream.SetPosition(a);
    FStream.ReadBuffer(out.data(), b - a);
    return out;
  }

  // Copies [a, b) into the descriptor in chunks; false (errno set) when a write fails.
  bool CopyTo(int64_t a, int64_t b, int fd) {
    std::vector<char> chunk(static_cast<size_t>(std::min<int64_t>(kCopyChunk, std::max<int64_t>(b - a, 0))));
    FStream.SetPosition(a);
    while (a < b) {
      int64_t n = std::min<int64_t>(kCopyChunk, b - a);
      FStream.ReadBuffer(chunk.data(), n);
      for (int64_t done = 0; done < n;) {
        ssize_t w = ::write(fd, chunk.data() + done, static_cast<size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return false;
        }
        done += w;
      }
      a += n;
    }
    return true;
  }

 private:
  void Load(int64_t p) {
    int64_t n = std::min<int64_t>(FBlock, FSize - p);
    FBuf.resize(static_cast<size_t>(n));
    FStream.SetPosition(p);
    FStream.ReadBuffer(FBuf.data(), n);
    FStart = p;
  }

  TStream& FStream;
  int64_t FSize;
  int64_t FBlock;
  TBytes FBuf;
  int64_t FStart = 0;
};

// The value of the parameter called name on the first header line holding "name=", double
// quotes removed; "" when there is none.
std::string HeaderParameter(const std::vector<std::string>& lines, std::string_view name) {
  std::string marker = std::string(name) + "=";
  for (const std::string& line : lines) {
    if (PosText(marker, line) == std::string::npos) continue;
    for (const std::string& raw : net::SplitHeaderParams(line)) {
      std::string item = Trim(raw);
      size_t eq = item.find('=');
      if (eq == std::string::npos || !SameText(Trim(item.substr(0, eq)), name)) continue;
      std::string value = item.substr(eq + 1);
      value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
      return value;
    }
  }
  return "";
}

std::vector<std::string> HeaderLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Creates the file afresh without following a link planted under its name; -1 (errno set) when
// it cannot.
int CreateUploadFile(const std::string& path) {
  // Whatever cannot be removed (a folder, say) makes the exclusive create below fail.
  (void)::unlink(path.c_str());
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

// Writes one file part as aFile says, recording what became of it; true when saved.
bool SaveFilePart(TBlockReader& reader, int64_t start, int64_t end, TqvnUploadedFile& aFile,
                  const std::function<bool(const std::string&, int64_t)>& reserve,
                  const std::function<void(const std::string&, int64_t)>& done) {
  if (reserve && !reserve(aFile.Path, aFile.Size)) {
    aFile.Status = 507;
    aFile.Reason = "the upload folder is full";
    return false;
  }
  const std::string full = aFile.Path + aFile.Name;
  const int fd = CreateUploadFile(full);
  bool ok = fd >= 0;
  if (!ok) {
    aFile.Reason = std::strerror(errno);
  } else {
    ok = reader.CopyTo(start, std::max(start, end), fd);
    if (!ok) aFile.Reason = std::strerror(errno);
    if (::close(fd) != 0 && ok) {
      ok = false;
      aFile.Reason = std::strerror(errno);
    }
    // Half a file is not what the client sent.
    if (!ok) ::unlink(full.c_str());
  }
  if (done) done(aFile.Path, aFile.Size);
  if (!ok) aFile.Status = 500;
  return ok;
}

}  // namespace

namespace detail {

std::string qvnSafeUploadFileName(std::string_view aFileName) {
  size_t cut = aFileName.find_last_of("/\\");
  std::string name(cut == std::string_view::npos ? aFileName : aFileName.substr(cut + 1));
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  if (name.empty() || name == "." || name == "..") name = FormatDateTime("yyyymmddhhnnsszzz", Now());
  return name;
}

}  // namespace detail

void TqvnHTTPMultipartFormDataDecoder::ExtractFiles(TStream& aStream, std::string_view aBoundary,
                                                    const std::string& aPath) {
  FFiles.clear();
  if (aBoundary.empty()) return;
  const std::string delimiter = "--" + std::string(aBoundary);
  const int64_t dlen = static_cast<int64_t>(delimiter.size());
  TBlockReader reader(aStream, std::max<int>(FReadBlockSize, static_cast<int>(2 * dlen + 4)));
  const int64_t size = reader.Size();

  std::string pendingFile, pendingField;
  int64_t contentStart = 0;
  int64_t pos = 0;
  while (pos < size - 1) {
    int64_t d = reader.Find(pos, delimiter);
    if (d < 0) break;  // the part in progress never ends: nothing of it is kept

    // The line end before a delimiter belongs to the delimiter.
    int64_t contentEnd = d;
    if (d - 2 >= contentStart && reader.Equals(d - 2, "\r\n")) contentEnd = d - 2;
    if (!pendingFile.empty()) {
      std::string name = pendingFile, path = aPath;
      pendingFile.clear();
      if (OnBeforeSaveFile) OnBeforeSaveFile(this, name, path);
      if (!path.empty()) path = IncludeTrailingPathDelimiter(path);
      TqvnUploadedFile file{name, path, std::max<int64_t>(contentEnd - contentStart, 0), 200, {}};
      if (SaveFilePart(reader, contentStart, contentEnd, file, OnReserveFile, OnFileDone) && OnAfterSaveFile)
        OnAfterSaveFile(this, name, path);
      FFiles.push_back(std::move(file));
    } else if (!pendingField.empty()) {
      std::string name = pendingField;
      pendingField.clear();
      std::string value = reader.Range(contentStart, contentEnd);
      if (OnReadInput) OnReadInput(this, name, qvnUTF8ToString(TBytes(value.begin(), value.end())));
    }

    const int64_t after = d + dlen;
    if (reader.Equals(after, "--")) break;  // the closing delimiter; the epilogue is not ours

    // The headers end at the first empty line; a header block past the bound is no part.
    std::string window = reader.Range(after, std::min<int64_t>(size, after + MaxHeaderSize + 4));
    size_t end = window.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (after + MaxHeaderSize + 4 >= size) break;
      pos = after;
      continue;
    }
    contentStart = after + static_cast<int64_t>(end) + 4;
    pos = contentStart;
    std::vector<std::string> lines = HeaderLines(window.substr(0, end));
    std::string fileName = HeaderParameter(lines, "filename");
    if (!fileName.empty())
      pendingFile = detail::qvnSafeUploadFileName(fileName);
    else
      pendingField = HeaderParameter(lines, "name");
  }
}

}  // namespace qvn
