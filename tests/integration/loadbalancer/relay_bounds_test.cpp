// qvn-lb-server's bounds on links and reported clients, against the program itself: what they
// refuse is said on stderr without --verbose, and the links within them go on.
#include <gtest/gtest.h>

#include "support/LbCluster.h"
#include "support/ListeningTool.h"

using namespace qvn;
using namespace qvn::test;

namespace {

TEST(RelayBoundsTool, ALinkPastMaxLinksIsRefusedAndLoggedAndTheOthersGoOn) {
  ListeningTool relay("qvn-lb-server", {"--port", "0", "--max-links", "1", "--max-clients-per-link", "1"});
  LbCluster c;
  c.AddServer(relay.Port(), "S0");
  ASSERT_TRUE(LbCluster::WaitRegistered(relay.Port(), {{"S0", 0}}));
  c.AddServer(relay.Port(), "S1");
  ASSERT_TRUE(WaitUntil([&] { return relay.P().Stderr().find("--max-links") != std::string::npos; }, 8000))
      << relay.P().Stderr();
  EXPECT_NE(relay.P().Stderr().find("refused: 1 links are open (--max-links)"), std::string::npos) << relay.P().Stderr();
  // The second client of S0 is past the client bound: refused and logged, S0 keeps its link.
  c.AddClient(0);
  c.AddClient(0);
  ASSERT_TRUE(WaitUntil([&] { return relay.P().Stderr().find("--max-clients-per-link") != std::string::npos; }, 8000))
      << relay.P().Stderr();
  EXPECT_TRUE(LbCluster::WaitRegistered(relay.Port(), {{"S0", 1}}));
  c.Server(0).Broadcast("still linked");
  ASSERT_TRUE(c.Recorder(0).WaitFor("message still linked", 5000)) << c.Recorder(0).Dump();
  ASSERT_TRUE(c.Recorder(1).WaitFor("message still linked", 5000)) << c.Recorder(1).Dump();
}

}  // namespace
