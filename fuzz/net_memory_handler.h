// An IO handler over a block of bytes, for fuzzing the negotiations that run over a handler:
// reads serve the bytes in pieces of a chosen size and then see the peer close; writes vanish.
#pragma once
#include <algorithm>
#include <cstring>

#include "platform/net/IOHandler.h"

namespace qvn::fuzz {

class TMemoryIOHandler : public net::TIOHandler {
 public:
  TMemoryIOHandler(const uint8_t* data, size_t size, size_t piece) : FData(data), FSize(size), FPiece(piece) {}
  void Open() override {}
  bool Connected() override { return true; }
  bool Readable(int) override { return true; }

 protected:
  int ReadDataFromSource(uint8_t* buffer, int size) override {
    size_t n = std::min({static_cast<size_t>(size), FSize - FPos, FPiece});
    std::memcpy(buffer, FData + FPos, n);
    FPos += n;
    return static_cast<int>(n);
  }
  int WriteDataToTarget(const uint8_t*, int size) override { return size; }

 private:
  const uint8_t* FData;
  size_t FSize, FPos = 0, FPiece;
};

}  // namespace qvn::fuzz
