// The server's reading of a first request, as pure text processing: splitting the gathered bytes
// into lines, the classification rows that need nothing but the lines, and the credentials the
// authentication modes carry in the path or the headers. The server (qvnWebSocket_Server_Base.h)
// adds the rows that consult components (OAuth endpoints, built-in files) and the answers.
//
//   TStringList lines = SplitFirstRequest(buffered);
//   switch (ClassifyFirstRequest(lines, sessionIssueEnabled)) { case frqWebSocket: ... }
//
// Nothing here raises for any input.
#pragma once
#include <string>
#include <string_view>

#include "platform/rtl/StringList.h"

namespace qvn {

// The lines of a request head: split at CR LF up to the first empty line (or the end); NUL bytes
// at the end of the first line are dropped (the Flash policy request ends with one). Never empty.
TStringList SplitFirstRequest(std::string_view aText);

// The classes a first request falls into, in the order they are tested. frqHTTP and frqUnknown
// come after the rows that ask components (OAuth endpoints, built-in files).
enum TqvnWSFirstRequest {
  frqWebSocket,         // GET, HTTP/1.x, "Upgrade: websocket"
  frqSessionIssue,      // "GET /qvn/req/auth/session/" (only when session issue is on)
  frqXHR,               // "POST /qvn/xhr/*"
  frqProtocolPost,      // "POST /qvn/protocol/*"
  frqFlashPolicy,       // "<policy-file-request/>"
  frqServerSentEvents,  // "Accept: text/event-stream"
  frqHTTP,              // any other HTTP/1.x request
  frqUnknown            // anything else (raw TCP)
};
TqvnWSFirstRequest ClassifyFirstRequest(const TStringList& aHeaders, bool aSessionIssue);

// The start of the bytes looks like an HTTP request line (a method in capitals and a blank).
bool LooksLikeHTTPRequest(std::string_view aStart);
// "GET /a/b HTTP/1.1" gives "/a/b": the text between the method and " HTTP", trimmed.
std::string FirstRequestPath(const std::string& aRequestLine);
// The value of the first header line with that name (case-insensitive), trimmed.
std::string FirstRequestHeader(const TStringList& aHeaders, std::string_view aName);

// "Authorization: Basic" credentials: exactly one ":" in the decoded text (a password holding a
// ":" is refused). False when absent, not Base64 or of another shape.
bool BasicCredentials(const TStringList& aHeaders, std::string& aUser, std::string& aPassword);
// "/qvn/auth/url/<user>/<password>": at least six path parts.
bool URLCredentials(const std::string& aRequestLine, std::string& aUser, std::string& aPassword);
// "/qvn/req/auth/session/<user>[/<password>]": more than five path parts.
bool SessionIssueCredentials(const std::string& aRequestLine, std::string& aUser, std::string& aPassword);
// "/qvn/auth/session/<id>": the fifth part, empty when absent.
std::string SessionUseID(const std::string& aRequestLine);
// The Authorization value split at its first blank into scheme and data.
void AuthorizationParts(const TStringList& aHeaders, std::string& aType, std::string& aData);
// The connection GUID of "POST /qvn/xhr/<guid>" (up to a "/" or "?").
std::string XHRTargetGuid(const TStringList& aHeaders);

// Equal secrets, compared in a time that does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace qvn
