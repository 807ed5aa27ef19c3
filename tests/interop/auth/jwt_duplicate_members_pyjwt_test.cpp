// PyJWT (Debian python3-jwt, run with /usr/bin/python3) signs whatever payload bytes it is given and
// keeps the last of two "exp" when it decodes them; such a token, correctly signed, is refused here
// for naming the member twice, while PyJWT's ordinary tokens pass.
#include <gtest/gtest.h>

#include <fstream>

#include "auth/qvnHTTP_JWT_HMAC.h"
#include "support/TestSupport.h"

using namespace qvn;
using namespace qvn::test;

namespace {

// Prints the token with two "exp" (the first long past, the last far ahead), what PyJWT decodes
// from it, and an ordinary token.
const char* kScript = R"PY(
import json, sys, jwt
key = sys.argv[1].encode()
doubled = jwt.api_jws.encode(b'{"sub":"a","exp":1,"exp":99999999999}', key, algorithm="HS256")
print(doubled)
print(json.dumps(jwt.decode(doubled, key, algorithms=["HS256"]), separators=(",", ":")))
print(jwt.encode({"sub": "a", "exp": 99999999999}, key, algorithm="HS256"))
)PY";

std::string Decoded(const std::string& segment) {
  TBytes b = Base64URLToBytes(segment);
  return std::string(b.begin(), b.end());
}

TEST(PyJWTDuplicateMembers, SignedTokenNamingExpTwiceIsRefused) {
  TempDir dir;
  std::ofstream(dir.File("dup.py")) << kScript;
  const std::string secret = "a secret of thirty-two bytes....";
  RunResult r = qvn::test::Run({"/usr/bin/python3", dir.File("dup.py"), secret}, 60000, "");
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  std::vector<std::string> lines = SplitString(r.Out, "\n");
  ASSERT_GE(lines.size(), 3u) << r.Out;
  EXPECT_EQ(lines[1], R"({"sub":"a","exp":99999999999})");  // PyJWT keeps the last

  std::string h, p, s, error;
  ASSERT_TRUE(SplitJWT(lines[0], h, p, s));
  EXPECT_TRUE(TqvnHTTP_JWT_HMAC().ValidateHMAC256(h, p, s, secret));  // the signature is sound
  EXPECT_FALSE(JWTCheckUniqueMembers(Decoded(h), Decoded(p), error));
  EXPECT_EQ(error, R"(JWT payload names the member "exp" twice. )");

  error.clear();
  ASSERT_TRUE(SplitJWT(lines[2], h, p, s));
  EXPECT_TRUE(JWTCheckUniqueMembers(Decoded(h), Decoded(p), error));
  EXPECT_EQ(error, "");
}

}  // namespace
