// The in-process server and curl as the tests of this folder use them.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "server/qvnWebSocket_Server.h"
#include "support/TestSupport.h"

namespace qvn::test::srvcurl {

// A TqvnWSHTTPServer on a free 127.0.0.1 port, events in the connection threads.
class HTTPServerFixture {
 public:
  HTTPServerFixture() {
    Port = test::ReservedLoopbackPort();
    Server.SetPort(Port);
    Server.Bindings().Add("127.0.0.1", Port);
    Server.SetNotifyEvents(neNoSync);
  }
  ~HTTPServerFixture() { Server.SetActive(false); }
  void Start() {
    Server.SetActive(true);
    ASSERT_TRUE(test::WaitForPort(Port, 5000));
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(Port) + path; }

  TqvnWSHTTPServer Server;
  int Port = 0;
};

// curl -s -i: the status, the head and the body: "-s -i" output split into head and body.
struct Answer {
  int Status = 0;
  std::string Head, Body;
  std::string Header(const std::string& name) const {
    std::string lower = LowerCase(Head);
    size_t at = lower.find("\r\n" + LowerCase(name) + ":");
    if (at == std::string::npos) return "";
    size_t start = at + 3 + name.size();
    size_t end = Head.find("\r\n", start);
    return Trim(Head.substr(start, end - start));
  }
};

inline Answer Curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {test::FindProgram("curl"), "-s", "-i", "--max-time", "10", "--noproxy", "*"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = Run(argv, 15000);
  Answer a;
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  size_t split = r.Out.find("\r\n\r\n");
  a.Head = r.Out.substr(0, split);
  a.Body = split == std::string::npos ? "" : r.Out.substr(split + 4);
  if (a.Head.size() > 12) a.Status = std::atoi(a.Head.substr(9, 3).c_str());
  return a;
}

}  // namespace qvn::test::srvcurl
