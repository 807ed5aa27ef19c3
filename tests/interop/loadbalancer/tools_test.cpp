// The tools as black boxes: two qvn-ws-server --broadcast registered with one qvn-lb-server, and
// Python websockets clients on each. A message sent on one server reaches the clients of both.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include <fstream>

#include "support/LbCluster.h"
#include "support/ListeningTool.h"
#include "support/TestSupport.h"

using namespace qvn::test;

namespace {

// Cuts at each newline and keeps an unfinished last line, but adds no empty entry after a closing
// newline: "a\nb\n" and "a\nb" both give {"a", "b"}, and empty text gives an empty vector. The
// relay test relies on this when it compares the whole vector.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(text.substr(at, nl - at));
  if (at < text.size()) lines.push_back(text.substr(at));
  return lines;
}

using Tool = ListeningTool;

// Connects one client to each URL, waits until the relay (status page argv[2]) counts one client
// on every server, sends argv[1] on the first and prints what each receives, one "<index> <text>"
// line per message: each client waits up to 15 s for its first message (a loaded machine may take
// long over the relay), then 1 s more for any copy that should not come. A server counts its
// client once the client is a broadcast candidate there, which may follow the client's handshake
// by a moment.
const char* kClients = R"py(
import asyncio, json, sys, time, urllib.request, websockets
async def main():
    text, status, urls = sys.argv[1], sys.argv[2], sys.argv[3:]
    conns = [await websockets.connect(u) for u in urls]
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        servers = json.loads(urllib.request.urlopen(status, timeout=5).read())
        if len(servers) == len(urls) and all(s["clients"] == 1 for s in servers):
            break
        await asyncio.sleep(0.02)
    await conns[0].send(text)
    async def take(i, c):
        wait = 15.0
        try:
            while True:
                print(i, await asyncio.wait_for(c.recv(), wait), flush=True)
                wait = 1.0
        except asyncio.TimeoutError:
            pass
    await asyncio.gather(*(take(i, c) for i, c in enumerate(conns)))
    for c in conns:
        await c.close()
asyncio.run(main())
)py";

TEST(LoadBalancerTools, ABroadcastServerRelaysThroughTheRelayToTheOtherServer) {
  Tool relay("qvn-lb-server", {"--port", "0"});
  Tool a("qvn-ws-server", {"--port", "0", "--broadcast", "--lb", "127.0.0.1:" + std::to_string(relay.Port()),
                           "--lb-guid", "A"});
  Tool b("qvn-ws-server", {"--port", "0", "--broadcast", "--lb", "127.0.0.1:" + std::to_string(relay.Port()),
                           "--lb-guid", "B"});
  ASSERT_TRUE(LbCluster::WaitRegistered(relay.Port(), {{"A", 0}, {"B", 0}}))
      << LbCluster::RelayGet(relay.Port(), "/qvn@lb@servers") << a.P().Stdout() << b.P().Stdout();
  EXPECT_NE(a.P().Stdout().find("load balancer connected"), std::string::npos);

  RunResult r = qvn::test::Run({"/usr/bin/python3", "-c", kClients, "over the relay",
                     "http://127.0.0.1:" + std::to_string(relay.Port()) + "/qvn@lb@servers",
                     "ws://127.0.0.1:" + std::to_string(a.Port()) + "/",
                     "ws://127.0.0.1:" + std::to_string(b.Port()) + "/"},
                    30000);
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  // One copy for each client, in whichever order the two servers deliver.
  std::vector<std::string> lines = SplitLines(r.Out);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"0 over the relay", "1 over the relay"}))
      << r.Out << r.Err << "A:\n" << a.P().Stdout() << "B:\n" << b.P().Stdout() << "relay:\n" << relay.P().Stdout();
}

// A peer on the link path without the token: what the relay answers.
const char* kIntruder = R"py(
import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1]) as ws:
        try:
            await ws.send('064{"guid":"","channel":"","protocol":"","include":"","exclude":""}injected')
            await asyncio.wait_for(ws.recv(), 3)
        except websockets.ConnectionClosed as e:
            print("closed", e.rcvd.code if e.rcvd else None)
