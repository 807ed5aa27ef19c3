// The pure frame codec: header forms, masking, key source, close codes, UTF-8 checking.
#include <gtest/gtest.h>

#include <set>

#include "websocket/qvnWebSocket_Frame.h"

using namespace qvn;

namespace {
// Two lowercase digits per byte with no separator, so a whole header compares as one string: bytes
// 0x81 and 0x00 give "8100".
std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += Format("%02x", p[i]);
  return s;
}
// Takes int so that a braced list can mix character literals with values such as 0xCE without a
// narrowing error; the cast keeps the low eight bits.
TBytes Bytes(std::initializer_list<int> v) {
  TBytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}
}  // namespace

TEST(FrameHeader, LengthForms) {
  struct Case {
    const char* name;
    uint64_t length;
    bool masked;
    std::string hex;
  };
  // The lengths sit on both sides of each change of form. Up to 125 the second byte is the length
  // itself, 0x7e announces two more length bytes and 0x7f eight, high byte first. Masking adds
  // 0x80 to the second byte (0x7f becomes 0xff) and puts the four key bytes after the length.
  const Case cases[] = {
      {"empty", 0, false, "8100"},
      {"empty masked", 0, true, "818001020304"},
      {"125 one byte", 125, false, "817d"},
      {"126 16-bit", 126, false, "817e007e"},
      {"65535 16-bit", 65535, false, "817effff"},
      {"65536 64-bit", 65536, false, "817f0000000000010000"},
      {"65536 64-bit masked", 65536, true, "81ff000000000001000001020304"},
      {"2^31-1 64-bit", 0x7FFFFFFF, false, "817f000000007fffffff"},
  };
  const uint8_t key[4] = {1, 2, 3, 4};
  for (const auto& c : cases) {
    uint8_t out[wsMaxFrameHeader];
    // A null key selects the unmasked form. The returned count must agree with FrameHeaderSize:
    // 65536 masked gives 2 + 8 + 4 = 14.
    const size_t n = BuildFrameHeader(out, 0x81, c.length, c.masked ? key : nullptr);
    EXPECT_EQ(Hex(out, n), c.hex) << c.name;
    EXPECT_EQ(n, FrameHeaderSize(c.length, c.masked)) << c.name;
  }
}

TEST(FrameMasking, MatchesBytewiseXorAtEveryOffsetAndSplit) {
  const uint8_t key[4] = {0xA1, 0x07, 0xFE, 0x3C};
  TBytes plain(203);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + 3);
  for (size_t offset = 0; offset < 4; ++offset) {
    for (size_t size : {0, 1, 3, 7, 8, 9, 31, 32, 33, 64, 203}) {
      TBytes expect(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(size));
      // The plain reference: offset is the key position of the first byte, so with offset 3 byte 0
      // takes key[3] and byte 1 wraps to key[0].
      for (size_t i = 0; i < size; ++i) expect[i] ^= key[(offset + i) % 4];
      TBytes got(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(size));
      // The result is the key position for the byte after the piece: offset 3 and size 7 give 10 %
      // 4 = 2.
      EXPECT_EQ(MaskBytes(got.data(), size, key, offset), (offset + size) % 4);
      EXPECT_EQ(got, expect) << "offset " << offset << " size " << size;
      // The same in two pieces split anywhere.
      for (size_t split = 0; split <= size; split += 5) {
        TBytes two(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(size));
        // Passing mid on keeps the key in step across the cut. With offset 3 and split 5, mid is 0
        // and the second piece starts at key[0]; restarting at the original offset would garble
        // it.
        const size_t mid = MaskBytes(two.data(), split, key, offset);
        MaskBytes(two.data() + split, size - split, key, mid);
        EXPECT_EQ(two, expect) << "split " << split;
      }
    }
  }
}

TEST(FrameMasking, BuildFrameMasksPayloadWithTheKeyItCarries) {
  const uint8_t key[4] = {9, 8, 7, 6};
  const std::string text = "Hello, masked world";
  TBytes f = BuildFrame(0x81, reinterpret_cast<const uint8_t*>(text.data()), text.size(), key);
  // 2 header bytes, 4 key bytes and 19 of text. This is an ASSERT because the lines below index
  // into the frame.
  ASSERT_EQ(f.size(), 2 + 4 + text.size());
  EXPECT_EQ(f[1], 0x80 | text.size());
  // XOR undoes itself, so masking again with the key read from bytes 2 to 5 of the frame must
  // restore the text at byte 6.
  MaskBytes(f.data() + 6, text.size(), f.data() + 2);
  EXPECT_EQ(std::string(f.begin() + 6, f.end()), text);
}

