// make demo without a display: the script prints the exact command it runs (absolute program
// path, the stand-in's address and its certificate as --cacert), then the answer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

#include "support/TestSupport.h"

namespace qvn::test {
namespace {

TEST(DemoScript, WithoutADisplayPrintsTheCommandItRuns) {
  if (!QVN_HAVE_DEMO) GTEST_FAIL() << "qvnOpenAPIDemo is not built (Qt 6 missing?)";
  TempDir cache;
  RunResult r = qvn::test::Run({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "XDG_CACHE_HOME=" + cache.Path(), "bash",
                     SourcePath("scripts/demo.sh"), QVN_BINARY_DIR},
                    60000);
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  std::string command;
  std::istringstream lines(r.Out);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("demo: /")) command = line.substr(6);
  ASSERT_FALSE(command.empty()) << r.Out;
  std::string program = command.substr(0, command.find(' '));
  EXPECT_EQ(::access(program.c_str(), X_OK), 0) << program;
  EXPECT_NE(command.find(" --cli --api-key qvn-demo-key --ip 8.8.8.8 --server https://127.0.0.1:"), std::string::npos)
      << command;
  EXPECT_TRUE(command.ends_with(" --cacert " + cache.Path() + "/qvnWebSockets/geo-stand-in/cert.pem")) << command;
  EXPECT_NE(r.Out.find("\"city\":\"Mountain View\""), std::string::npos) << r.Out;
}

}  // namespace
}  // namespace qvn::test
