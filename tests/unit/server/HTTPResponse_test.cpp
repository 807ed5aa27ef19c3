// The built-in file registry and the resources behind it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/rtl/Resources.h"
#include "server/qvnWebSocket_HTTPResponse.h"

namespace qvn {
namespace {

struct BuiltIn {
  const char* FileName;
  const char* Resource;
};

// File names as a page asks for them, each with the resource that holds its content.
const BuiltIn kBuiltIns[] = {
    {"qvnWebSockets.js", "QVN_JS_QVNWEBSOCKETS"},
    {"qvnWebSocketsFlash.js", "QVN_JS_QVNWEBSOCKETSFLASH"},
    {"qvnWebSocketsEventSource.js", "QVN_JS_QVNWEBSOCKETSEVENTSOURCE"},
    {"qvnWebSockets.html", "QVN_HTML_QVNWEBSOCKETS"},
};

TEST(HTTPResponse, EachBuiltInServesItsResourceWhateverTheCase) {
  for (const BuiltIn& b : kBuiltIns) {
    SCOPED_TRACE(b.FileName);
    // GetResponseMessage ends every file it finds with a CRLF, which is not part of the resource.
    std::string expected = LoadEmbeddedResource(b.Resource) + "\r\n";
    // Guards the comparisons below: if the resource were missing or empty, two nearly empty
    // strings could match and prove nothing.
    ASSERT_GT(expected.size(), 100u);
    EXPECT_EQ(TqvnWSHTTPResponse::GetResponseMessage(b.FileName), expected);
    EXPECT_EQ(TqvnWSHTTPResponse::GetResponseMessage(LowerCase(b.FileName)), expected);
    EXPECT_EQ(TqvnWSHTTPResponse::GetResponseMessage(UpperCase(b.FileName)), expected);
  }
}

TEST(HTTPResponse, ListedNamesComeInTheOrderAskedAndUnknownOnesAddNothing) {
  std::string es = LoadEmbeddedResource("QVN_JS_QVNWEBSOCKETSEVENTSOURCE");
  std::string fl = LoadEmbeddedResource("QVN_JS_QVNWEBSOCKETSFLASH");
  std::string js = LoadEmbeddedResource("QVN_JS_QVNWEBSOCKETS");
  // The names are asked in the reverse of the table order, so an answer put together in registry
  // order would fail.
  EXPECT_EQ(TqvnWSHTTPResponse::GetResponseMessage("qvnWebSocketsEventSource.js,qvnWebSocketsFlash.js,qvnWebSockets.js"),
            es + "\r\n" + fl + "\r\n" + js + "\r\n");
  // Unknown names and the empty name between two commas leave no trace, not even a line break.
  EXPECT_EQ(TqvnWSHTTPResponse::GetResponseMessage("nothing.js,qvnWebSockets.js,,other.html"), js + "\r\n");
  EXPECT_EQ(TqvnWSHTTPResponse::GetResponseMessage("nothing.js"), "");
  EXPECT_EQ(TqvnWSHTTPResponse::GetResponseMessage(""), "");
  // A path is not a name: the server hands over the last segment only.
  EXPECT_EQ(TqvnWSHTTPResponse::GetResponseMessage("/qvnWebSockets.js"), "");
}

class TMyStyle : public TqvnWSHTTPResponse_Base {
 public:
  // Static, since registration is given the class and not an object; the content comes from a
  // virtual method of an instance.
  static std::string GetFileName() { return "my-style.css"; }
  std::string GetContent() override { return "body{color:red}"; }
};

class TMyShadow : public TqvnWSHTTPResponse_Base {
 public:
  // Differs from a built-in name only in case, which makes it the same name for the lookup.
  static std::string GetFileName() { return "QVNWEBSOCKETS.JS"; }
  std::string GetContent() override { return "shadow"; }
};

TEST(HTTPResponse, ApplicationFilesJoinTheRegistryWithoutShadowingBuiltIns) {
  // Has to come before the registration: the registry is reached through static calls, so an entry
  // stays for the rest of the process.
  EXPECT_EQ(TqvnWSHTTPResponse::GetResponseMessage("my-style.css"), "");
  TqvnWSHTTPResponse::RegisterFileName<TMyStyle>();
  TqvnWSHTTPResponse::RegisterFileName<TMyStyle>();  // once is enough
  TqvnWSHTTPResponse::RegisterFileName<TMyShadow>();
  // Two names asked, two copies returned. Had the second registration added another entry that was
  // served too, there would be more than two.
  EXPECT_EQ(TqvnWSHTTPResponse::GetResponseMessage("My-Style.css,my-style.css"), "body{color:red}\r\nbody{color:red}\r\n");
  // The built-in content still wins although TMyShadow was registered under the same name.
  EXPECT_EQ(TqvnWSHTTPResponse::GetResponseMessage("qvnWebSockets.js"), LoadEmbeddedResource("QVN_JS_QVNWEBSOCKETS") + "\r\n");
  EXPECT_EQ(TqvnWSHTTPResponse_Base::GetFileName(), "");
  EXPECT_EQ(TqvnWSHTTPResponse_Base().GetContent(), "");
}

class TConcurrent : public TqvnWSHTTPResponse_Base {
 public:
  static std::string GetFileName() { return "concurrent.txt"; }
  std::string GetContent() override { return "c"; }
};

TEST(HTTPResponse, LookupsAndRegistrationFromManyThreads) {
  // Atomic because four threads may add to it; the result is checked once, after they have
  // finished.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // All threads register the same class, 800 times in total, so the first registration races
        // with the others and later ones run alongside lookups.
        TqvnWSHTTPResponse::RegisterFileName<TConcurrent>();
        // The thread has registered the file itself just before, so the lookup must find it, and
        // find it once, whatever the other threads are doing.
        if (TqvnWSHTTPResponse::GetResponseMessage("concurrent.txt") != "c\r\n") ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The server serves these resources as text through the Windows-1252 mapping and fills the
// placeholders in; bytes beyond ASCII would come out altered.
TEST(HTTPResponse, ResourcesAreAsciiAndCarryTheirPlaceholders) {
  struct Case {
    const char* Resource;
    // Texts that must occur somewhere in the resource. An empty list leaves only the check of the
    // characters.
    std::vector<std::string> Placeholders;
  } cases[] = {
      {"QVN_JS_QVNWEBSOCKETS", {}},
      {"QVN_JS_QVNWEBSOCKETSFLASH", {}},
      {"QVN_JS_QVNWEBSOCKETSEVENTSOURCE", {}},
      {"QVN_HTML_QVNWEBSOCKETS", {"{%host%}", "{%port%}", "{%ssl%}"}},
      {"QVN_HTML_OAUTH2_AUTHORIZATION",
       {"{%app.name%}", "{%app.scope%}", "{%request.id%}", "name=\"request_type\"", "value=\"sign-in\"",
        "name=\"username\"", "name=\"password\"", "name=\"id\"", "method=\"post\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Resource);
    std::string text = LoadEmbeddedResource(c.Resource);
    // The unsigned type matters: with a signed char, bytes from 0x80 on would be negative and pass
    // the first comparison. Line feed and tab are the only control characters accepted, so a
    // carriage return fails too.
    for (unsigned char ch : text) ASSERT_TRUE(ch < 0x80 && (ch >= 0x20 || ch == '\n' || ch == '\t')) << int(ch);
    for (const std::string& p : c.Placeholders) EXPECT_NE(text.find(p), std::string::npos) << p;
  }
}

// A Flash object is only ever fetched, never run; it must at least be a well-formed SWF:
// signature, version, file length, then the frame rectangle, rate, count and tags up to End.
TEST(HTTPResponse, FlashObjectIsAWellFormedSwf) {
  std::string swf = LoadEmbeddedResource("QVN_WEBSOCKETMAIN_SWF");
  // Fatal, because the fixed offsets read below need these bytes to be present.
  ASSERT_GE(swf.size(), 21u);
  EXPECT_EQ(swf.substr(0, 3), "FWS");
  // Goes through at(), so an offset past the end throws and fails the test instead of reading
  // foreign memory. The unsigned cast keeps high bytes from turning negative in the shifts.
  auto u8 = [&](size_t i) { return static_cast<unsigned char>(swf.at(i)); };
  // Little-endian. The top byte is widened before its shift, since a value from 0x80 on moved up
  // by 24 bits does not fit a signed int.
  uint32_t length = u8(4) | u8(5) << 8 | u8(6) << 16 | uint32_t(u8(7)) << 24;
  EXPECT_EQ(length, swf.size());
  // The RECT: 5 bits of field width, four fields, padded to a byte.
  size_t nbits = u8(8) >> 3;
  // Adding 7 before the division rounds up to whole bytes: with 15-bit fields, 5 + 60 = 65 bits
  // take 9 bytes, and the tags then start at 8 + 9 + 4 = 21.
  size_t rectBytes = (5 + 4 * nbits + 7) / 8;
  size_t p = 8 + rectBytes + 4;  // frame rate and frame count follow
  bool sawEnd = false;
  while (p + 2 <= swf.size()) {
    // A tag header has 16 bits: the upper ten are the tag type and the lower six the length of its
    // data. 0x0243, for example, is type 9 with 3 bytes.
    uint16_t code = static_cast<uint16_t>(u8(p) | u8(p + 1) << 8);
    p += 2;
    uint32_t len = code & 0x3F;
    // 63 in the short field is a marker and not a length: the real length follows in four more
    // bytes.
    if (len == 0x3F) {
      ASSERT_LE(p + 4, swf.size());
      len = u8(p) | u8(p + 1) << 8 | u8(p + 2) << 16 | uint32_t(u8(p + 3)) << 24;
      p += 4;
    }
    // Checked before moving on, so a length that runs past the file is reported here. The two
    // header bytes move p forward even for an empty tag, which is why the loop always ends.
    ASSERT_LE(p + len, swf.size());
    p += len;
    // Type 0 is the End tag. Leaving the loop here lets the last check prove that no bytes follow
    // it.
    if ((code >> 6) == 0) {
      sawEnd = true;
      break;
    }
  }
  EXPECT_TRUE(sawEnd);
  EXPECT_EQ(p, swf.size());
}

}  // namespace
}  // namespace qvn
