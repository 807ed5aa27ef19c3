/*
 * Implements byte streams over memory and over POSIX file descriptors. Derived classes supply
 * Read, Write and Seek, which may move fewer bytes than asked; the base class builds the
 * all-or-nothing calls, copying and size query on them. Each stream has one position that reads,
 * writes and seeks share. File read and write failures come back as a count of 0, which ReadBuffer
 * and WriteBuffer turn into exceptions.
 */
#include "platform/rtl/Streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qvn {

// Measures by seeking to the end, then puts the position back so the caller does not notice.
int64_t TStream::Size() {
  int64_t pos = Seek(0, soCurrent);
  int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

void TStream::SetSize(int64_t) { throw EStreamError("Stream size cannot be changed"); }

void TStream::ReadBuffer(void* Buffer, int64_t Count) {
  auto* p = static_cast<uint8_t*>(Buffer);
  // Loops because Read may deliver less than asked before the end. If the data runs out, the bytes
  // already read stay in Buffer when the exception leaves.
  while (Count > 0) {
    int64_t n = Read(p, Count);
    if (n <= 0) throw EReadError("Stream read error");
    p += n;
    Count -= n;
  }
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
  auto* p = static_cast<const uint8_t*>(Buffer);
  while (Count > 0) {
    int64_t n = Write(p, Count);
    if (n <= 0) throw EWriteError("Stream write error");
    p += n;
    Count -= n;
  }
}

int64_t TStream::CopyFrom(TStream& Source, int64_t Count) {
  // A Count of 0 rewinds Source and takes its full size; any other Count starts at Source's
  // current position.
  if (Count == 0) {
    Source.SetPosition(0);
    Count = Source.Size();
  }
  int64_t total = Count;
  uint8_t buf[65536];
  while (Count > 0) {
    int64_t n = std::min<int64_t>(Count, sizeof buf);
    // Raises if Source has fewer bytes than asked; chunks copied before that are already in this
    // stream.
    Source.ReadBuffer(buf, n);
    WriteBuffer(buf, n);
    Count -= n;
  }
  return total;
}

TBytes TStream::ReadRemaining() {
  TBytes out;
  uint8_t buf[65536];
  for (;;) {
    int64_t n = Read(buf, sizeof buf);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

int64_t TMemoryStream::Read(void* Buffer, int64_t Count) {
  // The position may lie past the end, which makes the difference negative; clamping to 0 turns
  // that into an ordinary end of data.
  int64_t n = std::max<int64_t>(0, std::min<int64_t>(Count, Size() - FPosition));
  if (n > 0) std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  // Grows just when the write passes the end; inside the data it overwrites in place. After a seek
  // past the end, resize also creates the bytes in between.
  if (FPosition + Count > Size()) FData.resize(static_cast<size_t>(FPosition + Count));
  std::memcpy(FData.data() + FPosition, Buffer, static_cast<size_t>(Count));
  FPosition += Count;
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? FPosition : Size();
  // The position cannot go below 0 but has no upper limit; the data grows at the next write, not
  // here.
  FPosition = std::max<int64_t>(0, base + Offset);
  return FPosition;
}

void TMemoryStream::SetSize(int64_t NewSize) {
  FData.resize(static_cast<size_t>(std::max<int64_t>(0, NewSize)));
  if (FPosition > NewSize) FPosition = NewSize;
}

void TMemoryStream::Clear() {
  FData.clear();
  FPosition = 0;
}

void TMemoryStream::LoadFromFile(const std::string& FileName) {
  TFileStream f(FileName, fmOpenRead);
  LoadFromStream(f);
}

void TMemoryStream::SaveToFile(const std::string& FileName) const {
  TFileStream f(FileName, fmCreate);
  SaveToStream(f);
}

void TMemoryStream::LoadFromStream(TStream& Source) {
  // Loads Source from its start, wherever it stood, and replaces the present contents.
  Source.SetPosition(0);
  int64_t n = Source.Size();
  FData.resize(static_cast<size_t>(n));
  if (n) Source.ReadBuffer(FData.data(), n);
  FPosition = 0;
}

// Writes at Dest's current position without rewinding it, and leaves this stream's own position
// alone.
void TMemoryStream::SaveToStream(TStream& Dest) const {
  if (!FData.empty()) Dest.WriteBuffer(FData.data(), static_cast<int64_t>(FData.size()));
}

TFileStream::TFileStream(const std::string& FileName, TFileMode Mode) : FFileName(FileName) {
  int flags = 0;
  switch (Mode) {
    // fmCreate empties an existing file, while fmOpenWrite needs the file to exist and keeps its
    // contents. With fmAppend the system puts each write at the end, whatever Seek did before.
    case fmCreate: flags = O_RDWR | O_CREAT | O_TRUNC; break;
    case fmOpenRead: flags = O_RDONLY; break;
    case fmOpenWrite: flags = O_WRONLY; break;
    case fmOpenReadWrite: flags = O_RDWR; break;
    case fmAppend: flags = O_WRONLY | O_CREAT | O_APPEND; break;
  }
  // O_CLOEXEC keeps the descriptor from leaking into programs started through exec. The 0644 mode
  // matters just when a file is created, and the umask narrows it further.
  FHandle = ::open(FileName.c_str(), flags | O_CLOEXEC, 0644);
  if (FHandle < 0) {
    // Fetched first, because later calls could change errno.
    std::string reason = std::strerror(errno);
    if (Mode == fmCreate || Mode == fmAppend)
      throw EFCreateError(Format("Cannot create file \"%s\". %s", FileName, reason));
    throw EFOpenError(Format("Cannot open file \"%s\". %s", FileName, reason));
  }
}

TFileStream::~TFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

int64_t TFileStream::Read(void* Buffer, int64_t Count) {
  for (;;) {
    ssize_t n = ::read(FHandle, Buffer, static_cast<size_t>(Count));
    // A signal that arrives before any data was transferred is no failure, so the call is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? 0 : n;
  }
}

int64_t TFileStream::Write(const void* Buffer, int64_t Count) {
  for (;;) {
    ssize_t n = ::write(FHandle, Buffer, static_cast<size_t>(Count));
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? 0 : n;
  }
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int whence = Origin == soBeginning ? SEEK_SET : Origin == soCurrent ? SEEK_CUR : SEEK_END;
  off_t r = ::lseek(FHandle, Offset, whence);
  return r < 0 ? -1 : r;
}

void TFileStream::SetSize(int64_t NewSize) {
  if (::ftruncate(FHandle, NewSize) != 0) throw EStreamError("Stream size cannot be changed");
}

// Write has no buffer of its own to empty; fsync makes the system push the file's data to the
// device.
void TFileStream::Flush() { ::fsync(FHandle); }

std::string ReadFileToString(const std::string& FileName) {
  TFileStream f(FileName, fmOpenRead);
  // Reads up to the end instead of asking for the size first, so files that report no useful size
  // work as well.
  TBytes b = f.ReadRemaining();
  return std::string(b.begin(), b.end());
}

void WriteStringToFile(const std::string& FileName, std::string_view data) {
  TFileStream f(FileName, fmCreate);
  f.WriteString(data);
}

}  // namespace qvn
