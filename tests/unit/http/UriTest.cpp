// Percent-encoding rules, decoding and URI parsing.
#include <gtest/gtest.h>

#include "platform/net/Uri.h"

namespace qvn::net {
namespace {

struct EncodeCase {
  const char* Name;
  std::string (*Fn)(std::string_view);
  std::string In, Out;
};

class Encoding : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Encoding, Encodes) { EXPECT_EQ(GetParam().Fn(GetParam().In), GetParam().Out); }

INSTANTIATE_TEST_SUITE_P(
    Rules, Encoding,
    ::testing::Values(
        EncodeCase{"PathBlank", PathEncode, "read write", "read%20write"},
        EncodeCase{"PathKeepsStructure", PathEncode, "a/b:c&d=e?f", "a/b:c&d=e?f"},
        EncodeCase{"PathPlus", PathEncode, "a+b", "a%2Bb"},
        EncodeCase{"PathUnsafeSet", PathEncode, "*<>#\"{}|\\^[]`", "%2A%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60"},
        EncodeCase{"PathExistingEscape", PathEncode, "a%2Fb", "a%2Fb"},
        EncodeCase{"PathLonePercent", PathEncode, "100%", "100%25"},
        EncodeCase{"PathPercentOneHex", PathEncode, "%4", "%254"},
        EncodeCase{"PathUtf8", PathEncode, "\xC3\xA9", "%C3%A9"},
        EncodeCase{"PathControl", PathEncode, std::string("\x01\x7f", 2), "%01\x7f"},
        EncodeCase{"QueryKeepsPlus", ParamsEncode, "a+b c", "a+b%20c"},
        EncodeCase{"QueryKeepsColonSlash", ParamsEncode, "redirect_uri=http://x/y&s=1", "redirect_uri=http://x/y&s=1"},
        EncodeCase{"FormAmpersand", FormEncode, "a&b=c", "a%26b%3Dc"},
        EncodeCase{"FormUnreserved", FormEncode, "Az09-._~", "Az09-._~"},
        EncodeCase{"FormBlankAndSlash", FormEncode, "a b/c", "a%20b%2Fc"},
        EncodeCase{"FormPercentAlwaysEscaped", FormEncode, "%41", "%2541"},
        EncodeCase{"DecodePercent", URLDecode, "a%20b%2fc", "a b/c"},
        EncodeCase{"DecodeKeepsPlus", URLDecode, "a+b", "a+b"},
        EncodeCase{"DecodeBrokenEscapes", URLDecode, "%zz%4%", "%zz%4%"},
        EncodeCase{"FormDecodePlus", FormDecode, "a+b%2Bc", "a b+c"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(Encoding, FormRoundTripsEveryByte) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  EXPECT_EQ(FormDecode(FormEncode(all)), all);
  EXPECT_EQ(URLDecode(PathEncode(all)), all);
}

struct UriCase {
  const char* Name;
  std::string In;
  std::string Protocol, Host, Port, Path, Document, Params, Username, Password, Bookmark;
  int PortNumber;
  std::string Target;
};

class UriParse : public ::testing::TestWithParam<UriCase> {};

TEST_P(UriParse, Parts) {
  const UriCase& c = GetParam();
  TURI u(c.In);
  EXPECT_EQ(u.Protocol, c.Protocol);
  EXPECT_EQ(u.Host, c.Host);
  EXPECT_EQ(u.Port, c.Port);
  EXPECT_EQ(u.Path, c.Path);
  EXPECT_EQ(u.Document, c.Document);
  EXPECT_EQ(u.Params, c.Params);
  EXPECT_EQ(u.Username, c.Username);
  EXPECT_EQ(u.Password, c.Password);
  EXPECT_EQ(u.Bookmark, c.Bookmark);
  EXPECT_EQ(u.PortNumber(), c.PortNumber);
  EXPECT_EQ(u.PathAndParams(), c.Target);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, UriParse,
    ::testing::Values(
        UriCase{"Full", "https://u:p%40ss@example.com:8443/a/b/c.html?x=1&y=2#top", "https", "example.com", "8443",
                "/a/b/", "c.html", "x=1&y=2", "u", "p@ss", "top", 8443, "/a/b/c.html?x=1&y=2"},
        UriCase{"HostOnly", "http://example.com", "http", "example.com", "", "", "", "", "", "", "", 80, "/"},
        UriCase{"Ipv6", "http://[::1]:81/x", "http", "::1", "81", "/", "x", "", "", "", "", 81, "/x"},
        UriCase{"Ipv6NoPort", "https://[fe80::1]/", "https", "fe80::1", "", "/", "", "", "", "", "", 443, "/"},
        UriCase{"QueryWithoutPath", "http://h?q=1", "http", "h", "", "", "", "q=1", "", "", "", 80, "/?q=1"},
        UriCase{"RelativeTarget", "/a/b?x", "", "", "", "/a/", "b", "x", "", "", "", 0, "/a/b?x"},
        UriCase{"AtInPath", "http://h/a@b", "http", "h", "", "/", "a@b", "", "", "", "", 80, "/a@b"},
        UriCase{"BadPortText", "http://h:abc/", "http", "h", "abc", "/", "", "", "", "", "", 80, "/"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(UriParse, ReassemblesWhatItParsed) {
  for (const char* s : {"https://u:p@example.com:8443/a/b/c.html?x=1#top", "http://[::1]:81/x", "http://h/"})
    EXPECT_EQ(TURI(s).URI(), s);
}

TEST(UriParse, URLEncodeEncodesPathAndQueryOnly) {
  EXPECT_EQ(TURI::URLEncode("http://h:1/a b/c+d?x=a b&y=+"), "http://h:1/a%20b/c%2Bd?x=a%20b&y=+");
}

}  // namespace
}  // namespace qvn::net
