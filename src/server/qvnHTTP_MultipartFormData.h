// The multipart/form-data decoder of the upload path (RFC 7578, delimiters as RFC 2046 draws
// them): file parts are written into a directory, other parts are reported as name/value pairs.
// It works on any seekable stream, normally the temporary file the HTTP server received a body
// into, and never holds more than one read block of it in memory.
//
//   TqvnHTTPMultipartFormDataDecoder decoder;
//   decoder.OnReadInput = [](TObject*, const std::string& name, const std::string& value) { ... };
//   decoder.OnAfterSaveFile = [](TObject*, const std::string& file, const std::string& dir) { ... };
//   decoder.ExtractFiles(body, GetBoundary(contentType), saveDirectory);
//
// Parts, in body order:
// - the preamble before the first delimiter ("--" + boundary) is skipped; a closing delimiter
//   ("--" + boundary + "--") ends the body and the epilogue after it is ignored;
// - a part's content runs from the end of its headers (the first empty line) to the line end
//   before the next delimiter, that CR LF excluded;
// - a part whose Content-Disposition carries a non-empty filename parameter is a file part;
//   otherwise its name parameter makes it a field, reported through OnReadInput (the value's
//   bytes as UTF-8, ill-formed sequences replaced);
// - a part that the next delimiter never ends (a body cut short) is neither saved nor reported.
//
// File names. What the client sent is reduced to its last path component (after any "/" or
// "\"); control characters (NUL included) become "_"; a name that is then empty, "." or ".."
// becomes the local time "yyyymmddhhnnsszzz". So a client never names a file outside the
// directory. OnBeforeSaveFile sees that safe name and may change name and directory: the
// application's answer is used as given. The file is created afresh (an existing file of that
// name is replaced; a symbolic link there is removed, never followed).
//
// Every file part leaves one entry in Files(), in body order: saved (200), refused by
// OnReserveFile (507, nothing written), or not saved because it could not be created or written
// (500: a name too long for the file system, a name taken again between the removal and the
// exclusive create, a full disk; a partial file is removed). A part that is not saved never ends
// decoding: the parts after it are saved as usual.
//
// Limits: a part's header block longer than MaxHeaderSize bytes is not a part (its bytes are
// skipped up to the next delimiter). An empty boundary decodes nothing.
//
// Threading: one decoder per body; the events run in the caller's thread.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/qvnHTTP_Classes.h"
#include "platform/rtl/Streams.h"

namespace qvn {

using TqvnOnBeforeSaveFile = std::function<void(TObject* Sender, std::string& aFileName, std::string& aFilePath)>;
using TqvnOnAfterSaveFile =
    std::function<void(TObject* Sender, const std::string& aFileName, const std::string& aFilePath)>;
using TqvnOnReadInput = std::function<void(TObject* Sender, const std::string& aName, const std::string& aValue)>;

// What became of one file part of a body.
struct TqvnUploadedFile {
  std::string Name;    // the name it was (to be) saved under
  std::string Path;    // its directory, with a trailing delimiter when not empty
  int64_t Size = 0;    // its content's bytes
  int Status = 200;    // 200 saved, 507 refused by OnReserveFile, 500 not created or written
  std::string Reason;  // why it was not saved (the system's error text), empty when saved
};

// Splits a multipart/form-data body into its fields and files.
class TqvnHTTPMultipartFormDataDecoder : public TqvnHTTPComponent_Base {
 public:
  explicit TqvnHTTPMultipartFormDataDecoder(TComponent* AOwner = nullptr) : TqvnHTTPComponent_Base(AOwner) {}

  // Bytes read from the stream at a time while looking for a delimiter (100000 initially;
  // a value too small to hold a delimiter is raised to what is needed).
  int ReadBlockSize() const { return FReadBlockSize; }
  void SetReadBlockSize(int v) { FReadBlockSize = v; }

  static constexpr int MaxHeaderSize = 16384;

  TqvnOnBeforeSaveFile OnBeforeSaveFile;
  TqvnOnAfterSaveFile OnAfterSaveFile;
  TqvnOnReadInput OnReadInput;
  // Asked before a file part of aSize bytes is written into aPath (after OnBeforeSaveFile);
  // false refuses the part (507). OnFileDone follows every true answer once the part is written
  // or has failed, so that a caller can hold a reservation in between. Unbound: every part is
  // written.
  std::function<bool(const std::string& aPath, int64_t aSize)> OnReserveFile;
  std::function<void(const std::string& aPath, int64_t aSize)> OnFileDone;

  // The file parts of the last ExtractFiles, in body order.
  const std::vector<TqvnUploadedFile>& Files() const { return FFiles; }

  // Decodes aStream from position 0. aBoundary is the content type's boundary parameter
  // (without the leading "--"); aPath the directory for file parts ("" = the working folder).
  void ExtractFiles(TStream& aStream, std::string_view aBoundary, const std::string& aPath);

 private:
  int FReadBlockSize = 100000;
  std::vector<TqvnUploadedFile> FFiles;
};

namespace detail {
// The client's file name made safe to create inside a directory (see above).
std::string qvnSafeUploadFileName(std::string_view aFileName);
}  // namespace detail

}  // namespace qvn
