// --log-format json of qvn-ws-server and qvn-lb-server: every log line is one JSON object (read
// by Python's json module) with time, level, event, and peer and connection where the event has
// them; no password, token or Basic credential reaches the log, whichever way a client sent it.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "support/ListeningTool.h"
#include "support/TestSupport.h"
#include "support/WsRawClient.h"

namespace qvn::test {
namespace {

const std::string kPassword = "pw-of-ann-7f3c";
const std::string kWrongPassword = "wrong-pw-91ab";
const std::string kToken = "relay-token-55e1";

std::string Base64(const std::string& aText) {
  std::string out(4 * ((aText.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(aText.data()), static_cast<int>(aText.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Checks each line with Python's json module; gives the events seen, one per line of output, or
// the checker's complaint after "bad: ".
std::string CheckJsonLines(const std::string& aLines) {
  TempDir dir;
  const std::string file = dir.Path() + "/log";
  std::ofstream(file) << aLines;
  static const char* kCheck = R"(
import json, re, sys
for n, line in enumerate(open(sys.argv[1], encoding="utf-8"), 1):
    line = line.rstrip("\n")
    if not line:
        continue
    o = json.loads(line)
    assert isinstance(o, dict), (n, line)
    for key in ("time", "level", "event", "message"):
        assert isinstance(o.get(key), str) and o[key], (n, key, line)
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", o["time"]), (n, line)
    assert o["level"] in ("info", "warning", "error"), (n, line)
    if o["event"] in ("connected", "disconnected", "linked", "unlinked", "http"):
        assert o.get("peer"), (n, line)
    if o["event"] in ("connected", "disconnected", "linked", "unlinked"):
        assert re.fullmatch(r"[0-9A-F]{32}", o.get("connection", "")), (n, line)
    print(o["event"])
)";
  RunResult r = Run({"/usr/bin/python3", "-c", kCheck, file}, 30000);
  return r.ExitCode == 0 ? r.Out : "bad: " + r.Err;
}

std::set<std::string> Lines(const std::string& aText) {
  std::set<std::string> out;
  std::istringstream in(aText);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

TEST(ToolJsonLog, ServerAndRelayWriteJsonLinesWithoutSecrets) {
  TempDir dir;
  const std::string tokenFile = dir.Path() + "/token";
  std::ofstream(tokenFile) << kToken << "\n";
  ASSERT_EQ(::chmod(tokenFile.c_str(), 0600), 0);
  ListeningTool relay("qvn-lb-server",
                      {"--port", "0", "--log-format", "json", "--verbose", "--token-file", tokenFile});
  const std::string lb = "127.0.0.1:" + std::to_string(relay.Port());
  ListeningTool server("qvn-ws-server", {"--port", "0", "--bind", "127.0.0.1", "--log-format", "json",
                                         "--auth-users", "ann=" + kPassword, "--lb", lb, "--lb-token-file", tokenFile,
                                         "--protocols", "chat"});
  ASSERT_TRUE(WaitUntil([&] { return server.P().Stdout().find("\"relay_connected\"") != std::string::npos; }, 15000))
      << server.P().Stdout() << server.P().Stderr();

  {  // Basic, right and wrong
    WsRawClient good(server.Port());
    ASSERT_NE(good.Handshake("/", {"Authorization: Basic " + Base64("ann:" + kPassword)}).find(" 101 "),
              std::string::npos);
    ASSERT_TRUE(good.Send(WsRawClient::Frame(0x1, "hello")));
    WsRawClient::TFrame f;
    ASSERT_TRUE(good.ReadFrame(f));
    good.Send(WsRawClient::Frame(0x8, std::string("\x03\xe8", 2)));
    good.ReadUntilClose();
    WsRawClient bad(server.Port());
    bad.Handshake("/", {"Authorization: Basic " + Base64("ann:" + kWrongPassword)});
    bad.WaitClosed();
  }
  {  // a subprotocol with a terminal control in it: escaped, the line stays one JSON object
    WsRawClient evil(server.Port());
    evil.Handshake("/", {"Authorization: Basic " + Base64("ann:" + kPassword), "Sec-WebSocket-Protocol: evil\x1b[2J"});
    evil.WaitClosed();
  }
  {  // credentials in the path, and a session request
    WsRawClient url(server.Port());
    url.Handshake("/qvn/auth/url/ann/" + kWrongPassword);
    url.WaitClosed();
    WsRawClient session(server.Port());
    session.Send("GET /qvn/req/auth/session/ann/" + kPassword + " HTTP/1.1\r\nHost: x\r\n\r\n");
    session.ReadAll(2000);
  }
  {  // plain HTTP with a Basic password and with a bearer token
    WsRawClient http(server.Port());
    http.Send("GET /page HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " + Base64("ann:" + kWrongPassword) +
              "\r\nConnection: close\r\n\r\n");
    http.ReadAll(2000);
    WsRawClient bearer(server.Port());
    bearer.Send("GET /page?token=" + kToken + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken +
                "\r\nConnection: close\r\n\r\n");
    bearer.ReadAll(2000);
  }
  {  // links to the relay with a wrong token
    WsRawClient link(relay.Port());
    link.Handshake("/qvn@load_balancer_client", {"Authorization: Bearer " + kWrongPassword});
    link.ReadUntilClose();
  }
  ASSERT_TRUE(WaitUntil([&] { return relay.P().Stderr().find("\"refused_link\"") != std::string::npos; }, 10000))
      << relay.P().Stderr();
  // The signed-in client's disconnect is reported once its socket is gone, a moment after its close.
  ASSERT_TRUE(WaitUntil([&] { return server.P().Stdout().find("\"disconnected\"") != std::string::npos; }, 10000))
      << server.P().Stdout();
  // Both plain requests have their access line.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string out = server.P().Stdout();
        const size_t first = out.find("\"event\":\"http\"");
        return first != std::string::npos && out.find("\"event\":\"http\"", first + 1) != std::string::npos;
      },
      10000))
      << server.P().Stdout();

  // The log streams: the server's stdout, the relay's stdout and (with --verbose) stderr.
  const std::string serverLog = server.P().Stdout();
  const std::string relayLog = relay.P().Stdout() + relay.P().Stderr();
  const std::set<std::string> serverEvents = Lines(CheckJsonLines(serverLog));
  const std::set<std::string> relayEvents = Lines(CheckJsonLines(relayLog));
  for (const char* e : {"listening", "relay_connected", "connected", "disconnected", "error", "http"})
    EXPECT_TRUE(serverEvents.count(e)) << e << "\n" << serverLog;
  for (const char* e : {"listening", "linked", "refused_link"}) EXPECT_TRUE(relayEvents.count(e)) << e << "\n" << relayLog;

  // The refused subprotocol's line is there, with no raw control character in the log.
  EXPECT_NE(serverLog.find("evil"), std::string::npos) << serverLog;
  EXPECT_EQ(serverLog.find_first_of("\x1b\r"), std::string::npos) << serverLog;
  const std::string everything = serverLog + server.P().Stderr() + relayLog;
  for (const std::string& secret : {kPassword, kWrongPassword, kToken, Base64("ann:" + kPassword),
                                    Base64("ann:" + kWrongPassword)})
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret << " in\n" << everything;
}

}  // namespace
}  // namespace qvn::test
