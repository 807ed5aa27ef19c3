// Uploads against a real server: the per-upload bound (413), the upload folder's quota (507),
// parts that cannot be saved (500) while the others are, and the answer that lists what was saved.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "ServerFixture.h"
#include "support/WsRawClient.h"

namespace qvn::test {
namespace {

// Builds multipart uploads as raw request text, posts each over its own connection and checks both
// the answer and the folder left on disk. Body frames the parts, Post sends them and returns the
// raw answer, and BodyOf and Listing pull out what the tests compare. Body and Post must use this
// same boundary, and no part's content may contain it.
const std::string kBoundary = "qvnUploadBoundary";

struct Part {
  std::string FileName;
  std::string Content;
};

// The CRLF after a part's content belongs to the next delimiter, so it is not counted in the saved
// size: "alpha" is listed with 5 bytes. File names go into the header unescaped, so a quote or
// line break in one would break the framing.
std::string Body(const std::vector<Part>& parts) {
  std::string b;
  for (const Part& p : parts)
    b += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + p.FileName +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + p.Content + "\r\n";
  return b + "--" + kBoundary + "--\r\n";
}

// Asks for the connection to close, so that the end of the answer is also the end of the stream
// for ReadAll.
std::string Post(int port, const std::string& body, bool chunked = false) {
  std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: multipart/form-data; boundary=" +
                     kBoundary + "\r\n";
  std::string request;
  if (chunked) {
    request = head + "Transfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are written in hexadecimal: a full piece of 500 bytes is announced as 1f4, and
    // the last piece may be shorter. The zero-length chunk after the loop ends the body.
    for (size_t at = 0; at < body.size(); at += 500) {
      const std::string piece = body.substr(at, 500);
      char size[16];
      std::snprintf(size, sizeof size, "%zx", piece.size());
      request += std::string(size) + "\r\n" + piece + "\r\n";
    }
    request += "0\r\n\r\n";
  } else {
    request = head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  WsRawClient c(port);
  c.Send(request);
  return c.ReadAll(5000);
}

// Directory iteration has no defined order, so names are sorted; expected lists must be written in
// sorted order too.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Without a blank line there is no complete head, and the result is empty.
std::string BodyOf(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// The quota rows start with 2 x 1000 bytes, so 600 more makes 2600 against 2500. The 300-character
// name exceeds the 255 bytes that common Linux file systems allow.
TEST(ServerUploadLimits, EachBoundAnswersItsStatusAndKeepsWhatFits) {
  struct Case {
    const char* Name;
    int64_t MaxUpload, Quota;       // bytes; 0: none
    std::vector<std::string> Before;  // files already in the folder, 1000 bytes each
    std::vector<Part> Parts;
    bool Chunked;
    const char* Status;
    std::vector<std::string> Listing;  // the folder afterwards
    const char* Answer;                // a text the answer's body holds ("" for none)
  } cases[] = {
      {"within the bounds", 4096, 1 << 20, {}, {{"a.txt", "alpha"}, {"b.txt", "bravo!"}}, false, "HTTP/1.1 200",
       {"a.txt", "b.txt"},
       R"({"saved":[{"name":"a.txt","size":5},{"name":"b.txt","size":6}],"refused":[]})"},
      {"past the upload bound, declared", 1000, 0, {}, {{"big.bin", std::string(2000, 'x')}}, false, "HTTP/1.1 413", {},
       ""},
      {"past the upload bound, chunked", 1000, 0, {}, {{"big.bin", std::string(2000, 'x')}}, true, "HTTP/1.1 413", {},
       ""},
      {"past the folder quota, declared", 0, 2500, {"old1", "old2"}, {{"c.bin", std::string(600, 'c')}}, false,
       "HTTP/1.1 507", {"old1", "old2"}, ""},
      {"past the folder quota, chunked", 0, 2500, {"old1", "old2"}, {{"c.bin", std::string(600, 'c')}}, true,
       "HTTP/1.1 507", {"old1", "old2"}, ""},
      {"a name too long to save: 500, the others saved", 0, 0, {},
       {{"first.txt", "1"}, {std::string(300, 'n'), "2"}, {"last.txt", "3"}}, false, "HTTP/1.1 500",
       {"first.txt", "last.txt"}, R"("status":500)"},
  };
  // A new folder and server for each row keep earlier files out of its quota. The folder is
  // declared first, so it outlives the server that writes to it.
  for (const auto& c : cases) {
    TempDir dir;
    for (const std::string& f : c.Before) WriteStringToFile(dir.File(f), std::string(1000, 'o'));
    EchoServerFixture f;
    f.Server.HTTPUploadFiles()->SetStreamType(pstFileStream);
    f.Server.HTTPUploadFiles()->SetSaveDirectory(dir.Path() + "/");
    f.Server.HTTPUploadFiles()->SetMaxUploadSize(c.MaxUpload);
    f.Server.HTTPUploadFiles()->SetMaxFolderSize(c.Quota);
    f.Start();
    const std::string answer = Post(f.Port, Body(c.Parts), c.Chunked);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(answer.rfind(c.Status, 0), 0u) << c.Name << "\n" << answer.substr(0, 300) << f.AllEvents();
    EXPECT_NE(BodyOf(answer).find(c.Answer), std::string::npos) << c.Name << "\n" << answer.substr(0, 600);
    // The temporary body is gone with the request.
    ASSERT_TRUE(WaitUntil([&] { return Listing(dir.Path()) == c.Listing; }, 3000))
        << c.Name << ": " << ::testing::PrintToString(Listing(dir.Path()));
  }
}

TEST(ServerUploadLimits, TheQuotaHoldsAcrossUploadsAndTheDefaultsAreSet) {
  TempDir dir;
  EchoServerFixture f;
  // Defaults are read before any setter runs: 32 MiB per upload and 1 GiB per folder.
  EXPECT_EQ(f.Server.HTTPUploadFiles()->MaxUploadSize(), int64_t(32) << 20);
  EXPECT_EQ(f.Server.HTTPUploadFiles()->MaxFolderSize(), int64_t(1) << 30);
  f.Server.HTTPUploadFiles()->SetStreamType(pstFileStream);
  f.Server.HTTPUploadFiles()->SetSaveDirectory(dir.Path() + "/");
  f.Server.HTTPUploadFiles()->SetMaxFolderSize(5000);
  f.Start();
  std::vector<std::string> statuses;
  // Three uploads bring the folder to 4500 of 5000 bytes; a fourth would make 6000. Its refusal
  // stores nothing, so the fifth meets the same total and is refused as well.
  for (int i = 0; i < 5; ++i) {
    const std::string answer = Post(f.Port, Body({{"f" + std::to_string(i), std::string(1500, 'q')}}));
    // Twelve characters hold the protocol version and the three-digit status.
    statuses.push_back(answer.substr(0, 12));
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"HTTP/1.1 200", "HTTP/1.1 200", "HTTP/1.1 200", "HTTP/1.1 507",
                                                "HTTP/1.1 507"}));
  EXPECT_EQ(Listing(dir.Path()), (std::vector<std::string>{"f0", "f1", "f2"}));
}

}  // namespace
}  // namespace qvn::test
