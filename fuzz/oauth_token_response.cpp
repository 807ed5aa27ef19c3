// What the OAuth components read from outside on arbitrary text: token endpoint answers, query
// and form parameters, Cookie and Authorization header lines. Never a crash; parameters keep
// their count bound by the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "oauth/qvnHTTP_JWT_Server.h"
#include "oauth/qvnHTTP_OAuth2_Client.h"
#include "oauth/qvnHTTP_OAuth2_Provider.h"
#include "oauth/qvnHTTP_OAuth2_Server.h"

using namespace qvn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  TqvnOAuth2TokenResponse r = ReadOAuth2TokenResponse(text);
  if (r.Access_Token.size() > size) std::abort();
  TStringList params = OAuth2SplitParams(text);
  if (static_cast<size_t>(params.Count()) > size / 1 + 1) std::abort();
  (void)OAuth2Param(params, "code");
  TStringList lines;
  lines.SetText(text);
  (void)OAuth2CookieValue(lines, "qvnOAuth2Token");
  std::string bearer = BearerTokenFromHeaders(lines);
  if (bearer.size() > size) std::abort();
  return 0;
}
