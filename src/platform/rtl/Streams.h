// The stream family: an abstract byte stream with memory, bytes, string and file forms.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/rtl/Classes.h"

namespace qvn {

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

// The abstract byte stream: read, write, seek, size.
class TStream : public TObject {
 public:
  // Reads up to Count bytes; gives how many were read (0 at the end).
  virtual int64_t Read(void* Buffer, int64_t Count) = 0;
  virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t p) { Seek(p, soBeginning); }
  virtual int64_t Size();
  virtual void SetSize(int64_t NewSize);

  // Exactly Count bytes or EReadError "Stream read error" / EWriteError "Stream write error".
  void ReadBuffer(void* Buffer, int64_t Count);
  void WriteBuffer(const void* Buffer, int64_t Count);
  void WriteBytes(const TBytes& b) { WriteBuffer(b.data(), static_cast<int64_t>(b.size())); }
  void WriteString(std::string_view s) { WriteBuffer(s.data(), static_cast<int64_t>(s.size())); }
  // Copies Count bytes from Source's position (0 = all of Source from its start); gives the count.
  int64_t CopyFrom(TStream& Source, int64_t Count);
  // Everything from the current position to the end.
  TBytes ReadRemaining();
};

// A growable block of memory.
class TMemoryStream : public TStream {
 public:
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return static_cast<int64_t>(FData.size()); }
  void SetSize(int64_t NewSize) override;
  void Clear();
  uint8_t* Memory() { return FData.data(); }
  const uint8_t* Memory() const { return FData.data(); }
  void LoadFromFile(const std::string& FileName);
  void SaveToFile(const std::string& FileName) const;
  void LoadFromStream(TStream& Source);
  void SaveToStream(TStream& Dest) const;

 protected:
  TBytes FData;
  int64_t FPosition = 0;
};

// A memory stream over a byte array that can be read back whole.
class TBytesStream : public TMemoryStream {
 public:
  TBytesStream() = default;
  explicit TBytesStream(TBytes b) { FData = std::move(b); }
  const TBytes& Bytes() const { return FData; }
};

// A memory stream whose bytes read back as one string (UTF-8, or raw bytes).
class TStringStream : public TMemoryStream {
 public:
  TStringStream() = default;
  explicit TStringStream(std::string_view s) { FData.assign(s.begin(), s.end()); }
  std::string DataString() const { return std::string(FData.begin(), FData.end()); }
};

enum TFileMode { fmCreate, fmOpenRead, fmOpenWrite, fmOpenReadWrite, fmAppend };

// A stream over a file.
class TFileStream : public TStream {
 public:
  // Raises EFCreateError "Cannot create file "<name>". <reason>" or
  // EFOpenError "Cannot open file "<name>". <reason>".
  TFileStream(const std::string& FileName, TFileMode Mode);
  ~TFileStream() override;
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  void SetSize(int64_t NewSize) override;
  const std::string& FileName() const { return FFileName; }
  void Flush();

 private:
  std::string FFileName;
  int FHandle = -1;
};

// A whole file read or written at once.
std::string ReadFileToString(const std::string& FileName);
void WriteStringToFile(const std::string& FileName, std::string_view data);

}  // namespace qvn
