// qvn-ws-client as a black box, one row per situation a user meets: how the connection ends
// (the exit code and the line on standard error), what fails before it is open (one line: step,
// target, reason), what standard input may not send, and where the secrets come from.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <regex>

#include "support/ListeningTool.h"
#include "support/TestSupport.h"
#include "support/WsHostileServer.h"
#include "support/WsPeers.h"

namespace qvn::test {
namespace {

// A close frame's payload begins with the code as two bytes, high byte first: 0x03e8 is 1000. The
// explicit length gives exactly those two bytes, with no reason text after them.
const std::string kClose1000("\x03\xe8", 2);

// Builds a close frame payload: 1011 is 0x03f3, so the bytes are 03 f3, followed by the reason.
// The length of the reason is not checked here; a control frame carries at most 125 bytes, which
// leaves 123 for it.
std::string CloseFrame(int code, const std::string& reason = {}) {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + reason;
}

// Runs the tool to its end with input as its standard input. With the default empty input the tool
// meets end of file at once, which is why several peers below can wait for a close that the client
// starts.
RunResult Client(std::vector<std::string> args, const std::string& input = {}) {
  args.insert(args.begin(), BuiltProgram("qvn-ws-client"));
  return qvn::test::Run(args, 30000, input);
}

// The lines of standard error that are not warnings.
std::string ErrorLines(const std::string& err) {
  std::string out;
  size_t at = 0;
  // A line counts once its newline has arrived: from "a\nb" the loop takes "a" and leaves "b" out.
  // An unterminated last line would therefore be missing from the result.
  for (size_t nl; (nl = err.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = err.substr(at, nl - at);
    if (line.rfind("qvn-ws-client: warning: ", 0) != 0) out += line + "\n";
  }
  return out;
}

// How a connection that was open ends: the server's behaviour, and what the tool says and exits.
struct EndCase {
  // Becomes part of the gtest name, so it must be unique in the table and hold letters, digits and
  // underscores only.
  const char* Name;
  std::function<void(WsHostilePeer&)> Server;
  // Options that go before the URL; the test appends the URL itself, because the port is not known
  // until the server runs.
  std::vector<std::string> Args;
  int Exit;
  std::string Err;  // exact, "%URL%" standing for the server's URL
};

// gtest finds this by argument-dependent lookup and prints the name in its messages instead of the
// raw bytes of the struct.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.Name; }

std::vector<EndCase> EndCases() {
  // Makes a peer that opens the connection and then closes it first. The inner lambda captures by
  // value because it runs long after closesWith has returned.
  auto closesWith = [](int code, std::string reason) {
    return [code, reason](WsHostilePeer& p) {
      if (!p.ReadRequest() || !p.Accept()) return;
      // 0x88 is the final-fragment bit plus opcode 8, close. The peer then reads the client's
      // answering close frame before it returns and lets the connection go.
      p.SendFrame(0x88, CloseFrame(code, reason));
      p.ReadCloseCode();
    };
  };
  // The expected codes: 0 for a close with 1000 or 1001, 3 for another close code, 4 when the
  // closing handshake is not completed, 5 when the tool itself rejects what the server sent. The
  // 4000 row also checks that CR and LF in a reason come out as visible escapes, so that a server
  // cannot split the message into several lines.
  return {
      {"ServerClosesWith1000", closesWith(1000, ""), {}, 0,
       "qvn-ws-client: closed by the server: 1000 (normal closure)\n"},
      {"ServerClosesWith1001", closesWith(1001, "bye"), {}, 0,
       "qvn-ws-client: closed by the server: 1001 (going away), reason \"bye\"\n"},
      {"ServerClosesWith1011", closesWith(1011, "boom"), {}, 3,
       "qvn-ws-client: closed by the server: 1011 (internal error), reason \"boom\"\n"},
      {"ServerClosesWith4000", closesWith(4000, "line\r\nbreak"), {}, 3,
       "qvn-ws-client: closed by the server: 4000, reason \"line\\r\\nbreak\"\n"},
      {"ServerAnswersOurClose",
       [](WsHostilePeer& p) {
         if (!p.ReadRequest() || !p.Accept()) return;
         // The client closes first here, and the peer answers only if the code it read is 1000.
         // Any other code would go unanswered, and the case would end like
         // ServerNeverAnswersOurClose instead of with exit code 0.
         if (p.ReadCloseCode() == 1000) p.SendFrame(0x88, kClose1000);
         p.WaitForEOF();
       },
       {}, 0, ""},
      {"ServerAnswersOurCloseWith1011",
       [](WsHostilePeer& p) {
         if (!p.ReadRequest() || !p.Accept()) return;
         // The client still closes with 1000; the code in the server's answer is what decides, so
         // the exit code is 3 although the handshake completes.
         if (p.ReadCloseCode() == 1000) p.SendFrame(0x88, CloseFrame(1011));
         p.WaitForEOF();
       },
       {}, 3, "qvn-ws-client: closed by the server: 1011 (internal error)\n"},
      {"ServerNeverAnswersOurClose",
       [](WsHostilePeer& p) {
         if (!p.ReadRequest() || !p.Accept()) return;
         // Takes the close frame and stays connected in silence, so the client has to stop waiting
         // by itself.
         p.ReadCloseCode();
         p.WaitForEOF();
       },
       {}, 4, "qvn-ws-client: closing %URL%: the server did not answer our close frame\n"},
      {"ServerDropsTheSocket",
       [](WsHostilePeer& p) {
         if (!p.ReadRequest() || !p.Accept()) return;
         // 0x81 is a complete text frame. The handler returns right after it, so the connection
         // goes away with no close frame sent.
         p.SendFrame(0x81, "then gone");
       },
       {"--echo"}, 4, "qvn-ws-client: connection %URL%: lost without a close frame\n"},
      {"FrameLengthOf2Pow62",
       [](WsHostilePeer& p) {
         if (!p.ReadRequest() || !p.Accept()) return;
         // The header announces 2^62 bytes and none follow, so the client has to refuse on the
         // length alone. The top bit of the 64-bit length stays clear, as the protocol requires,
         // so the number is well formed and merely too large. int64_t is needed because the shift
         // would overflow an int.
         p.SendFrame(0x82, "", int64_t{1} << 62);
         p.ReadCloseCode();
       },
       {"--echo"}, 5, "qvn-ws-client: connection %URL%: Frame payload length exceeds the supported maximum\n"},
      {"MessageOverTheLimit",
       [](WsHostilePeer& p) {
         if (!p.ReadRequest() || !p.Accept()) return;
         // 2000 bytes against the limit of 1000 set in the arguments below: a valid frame that is
         // refused for its size.
         p.SendFrame(0x82, std::string(2000, 'x'));
         p.ReadCloseCode();
       },
       {"--echo", "--max-message-size", "1000"}, 5,
       "qvn-ws-client: connection %URL%: Message exceeds the maximum message size\n"},
  };
}

class WsClientEnds : public ::testing::TestWithParam<EndCase> {};

// Plays one row: starts the peer, runs the tool against it, then compares the exit code and the
// whole text left after the warnings are removed. An extra line fails the case just as a missing
// one does.
TEST_P(WsClientEnds, ExitCodeAndLine) {
  const EndCase& c = GetParam();
  WsHostileServer server(c.Server);
  std::vector<std::string> args = c.Args;
  args.push_back(server.Url("/"));
  RunResult r = Client(args);
  EXPECT_EQ(r.ExitCode, c.Exit) << r.Err;
  // The URL is the replacement text here, where a "$" would have a special meaning; the expected
  // line is compared literally, so nothing in it needs escaping.
  EXPECT_EQ(ErrorLines(r.Err), std::regex_replace(c.Err, std::regex("%URL%"), server.Url("/")));
}

INSTANTIATE_TEST_SUITE_P(HostileServer, WsClientEnds, ::testing::ValuesIn(EndCases()),
                         [](const ::testing::TestParamInfo<EndCase>& i) { return std::string(i.param.Name); });

// A plain TEST beside the table, because two different lines are acceptable and the table compares
// exact text.
TEST(WsClientEnds, AResetIsNotACleanClose) {
  WsHostileServer server([](WsHostilePeer& p) {
    if (!p.ReadRequest() || !p.Accept()) return;
    p.SendFrame(0x81, "then reset");
    uint8_t op;
    std::string echoed;
    // Waiting for the echo proves that the connection was open and working in both directions
    // before it is reset. The content is not checked.
    p.ReadFrame(op, echoed);
    // Linger switched on with a time of zero makes close() send a reset instead of an orderly end
    // of stream.
    linger l{1, 0};  // the close that follows resets the connection
    ::setsockopt(p.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  });
  RunResult r = Client({"--echo", server.Url("/")});
  EXPECT_EQ(r.ExitCode, 4) << r.Err;
  const std::string lines = ErrorLines(r.Err);
  // The reset may be noticed as a plain loss or as socket error 104 (ECONNRESET), so both wordings
  // pass. The dots of the URL are escaped so that they match only dots.
  EXPECT_TRUE(std::regex_match(lines, std::regex("qvn-ws-client: connection " + std::regex_replace(server.Url("/"), std::regex(R"([.])"), R"(\.)") +
                                                     R"(: (lost without a close frame|Connection reset by peer \(socket error 104\) \(no close frame\))\n)")))
      << lines;
}

// What fails before the connection is open: one line with the step, the target and the reason.
struct FailCase {
  // Used as the gtest name, with the same limits as in EndCase.
  const char* Name;
  std::function<void(WsHostilePeer&)> Server;  // none: nothing listens
  std::vector<std::string> Args;               // "%URL%" the server's URL, "%PORT%" its port
  // Written without the final newline, which the test adds. The match covers the whole output, so
  // a second error line fails the case.
  std::string Err;                             // a regular expression for the whole line
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.Name; }

std::vector<FailCase> FailCases() {
  // The rows follow the order in which a connection is built: resolve, connect, proxy, TLS,
  // handshake. In the proxy rows the target at port 1 does not matter, since the failure comes
  // earlier and the line must name the proxy. The last row puts a user and password in the URL and
  // expects the URL without them.
  return {
      {"ConnectRefused", nullptr, {"ws://127.0.0.1:%PORT%/"},
       R"(qvn-ws-client: connect 127\.0\.0\.1:%PORT%: Connection refused \(socket error 111\))"},
      {"ResolveFails", nullptr, {"ws://no-such-host.invalid/"}, R"(qvn-ws-client: resolve no-such-host\.invalid: .+)"},
      {"ProxyRefused", nullptr, {"--proxy", "socks5://127.0.0.1:%PORT%", "ws://127.0.0.1:1/"},
       R"(qvn-ws-client: connect 127\.0\.0\.1:%PORT%: Connection refused \(socket error 111\))"},
      {"ProxyRefusesTheMethods",
       [](WsHostilePeer& p) {
         // A SOCKS5 greeting that offers one method is three bytes: version, number of methods,
         // method. MSG_WAITALL waits for all three. The answer 05 ff says that no offered method
         // is acceptable, and staying connected until the client leaves makes that refusal the
         // failure, not a lost connection.
         char greeting[3];
         if (::recv(p.Fd(), greeting, sizeof greeting, MSG_WAITALL) == 3) p.Send(std::string("\x05\xff", 2));
         p.WaitForEOF();
       },
       {"--proxy", "socks5://127.0.0.1:%PORT%", "ws://127.0.0.1:1/"}, R"(qvn-ws-client: proxy 127\.0\.0\.1:%PORT%: .+)"},
      {"TLSWithAPlainServer",
       [](WsHostilePeer& p) {
         // Plain text arrives where the client expects a TLS record, so the failure belongs to the
         // TLS step and not to the handshake.
         p.Send("HTTP/1.1 400 Bad Request\r\n\r\n");
         p.WaitForEOF();
       },
       {"wss://127.0.0.1:%PORT%/"}, R"(qvn-ws-client: TLS 127\.0\.0\.1:%PORT%: .+)"},
      {"HandshakeAnswered401",
       [](WsHostilePeer& p) {
         if (!p.ReadRequest()) return;
         // A complete HTTP answer other than 101; the tool's line must quote its status line in
         // brackets.
         p.Send("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
         p.WaitForEOF();
       },
       {"%URL%"},
       R"(qvn-ws-client: handshake %URL%: Error Decoding Header: Switching Protocols \[HTTP/1\.1 401 Unauthorized\])"},
      {"HandshakeClosedWithoutAnswer",
       [](WsHostilePeer& p) { p.ReadRequest(); },
       {"%URL%"},
       R"(qvn-ws-client: handshake %URL%: the server closed the connection without answering \(servers refuse )"
       R"(unauthenticated requests and origins they do not allow this way\))"},
      {"NoSubprotocolChosen",
       [](WsHostilePeer& p) {
         // Accepts the upgrade without naming a subprotocol. The client offered two, so it must
         // give up even though the server said yes.
         if (!p.ReadRequest() || !p.Accept()) return;
         p.WaitForEOF();
       },
       {"--protocol", "chat,superchat", "%URL%"},
       R"(qvn-ws-client: handshake %URL%: Protocol not supported: the server chose none of the offered chat, superchat)"},
      {"CredentialsNeverShown",
       [](WsHostilePeer& p) { p.ReadRequest(); },
       {"ws://alice:s3cret@127.0.0.1:%PORT%/"},
       R"(qvn-ws-client: handshake ws://127\.0\.0\.1:%PORT%/: the server closed the connection without answering .*)"},
  };
}

class WsClientFails : public ::testing::TestWithParam<FailCase> {};

// Plays one row of the table. The exit code is 1 for each of them, which separates a connection
// that did not open from the codes in EndCases.
TEST_P(WsClientFails, OneLineWithStepTargetAndReason) {
  const FailCase& c = GetParam();
  std::unique_ptr<WsHostileServer> server;
  // Used as it stands by rows without a server; otherwise the port of the running server replaces
  // it below.
  int port = ReservedLoopbackPort();  // refused: nothing listens there
  if (c.Server) {
    server = std::make_unique<WsHostileServer>(c.Server);
    port = server->Port();
  }
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
  auto fill = [&](std::string s, bool pattern) {
    s = std::regex_replace(s, std::regex("%URL%"), pattern ? std::regex_replace(url, std::regex(R"([.])"), R"(\.)") : url);
    return std::regex_replace(s, std::regex("%PORT%"), std::to_string(port));
  };
  std::vector<std::string> args;
  for (const std::string& a : c.Args) args.push_back(fill(a, false));
  RunResult r = Client(args);
  EXPECT_EQ(r.ExitCode, 1) << r.Err;
  const std::string lines = ErrorLines(r.Err);
  EXPECT_TRUE(std::regex_match(lines, std::regex(fill(c.Err, true) + "\n"))) << lines;
  // Looks at the whole of standard error, warnings included, because the password must not show up
  // there either.
  EXPECT_EQ(r.Err.find("s3cret"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Peers, WsClientFails, ::testing::ValuesIn(FailCases()),
                         [](const ::testing::TestParamInfo<FailCase>& i) { return std::string(i.param.Name); });

TEST(WsClientInput, ALineThatIsNotUTF8IsRefusedAndTheRestGoesOn) {
  WsPeerServer server(wsPeerPython);
  ASSERT_TRUE(server.Started()) << server.Output();
  // The bytes ff and fe cannot occur in UTF-8. The space before "bad" also ends the hex escape,
  // which would otherwise swallow the letters b, a and d as digits.
  RunResult r = Client({server.Url("/")}, "first\n\xff\xfe bad\nlast\n");
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, "first\nlast\n");
  // Lines are counted from 1. The refused line does not change the exit code, and the lines around
  // it still come back.
  EXPECT_EQ(r.Err, "qvn-ws-client: line 2 of standard input is not UTF-8; not sent (--binary sends bytes as they are)\n");
}

TEST(WsClientInput, BinaryModeSendsBytesAndWritesThemAsReceived) {
  WsPeerServer server(wsPeerPython);
  ASSERT_TRUE(server.Started()) << server.Output();
  // The length of 7 is needed because the first byte is NUL, and a plain C string would end there.
  // The line feed in the middle shows that binary input is not cut into lines, or at least that
  // nothing is lost or added on the way back.
  const std::string bytes("\x00\x01\xff\xfe\n\r\x80", 7);
  RunResult r = Client({"--binary", server.Url("/")}, bytes);
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, bytes);
}

// Where the credentials come from, and what the server receives.
struct SecretCase {
  const char* Name;
  std::vector<std::string> Args;  // "%FILE%": a file holding the secret, mode 600; "%URL%"
  // The exact header value the server must receive.
  std::string Authorization;
  std::string Warning;  // the one warning line, or empty
};

void PrintTo(const SecretCase& c, std::ostream* os) { *os << c.Name; }

class WsClientSecrets : public ::testing::TestWithParam<SecretCase> {};

TEST_P(WsClientSecrets, TheServerGetsThemAndArgumentsWarn) {
  const SecretCase& c = GetParam();
  TempDir dir;
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // tool reads it. The newline is not part of the secret: the expected headers are made from
  // s3cr3t alone.
  std::ofstream(dir.File("secret")) << "s3cr3t\n";
  ::chmod(dir.File("secret").c_str(), 0600);
  std::string seen;
  // The handler writes seen while the test body waits for the tool, so both take this lock. The
  // two are declared before the server and therefore outlive it.
  std::mutex lock;
  WsHostileServer server([&](WsHostilePeer& p) {
    if (!p.ReadRequest()) return;
    {
      std::lock_guard<std::mutex> g(lock);
      seen = p.Header("Authorization");
    }
    p.Accept();
    // The close has to be answered, or the tool would not exit with 0.
    if (p.ReadCloseCode() == 1000) p.SendFrame(0x88, kClose1000);
    p.WaitForEOF();
  });
  std::vector<std::string> args;
  for (std::string a : c.Args) {
    a = std::regex_replace(a, std::regex("%FILE%"), dir.File("secret"));
    a = std::regex_replace(a, std::regex("%URL%"), server.Url("/"));
    a = std::regex_replace(a, std::regex("%HOSTPORT%"), server.Url("/").substr(5));
    args.push_back(a);
  }
  RunResult r = Client(args);
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  std::lock_guard<std::mutex> g(lock);
  EXPECT_EQ(seen, c.Authorization);
  // Compares all of standard error, so rows without a warning must be silent.
  EXPECT_EQ(r.Err, c.Warning.empty() ? "" : "qvn-ws-client: warning: " + c.Warning + "\n");
  EXPECT_EQ(r.Err.find("s3cr3t"), std::string::npos);
}

// The four basic rows expect the same header, whatever the source of the password. In the
// percent-encoded row %65 is "e" and %33 is "3", so the tool has to decode both parts before it
// encodes user:s3cr3t in base64.
INSTANTIATE_TEST_SUITE_P(
    HostileServer, WsClientSecrets,
    ::testing::Values(
        SecretCase{"PasswordFile", {"--auth", "basic", "--user", "user", "--password-file", "%FILE%", "%URL%"},
                   "Basic dXNlcjpzM2NyM3Q=", ""},
        SecretCase{"PasswordArgumentWarns", {"--auth", "basic", "--user", "user", "--password", "s3cr3t", "%URL%"},
                   "Basic dXNlcjpzM2NyM3Q=",
                   "--password shows the password to every user of this machine (ps); prefer --password-file"},
        SecretCase{"CredentialsInTheURL", {"ws://user:s3cr3t@%HOSTPORT%"}, "Basic dXNlcjpzM2NyM3Q=", ""},
        SecretCase{"PercentEncodedCredentialsInTheURL", {"ws://us%65r:s3cr%33t@%HOSTPORT%"}, "Basic dXNlcjpzM2NyM3Q=", ""},
        SecretCase{"TokenFile", {"--token-file", "%FILE%", "%URL%"}, "Bearer s3cr3t", ""},
        SecretCase{"TokenArgumentWarns", {"--auth", "token", "--token", "s3cr3t", "%URL%"}, "Bearer s3cr3t",
                   "--token shows the token to every user of this machine (ps); prefer --token-file"}),
    [](const ::testing::TestParamInfo<SecretCase>& i) { return std::string(i.param.Name); });

TEST(WsClientSecretFiles, OnlyAFileOthersCannotReadIsUsed) {
  TempDir dir;
  const std::string file = dir.File("secret");
  std::ofstream(file) << "s3cr3t\n";
  struct Case {
    const char* Name;
    mode_t Mode;
    std::string Err;
  };
  // The same file is given a different mode in turn. Being readable by the group is already enough
  // for a refusal.
  for (const Case& c : {Case{"GroupReadable", 0640, file + " can be read or written by others (mode 640); make it 600 (chmod 600 " + file + ")"},
                        Case{"WorldReadable", 0644, file + " can be read or written by others (mode 644); make it 600 (chmod 600 " + file + ")"}}) {
    SCOPED_TRACE(c.Name);
    ::chmod(file.c_str(), c.Mode);
    for (const char* flag : {"--password-file", "--token-file"}) {
      // Exit code 2 instead of 1 shows that the file is refused before a connection to port 1 is
      // tried.
      RunResult r = Client({flag, file, "ws://127.0.0.1:1/"});
      EXPECT_EQ(r.ExitCode, 2);
      EXPECT_EQ(r.Err, "qvn-ws-client: " + c.Err + " (qvn-ws-client --help lists the options)\n");
    }
  }
  RunResult r = Client({"--password-file", dir.File("missing"), "ws://127.0.0.1:1/"});
  EXPECT_EQ(r.ExitCode, 2);
  // rfind with position 0 tests the start of the text; what follows the reason is left open.
  EXPECT_EQ(r.Err.rfind("qvn-ws-client: cannot read " + dir.File("missing") + ": No such file or directory", 0), 0u)
      << r.Err;
}

TEST(WsClientHelp, NamesTheExitCodesAndTheNewSwitches) {
  RunResult r = Client({"--help"});
  EXPECT_EQ(r.ExitCode, 0);
  // The leading spaces tie the digits to the list of exit codes, so that the same digit elsewhere
  // in the help does not count.
  for (const char* text : {"--binary", "--password-file", "--token-file", "--max-message-size", "ws://user:pass@host/",
                           "  0  the connection closed cleanly", "  3  closed cleanly, with another close code",
                           "  4  not closed cleanly", "  5  the server broke the protocol"})
    EXPECT_NE(r.Out.find(text), std::string::npos) << text;
}

}  // namespace
}  // namespace qvn::test
