// qvn-jwt as a black box: what it signs verifies, what is wrong does not (and shows nothing),
// decode shows without checking, and usage errors are told apart from invalid tokens by the exit code.
#include <gtest/gtest.h>

#include <fstream>

#include "auth/qvnHTTP_JWT_Classes.h"
#include "auth/qvnHTTP_JWT_HMAC.h"
#include "support/JWTKeys.h"
#include "support/TestSupport.h"

using namespace qvn::test;

namespace {

// The fixture runs the built program as a child process and judges it by exit code, standard
// output and standard error. Sign produces the tokens that later go back through Jwt to verify or
// decode, so the commands are tested against each other as well as against hand-made tokens. The
// exit codes expected here are 0 for success, 1 for a refused token and 2 for a usage error.
class QvnJwtTool : public testing::Test {
 protected:
  void SetUp() override {
    Tool = BuiltProgram("qvn-jwt");
    // A fatal failure in SetUp keeps the test body from running, so an unbuilt tool gives one
    // clear message instead of failed starts with an empty path.
    ASSERT_FALSE(Tool.empty()) << "qvn-jwt is not built";
  }
  RunResult Jwt(std::vector<std::string> args) {
    args.insert(args.begin(), Tool);
    return qvn::test::Run(args, 30000);
  }
  // Signs and gives the token (the test fails when signing does).
  std::string Sign(std::vector<std::string> args) {
    // The command goes in before Jwt puts the program path in front, which gives the order
    // program, "sign", options.
    args.insert(args.begin(), "sign");
    RunResult r = Jwt(args);
    // EXPECT rather than ASSERT, because the fatal macros need a function returning void. After a
    // failed signing the caller still goes on with whatever was printed.
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    // The newline must go, as it would otherwise become part of the signature segment when the
    // token is passed on. The empty check comes first because back() on an empty string is
    // undefined.
    if (!r.Out.empty() && r.Out.back() == '\n') r.Out.pop_back();
    return r.Out;
  }
  std::string Tool;
  TempDir Dir;
};

TEST_F(QvnJwtTool, VerifyVerdicts) {
  const auto& rsa = JWTKeys::Get("rsa");
  const auto& p256 = JWTKeys::Get("p256");
  const std::string hs = Sign({"--alg", "HS256", "--secret", "S", "--claim", "sub=bob", "--claim", "admin=true", "--ttl", "600"});
  const std::string rs = Sign({"--alg", "RS256", "--key", rsa.PrivateLegacyFile, "--kid", "r1"});
  const std::string es = Sign({"--alg", "ES256", "--key", p256.PrivateFile});
  // The next two tokens carry a good signature, so only the time claims can get them refused:
  // exp=1 is one second after the Unix epoch, and the nbf value lies thousands of years ahead.
  const std::string expired = Sign({"--alg", "HS512", "--secret", "S", "--claim", "exp=1"});
  const std::string early = Sign({"--alg", "HS512", "--secret", "S", "--claim", "nbf=99999999999"});
  std::string tampered = hs;
  // The dot ends the header, so +2 is the second payload character. A payload starting with {"
  // encodes to "ey", and flipping the low bit turns 'y' into 'x', which is still a base64url
  // character but no longer what was signed.
  tampered[tampered.find('.') + 2] ^= 1;
  // Correctly signed, but "sub" twice: a parser keeping the later copy sees another subject.
  auto segment = [](const std::string& json) { return qvn::BytesToBase64URL(qvn::TBytes(json.begin(), json.end())); };
  const std::string dupInput = segment(R"({"alg":"HS256","typ":"JWT"})") + "." + segment(R"({"sub":"bob","sub":"admin"})");
  qvn::TqvnHTTP_JWT_HMAC hmac;
  // The signature covers the text "header.payload", keyed with the single byte S that the verify
  // row gives as --secret, so the repeated member is the reason left to refuse it.
  const std::string duplicated =
      dupInput + "." + qvn::BytesToBase64URL(hmac.SignHMAC256(qvn::TBytes(dupInput.begin(), dupInput.end()), qvn::TBytes{'S'}));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit;
    std::string out;  // expected start of standard output
  };
  // The HS256 row compares just the start of the payload because iat depends on the clock; the
  // RS256 token was signed without --ttl or claims and so shows {}. A public key of the wrong
  // family counts as a failed verification (1), whereas UsageErrors expects 2 when signing with
  // such a key.
  const Case cases[] = {
      {"HS256", {"--alg", "HS256", "--secret", "S", hs}, 0, "{\"alg\":\"HS256\",\"typ\":\"JWT\"}\n{\"iat\":"},
      {"RS256", {"--alg", "RS256", "--pubkey", rsa.PublicPKCS1File, rs}, 0, "{\"alg\":\"RS256\",\"typ\":\"JWT\",\"kid\":\"r1\"}\n{}"},
      {"ES256", {"--alg", "ES256", "--pubkey", p256.PublicFile, es}, 0, "{\"alg\":\"ES256\""},
      {"WrongSecret", {"--alg", "HS256", "--secret", "T", hs}, 1, ""},
      {"Tampered", {"--alg", "HS256", "--secret", "S", tampered}, 1, ""},
      {"OtherAlgorithmAsked", {"--alg", "HS384", "--secret", "S", hs}, 1, ""},
      {"WrongPublicKey", {"--alg", "RS256", "--pubkey", JWTKeys::Get("rsa3072").PublicFile, rs}, 1, ""},
      {"KeyOfAnotherFamily", {"--alg", "RS256", "--pubkey", p256.PublicFile, rs}, 1, ""},
      {"Expired", {"--alg", "HS512", "--secret", "S", expired}, 1, ""},
      {"NotYetValid", {"--alg", "HS512", "--secret", "S", early}, 1, ""},
      {"MemberNamedTwice", {"--alg", "HS256", "--secret", "S", duplicated}, 1, ""},
      {"TwoSegments", {"--alg", "HS256", "--secret", "S", "abc.def"}, 1, ""},
      {"SegmentsNotBase64", {"--alg", "HS256", "--secret", "S", "!!.??.**"}, 1, ""},
      {"SegmentsNotJSON", {"--alg", "HS256", "--secret", "S", "YWJj.ZGVm.Z2hp"}, 1, ""},
      {"MissingKey", {"--alg", "RS256", rs}, 2, ""},
      {"UnknownAlgorithm", {"--alg", "none", "--secret", "S", hs}, 2, ""},
      {"NoToken", {"--alg", "HS256", "--secret", "S"}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "verify");
    RunResult r = Jwt(args);
    EXPECT_EQ(r.ExitCode, c.exit) << r.Out << r.Err;
    if (c.exit == 0) {
      // rfind with position 0 can match just at the start, so this is a prefix test.
      EXPECT_EQ(r.Out.rfind(c.out, 0), 0u) << r.Out;
    } else {
      EXPECT_EQ(r.Out, "") << "a token that fails verification shows nothing on standard output";
    }
  }
}

