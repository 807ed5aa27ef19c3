// A token whose header or payload names a member twice is refused, names compared as the strings
// they stand for; members of nested objects and texts that are no objects are left alone.
#include <gtest/gtest.h>

#include <string>

#include "auth/qvnHTTP_JWT_Classes.h"

using namespace qvn;

namespace {

// Checks that repeated member names at the top level of a JWT header or payload are found and
// reported. The table runs header and payload together through JWTCheckUniqueMembers, which joins
// one message for each faulty part, header first. A last test calls JWTDuplicateMember directly to
// pin down which name it gives.
struct Case {
  const char* name;
  std::string header, payload;
  bool unique;
  std::string error;
};

class DuplicateMembers : public testing::TestWithParam<Case> {};

TEST_P(DuplicateMembers, AreRefusedWithAClearText) {
  const Case& c = GetParam();
  // Starts with text in it to prove that messages are appended and earlier ones kept.
  std::string error = "before. ";
  EXPECT_EQ(JWTCheckUniqueMembers(c.header, c.payload, error), c.unique);
  EXPECT_EQ(error, "before. " + c.error);
}

// Must stay above the table: objects in one source file are initialised in order of definition,
// and the rows copy this string.
const std::string kHeader = R"({"alg":"HS256","typ":"JWT"})";

const Case kCases[] = {
    {"Unique", kHeader, R"({"sub":"a","exp":1,"iat":2})", true, ""},
    {"PayloadExpTwice", kHeader, R"({"exp":1,"sub":"a","exp":99999999999})", false,
     R"(JWT payload names the member "exp" twice. )"},
    {"EscapedNameIsTheSameName", kHeader, R"({"exp":1,"e\u0078p":2})", false, R"(JWT payload names the member "exp" twice. )"},
    {"HeaderAlgTwice", R"({"alg":"none","alg":"HS256"})", R"({"sub":"a"})", false,
     R"(JWT header names the member "alg" twice. )"},
    {"BothParts", R"({"kid":"1","kid":"2"})", R"({"admin":false,"admin":true})", false,
     R"(JWT header names the member "kid" twice. JWT payload names the member "admin" twice. )"},
    {"CaseMatters", kHeader, R"({"exp":1,"Exp":2})", true, ""},
    {"NestedObjectsAreNotClaims", kHeader, R"({"cnf":{"x":1,"x":2},"l":[{"y":1,"y":2}]})", true, ""},
    {"NotAnObject", kHeader, R"([1,1])", true, ""},
    {"NameShownInPlainASCII", kHeader, "{\"a\\n\xC3\xA9\":1,\"a\\n\xC3\xA9\":2}", false,
     R"(JWT payload names the member "a\n\u00E9" twice. )"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DuplicateMembers, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Members are read in order: b repeats at the third member, before a does at the fourth, so b is
// given. Without a repeat the name is left as it was.
TEST(DuplicateMember, GivesTheFirstNameSeenTwice) {
  std::string name = "untouched";
  EXPECT_FALSE(JWTDuplicateMember(R"({"a":1,"b":2})", name));
  EXPECT_EQ(name, "untouched");
  EXPECT_TRUE(JWTDuplicateMember(R"({"a":1,"b":2,"b":3,"a":4})", name));
  EXPECT_EQ(name, "b");
}

}  // namespace
