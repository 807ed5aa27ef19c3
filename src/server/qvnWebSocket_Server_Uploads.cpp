// Multipart uploads of the HTTP server: bodies received into temporary files, held to a size per
// upload and a quota for the upload folder, and split into their files in that folder before the
// request is answered, so that the answer can say what was saved.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "base/qvnBase_Helpers.h"
#include "http/qvnHTTP_Helpers.h"
#include "platform/net/HttpParser.h"
#include "platform/rtl/DateTime.h"
#include "server/qvnHTTP_MultipartFormData.h"
#include "server/qvnWebSocket_Server.h"

namespace qvn {

namespace {

constexpr std::string_view kTempSuffix = ".qvn_ps";

// The bytes the uploads of this process hold in a folder beyond what is on disk: the declared
// sizes of bodies still arriving and of parts being written. Process-wide and keyed by folder,
// so that servers sharing a folder share its quota.
class TFolderLedger {
 public:
  static TFolderLedger& Instance() {
    static TFolderLedger ledger;
    return ledger;
  }
  std::mutex Lock;
  std::map<std::string, int64_t> Held;  // under Lock

  // The regular files directly in aFolder (temporary bodies left out: their bytes are held
  // above while they arrive); symbolic links count as nothing.
  static int64_t OnDisk(const std::string& aFolder) {
    const std::string dir = aFolder.empty() ? "." : aFolder;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    int64_t total = 0;
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name.size() >= kTempSuffix.size() && name.substr(name.size() - kTempSuffix.size()) == kTempSuffix) continue;
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) total += st.st_size;
    }
    ::closedir(d);
    return total;
  }

  // Holds aBytes more in aFolder when that stays within aQuota (0: no quota); aMine of the bytes
  // already held are the caller's own and may be reused.
  bool Hold(const std::string& aFolder, int64_t aQuota, int64_t aBytes, int64_t aMine = 0) {
    std::lock_guard<std::mutex> g(Lock);
    int64_t& held = Held[aFolder];
    if (aQuota > 0 && OnDisk(aFolder) + held - aMine + aBytes > aQuota) return false;
    held += aBytes;
    return true;
  }
  void Release(const std::string& aFolder, int64_t aBytes) {
    std::lock_guard<std::mutex> g(Lock);
    if ((Held[aFolder] -= aBytes) <= 0) Held.erase(aFolder);
  }
};

std::string WithoutTrailingSlash(std::string aPath) {
  while (aPath.size() > 1 && aPath.back() == '/') aPath.pop_back();
  return aPath;
}

[[noreturn]] void RefuseUpload(int aStatus, const std::string& aWhy) { throw net::EHTTPParseError(aStatus, aWhy); }

// The temporary file of one upload: made exclusively (never an existing file or a link), readable
// by its owner only, deleted when the stream goes.
class TqvnUploadFileStream : public TStream {
 public:
  // Holds aDeclared bytes (the Content-Length; 0 for a chunked body) of the folder's quota and
  // refuses (413 / 507) a body that grows past aMaxSize or the quota.
  TqvnUploadFileStream(const std::string& aDirectory, int64_t aDeclared, int64_t aMaxSize, int64_t aQuota)
      : FDirectory(aDirectory), FMaxSize(aMaxSize), FQuota(aQuota) {
    if (FMaxSize > 0 && aDeclared > FMaxSize)
      RefuseUpload(413, "Upload of " + IntToStr(aDeclared) + " bytes exceeds the limit of " + IntToStr(FMaxSize));
    if (!TFolderLedger::Instance().Hold(FDirectory, FQuota, aDeclared))
      RefuseUpload(507, "Upload of " + IntToStr(aDeclared) + " bytes exceeds the upload folder's quota");
    FHeld = aDeclared;
    Create(aDirectory);
  }
  ~TqvnUploadFileStream() override {
    ::close(FHandle);
    ::unlink(FFileName.c_str());
    TFolderLedger::Instance().Release(FDirectory, FHeld);
  }
  int64_t Read(void* Buffer, int64_t Count) override {
    ssize_t n;
    do n = ::read(FHandle, Buffer, static_cast<size_t>(Count));
    while (n < 0 && errno == EINTR);
    return n < 0 ? 0 : n;
  }
  int64_t Write(const void* Buffer, int64_t Count) override {
    const int64_t end = FWritten + Count;
    if (FMaxSize > 0 && end > FMaxSize)
      RefuseUpload(413, "Upload exceeds the limit of " + IntToStr(FMaxSize) + " bytes");
    if (end > FHeld) {
      if (!TFolderLedger::Instance().Hold(FDirectory, FQuota, end - FHeld))
        RefuseUpload(507, "Upload exceeds the upload folder's quota");
      FHeld = end;
    }
    const char* p = static_cast<const char*>(Buffer);
    int64_t done = 0;
    while (done < Count) {
      ssize_t n = ::write(FHandle, p + done, static_cast<size_t>(Count - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += n;
    }
    FWritten += done;
    return done;
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    const int whence = Origin == soBeginning ? SEEK_SET : Origin == soCurrent ? SEEK_CUR : SEEK_END;
    return ::lseek(FHandle, Offset, whence);
  }
  const std::string& FileName() const { return FFileName; }
  const std::string& Directory() const { return FDirectory; }
  int64_t Quota() const { return FQuota; }
  // The bytes of the quota this body holds.
  int64_t Held() const { return FHeld; }

 private:
  void Create(const std::string& aDirectory) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      FFileName = aDirectory + FormatDateTime("yyyymmddhhnnsszzz", Now()) + (attempt ? "_" + IntToStr(attempt) : "") +
                  ".qvn_ps";
      FHandle = ::open(FFileName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (FHandle >= 0) return;
      if (errno != EEXIST) break;
    }
    const int err = errno;
    TFolderLedger::Instance().Release(FDirectory, FHeld);
    throw EFCreateError(Format("Cannot create file \"%s\". %s", FFileName, std::strerror(err)));
  }

  std::string FDirectory;
  int64_t FMaxSize, FQuota;
  int64_t FHeld = 0, FWritten = 0;
  std::string FFileName;
  int FHandle = -1;
};

// The answer to an upload: what was saved and what was not, as JSON.
std::string UploadAnswer(const std::vector<TqvnUploadedFile>& aFiles) {
  std::string saved, refused;
  for (const TqvnUploadedFile& f : aFiles) {
    const std::string name = "\"name\":\"" + qvnEncodeJSONString(f.Name) + "\",\"size\":" + IntToStr(f.Size);
    if (f.Status == 200) {
      saved += (saved.empty() ? "{" : ",{") + name + "}";
    } else {
      refused += (refused.empty() ? "{" : ",{") + name + ",\"status\":" + IntToStr(f.Status) + ",\"reason\":\"" +
                 qvnEncodeJSONString(f.Reason) + "\"}";
    }
  }
  return "{\"saved\":[" + saved + "],\"refused\":[" + refused + "]}";
}

}  // namespace