TEST(FrameMasking, KeysAreFreshForEveryFrame) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 4000; ++i) {
    uint8_t k[4];
    TqvnWSMaskKeySource::Default().Next(k);
    seen.insert(uint32_t(k[0]) << 24 | uint32_t(k[1]) << 16 | uint32_t(k[2]) << 8 | k[3]);
  }
  // 4000 draws from 2^32 values: a repeat is very unlikely, a pattern would repeat a lot.
  EXPECT_GT(seen.size(), 3990u);
}

TEST(FrameCloseCodes, AcceptedRanges) {
  struct Case {
    int code;
    bool accepted;
  };
  // Neighbours on both sides of each boundary: 999/1000, 1003/1004, 1006/1007, 1011/1012,
  // 2999/3000 and 4999/5000.
  const Case cases[] = {{0, false},    {1, false},    {999, false},  {1000, true},  {1003, true},
                        {1004, false}, {1005, false}, {1006, false}, {1007, true},  {1011, true},
                        {1012, false}, {2999, false}, {3000, true},  {4999, true},  {5000, false},
                        {65535, false}};
  for (const auto& c : cases) EXPECT_EQ(IsAcceptedCloseCode(c.code), c.accepted) << c.code;
}

TEST(FrameUTF8, WellFormedTable) {
  struct Case {
    const char* name;
    TBytes bytes;
    bool valid;
  };
  // Several rows are pairs around a limit on the second byte: ED 9F passes but ED A0 would encode
  // a surrogate, and F0 90 passes but F0 80 would be overlong.
  const Case cases[] = {
      {"empty", {}, true},
      {"ascii", Bytes({'a', 'b', 'c'}), true},
      {"greek kosme", Bytes({0xCE, 0xBA, 0xE1, 0xBD, 0xB9, 0xCF, 0x83, 0xCE, 0xBC, 0xCE, 0xB5}), true},
      {"surrogate ED A0 80", Bytes({0xED, 0xA0, 0x80}), false},
      {"ED 9F BF last before surrogates", Bytes({0xED, 0x9F, 0xBF}), true},
      {"overlong C0 80", Bytes({0xC0, 0x80}), false},
      {"overlong C1 BF", Bytes({0xC1, 0xBF}), false},
      {"overlong E0 80 80", Bytes({0xE0, 0x80, 0x80}), false},
      {"E0 A0 80 smallest 3-byte", Bytes({0xE0, 0xA0, 0x80}), true},
      {"overlong F0 80 80 80", Bytes({0xF0, 0x80, 0x80, 0x80}), false},
      {"F0 90 80 80 smallest 4-byte", Bytes({0xF0, 0x90, 0x80, 0x80}), true},
      {"F4 8F BF BF largest", Bytes({0xF4, 0x8F, 0xBF, 0xBF}), true},
      {"F4 90 80 80 past U+10FFFF", Bytes({0xF4, 0x90, 0x80, 0x80}), false},
      {"F5 lead", Bytes({0xF5, 0x80, 0x80, 0x80}), false},
      {"FE", Bytes({0xFE}), false},
      {"FF", Bytes({0xFF}), false},
      {"lone continuation", Bytes({0x80}), false},
      {"cut 3-byte", Bytes({0xE2, 0x82}), false},
      {"cut 2-byte at end", Bytes({'a', 0xC3}), false},
      {"lone F4 at end accepted", Bytes({'a', 0xF4}), true},
      {"F4 8F cut", Bytes({0xF4, 0x8F}), false},
      {"bad continuation", Bytes({0xC3, 0x28}), false},
      {"long ascii then bad", [] {
         // Forty ASCII bytes come first, so the bad lead byte is met only after a long valid run.
         TBytes b(40, 'x');
         b.push_back(0xC0);
         b.push_back(0xAF);
         return b;
       }(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsWellFormedUTF8(c.bytes.data(), c.bytes.size()), c.valid) << c.name;
    // Fed in two pieces split anywhere, the answer is the same.
    for (size_t split = 0; split <= c.bytes.size(); ++split) {
      // A new validator per split, since it carries state between Feed calls. Cutting the Greek
      // row after 3 bytes leaves E1 waiting for BD B9 in the second piece.
      TqvnUTF8Validator v;
      v.Feed(c.bytes.data(), split);
      v.Feed(c.bytes.data() + split, c.bytes.size() - split);
      EXPECT_EQ(v.Finish(), c.valid) << c.name << " split " << split;
    }
  }
}
