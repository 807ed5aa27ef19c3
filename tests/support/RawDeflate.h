// A permessage-deflate payload made by zlib itself, independent of the code under test.
#pragma once
#include <zlib.h>

namespace qvn::test {

// Raw deflate at the best compression, sync-flushed, with the flush's 00 00 FF FF tail removed
// (the receiver adds it back). Bytes is std::string or TBytes.
template <typename Bytes>
Bytes RawDeflate(const Bytes& plain, int memLevel = 9) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, memLevel, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, plain.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<typename Bytes::value_type*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_SYNC_FLUSH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  if (out.size() >= 4) out.resize(out.size() - 4);
  return out;
}

}  // namespace qvn::test