void TqvnWSHTTPServer::CreatePostStream(net::TContext*, const net::THeaderList& Headers, TStream*& PostStream) {
  TqvnHTTPUploadFilesServer* u = HTTPUploadFiles();
  if (u->StreamType() != pstFileStream) return;
  const std::string type = Headers.Values("Content-Type");
  if (PosText("multipart/form-data", type) == std::string::npos) return;
  const int64_t length = StrToIntDef(Headers.Values("Content-Length"), -1);
  if (u->MinSize() > 0 && length < u->MinSize()) return;
  PostStream = new TqvnUploadFileStream(u->SaveDirectory(), std::max<int64_t>(length, 0), u->MaxUploadSize(),
                                        u->MaxFolderSize());
}

bool TqvnWSHTTPServer::ExtractUpload(net::TContext*, net::THTTPRequestInfo& ARequestInfo,
                                     net::THTTPResponseInfo& AResponseInfo) {
  auto* file = dynamic_cast<TqvnUploadFileStream*>(ARequestInfo.PostStream());
  if (!file) return false;
  if (!HTTPUploadFiles()->RemoveBoundaries()) return true;
  TqvnHTTPMultipartFormDataDecoder decoder;
  decoder.OnBeforeSaveFile = [this](TObject* s, std::string& n, std::string& p) {
    if (OnHTTPUploadBeforeSaveFile) OnHTTPUploadBeforeSaveFile(s, n, p);
  };
  decoder.OnAfterSaveFile = [this](TObject* s, const std::string& n, const std::string& p) {
    if (OnHTTPUploadAfterSaveFile) OnHTTPUploadAfterSaveFile(s, n, p);
  };
  decoder.OnReadInput = [this](TObject* s, const std::string& n, const std::string& v) {
    if (OnHTTPUploadReadInput) OnHTTPUploadReadInput(s, n, v);
  };
  // A part is held against the quota of the upload folder when it goes there (OnBeforeSaveFile
  // may send it elsewhere); the body's temporary file already holds its bytes, which its parts
  // take over.
  auto own = [file](const std::string& aPath) {
    return WithoutTrailingSlash(aPath) == WithoutTrailingSlash(file->Directory());
  };
  decoder.OnReserveFile = [file, own](const std::string& aPath, int64_t aSize) {
    return own(aPath) ? TFolderLedger::Instance().Hold(file->Directory(), file->Quota(), aSize, file->Held()) : true;
  };
  decoder.OnFileDone = [file, own](const std::string& aPath, int64_t aSize) {
    if (own(aPath)) TFolderLedger::Instance().Release(file->Directory(), aSize);
  };
  const std::string boundary = GetBoundary(ARequestInfo.RawHeaders.Values("Content-Type"));
  try {
    decoder.ExtractFiles(*file, boundary, HTTPUploadFiles()->SaveDirectory());
  } catch (const std::exception& e) {
    // Reported without the connection, which would be dropped before the answer.
    ReportError(nullptr, std::string("Upload not decoded: ") + e.what());
    AResponseInfo.ResponseNo = 500;
    AResponseInfo.ContentType = "text/plain";
    AResponseInfo.ContentText = "Internal Server Error";
    return true;
  }
  int status = 200;
  for (const TqvnUploadedFile& f : decoder.Files()) {
    if (f.Status == 200) continue;
    if (status == 200) status = f.Status;
    ReportError(nullptr, "Upload part \"" + f.Name + "\" not saved (" + IntToStr(f.Status) + "): " + f.Reason);
  }
  AResponseInfo.ResponseNo = status;
  AResponseInfo.ContentType = "application/json";
  AResponseInfo.ContentText = UploadAnswer(decoder.Files());
  return true;
}

void TqvnWSHTTPServer::DoneWithPostStream(net::TContext*, net::THTTPRequestInfo& ARequestInfo, bool& FreeStream) {
  // Its parts were taken out before the answer; the temporary file goes with the stream.
  if (dynamic_cast<TqvnUploadFileStream*>(ARequestInfo.PostStream())) FreeStream = true;
}

}  // namespace qvn
