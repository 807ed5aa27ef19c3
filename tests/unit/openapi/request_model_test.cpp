/*
 * Checks the request model by itself: the defaults of a new request, the conversion of typed
 * parameters to text, and the copying of credentials between authentication objects. Parameters
 * are added to a list and read back through the pointers that Add returns, so the tests also rely
 * on those pointers staying usable while the list grows. The number conversion is repeated under a
 * locale with a decimal comma, which is process-wide state and has to be put back afterwards.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "openapi/qvnOpenAPI_Request.h"

using namespace qvn;

TEST(OpenAPIRequest, FreshRequestDefaultsAndLazyLists) {
  TqvnOpenAPIRequest r;
  EXPECT_EQ(r.Method(), oapiHttpGET);
  EXPECT_EQ(r.Security(), oapiSecurityNone);
  EXPECT_EQ(r.ContentType(), "application/json");
  EXPECT_EQ(r.Endpoint(), "");
  EXPECT_EQ(r.Body(), "");
  ASSERT_NE(r.Headers(), nullptr);
  EXPECT_EQ(r.Headers()->Count(), 0);
  // Reading the list twice must give the same object, otherwise a header added through one call
  // would be lost to the next.
  EXPECT_EQ(r.Headers(), r.Headers());
  ASSERT_NE(r.Parameters(), nullptr);
  EXPECT_EQ(r.Parameters()->Count(), 0);
  EXPECT_EQ(r.Parameters(), r.Parameters());
}

TEST(OpenAPIRequest, ValueAsStringPerKind) {
  TqvnOpenAPIParameters p;
  struct Case {
    // Owned by the list p, so p has to outlive the table; the text is read only after all nine
    // parameters were added.
    TqvnOpenAPIParameter* param;
    const char* text;
  };
  // Braced initializers run from left to right, so the list order equals the table order and p[0]
  // is "s". Floating-point values get exactly five decimals and no thousands separator: 3.1415926
  // gives 3.14159.
  const Case cases[] = {
      {p.Add("s", "a b&c", oapiInQuery, false), "a b&c"},
      {p.Add("i0", 0, oapiInQuery, false), "0"},
      {p.Add("neg", -42, oapiInQuery, false), "-42"},
      {p.Add("t", true, oapiInQuery, false), "true"},
      {p.Add("f", false, oapiInQuery, false), "false"},
      {p.Add("two", 2.0, oapiInQuery, false), "2.00000"},
      {p.Add("half", -0.5, oapiInQuery, false), "-0.50000"},
      {p.Add("pi", 3.1415926, oapiInQuery, false), "3.14159"},
      {p.Add("big", 1234567.0, oapiInQuery, false), "1234567.00000"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.param->ValueAsString(), c.text) << c.param->_Name();
  EXPECT_EQ(p.Count(), 9);
  EXPECT_EQ(p[0]->_Name(), "s");
}

TEST(OpenAPIRequest, ExtendedIgnoresTheUsersLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // Copied into a string because a later setlocale call may overwrite the buffer behind the
  // returned pointer.
  std::string saved = previous ? previous : "C";
  // The second name is tried only when the first is not installed. Under either, plain printf
  // formatting would write 123,89100.
  bool switched = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
  TqvnOpenAPIParameters p;
  EXPECT_EQ(p.Add("x", 123.891, oapiInQuery, true)->ValueAsString(), "123.89100");
  // The check above is an EXPECT, which does not leave the test on failure, so the locale is
  // restored for the tests that follow.
  std::setlocale(LC_NUMERIC, saved.c_str());
  if (!switched) GTEST_LOG_(INFO) << "no comma locale installed; checked under the C locale only";
}


TEST(OpenAPIAuthentication, SetBasicCopiesIntoTheOwnedRecord) {
  TqvnOpenAPIAuthentication auth;
  // Taken before SetBasic to prove afterwards that the record was filled in place and not swapped
  // for the caller's object, which lives on the stack here.
  TqvnOpenAPIAuthBasic* owned = auth.Basic();
  TqvnOpenAPIAuthBasic other;
  other.SetUsername("user");
  other.SetPassword("pass");
  auth.SetBasic(&other);
  EXPECT_EQ(auth.Basic(), owned);
  EXPECT_EQ(owned->Username(), "user");
  EXPECT_EQ(owned->Password(), "pass");

  TqvnOpenAPIAuthentication copy;
  copy.Assign(&auth);
  EXPECT_EQ(copy.Basic()->Username(), "user");
  try {
    // The source is the inner record and not an authentication object, so Assign has to throw;
    // FAIL is reached only if it returns.
    copy.Assign(&other);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Cannot assign a TqvnOpenAPIAuthBasic to a TqvnOpenAPIAuthentication.");
  }
}
