// geo-stand-in as a black box: malformed ports are refused, and its private key is only ever
// written into a file made for it and only reused when nobody else can read it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/TestSupport.h"

namespace qvn::test {
namespace {

std::string Program() { return BuiltProgram("geo-stand-in"); }

// A file that cannot be opened gives an empty string, so a missing key or certificate shows up as
// a failed search for its text.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  // The temporary stream is closed at the end of this statement, before the mode is set. The
  // explicit chmod makes the mode exact whatever the umask is.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// Uses lstat, so a symbolic link is described itself and not its target. A missing file gives 0,
// because the structure starts out zeroed.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 0777;
}

class MalformedPort : public ::testing::TestWithParam<const char*> {};

TEST_P(MalformedPort, IsRefusedBeforeListening) {
  TempDir dir;
  // With --plain there is no TLS to set up, so the port is what decides the outcome.
  RunResult r = qvn::test::Run({Program(), "--api-key", "k", "--plain", "--state-dir", dir.Path(), "--port", GetParam()}, 10000);
  EXPECT_EQ(r.ExitCode, 2) << r.Out << r.Err;
  EXPECT_NE(r.Err.find("invalid port: " + std::string(GetParam())), std::string::npos) << r.Err;
  EXPECT_EQ(r.Out.find("listening"), std::string::npos) << r.Out;
}

// 65536 is the first number too large for a port, while "80x" and " 80" would slip through a
// lenient number parser. The cases are named by index because test names may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Texts, MalformedPort, ::testing::Values("99999", "65536", "abc", "", "-1", "80x", " 80"),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// Starts the stand-in over TLS on a free port; gives its exit code when it ended by itself.
int StartAndStop(const std::string& stateDir, std::string* err = nullptr) {
  Process p({Program(), "--api-key", "k", "--port", "0", "--state-dir", stateDir});
  // Ends on either outcome, listening or an early exit. A program still running then counts as 0,
  // one that ended gives its own code, and -1 means that neither happened within 20 seconds.
  bool up = WaitUntil([&] { return p.Stdout().find("listening on") != std::string::npos || !p.Running(); }, 20000);
  int code = p.Running() ? 0 : p.Wait(1000);
  if (err) *err = p.Stderr();
  return up ? code : -1;
}

TEST(GeoStandInKey, ANewKeyIsPrivateToItsOwner) {
  TempDir dir;
  ASSERT_EQ(StartAndStop(dir.Path()), 0);
  EXPECT_EQ(ModeOf(dir.File("key.pem")), 0600u);
  EXPECT_NE(ReadFile(dir.File("key.pem")).find("PRIVATE KEY"), std::string::npos);
  EXPECT_NE(ReadFile(dir.File("cert.pem")).find("BEGIN CERTIFICATE"), std::string::npos);
}

TEST(GeoStandInKey, AKeyOthersCanReadIsRefusedAndKept) {
  TempDir dir;
  ASSERT_EQ(StartAndStop(dir.Path()), 0);
  // Kept to show later that the refused start left the key unchanged. The certificate is then
  // removed, so the next start finds the key alone.
  std::string key = ReadFile(dir.File("key.pem"));
  ::unlink(dir.File("cert.pem").c_str());
  ::chmod(dir.File("key.pem").c_str(), 0644);
  std::string err;
  EXPECT_EQ(StartAndStop(dir.Path(), &err), 1);
  EXPECT_NE(err.find("key.pem can be read or written by others (mode 644)"), std::string::npos) << err;
  EXPECT_EQ(ReadFile(dir.File("key.pem")), key) << "the key was rewritten";
  EXPECT_EQ(ModeOf(dir.File("key.pem")), 0644u);
}

TEST(GeoStandInKey, AnExistingPrivateKeyGetsACertificateAndStaysAsItIs) {
  TempDir dir;
  ASSERT_EQ(StartAndStop(dir.Path()), 0);
  std::string key = ReadFile(dir.File("key.pem"));
  ::unlink(dir.File("cert.pem").c_str());
  // With only the key left, the program has to make a new certificate from it and must not replace
  // the key.
  ASSERT_EQ(StartAndStop(dir.Path()), 0);
  EXPECT_EQ(ReadFile(dir.File("key.pem")), key);
  EXPECT_NE(ReadFile(dir.File("cert.pem")).find("BEGIN CERTIFICATE"), std::string::npos);
}

TEST(GeoStandInKey, ASymlinkedKeyFileIsNeverFollowed) {
  TempDir dir, elsewhere;
  // The link target holds known text, so a write through the link would be noticed.
  WriteFile(elsewhere.File("victim"), "precious\n", 0644);
  ASSERT_EQ(::symlink(elsewhere.File("victim").c_str(), dir.File("key.pem").c_str()), 0);
  std::string err;
  EXPECT_EQ(StartAndStop(dir.Path(), &err), 1);
  EXPECT_NE(err.find("key.pem is a symbolic link"), std::string::npos) << err;
  EXPECT_EQ(ReadFile(elsewhere.File("victim")), "precious\n");
  // A dangling link is not written through either.
  ::unlink(elsewhere.File("victim").c_str());
  EXPECT_EQ(StartAndStop(dir.Path(), &err), 1);
  // Creating a file through a dangling link would bring its target into being, so the target must
  // still be absent.
  EXPECT_NE(::access(elsewhere.File("victim").c_str(), F_OK), 0) << "a key was written through the link";
}

}  // namespace
}  // namespace qvn::test
