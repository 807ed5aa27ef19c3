// Runs every program of examples/snippets (the code samples of the documents): those that talk
// to a server get real ones (nginx over TLS behind tinyproxy, the geolocation stand-in); the
// rest run as they are. Each must succeed and print what its document says.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/GeoStandIn.h"
#include "support/HttpFixtures.h"
#include "support/NetFixtures.h"
#include "support/TestSupport.h"

namespace qvn::test {
namespace {

namespace fs = std::filesystem;

struct TSnippetRun {
  std::vector<std::string> Args;
  std::vector<std::string> Prints;  // parts of standard output
};

TEST(Snippets, EverySnippetRuns) {
  TempDir dir;
  TestPKI pki(dir.Path());
  NginxHttpFixture nginx(dir.Path(), pki,
                         "    location / { echo_read_request_body; echo -n \"$request_method $request_body\"; }\n");
  TinyproxyFixture proxy;
  GeoStandIn geo("snippet-key");
  const std::map<std::string, TSnippetRun> runs = {
      {"http-get-post",
       {{"https://localhost:" + std::to_string(nginx.TLSPort) + "/", pki.CACert,
         "127.0.0.1:" + std::to_string(proxy.Port())},
        {"GET \n", "POST {\"greeting\":\"hello\"}"}}},
      {"openapi-client", {{geo.BaseURL(), geo.CertFile(), "snippet-key"}, {"\"city\""}}},
      {"json-read-write", {{}, {"[\"ws\",\"http\"]", "\"limits\":{\"body\":65536}}"}}},
      {"jwt-sign-verify", {{}, {"token: valid\n", "tampered: refused\n"}}},
      {"json-handles", {{}, {"[1,2] 2\n"}}},
      {"websocket-echo", {{std::to_string(ReservedLoopbackPort())}, {"echo: hello\n"}}},
      {"option-record", {{}, {"Cannot assign a TMyClient to a TRetry_Options."}}},
  };
  int ran = 0;
  for (const auto& e : fs::directory_iterator(SourcePath("examples/snippets"))) {
    if (e.path().extension() != ".cpp") continue;
    const std::string name = e.path().stem().string();
    SCOPED_TRACE(name);
    std::string exe = BuiltProgram("snippet-" + name);
    ASSERT_FALSE(exe.empty()) << "snippet-" << name << " is not built";
    auto it = runs.find(name);
    std::vector<std::string> argv = {exe};
    if (it != runs.end()) argv.insert(argv.end(), it->second.Args.begin(), it->second.Args.end());
    RunResult r = qvn::test::Run(argv, 30000);
    EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    if (it != runs.end()) {
      for (const std::string& p : it->second.Prints) EXPECT_NE(r.Out.find(p), std::string::npos) << p << "\n" << r.Out;
    }
    ++ran;
  }
  EXPECT_GE(ran, static_cast<int>(runs.size()));
}

}  // namespace
}  // namespace qvn::test
