/*
 * Turns the first bytes of a connection into header lines, sorts the request into a class and
 * reads credentials or ids out of it. SplitFirstRequest comes first, since the classifier and the
 * header readers work on its lines; the path readers take the request line alone and go through
 * FirstRequestPath. The functions share no state, and missing parts come back as false or empty
 * text.
 */
#include "server/qvnWebSocket_Server_Request.h"

#include <algorithm>

#include "base/qvnBase_Helpers.h"
#include "platform/net/HttpHeaders.h"
#include "websocket/qvnWebSocket_Helpers.h"

namespace qvn {

TStringList SplitFirstRequest(std::string_view aText) {
  TStringList lines;
  size_t pos = 0;
  while (pos <= aText.size()) {
    const size_t e = aText.find("\r\n", pos);
    std::string l(aText.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos));
    if (lines.Count() == 0)
      while (!l.empty() && l.back() == '\0') l.pop_back();
    // An empty first line is kept, while a later one ends the head: "GET / HTTP/1.1", "Host: a",
    // an empty line and a body give two lines.
    if (l.empty() && lines.Count() > 0) break;
    lines.Add(l);
    if (e == std::string_view::npos) break;
    pos = e + 2;
  }
  if (lines.Count() == 0) lines.Add("");
  return lines;
}

TqvnWSFirstRequest ClassifyFirstRequest(const TStringList& aHeaders, bool aSessionIssue) {
  // The first match wins, so the order matters for requests that fit several tests. The general
  // HTTP/1.x test stays last, or it would claim requests meant for the narrower ones.
  if (IsWebSocketUpgradeRequest(aHeaders)) return frqWebSocket;
  if (aSessionIssue && IsSessionRequest(aHeaders)) return frqSessionIssue;
  if (IsXHRRequest(aHeaders)) return frqXHR;
  if (IsProtocolPostRequest(aHeaders)) return frqProtocolPost;
  if (IsFlashPolicyRequest(aHeaders)) return frqFlashPolicy;
  if (IsEventSourceRequest(aHeaders)) return frqServerSentEvents;
  if (IsHTTP1Request(aHeaders)) return frqHTTP;
  return frqUnknown;
}

bool LooksLikeHTTPRequest(std::string_view aStart) {
  size_t i = 0;
  while (i < aStart.size() && aStart[i] >= 'A' && aStart[i] <= 'Z') ++i;
  // "GET" alone is not enough yet; the blank after it must have arrived too.
  return i >= 3 && i < aStart.size() && aStart[i] == ' ';
}

std::string FirstRequestPath(const std::string& aRequestLine) {
  const size_t sp = aRequestLine.find(' ');
  if (sp == std::string::npos) return {};
  const size_t end = PosText(" HTTP", aRequestLine, sp);
  // For "GET /a HTTP/1.1" sp is 3 and end is 6, so two characters from index 4 give "/a". Without
  // " HTTP" the rest of the line is taken.
  return Trim(aRequestLine.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1));
}

std::string FirstRequestHeader(const TStringList& aHeaders, std::string_view aName) {
  return net::HeaderFieldValue(aHeaders, aName, 1);
}

bool BasicCredentials(const TStringList& aHeaders, std::string& aUser, std::string& aPassword) {
  if (!HasBasicAuthorization(aHeaders)) return false;
  // GetBasicAuthorization gives "" for text that is not Base64, which has no ":" either.
  const std::vector<std::string> parts = SplitString(GetBasicAuthorization(aHeaders), ":");
  // The outputs are written only after this test, so a refusal leaves the caller's values as they
  // were.
  if (parts.size() != 2) return false;
  aUser = parts[0];
  aPassword = parts[1];
  return true;
}

bool URLCredentials(const std::string& aRequestLine, std::string& aUser, std::string& aPassword) {
  const std::vector<std::string> parts = SplitString(FirstRequestPath(aRequestLine), "/");
  // The leading "/" makes an empty part 0, so "/qvn/auth/url/bob/pw" has six parts with the user
  // at 4 and the password at 5. Only positions count here; the prefix is not compared.
  if (parts.size() < 6) return false;
  aUser = parts[4];
  aPassword = parts[5];
  return true;
}

bool SessionIssueCredentials(const std::string& aRequestLine, std::string& aUser, std::string& aPassword) {
  const std::vector<std::string> parts = SplitString(FirstRequestPath(aRequestLine), "/");
  if (parts.size() <= 5) return false;
  aUser = parts[5];
  // The password is optional: a path ending after the user still succeeds, with an empty password.
  aPassword = parts.size() > 6 ? parts[6] : "";
  return true;
}

std::string SessionUseID(const std::string& aRequestLine) {
  const std::vector<std::string> parts = SplitString(FirstRequestPath(aRequestLine), "/");
  return parts.size() < 5 ? std::string() : parts[4];
}

void AuthorizationParts(const TStringList& aHeaders, std::string& aType, std::string& aData) {
  const std::string value = FirstRequestHeader(aHeaders, "Authorization");
  const size_t sp = value.find(' ');
  // Without a blank sp is npos, so the whole value becomes the type and the data stays empty.
  aType = value.substr(0, sp);
  aData = sp == std::string::npos ? std::string() : value.substr(sp + 1);
}

std::string XHRTargetGuid(const TStringList& aHeaders) {
  const std::string path = PostRequestTarget(aHeaders);
  static constexpr std::string_view kXHR = "/qvn/xhr/";
  // The prefix is skipped by its length, not compared. "/qvn/xhr/ab12?x=1" leaves "ab12?x=1",
  // which is cut at index 4 to "ab12".
  if (path.size() <= kXHR.size()) return {};
  std::string guid = path.substr(kXHR.size());
  const size_t q = guid.find_first_of("?/");
  if (q != std::string::npos) guid.resize(q);
  return guid;
}

bool SameSecret(std::string_view a, std::string_view b) {
  // Unequal lengths mark a difference up front, because the zero padding below would otherwise
  // make "ab" equal to "ab" followed by a NUL. Two empty values compare equal.
  unsigned char d = a.size() == b.size() ? 0 : 1;
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    d |= static_cast<unsigned char>(x ^ y);
  }
  return d == 0;
}

}  // namespace qvn
