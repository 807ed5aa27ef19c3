// qvn-ws-server's upload bounds as curl meets them: the answer lists what was saved, a body past
// --upload-max-size gets 413 and one past --upload-quota 507.
#include <gtest/gtest.h>

#include <filesystem>

#include "CurlServerSupport.h"
#include "support/ListeningTool.h"
#include "support/TestSupport.h"

namespace qvn::test {
namespace {

using srvcurl::Curl;

size_t FilesIn(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

TEST(QvnWsServerUploads, TheLimitFlagsAnswer413And507AndASavedUploadIsListed) {
  struct Case {
    const char* Name;
    std::vector<std::string> Flags;
    size_t Bytes;
    int Status;
    const char* Body;  // a text the body holds
    size_t Files;      // in the folder afterwards
  } cases[] = {
      {"saved and listed", {}, 1000, 200, R"({"saved":[{"name":"data.bin","size":1000}],"refused":[]})", 1},
      {"past --upload-max-size", {"--upload-max-size", "1K"}, 3000, 413, "413", 0},
      {"past --upload-quota", {"--upload-quota", "2K"}, 3000, 507, "507", 0},
  };
  for (const auto& c : cases) {
    TempDir up, src;
    WriteStringToFile(src.File("data.bin"), std::string(c.Bytes, 'd'));
    std::vector<std::string> options = {"--port", "0", "--bind", "127.0.0.1", "--echo", "--upload-dir", up.Path()};
    options.insert(options.end(), c.Flags.begin(), c.Flags.end());
    ListeningTool server("qvn-ws-server", options);
    srvcurl::Answer a =
        Curl({"-F", "file=@" + src.File("data.bin"), "http://127.0.0.1:" + std::to_string(server.Port()) + "/upload"});
    EXPECT_EQ(a.Status, c.Status) << c.Name << "\n" << a.Head << "\n" << a.Body;
    EXPECT_NE(a.Body.find(c.Body), std::string::npos) << c.Name << "\n" << a.Body;
    // The body's temporary file goes with its stream, which the server frees after the answer.
    EXPECT_TRUE(WaitUntil([&] { return FilesIn(up.Path()) == c.Files; }, 10000))
        << c.Name << ": " << FilesIn(up.Path()) << " files";
  }
}

TEST(QvnWsServerUploads, AByteCountThatIsNotOneIsRefused) {
  RunResult r =
      qvn::test::Run({BuiltProgram("qvn-ws-server"), "--port", "0", "--upload-dir", "/tmp", "--upload-quota", "lots"}, 10000);
  EXPECT_NE(r.ExitCode, 0);
  EXPECT_NE(r.Err.find("not a byte count"), std::string::npos) << r.Err;
}

}  // namespace
}  // namespace qvn::test
