// Multipart uploads through the HTTP side of the server, sent by curl: files land in the
// upload directory whatever the client calls them, fields reach the application, small bodies
// below MinSize stay in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "CurlServerSupport.h"
#include "platform/rtl/Streams.h"

namespace qvn {
namespace {

using test::srvcurl::Answer;
using test::srvcurl::Curl;
using test::srvcurl::HTTPServerFixture;
using test::TempDir;

// Points the server's multipart handling at a fresh directory and posts forms to it with curl. The
// upload events run in connection threads and record fields and saved names under Lock, while
// OnCommandGet answers "stored". Each test finishes its upload settings, calls f.Start(), sends
// files made in Src, and compares the directory listing and the recorded events with what it sent.
class CurlUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    Save = Top.File("uploads");
    std::filesystem::create_directories(Save);
    f.Server.HTTPUploadFiles()->SetStreamType(pstFileStream);
    f.Server.HTTPUploadFiles()->SetSaveDirectory(Save + "/");
    f.Server.OnHTTPUploadReadInput = [this](TObject*, const std::string& n, const std::string& v) {
      std::lock_guard<std::mutex> lock(Lock);
      Fields.emplace_back(n, v);
    };
    f.Server.OnHTTPUploadAfterSaveFile = [this](TObject*, const std::string& n, const std::string&) {
      std::lock_guard<std::mutex> lock(Lock);
      Saved.push_back(n);
    };
    f.Server.OnCommandGet = [](net::TContext*, net::THTTPRequestInfo&, net::THTTPResponseInfo& rs) {
      rs.ContentText = "stored";
    };
  }
  std::vector<std::string> Listing() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(Save)) names.push_back(e.path().filename().string());
    // A directory iterator promises no order, so the names are sorted to compare with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Source files live in Src, apart from the upload tree, so they cannot show up in Listing().
  TempDir Top, Src;
  std::string Save;
  HTTPServerFixture f;
  std::mutex Lock;
  std::vector<std::pair<std::string, std::string>> Fields;
  std::vector<std::string> Saved;
};

TEST_F(CurlUpload, MultipartFilesLandInTheUploadDirectory) {
  f.Start();
  std::string binary;
  // i * 131 alone would repeat its low byte every 256 steps. The xor with i >> 7 changes the
  // pattern from block to block, so lost or misplaced data is likelier to show.
  for (int i = 0; i < 200000; ++i) binary += static_cast<char>((i * 131) ^ (i >> 7));
  WriteStringToFile(Src.File("photo.bin"), binary);
  WriteStringToFile(Src.File("notes.txt"), "line one\r\nline two\r\n");
  // The last two parts give a path as file name. Only its last component may count:
  // "../../escaped.txt" is saved as "escaped.txt" and "/etc/cron.d/job" as "job".
  Answer a = Curl({"-F", "title=Holiday pictures", "-F", "photo=@" + Src.File("photo.bin"), "-F",
                   "evil=@" + Src.File("notes.txt") + ";filename=../../escaped.txt", "-F",
                   "abs=@" + Src.File("notes.txt") + ";filename=/etc/cron.d/job", f.Url("/upload")});
  EXPECT_EQ(a.Status, 200) << a.Head;
  EXPECT_EQ(a.Body, "stored");
  // Polled, so files that appear shortly after the answer still count.
  ASSERT_TRUE(test::WaitUntil([&] { return Listing().size() == 3; }, 5000)) << ::testing::PrintToString(Listing());
  EXPECT_EQ(Listing(), (std::vector<std::string>{"escaped.txt", "job", "photo.bin"}));
  // Compared inside EXPECT_TRUE so that a failure does not print 200000 binary bytes.
  EXPECT_TRUE(ReadFileToString(Save + "/photo.bin") == binary);
  EXPECT_EQ(ReadFileToString(Save + "/escaped.txt"), "line one\r\nline two\r\n");
  EXPECT_FALSE(std::filesystem::exists(Top.File("escaped.txt")));
  std::lock_guard<std::mutex> lock(Lock);
  EXPECT_EQ(Fields, (std::vector<std::pair<std::string, std::string>>{{"title", "Holiday pictures"}}));
  EXPECT_EQ(Saved.size(), 3u);
}

TEST_F(CurlUpload, BodiesBelowMinSizeStayInMemory) {
  // Far above the size of this form, so the request counts as small.
  f.Server.HTTPUploadFiles()->SetMinSize(1000000);
  f.Start();
  WriteStringToFile(Src.File("small.txt"), "small");
  Answer a = Curl({"-F", "f=@" + Src.File("small.txt"), "-F", "x=1", f.Url("/upload")});
  EXPECT_EQ(a.Status, 200);
  EXPECT_TRUE(Listing().empty());
  std::lock_guard<std::mutex> lock(Lock);
  // The field x=1 is not reported through OnHTTPUploadReadInput either.
  EXPECT_TRUE(Fields.empty());
}

}  // namespace
}  // namespace qvn