asyncio.run(main())
)py";

TEST(LoadBalancerTools, WithATokenOnlyServersThatPresentItRegister) {
  TempDir dir;
  {
    std::ofstream(dir.File("relay.token")) << "s3cret-token\n";
    std::ofstream(dir.File("wrong.token")) << "guess\n";
  }
  // Secret files are refused when other users could read them.
  ::chmod(dir.File("relay.token").c_str(), 0600);
  ::chmod(dir.File("wrong.token").c_str(), 0600);
  Tool relay("qvn-lb-server", {"--port", "0", "--token-file", dir.File("relay.token")});
  const std::string lb = "127.0.0.1:" + std::to_string(relay.Port());
  Tool a("qvn-ws-server", {"--port", "0", "--broadcast", "--lb", lb, "--lb-guid", "A", "--lb-token-file",
                           dir.File("relay.token")});
  Tool b("qvn-ws-server", {"--port", "0", "--broadcast", "--lb", lb, "--lb-guid", "B", "--lb-token-file",
                           dir.File("wrong.token")});
  ASSERT_TRUE(LbCluster::WaitRegistered(relay.Port(), {{"A", 0}}));
  EXPECT_TRUE(WaitUntil([&] { return b.P().Stdout().find("load balancer disconnected code=1008") != std::string::npos; }))
      << b.P().Stdout();

  RunResult r = qvn::test::Run(
      {"/usr/bin/python3", "-c", kIntruder, "ws://127.0.0.1:" + std::to_string(relay.Port()) + "/qvn@load_balancer_client"},
      20000);
  EXPECT_EQ(r.Out, "closed 1008\n") << r.Err;
  EXPECT_TRUE(LbCluster::WaitRegistered(relay.Port(), {{"A", 0}}));
  for (Tool* t : {&a, &b}) EXPECT_EQ(t->P().Stdout().find("s3cret"), std::string::npos);
}

// Pins the exit codes that scripts can rely on: 0 for help, 2 for a bad command line, 1 for a
// failure once the arguments have been accepted.
TEST(LoadBalancerTools, HelpAndBadFlags) {
  const std::string exe = BuiltProgram("qvn-lb-server");
  RunResult help = qvn::test::Run({exe, "--help"}, 10000);
  EXPECT_EQ(help.ExitCode, 0);
  EXPECT_NE(help.Out.find("--redis URL"), std::string::npos) << help.Out;
  struct Case {
    std::vector<std::string> Args;
    const char* Error;
  };
  // The last two rows carry a valid --port, so the missing-port error cannot hide the one being
  // tested.
  const std::vector<Case> cases = {
      {{}, "missing --port"},
      {{"--port", "x"}, "not a number from 0 to 65535: x"},
      {{"--port", "1", "--redis", "http://h"}, "invalid Redis URL: http://h"},
      {{"--port", "1", "--bogus"}, "unknown option: --bogus"},
  };
  for (const auto& c : cases) {
    // Built afresh for each case, program path first, so that arguments do not pile up from one
    // row to the next.
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    RunResult r = qvn::test::Run(argv, 10000);
    EXPECT_EQ(r.ExitCode, 2) << c.Error;
    EXPECT_NE(r.Err.find(c.Error), std::string::npos) << r.Err;
  }
  // A Redis that is not there: a clear error, not a relay that silently keeps nothing.
  RunResult r = qvn::test::Run({exe, "--port", "0", "--redis", "redis://127.0.0.1:1"}, 10000);
  // The URL is well formed, so this is not the usage error 2: the failure comes from trying to
  // connect.
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Err.find("cannot reach Redis at 127.0.0.1:1"), std::string::npos) << r.Err;

  const std::string ws = BuiltProgram("qvn-ws-server");
  RunResult bad = qvn::test::Run({ws, "--port", "0", "--lb", "nohost"}, 10000);
  EXPECT_EQ(bad.ExitCode, 2);
  EXPECT_NE(bad.Err.find("not a HOST:PORT: nohost"), std::string::npos) << bad.Err;
}

}  // namespace
