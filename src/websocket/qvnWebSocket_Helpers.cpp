/*
 * Sorts and takes apart a collected request head by matching its first line against masks and by
 * looking up header fields through the net helpers. The method tests are layered: GetRequestLine
 * and PostRequestLine give the line or an empty string, and the functions built on them let that
 * empty string fail every later match, so a wrong method needs no test of its own. Request targets
 * are cut by TargetOf, and Basic and Bearer credentials by AuthorizationCredentials. Nothing is
 * kept between calls, so they may come in any order.
 */
#include "websocket/qvnWebSocket_Helpers.h"

#include "base/qvnBase_Helpers.h"
#include "platform/net/Hashes.h"
#include "platform/net/HttpHeaders.h"
#include "platform/rtl/CodePages.h"

namespace qvn {

namespace {

// FirstLine returns a reference, so an empty list needs an object that outlives the call.
const std::string kEmpty;

const std::string& FirstLine(const TStringList& aHeaders) {
  return aHeaders.IsEmpty() ? kEmpty : aHeaders[0];
}

// The characters from aStart (0-based) up to " HTTP" (or the end), trimmed.
std::string TargetOf(std::string_view aLine, size_t aStart) {
  // An empty line from GetRequestLine arrives here with aStart 4; without this exit, substr would
  // throw std::out_of_range.
  if (aStart >= aLine.size()) return {};
  // For "GET /chat?x=1 HTTP/1.1" and aStart 4, end is 13 and the nine characters "/chat?x=1"
  // remain.
  size_t end = aLine.find(" HTTP", aStart);
  if (end == std::string_view::npos) end = aLine.size();
  return Trim(aLine.substr(aStart, end - aStart));
}

// The credentials after the scheme of the first Authorization field, when its scheme is
// aScheme (compared without case, RFC 9110 11.1); empty otherwise.
std::string AuthorizationCredentials(const TStringList& aHeaders, std::string_view aScheme) {
  bool found = false;
  const std::string value = net::HeaderFieldValue(aHeaders, "Authorization", 0, &found);
  // The strict size test makes the index below valid and turns a bare scheme without credentials
  // into an empty result.
  if (!found || value.size() <= aScheme.size() || !StartsText(aScheme, value)) return {};
  const char after = value[aScheme.size()];
  // A longer word that merely begins with the scheme, such as "Basically", is rejected here.
  if (after != ' ' && after != '\t') return {};
  return Trim(std::string_view(value).substr(aScheme.size() + 1));
}

}  // namespace

bool IsHTTP1Request(const TStringList& aHeaders) { return MatchesMask(FirstLine(aHeaders), "*HTTP/1.*"); }

std::string GetRequestLine(const TStringList& aHeaders) {
  const std::string& line = FirstLine(aHeaders);
  return MatchesMask(line, "GET *") ? line : std::string();
}

std::string GetRequestTarget(const TStringList& aHeaders) { return TargetOf(GetRequestLine(aHeaders), 4); }

std::string GetRequestQuery(const TStringList& aHeaders) {
  std::string target = GetRequestTarget(aHeaders);
  size_t q = target.find('?');
  return q == std::string::npos ? std::string() : Trim(std::string_view(target).substr(q + 1));
}

std::string GetRequestDocument(const TStringList& aHeaders) {
  std::string_view line = FirstLine(aHeaders);
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return {};
  std::string target = TargetOf(line, blank + 1);
  size_t slash = target.rfind('/');
  // A target of "/" gives an empty document, and one without a slash is returned whole.
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

std::string GetFirstLineTarget(const TStringList& aHeaders) {
  // For "POST /x HTTP/1.1" index 4 is the blank before the target, which TargetOf trims away.
  return IsHTTP1Request(aHeaders) ? TargetOf(FirstLine(aHeaders), 4) : std::string();
}

bool IsWebSocketUpgradeRequest(const TStringList& aHeaders) {
  if (!IsHTTP1Request(aHeaders) || GetRequestLine(aHeaders).empty()) return false;
  // Upgrade may be repeated, so one field naming websocket is enough.
  for (const std::string& v : net::HeaderFieldValues(aHeaders, "Upgrade", 0))
    if (net::HeaderValueHasToken(v, "websocket")) return true;
  return false;
}

bool IsFlashPolicyRequest(const TStringList& aHeaders) { return FirstLine(aHeaders) == "<policy-file-request/>"; }

bool IsEventSourceRequest(const TStringList& aHeaders) {
  for (const std::string& v : net::HeaderFieldValues(aHeaders, "Accept", 0))
    if (SameText(v, "text/event-stream")) return true;
  return false;
}

std::string PostRequestLine(const TStringList& aHeaders) {
  const std::string& line = FirstLine(aHeaders);
  return MatchesMask(line, "POST *") ? line : std::string();
}

std::string PostRequestTarget(const TStringList& aHeaders) { return TargetOf(PostRequestLine(aHeaders), 5); }

bool IsXHRRequest(const TStringList& aHeaders) { return MatchesMask(PostRequestLine(aHeaders), "POST /qvn/xhr/*"); }

bool IsProtocolPostRequest(const TStringList& aHeaders) {
  return MatchesMask(PostRequestLine(aHeaders), "POST /qvn/protocol/*");
}

bool IsSessionRequest(const TStringList& aHeaders) {
  return PosText("GET /qvn/req/auth/session/", GetRequestLine(aHeaders)) != std::string::npos;
}

bool IsURLAuthRequest(const TStringList& aHeaders) {
  return PosText("GET /qvn/auth/url/", GetRequestLine(aHeaders)) != std::string::npos;
}

bool IsSessionAuthRequest(const TStringList& aHeaders) {
  return PosText("GET /qvn/auth/session/", GetRequestLine(aHeaders)) != std::string::npos;
}

bool IsRequestFor(const TStringList& aHeaders, std::string_view aName) {
  // aName enters the mask unescaped, so a "*" or "?" in it acts as a wildcard.
  std::string mask = "*/";
  (mask += aName) += "*";
  return MatchesMask(FirstLine(aHeaders), mask);
}

bool HasAuthorization(const TStringList& aHeaders) {
  bool found = false;
  // Presence is decided by found alone; the value is ignored.
  net::HeaderFieldValue(aHeaders, "Authorization", 0, &found);
  return found;
}

bool HasBasicAuthorization(const TStringList& aHeaders) {
  return !AuthorizationCredentials(aHeaders, "Basic").empty();
}

std::string GetBasicAuthorization(const TStringList& aHeaders) {
  const std::string credentials = AuthorizationCredentials(aHeaders, "Basic");
  if (credentials.empty()) return {};
  try {
    return qvnDecodeBase64(credentials);
  } catch (const net::EDecoderError&) {
    // Undecodable credentials look the same to the caller as absent ones.
    return {};
  }
}

std::string GetBearerToken(const TStringList& aHeaders) { return AuthorizationCredentials(aHeaders, "Bearer"); }

bool ListContains(const TStringList& aList, std::string_view aPart1, std::string_view aPart2) {
  // The parts go in reversed: aPart1 "13" and aPart2 "Version" give "*Version*13*", which "13
  // Version" does not match.
  std::string mask = "*";
  (((mask += aPart2) += "*") += aPart1) += "*";
  for (const auto& item : aList)
    if (MatchesMask(item.Text, mask)) return true;
  return false;
}

int64_t GetContentLength(const TStringList& aHeaders) {
  bool found = false;
  const std::string value = net::HeaderFieldValue(aHeaders, "Content-Length", 0, &found);
  long long v = 0;
  if (found && TryStrToInt(value, v) && v >= 0) return v;
  // Missing, non-numeric and negative values share -1, which keeps 0 free for a declared empty
  // body.
  return -1;
}

}  // namespace qvn
