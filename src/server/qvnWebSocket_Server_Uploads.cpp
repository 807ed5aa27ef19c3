// Multipart uploads of the HTTP server: bodies received into temporary files and split into
// their files in the upload directory.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "http/qvnHTTP_Helpers.h"
#include "platform/rtl/DateTime.h"
#include "server/qvnHTTP_MultipartFormData.h"
#include "server/qvnWebSocket_Server.h"

namespace qvn {

namespace {

// The temporary file of one upload: made exclusively (never an existing file or a link), readable
// by its owner only, deleted when the stream goes.
class TqvnUploadFileStream : public TStream {
 public:
  // The name is a time stamp in milliseconds, so two uploads can ask for the same one. O_EXCL then
  // fails with EEXIST and the next attempt appends "_1", up to "_999"; another error ends the loop
  // at once. When this throws, the destructor does not run, so there is no handle to close and no
  // foreign file is deleted.
  explicit TqvnUploadFileStream(const std::string& aDirectory) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      FFileName = aDirectory + FormatDateTime("yyyymmddhhnnsszzz", Now()) + (attempt ? "_" + IntToStr(attempt) : "") +
                  ".qvn_ps";
      FHandle = ::open(FFileName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (FHandle >= 0) return;
      if (errno != EEXIST) break;
    }
    throw EFCreateError(Format("Cannot create file \"%s\". %s", FFileName, std::strerror(errno)));
  }
  ~TqvnUploadFileStream() override {
    ::close(FHandle);
    ::unlink(FFileName.c_str());
  }
  // Retries when a signal interrupts the call. A failed read returns 0, which a caller cannot tell
  // from the end of the file.
  int64_t Read(void* Buffer, int64_t Count) override {
    ssize_t n;
    do n = ::read(FHandle, Buffer, static_cast<size_t>(Count));
    while (n < 0 && errno == EINTR);
    return n < 0 ? 0 : n;
  }
  // write may take fewer bytes than asked: of 10 bytes it may store 6, and the next pass sends the
  // 4 from p + 6. A result below Count tells the caller that writing stopped early.
  int64_t Write(const void* Buffer, int64_t Count) override {
    const char* p = static_cast<const char*>(Buffer);
    int64_t done = 0;
    while (done < Count) {
      ssize_t n = ::write(FHandle, p + done, static_cast<size_t>(Count - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += n;
    }
    return done;
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    const int whence = Origin == soBeginning ? SEEK_SET : Origin == soCurrent ? SEEK_CUR : SEEK_END;
    return ::lseek(FHandle, Offset, whence);
  }
  const std::string& FileName() const { return FFileName; }

 private:
  std::string FFileName;
  int FHandle = -1;
};

}  // namespace

// Each early return leaves PostStream as the caller passed it; a new stream is set only for a
// multipart body that qualifies for a file.
void TqvnWSHTTPServer::CreatePostStream(net::TContext*, const net::THeaderList& Headers, TStream*& PostStream) {
  TqvnHTTPUploadFilesServer* u = HTTPUploadFiles();
  if (u->StreamType() != pstFileStream) return;
  const std::string type = Headers.Values("Content-Type");
  if (PosText("multipart/form-data", type) == std::string::npos) return;
  const int64_t length = StrToIntDef(Headers.Values("Content-Length"), -1);
  // A missing or unreadable Content-Length counts as -1 and so stays below a positive MinSize.
  // With MinSize 1000, a length of 999 returns here and 1000 goes on; with MinSize 0 the length
  // does not matter.
  if (u->MinSize() > 0 && length < u->MinSize()) return;
  PostStream = new TqvnUploadFileStream(u->SaveDirectory());
}

void TqvnWSHTTPServer::DoneWithPostStream(net::TContext* AContext, net::THTTPRequestInfo& ARequestInfo,
                                          bool& FreeStream) {
  // The cast picks out the streams made by CreatePostStream; another kind of stream, or none,
  // leaves FreeStream as it was.
  auto* file = dynamic_cast<TqvnUploadFileStream*>(ARequestInfo.PostStream());
  if (!file) return;
  // Set before the early return and before extraction, so the temporary file is given up for
  // deletion even when extraction fails.
  FreeStream = true;
  if (!HTTPUploadFiles()->RemoveBoundaries()) return;
  try {
    TqvnHTTPMultipartFormDataDecoder decoder;
    // Name and path are passed by reference, so the handler can change them for the decoder. The
    // event is tested at each call because it may be unassigned.
    decoder.OnBeforeSaveFile = [this](TObject* s, std::string& n, std::string& p) {
      if (OnHTTPUploadBeforeSaveFile) OnHTTPUploadBeforeSaveFile(s, n, p);
    };
    decoder.OnAfterSaveFile = [this](TObject* s, const std::string& n, const std::string& p) {
      if (OnHTTPUploadAfterSaveFile) OnHTTPUploadAfterSaveFile(s, n, p);
    };
    decoder.OnReadInput = [this](TObject* s, const std::string& n, const std::string& v) {
      if (OnHTTPUploadReadInput) OnHTTPUploadReadInput(s, n, v);
    };
    decoder.ExtractFiles(*file, GetBoundary(ARequestInfo.RawHeaders.Values("Content-Type")),
                         HTTPUploadFiles()->SaveDirectory());
  } catch (const std::exception& e) {
    // A failed extraction is reported on the connection and does not leave this method as an
    // exception.
    ReportException(ConnectionOf(AContext), e);
  }
}

}  // namespace qvn
