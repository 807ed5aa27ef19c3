// URL building and header rules of the OpenAPI client base, without a network.
#include <gtest/gtest.h>

#include "openapi/qvnHTTP_OpenAPI_Client.h"
#include "openapi/qvnOpenAPI_Test.h"

using namespace qvn;

namespace {
// Both methods are re-exported with using-declarations so that the tests can call them directly on
// a client and look at the built text, with no request being sent.
struct Client : TqvnOpenAPI_Client {
  using TqvnOpenAPI_Client::ApplyHeaders;
  using TqvnOpenAPI_Client::BuildURL;
};
}  // namespace

// Every case gets a new client and a new parameter list, so nothing carries over between rows. The
// whole URL is compared, which pins separators and order as well as the values.
TEST(OpenAPIClient, BuildURLTable) {
  struct Case {
    const char* name;
    const char* base;
    const char* endpoint;
    // The row holds a function that fills a list instead of the list itself, because Add picks the
    // kind of parameter from the argument type: 0, false, "" and 0.0 in one table become four
    // different kinds.
    std::function<void(TqvnOpenAPIParameters&)> fill;
    const char* url;
  };
  const Case cases[] = {
      {"double slash kept", "https://h/", "/v1/", [](auto&) {}, "https://h//v1/"},
      {"endpoint with query continues with &", "https://h", "/x?a=1",
       [](auto& p) { p.Add("x", "y", oapiInQuery, false); }, "https://h/x?a=1&x=y"},
      {"optional empty values skipped", "https://h", "/q",
       [](auto& p) {
         // Not being required drops an integer 0, a false and an empty string from the query, but
         // a floating-point zero is still sent. Of these four only e remains, so it also takes the
         // question mark.
         p.Add("i", 0, oapiInQuery, false);
         p.Add("b", false, oapiInQuery, false);
         p.Add("s", "", oapiInQuery, false);
         p.Add("e", 0.0, oapiInQuery, false);
       },
       "https://h/q?e=0.00000"},
      {"required empty sent as name=", "https://h", "/q", [](auto& p) { p.Add("k", "", oapiInQuery, true); },
       "https://h/q?k="},
      {"values not escaped", "https://h", "/q", [](auto& p) { p.Add("v", "a b&c\xC3\xA9", oapiInQuery, true); },
       "https://h/q?v=a b&c\xC3\xA9"},
      {"path placeholders, case-sensitive, all occurrences, base included", "https://{id}.h", "/a/{id}/{ID}",
       [](auto& p) { p.Add("id", 7, oapiInPath, false); }, "https://7.h/a/7/{ID}"},
      {"empty path value removes the placeholder", "https://h", "/a/{p}/b",
       [](auto& p) { p.Add("p", "", oapiInPath, true); }, "https://h/a//b"},
      {"header parameters stay out of the URL", "https://h", "/a",
       [](auto& p) { p.Add("X-Key", "1", oapiInHeader, true); }, "https://h/a"},
      {"order of query items is list order", "https://h", "/a",
       [](auto& p) {
         p.Add("z", "1", oapiInQuery, true);
         p.Add("a", "2", oapiInQuery, true);
       },
       "https://h/a?z=1&a=2"},
  };
  for (const auto& c : cases) {
    Client client;
    client.SetBaseURL(c.base);
    TqvnOpenAPIParameters params;
    c.fill(params);
    EXPECT_EQ(client.BuildURL(c.endpoint, &params), c.url) << c.name;
  }
}

TEST(OpenAPIClient, HeaderParametersThenRequestLines) {
  Client client;
  TqvnOpenAPIRequest r;
  // Headers follow another skipping rule than the query: an optional 0 or false is sent here, and
  // only the optional empty string is left out.
  r.Parameters()->Add("X-Int", 0, oapiInHeader, false);
  r.Parameters()->Add("X-Bool", false, oapiInHeader, false);
  r.Parameters()->Add("X-Empty", "", oapiInHeader, false);
  r.Parameters()->Add("X-Required", "", oapiInHeader, true);
  // A query parameter must not turn into a header; the count of 4 below would become 5 if it did.
  r.Parameters()->Add("q", "1", oapiInQuery, true);
  // Ready-made lines come after the parameters and keep their blank behind the colon, whereas
  // lines made from parameters have none.
  r.Headers()->Add("X-Line: as given");
  TqvnIdHTTP http;
  client.ApplyHeaders(&http, &r);
  const auto& h = http.Request().CustomHeaders;
  ASSERT_EQ(h.Count(), 4);
  EXPECT_EQ(h[0], "X-Int:0");
  EXPECT_EQ(h[1], "X-Bool:false");
  EXPECT_EQ(h[2], "X-Required:");
  EXPECT_EQ(h[3], "X-Line: as given");
}

TEST(OpenAPIClient, DefaultsOfTheClientAndTheGeneratedOne) {
  TqvnOpenAPI_Client base;
  EXPECT_EQ(base.TLSOptions()->Version(), tls1_2);
  EXPECT_EQ(base.TLSOptions()->IOHandler(), iohOpenSSL);
  EXPECT_FALSE(base.Log());
  EXPECT_EQ(base.GetBaseURL(), "");
  EXPECT_EQ(base.Version(), "2022.4.0");

  TqvnOpenAPI_Test test;
  EXPECT_EQ(test.GetBaseURL(), TqvnOpenAPI_Test::DefaultServer);
  test.SetBaseURL("http://elsewhere");
  // Choosing the server again must overwrite the address set just before, not merely fill in an
  // empty one.
  test.SetServer0();
  EXPECT_EQ(test.GetBaseURL(), TqvnOpenAPI_Test::DefaultServer);
  // Two calls must give the same object, so settings made through one call are seen through the
  // next.
  EXPECT_EQ(GetOpenAPI_Test(), GetOpenAPI_Test());
}
