#include "websocket/qvnWebSocket_FrameMemory.h"

#include <algorithm>

namespace qvn {

TqvnWSConnection_Memory::TqvnWSConnection_Memory() = default;

void TqvnWSConnection_Memory::Feed(const uint8_t* aData, size_t aSize) {
  std::lock_guard<std::mutex> g(FLock);
  if (FInputPos > 0 && FInputPos == FInput.size()) {
    FInput.clear();
    FInputPos = 0;
  }
  FInput.insert(FInput.end(), aData, aData + aSize);
}

TBytes TqvnWSConnection_Memory::TakeOutput() {
  std::lock_guard<std::mutex> g(FLock);
  TBytes out;
  out.swap(FOutput);
  FBufferStart = 0;
  return out;
}

void TqvnWSConnection_Memory::ClearOutput() {
  std::lock_guard<std::mutex> g(FLock);
  FOutput.clear();
  FBufferStart = 0;
}

int64_t TqvnWSConnection_Memory::InputBufferSize() {
  std::lock_guard<std::mutex> g(FLock);
  return static_cast<int64_t>(FInput.size() - FInputPos);
}

int TqvnWSConnection_Memory::ReadBytes(TBytes& aBuffer, int aCount) {
  std::lock_guard<std::mutex> g(FLock);
  if (aCount <= 0) return 0;
  const size_t n = std::min(static_cast<size_t>(aCount), FInput.size() - FInputPos);
  aBuffer.insert(aBuffer.end(), FInput.begin() + static_cast<std::ptrdiff_t>(FInputPos),
                 FInput.begin() + static_cast<std::ptrdiff_t>(FInputPos + n));
  FInputPos += n;
  FRecBytes += static_cast<int64_t>(n);
  return static_cast<int>(n);
}

int TqvnWSConnection_Memory::ReadUnmaskedBytes(TBytes& aBuffer, int aCount, const uint8_t aKey[4], int& aKeyPos) {
  std::lock_guard<std::mutex> g(FLock);
  if (aCount <= 0) return 0;
  const size_t n = std::min(static_cast<size_t>(aCount), FInput.size() - FInputPos);
  if (n == 0) return 0;
  // Growing the array zero-fills the piece; that costs less than copying it and then unmasking
  // it in place, since the unmasking copy then writes to lines already in the cache.
  const size_t before = aBuffer.size();
  aBuffer.resize(before + n);
  aKeyPos = static_cast<int>(MaskCopy(aBuffer.data() + before, FInput.data() + FInputPos, n, aKey, aKeyPos));
  FInputPos += n;
  FRecBytes += static_cast<int64_t>(n);
  return static_cast<int>(n);
}

void TqvnWSConnection_Memory::WriteBytes(const uint8_t* aData, size_t aSize) {
  std::lock_guard<std::mutex> g(FLock);
  if (FClosed) throw Exception("Disconnected.");
  FOutput.insert(FOutput.end(), aData, aData + aSize);
  FSendBytes += static_cast<int64_t>(aSize);
}

void TqvnWSConnection_Memory::WriteMaskedBytes(const uint8_t* aData, size_t aSize, const uint8_t aKey[4]) {
  std::lock_guard<std::mutex> g(FLock);
  if (FClosed) throw Exception("Disconnected.");
  // Grown piece by piece: the zero-fill of a piece is still in the cache when the masking copy
  // overwrites it, where one fill of the whole payload would have left it.
  constexpr size_t kPiece = 16384;
  if (FOutput.capacity() - FOutput.size() < aSize) FOutput.reserve(std::max(FOutput.size() + aSize, 2 * FOutput.capacity()));
  size_t offset = 0;
  for (size_t pos = 0; pos < aSize;) {
    const size_t n = std::min(kPiece, aSize - pos);
    const size_t before = FOutput.size();
    FOutput.resize(before + n);
    offset = MaskCopy(FOutput.data() + before, aData + pos, n, aKey, offset);
    pos += n;
  }
  FSendBytes += static_cast<int64_t>(aSize);
}

void TqvnWSConnection_Memory::WriteLine(const std::string& aLine) {
  std::string l = aLine + "\r\n";
  WriteBytes(reinterpret_cast<const uint8_t*>(l.data()), l.size());
}

// Buffered bytes go to the output at once; clearing the buffer cuts them off again.
void TqvnWSConnection_Memory::WriteBufferOpen() {
  std::lock_guard<std::mutex> g(FLock);
  FBuffering = true;
  FBufferStart = FOutput.size();
}

void TqvnWSConnection_Memory::WriteBufferFlush() {
  std::lock_guard<std::mutex> g(FLock);
  FBufferStart = FOutput.size();
}

void TqvnWSConnection_Memory::WriteBufferClose() {
  std::lock_guard<std::mutex> g(FLock);
  FBuffering = false;
}

void TqvnWSConnection_Memory::WriteBufferClear() {
  std::lock_guard<std::mutex> g(FLock);
  if (FBuffering && FBufferStart <= FOutput.size()) FOutput.resize(FBufferStart);
  FBuffering = false;
}

void TqvnWSConnection_Memory::ClearInputBuffer() {
  std::lock_guard<std::mutex> g(FLock);
  FInput.clear();
  FInputPos = 0;
}

}  // namespace qvn
