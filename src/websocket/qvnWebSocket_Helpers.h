// The WebSocket subsystem's exception class and the predicates a server uses to tell what the
// first request on a socket is (WebSocket upgrade, HTTP fallbacks, Flash policy, event source,
// authentication requests).
//
// The predicates are pure functions over the request lines as collected from the socket: the
// first line is the request line, the others are header lines, without their CR LF. Masks are
// the runtime's wildcard masks ("*" any text, "?" one character) compared without regard to
// case; "contains" is a case-insensitive substring test. Positions in the comments are counted
// from 1, as the request line is usually described ("GET /x HTTP/1.1": the target starts at 5).
// None of them raises for any input.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/StringList.h"
#include "platform/rtl/SysUtils.h"

namespace qvn {

// The exception of the WebSocket and server subsystems: protocol failures, handshake failures,
// write errors. Its texts are fixed (see the units that raise it).
QVN_DECLARE_EXCEPTION(TqvnWSException, Exception);

// The first line matches "*HTTP/1.*".
bool IsHTTP1Request(const TStringList& aHeaders);
// The first line when it matches "GET *", else empty.
std::string GetRequestLine(const TStringList& aHeaders);
// From the GET line: the characters from position 5 up to " HTTP", trimmed ("/chat?x=1").
std::string GetRequestTarget(const TStringList& aHeaders);
// The part of the GET target after "?", trimmed; empty without a "?".
std::string GetRequestQuery(const TStringList& aHeaders);
// The last segment (after the last "/") of the first line's target ("/a/b/c.js" gives "c.js").
std::string GetRequestDocument(const TStringList& aHeaders);
// When IsHTTP1Request: the characters of the first line from position 5 up to " HTTP", trimmed.
std::string GetFirstLineTarget(const TStringList& aHeaders);
// IsHTTP1Request, a GET line, and an Upgrade field that names websocket.
bool IsWebSocketUpgradeRequest(const TStringList& aHeaders);
// The first line is exactly "<policy-file-request/>".
bool IsFlashPolicyRequest(const TStringList& aHeaders);
// Some Accept field is "text/event-stream". Here and below, header lines are read as fields
// (net::SplitHeaderField: names without case, optional blanks and tabs around values).
bool IsEventSourceRequest(const TStringList& aHeaders);
// The first line when it matches "POST *", else empty.
std::string PostRequestLine(const TStringList& aHeaders);
// From the POST line: the characters after "POST " up to " HTTP", trimmed.
std::string PostRequestTarget(const TStringList& aHeaders);
// The POST line matches "POST /qvn/xhr/*".
bool IsXHRRequest(const TStringList& aHeaders);
// The POST line matches "POST /qvn/protocol/*".
bool IsProtocolPostRequest(const TStringList& aHeaders);
// The GET line contains "GET /qvn/req/auth/session/".
bool IsSessionRequest(const TStringList& aHeaders);
// The GET line contains "GET /qvn/auth/url/".
bool IsURLAuthRequest(const TStringList& aHeaders);
// The GET line contains "GET /qvn/auth/session/".
bool IsSessionAuthRequest(const TStringList& aHeaders);
// The first line matches "*/" + aName + "*".
bool IsRequestFor(const TStringList& aHeaders, std::string_view aName);
// Some Authorization field.
bool HasAuthorization(const TStringList& aHeaders);
// The first Authorization field has the scheme Basic (any case) and credentials.
bool HasBasicAuthorization(const TStringList& aHeaders);
// The credentials of a Basic Authorization field, Base64-decoded with each byte becoming the
// character of the same code (0 to 255); empty when there is none or it is not Base64.
std::string GetBasicAuthorization(const TStringList& aHeaders);
// The token of a Bearer Authorization field (scheme in any case); empty if none.
std::string GetBearerToken(const TStringList& aHeaders);
// Some line of the list matches "*" + aPart2 + "*" + aPart1 + "*".
bool ListContains(const TStringList& aList, std::string_view aPart1, std::string_view aPart2);
// The first Content-Length value, -1 when there is none (or it is not a number).
int64_t GetContentLength(const TStringList& aHeaders);

}  // namespace qvn
