// The multipart/form-data decoder on bodies built here, decoded into a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/rtl/Streams.h"
#include "server/qvnHTTP_MultipartFormData.h"
#include "support/TestSupport.h"

namespace qvn {
namespace {

// The bare value, as a Content-Type header carries it. Body puts two more dashes before it, so a
// delimiter line is 25 characters and starts with six dashes.
const std::string kBoundary = "----qvnBoundary7MA4YWxk";

struct FormPart {
  std::string Disposition;  // the Content-Disposition value
  std::string Content;
};

// A body as browsers and curl send it.
std::string Body(const std::vector<FormPart>& parts, bool close = true, const std::string& preamble = "") {
  std::string b = preamble;
  for (const FormPart& p : parts) {
    b += "--" + kBoundary + "\r\n";
    b += "Content-Disposition: " + p.Disposition + "\r\n";
    // The test is case-sensitive, so the row with "FileName" in PartNames sends no Content-Type
    // and the decoder has to do without it.
    if (p.Disposition.find("filename") != std::string::npos) b += "Content-Type: application/octet-stream\r\n";
    // The last line break belongs to the delimiter that follows, not to the content, so expected
    // contents leave it out.
    b += "\r\n" + p.Content + "\r\n";
  }
  // Without the closing line the body ends right after the last part's line break, which
  // BodyCutShortKeepsOnlyFinishedParts builds on.
  if (close) b += "--" + kBoundary + "--\r\n";
  return b;
}

// What the events reported, in the order they fired. Tests compare it with the files on disk,
// which are looked at separately.
struct Decoded {
  std::vector<std::pair<std::string, std::string>> Fields;
  std::vector<std::pair<std::string, std::string>> Saved;  // name, path
};

// Runs one decoder over a body held in memory. The handlers refer to d and decoder by reference,
// which is fine because they fire only while ExtractFiles runs.
Decoded Decode(const std::string& body, const std::string& dir, int blockSize = 100000,
               TqvnOnBeforeSaveFile before = nullptr) {
  Decoded d;
  TqvnHTTPMultipartFormDataDecoder decoder;
  decoder.SetReadBlockSize(blockSize);
  decoder.OnReadInput = [&](TObject* s, const std::string& n, const std::string& v) {
    EXPECT_EQ(s, &decoder);
    d.Fields.emplace_back(n, v);
  };
  decoder.OnAfterSaveFile = [&](TObject*, const std::string& n, const std::string& p) { d.Saved.emplace_back(n, p); };
  decoder.OnBeforeSaveFile = before;
  TStringStream stream(body);
  decoder.ExtractFiles(stream, kBoundary, dir);
  return d;
}

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // A directory iterator promises no order, so the names are sorted to make comparisons stable.
  std::sort(names.begin(), names.end());
  return names;
}

// Bytes that look like the parts of a body without being a delimiter.
std::string Awkward() {
  // The first ten characters of the boundary give "\r\n------qvnBou", a delimiter that breaks off
  // midway. A decoder that settles for a partial match would cut the file here.
  std::string s = "line1\r\nline2\r\n\r\n--" + kBoundary.substr(0, 10) + "\r\n--\r\n";
  // Each byte value occurs once, the zero byte included, so code that treats the content as a C
  // string would shorten it.
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  // The content ends in a line break of its own and Body adds another. Just the second may be
  // removed.
  return s + "\r\n";
}

TEST(Multipart, FieldAndFileComeOutExactly) {
  test::TempDir dir;
  std::string file = Awkward();
  Decoded d = Decode(Body({{"form-data; name=\"a\"", "1"}, {"form-data; name=\"f\"; filename=\"up.bin\"", file}}),
                     dir.Path());
  ASSERT_EQ(d.Fields.size(), 1u);
  EXPECT_EQ(d.Fields[0], (std::pair<std::string, std::string>{"a", "1"}));
  ASSERT_EQ(d.Saved.size(), 1u);
  EXPECT_EQ(d.Saved[0].first, "up.bin");
  // The folder goes in without a trailing slash and comes back with one, so a handler can append
  // the name directly.
  EXPECT_EQ(d.Saved[0].second, dir.Path() + "/");
  EXPECT_EQ(ReadFileToString(dir.File("up.bin")), file);
}

// Delimiters that straddle two read blocks are found at every block size and offset.
TEST(Multipart, DelimitersAcrossReadBlocks) {
  std::string fileA(300, 'x'), fileB = Awkward();
  // The preamble ends in two dashes, the way a delimiter begins, and has to be dropped without
  // becoming a part.
  std::string body = Body({{"form-data; name=\"f1\"; filename=\"a.txt\"", fileA},
                           {"form-data; name=\"v\"", "value with \"quotes\""},
                           {"form-data; name=\"f2\"; filename=\"b.txt\"", fileB}},
                          true, "This is the preamble --\r\n");
  // Sizes below the 25 characters of a delimiter line force it across reads. The larger ones move
  // the cut to other places in the body.
  for (int block : {1, 31, 32, 33, 47, 64, 100, 257, 1000}) {
    SCOPED_TRACE(block);
    test::TempDir dir;
    Decoded d = Decode(body, dir.Path(), block);
    ASSERT_EQ(d.Fields.size(), 1u);
    EXPECT_EQ(d.Fields[0].second, "value with \"quotes\"");
    EXPECT_EQ(ReadFileToString(dir.File("a.txt")), fileA);
    EXPECT_EQ(ReadFileToString(dir.File("b.txt")), fileB);
  }
}

// Several small parts in one read block, a closing delimiter among them: every part counts.
TEST(Multipart, EveryPartBeforeTheClosingDelimiterIsKept) {
  test::TempDir dir;
  std::string body = Body({{"form-data; name=\"f1\"; filename=\"one\"", "1"},
                           {"form-data; name=\"f2\"; filename=\"two\"", "22"},
                           {"form-data; name=\"last\"", "end"}});
  // The text after the closing delimiter holds a complete, well-formed part. It must be ignored,
  // so "ghost" may not show up among the fields.
  body += "epilogue\r\n--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"ghost\"\r\n\r\nboo\r\n--" +
          kBoundary + "--\r\n";
  Decoded d = Decode(body, dir.Path());
  EXPECT_EQ(Listing(dir.Path()), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(ReadFileToString(dir.File("two")), "22");
  ASSERT_EQ(d.Fields.size(), 1u);
  EXPECT_EQ(d.Fields[0].first, "last");
}

TEST(Multipart, PartNames) {
  // A part goes one way or the other: with a file name that is not empty it is saved and not
  // reported as a field. No row therefore fills both Field and File, and the last row fills
  // neither.
  struct Case {
    const char* Name;
    std::string Disposition;
    std::string Field;  // reported field name, or ""
    std::string File;   // saved file name, or ""
  } cases[] = {
      {"empty file name is a field", "form-data; name=\"f\"; filename=\"\"", "f", ""},
      {"file name first", "form-data; filename=\"z.txt\"; name=\"f\"", "", "z.txt"},
      {"field after a file name that is empty", "form-data; filename=\"\"; name=\"g\"", "g", ""},
      {"unquoted values", "form-data; name=plain", "plain", ""},
      {"letters in any case", "Form-Data; NAME=\"Up\"; FileName=\"Mixed.TXT\"", "", "Mixed.TXT"},
      {"semicolon inside quotes", "form-data; name=\"f\"; filename=\"a;b.txt\"", "", "a;b.txt"},
      {"no name at all", "form-data", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    test::TempDir dir;
    Decoded d = Decode(Body({{c.Disposition, "content"}}), dir.Path());
    if (c.Field.empty()) {
      EXPECT_TRUE(d.Fields.empty());
    } else {
      ASSERT_EQ(d.Fields.size(), 1u);
      EXPECT_EQ(d.Fields[0], (std::pair<std::string, std::string>{c.Field, "content"}));
    }
    if (c.File.empty()) {
      EXPECT_TRUE(Listing(dir.Path()).empty());
    } else {
      EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{c.File});
      EXPECT_EQ(ReadFileToString(dir.File(c.File)), "content");
    }
  }
}

// Whatever a client calls its file, the file lands in the save directory.
TEST(Multipart, ClientFileNamesNeverLeaveTheDirectory) {
  // Both kinds of slash count as separators and the last component is kept, so "..\\..\\back.txt"
  // becomes "back.txt". A last component of "." or ".." cannot name a file and is replaced by a
  // time stamp. Control characters turn into underscores. The explicit length 8 keeps the zero
  // byte inside the string, where a plain literal would stop at "nul".
  struct Case {
    std::string Sent;
    std::string Saved;  // "" = a time-stamp name
  } cases[] = {
      {"../../escape.txt", "escape.txt"},
      {"/etc/absolute.txt", "absolute.txt"},
      {"C:\\Users\\me\\windows.txt", "windows.txt"},
      {"..\\..\\back.txt", "back.txt"},
      {"..", ""},
      {"a/..", ""},
      {".", ""},
      {std::string("nul\0byte", 8), "nul_byte"},
      {"tab\there", "tab_here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sent);
    // The save folder sits inside another temporary folder, so a file that climbs one level up
    // lands where the last check of the loop sees it.
    test::TempDir outer;
    std::string dir = outer.File("save");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    Decoded d = Decode(Body({{"form-data; name=\"f\"; filename=\"" + c.Sent + "\"", "data"}}), dir);
    ASSERT_EQ(d.Saved.size(), 1u);
    std::vector<std::string> files = Listing(dir);
    ASSERT_EQ(files.size(), 1u);
    // The generated name depends on the clock, so its length is all that can be compared.
    if (c.Saved.empty())
      EXPECT_EQ(files[0].size(), 17u) << files[0];
    else
      EXPECT_EQ(files[0], c.Saved);
    // The event carries the name really used on disk, not the one the client sent.
    EXPECT_EQ(d.Saved[0].first, files[0]);
    EXPECT_EQ(ReadFileToString(dir + "/" + files[0]), "data");
    EXPECT_EQ(Listing(outer.Path()), std::vector<std::string>{"save"});
  }
}

TEST(Multipart, SymlinkInTheDirectoryIsReplacedNotFollowed) {
  test::TempDir dir, elsewhere;
  std::string victim = elsewhere.File("victim");
  WriteStringToFile(victim, "keep me");
  // The link has the very name the upload will use. Opening that path for writing would follow it
  // and overwrite the victim in the other folder.
  ASSERT_EQ(::symlink(victim.c_str(), dir.File("up.txt").c_str()), 0);
  Decode(Body({{"form-data; name=\"f\"; filename=\"up.txt\"", "new"}}), dir.Path());
  EXPECT_EQ(ReadFileToString(victim), "keep me");
  struct stat st {};
  // lstat looks at the entry itself. stat would follow a surviving link to the victim, also a
  // regular file, and the check would pass wrongly.
  ASSERT_EQ(::lstat(dir.File("up.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFileToString(dir.File("up.txt")), "new");
}

TEST(Multipart, ExistingFileIsReplaced) {
  test::TempDir dir;
  // The old content is longer than the new one, so writing over it without truncating would leave
  // 995 old bytes behind "short".
  WriteStringToFile(dir.File("up.txt"), std::string(1000, 'o'));
  Decode(Body({{"form-data; name=\"f\"; filename=\"up.txt\"", "short"}}), dir.Path());
  EXPECT_EQ(ReadFileToString(dir.File("up.txt")), "short");
}

// The handler gets name and path by reference and may change both before the file is saved. Here
// path arrives as it was passed to ExtractFiles, and the new folder is given without a trailing
// slash too. The decoder has to add the separator, or the file would end up beside the folder
// under a joined name.
TEST(Multipart, BeforeSaveMayMoveTheFileToAFolderWithoutTrailingDelimiter) {
  test::TempDir dir, other;
  Decoded d = Decode(Body({{"form-data; name=\"f\"; filename=\"up.txt\"", "moved"}}), dir.Path(), 100000,
                     [&](TObject*, std::string& name, std::string& path) {
                       EXPECT_EQ(name, "up.txt");
                       EXPECT_EQ(path, dir.Path());
                       name = "renamed.txt";
                       path = other.Path();
                     });
  EXPECT_TRUE(Listing(dir.Path()).empty());
  EXPECT_EQ(ReadFileToString(other.File("renamed.txt")), "moved");
  ASSERT_EQ(d.Saved.size(), 1u);
  EXPECT_EQ(d.Saved[0], (std::pair<std::string, std::string>{"renamed.txt", other.Path() + "/"}));
}

TEST(Multipart, BodyCutShortKeepsOnlyFinishedParts) {
  test::TempDir dir;
  std::string body = Body({{"form-data; name=\"f1\"; filename=\"done.txt\"", "done"},
                           {"form-data; name=\"f2\"; filename=\"cut.txt\"", "never finished"}},
                          false);
  // Takes off the final line break, so the input ends right after the content of the second part,
  // with nothing to show that the part is complete.
  body.resize(body.size() - 2);
  Decoded d = Decode(body, dir.Path());
  // Neither "cut.txt" nor a leftover under some temporary name may remain in the folder.
  EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{"done.txt"});
  EXPECT_EQ(d.Saved.size(), 1u);
}

TEST(Multipart, OversizedPartHeadersAreSkippedAndTheNextPartStillCounts) {
  test::TempDir dir;
  // The filler alone is MaxHeaderSize characters long, so together with the rest the headers are
  // certain to pass the limit. The part is dropped with its content, and decoding has to pick up
  // again at the next delimiter.
  std::string huge = "form-data; name=\"big\"; x=\"" + std::string(TqvnHTTPMultipartFormDataDecoder::MaxHeaderSize, 'h') + "\"";
  Decoded d = Decode(Body({{huge, "ignored"}, {"form-data; name=\"small\"", "kept"}}), dir.Path());
  ASSERT_EQ(d.Fields.size(), 1u);
  EXPECT_EQ(d.Fields[0], (std::pair<std::string, std::string>{"small", "kept"}));
}

TEST(Multipart, GarbageAndEmptyInputsDecodeToNothing) {
  test::TempDir dir;
  // These are fragments of delimiters, a closing line with no part before it, a part with neither
  // headers nor an end, and a long run of dashes that keeps looking like the start of a delimiter.
  // The small block size splits them across reads as well.
  for (std::string body : {std::string(), std::string("x"), std::string("--"), "--" + kBoundary,
                           "--" + kBoundary + "--", "--" + kBoundary + "\r\n\r\n", std::string(5000, '-')}) {
    Decoded d = Decode(body, dir.Path(), 7);
    EXPECT_TRUE(d.Fields.empty());
    EXPECT_TRUE(d.Saved.empty());
  }
  TqvnHTTPMultipartFormDataDecoder decoder;
  int events = 0;
  decoder.OnReadInput = [&](TObject*, const std::string&, const std::string&) { ++events; };
  TStringStream stream(Body({{"form-data; name=\"a\"", "1"}}));
  decoder.ExtractFiles(stream, "", dir.Path());
  EXPECT_EQ(events, 0);
  EXPECT_TRUE(Listing(dir.Path()).empty());
}

// The bad part stands between two good ones, so the test shows that the earlier file is kept and
// that decoding goes on to the later one.
TEST(Multipart, AFileThatCannotBeSavedCostsOnlyItsPart) {
  struct Case {
    const char* Name;
    std::string FileName;
    bool Refuse;     // OnReserveFile refuses the part
    int Status;
  } cases[] = {
      {"a name too long for the file system", std::string(300, 'n'), false, 500},
      {"a name taken by what cannot be removed, as in a link race", "taken", false, 500},
      {"refused by the reservation (folder full)", "big.bin", true, 507},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    // A folder under that name cannot be replaced by a file. It is made for each row, which is why
    // "taken" appears in each final listing.
    ASSERT_EQ(::mkdir(dir.File("taken").c_str(), 0700), 0);
    TqvnHTTPMultipartFormDataDecoder decoder;
    std::vector<std::string> saved;
    int reserved = 0, done = 0;
    decoder.OnAfterSaveFile = [&](TObject*, const std::string& n, const std::string&) { saved.push_back(n); };
    decoder.OnReserveFile = [&](const std::string&, int64_t size) {
      ++reserved;
      // The contents are 3, 4 and 5 bytes long, so a size of 4 picks out "bad!" alone. This also
      // requires the size passed in to be that of the whole content.
      return !(c.Refuse && size == 4);
    };
    decoder.OnFileDone = [&](const std::string&, int64_t) { ++done; };
    TStringStream stream(Body({{"form-data; name=\"a\"; filename=\"first.txt\"", "one"},
                               {"form-data; name=\"b\"; filename=\"" + c.FileName + "\"", "bad!"},
                               {"form-data; name=\"c\"; filename=\"last.txt\"", "three"}}));
    decoder.ExtractFiles(stream, kBoundary, dir.Path());
    EXPECT_EQ(saved, (std::vector<std::string>{"first.txt", "last.txt"})) << c.Name;
    // Files keeps an entry for a part that failed too, with its status, size and reason, while
    // OnAfterSaveFile reports just the saved ones.
    ASSERT_EQ(decoder.Files().size(), 3u) << c.Name;
    EXPECT_EQ(decoder.Files()[0].Status, 200) << c.Name;
    EXPECT_EQ(decoder.Files()[1].Status, c.Status) << c.Name;
    EXPECT_EQ(decoder.Files()[1].Size, 4) << c.Name;
    EXPECT_FALSE(decoder.Files()[1].Reason.empty()) << c.Name;
    EXPECT_EQ(decoder.Files()[2].Status, 200) << c.Name;
    EXPECT_EQ(decoder.Files()[2].Size, 5) << c.Name;
    // The reservation is asked for before saving is tried, so it is also counted for the file that
    // then cannot be written.
    EXPECT_EQ(reserved, 3) << c.Name;
    // OnFileDone answers each reservation that was granted, even if the save failed afterwards. A
    // refused one gets no such call, which leaves 2 of 3. Code that counts reserved space relies
    // on this pairing.
    EXPECT_EQ(done, c.Refuse ? 2 : 3) << c.Name;
    EXPECT_EQ(Listing(dir.Path()), (std::vector<std::string>{"first.txt", "last.txt", "taken"})) << c.Name;
  }
}

TEST(Multipart, WorksOnAFileStream) {
  test::TempDir dir, out;
  // 3145745 bytes, a little over three mebibytes, so the content spans many reads and does not end
  // on a round size.
  std::string content(3 * 1048576 + 17, '\0');
  // The i / 1000 term shifts the pattern every thousand bytes. Without it the content would repeat
  // every 256 bytes, and a lost or doubled block of that length could go unnoticed inside the
  // file.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 1000);
  std::string path = dir.File("body.qvn_ps");
  WriteStringToFile(path, Body({{"form-data; name=\"big\"; filename=\"big.bin\"", content}}));
  TqvnHTTPMultipartFormDataDecoder decoder;
  TFileStream stream(path, fmOpenRead);
  decoder.ExtractFiles(stream, kBoundary, out.Path());
  // Compared as a plain truth value so that a failure does not print megabytes of binary data.
  EXPECT_TRUE(ReadFileToString(out.File("big.bin")) == content);
}

}  // namespace
}  // namespace qvn