TEST_F(QvnJwtTool, DecodeShowsWithoutChecking) {
  const std::string hs = Sign({"--alg", "HS256", "--secret", "S", "--claim", "sub=bob", "--claim", "exp=1"});
  RunResult r = Jwt({"decode", hs});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  // No secret is given and exp=1 is long past, yet decode succeeds. The whole output can be
  // compared because signing without --ttl adds no iat.
  EXPECT_EQ(r.Out, "{\"alg\":\"HS256\",\"typ\":\"JWT\"}\n{\"sub\":\"bob\",\"exp\":1}\n");
  for (const char* bad : {"abc.def", "!!.??.**", "YWJj.ZGVm.Z2hp"}) {
    SCOPED_TRACE(bad);
    RunResult b = Jwt({"decode", bad});
    EXPECT_EQ(b.ExitCode, 1);
    EXPECT_EQ(b.Out, "");
    EXPECT_NE(b.Err.find("qvn-jwt: cannot decode"), std::string::npos) << b.Err;
  }
}

TEST_F(QvnJwtTool, SecretFromAFile) {
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before the tool reads it. No newline is written, which keeps the bytes equal to the
  // --secret text below.
  std::ofstream(Dir.File("secret"), std::ios::binary) << "file secret";
  const std::string token = Sign({"--alg", "HS384", "--secret-file", Dir.File("secret")});
  EXPECT_EQ(Jwt({"verify", "--alg", "HS384", "--secret", "file secret", token}).ExitCode, 0);
}

TEST_F(QvnJwtTool, UsageErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // Here args holds the complete command line with its command, so the empty list runs the program
  // with no arguments at all.
  const Case cases[] = {
      {"NoCommand", {}},
      {"UnknownCommand", {"inspect", "--alg", "HS256"}},
      {"DecodeWithoutToken", {"decode"}},
      {"NoAlgorithm", {"sign", "--secret", "S"}},
      {"NoSecret", {"sign", "--alg", "HS256"}},
      {"NoKey", {"sign", "--alg", "ES256"}},
      {"KeyOfAnotherFamily", {"sign", "--alg", "ES256", "--key", JWTKeys::Get("rsa").PrivateFile}},
      {"MissingKeyFile", {"sign", "--alg", "RS256", "--key", "/nonexistent/key.pem"}},
      {"BadClaim", {"sign", "--alg", "HS256", "--secret", "S", "--claim", "novalue"}},
      {"BadTtl", {"sign", "--alg", "HS256", "--secret", "S", "--ttl", "-5"}},
      {"UnknownOption", {"sign", "--alg", "HS256", "--frobnicate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Jwt(c.args);
    EXPECT_EQ(r.ExitCode, 2) << r.Out << r.Err;
    EXPECT_NE(r.Err.find("qvn-jwt: "), std::string::npos) << r.Err;
  }
}

TEST_F(QvnJwtTool, Help) {
  RunResult r = Jwt({"--help"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Out.rfind("Usage: qvn-jwt sign", 0), 0u) << r.Out;
  for (const char* option : {"--alg", "--secret", "--key", "--pubkey", "--claim", "--ttl"})
    EXPECT_NE(r.Out.find(option), std::string::npos) << option;
}

}  // namespace
